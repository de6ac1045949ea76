// The module frame: PyInit_talvorin, the one exported symbol.
//
// Single-phase initialisation. The module object is created once per process
// and cached; a later import in the same interpreter gets the same object, and
// an import from a second interpreter is refused.
#include "binding/signals.hpp"
#include "core/digest.hpp"
#include "core/thread_storage.hpp"
#include "surface/classes.hpp"
#include "surface/registry.hpp"

#include <atomic>
#include <mutex>

namespace talvorin::surface {
namespace {

using namespace talvorin::binding;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "talvorin",
    "",
    0,
    nullptr,
};

std::atomic<int64_t> first_interpreter{-1};
PyObject* module_object = nullptr;  // set once, never cleared
std::mutex init_mutex;

// Appends `name` to __all__ (creating it when absent), then sets the attribute.
bool add_object(PyObject* module, const char* name, PyObject* obj) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    // Held: making the name's text may run a finalizer that replaces __all__.
    Ref all = Ref::borrow(PyDict_GetItemString(dict, "__all__"));
    if (!all) {
        all = Ref::steal(PyList_New(0));
        if (!all || PyDict_SetItemString(dict, "__all__", all.get()) < 0) return false;
    }
    Ref str = Ref::steal(PyUnicode_FromString(name));
    if (!str || PyList_Append(all.get(), str.get()) < 0) return false;
    return PyObject_SetAttrString(module, name, obj) == 0;
}

bool init_body(PyObject* module) {
    Ref modname = Ref::steal(PyUnicode_FromString("talvorin"));
    if (!modname) return false;
    for (PyMethodDef* def : functions()) {
        Ref fn = Ref::steal(PyCMethod_New(def, module, modname.get(), nullptr));
        if (!fn || !add_object(module, def->ml_name, fn.get())) return false;
    }
    for (const ClassEntry& c : classes()) {
        PyTypeObject* tp = c.type();
        if (!tp || !add_object(module, c.name, reinterpret_cast<PyObject*>(tp))) return false;
    }
    return true;
}

PyObject* create_module() {
    PyInterpreterState* interp = PyInterpreterState_Get();
    int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return nullptr;
    }
    int64_t expected = -1;
    if (!first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "talvorin does not support sub-interpreters: it is already loaded in another interpreter");
        return nullptr;
    }
    if (module_object) return Ref::borrow(module_object).release();

    // Wait for a concurrent initialisation without holding the interpreter lock.
    PyThreadState* ts = PyEval_SaveThread();
    std::unique_lock<std::mutex> lock(init_mutex);
    PyEval_RestoreThread(ts);
    if (module_object) return Ref::borrow(module_object).release();

    // OpenSSL is set up here or never: see core/digest.cpp. A failure stays
    // the answer to every later import, which then calls nothing of OpenSSL.
    if (auto digests = digest::setup(); !digests) return raise(PyExc_ImportError, digests.error().message());
    thread_storage::prepare();
    Ref module = Ref::steal(PyModule_Create2(&module_def, 1013));
    if (!module || !init_body(module.get())) return nullptr;
    install_signal_hook();
    module_object = Ref::borrow(module.get()).release();
    return module.release();
}

}  // namespace
}  // namespace talvorin::surface

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_talvorin() {
    return talvorin::binding::guard([] { return talvorin::surface::create_module(); });
}
