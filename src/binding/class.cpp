/*
 * Out-of-line helpers for the class builder. It provides the error raised when an attribute is
 * deleted and a tp_new that refuses construction with a TypeError naming the type. It also has a
 * fix-up that, before Python 3.10, gives a heap type's tp_doc a full copy of the constructor doc.
 */
#include "binding/class.hpp"

#include <cstring>

namespace talvorin::binding {

int fail_delete() {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}

bool keep_text_signature([[maybe_unused]] PyTypeObject* type, [[maybe_unused]] const char* doc) {
#if PY_VERSION_HEX < 0x030A0000
    // The copy includes the terminating NUL (hence + 1). It is allocated with PyObject_Malloc to
    // match the PyObject_Free that releases tp_doc.
    size_t n = std::strlen(doc) + 1;
    auto* copy = static_cast<char*>(PyObject_Malloc(n));
    if (!copy) {
        PyErr_NoMemory();
        return false;
    }
    std::memcpy(copy, doc, n);
    PyObject_Free(const_cast<char*>(type->tp_doc));  // heap types own tp_doc
    type->tp_doc = copy;
#endif
    return true;
}

}  // namespace talvorin::binding
