#include "binding/errors.hpp"

#include <cstring>
#include <string>

namespace talvorin::binding {

PyObject* raise(PyObject* type, std::string_view message) noexcept {
    // Sized, not a C string: a message naming a path that holds a NUL shows
    // the whole path.
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (text) PyErr_SetObject(type, text.get());
    return nullptr;
}

bool fail(PyObject* type, std::string_view message) noexcept {
    raise(type, message);
    return false;
}

bool fail_conversion(PyObject* o, std::string_view target) noexcept {
    // Python's own classes print their bare name; ours carry "builtins." in tp_name.
    const char* name = Py_TYPE(o)->tp_name;
    if (const char* dot = std::strrchr(name, '.'); dot && std::strncmp(name, "builtins.", 9) == 0) name = dot + 1;
    // No C++ string: cheap entries reach this without a readied thread.
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(target.data(), static_cast<Py_ssize_t>(target.size())));
    if (text) PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%U'", name, text.get());
    return false;
}

Ref take_error_text() noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref text = Ref::steal(value ? PyObject_Str(value) : nullptr);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    if (!text) PyErr_Clear();
    return text;
}

void name_argument(const char* name) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    if (Ref text = take_error_text())
        PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
    else
        PyErr_Format(PyExc_TypeError, "argument '%s': invalid value", name);
}

PyObject* raise_error(const Error& e) noexcept {
    PyObject* type = PyExc_RuntimeError;
    switch (e.kind()) {
        case ErrorKind::Type: type = PyExc_TypeError; break;
        case ErrorKind::Value: type = PyExc_ValueError; break;
        case ErrorKind::OS: type = PyExc_OSError; break;
        case ErrorKind::Runtime: type = PyExc_RuntimeError; break;
        case ErrorKind::Memory: type = PyExc_MemoryError; break;
        case ErrorKind::Interrupted:
            // The signal handler's own exception is pending, and is what the caller gets.
            keep_pending_error();
            return nullptr;
    }
    return raise(type, e.message());
}

void raise_internal(const char* what) noexcept {
    static PyObject* type = nullptr;
    if (!type) {
        type = PyErr_NewExceptionWithDoc("talvorin.InternalError",
                                         "An internal failure of the talvorin module.", PyExc_BaseException, nullptr);
        if (!type) return;  // the creation error stays pending
    }
    if (PyErr_Occurred()) PyErr_Clear();
    PyErr_SetString(type, what);
}

void keep_pending_error() noexcept {
    if (!PyErr_Occurred()) raise_internal("a failure was reported without a Python error");
}

}  // namespace talvorin::binding
