#include "binding/convert.hpp"

#include "core/thread_storage.hpp"

namespace talvorin::binding {

bool fail_mutably_borrowed() noexcept { return fail(PyExc_RuntimeError, "Already mutably borrowed"); }
bool fail_borrowed() noexcept { return fail(PyExc_RuntimeError, "Already borrowed"); }

bool fail_tuple_length(Py_ssize_t n) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", n);
    return false;
}

bool ready_thread() noexcept {
    if (thread_storage::ready_this_thread()) [[likely]]
        return true;
    PyErr_NoMemory();
    return false;
}

bool load_index(PyObject* o, Ref& index) noexcept {
    if (PyLong_CheckExact(o)) {
        index = Ref::borrow(o);
        return true;
    }
    if (PyFloat_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "'float' object cannot be interpreted as an integer");
        return false;
    }
    index = Ref::steal(PyNumber_Index(o));
    return index && ready_thread();  // __index__ may be Python code
}

bool check_sequence(PyObject* o) {
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "a str is not accepted as a sequence");
        return false;
    }
    if (!PySequence_Check(o)) return fail_conversion(o, "Sequence");
    return true;
}

Ref sequence_snapshot(PyObject* o) {
    if (PyList_Check(o)) return Ref::steal(PyList_AsTuple(o));
    if (PyTuple_Check(o)) return Ref::borrow(o);
    Ref items = Ref::steal(PySequence_Tuple(o));  // __getitem__ or __iter__: Python code
    if (items && !ready_thread()) return {};
    return items;
}

DictEntries dict_snapshot(PyObject* dict) {
    DictEntries entries;
    entries.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) entries.emplace_back(Ref::borrow(key), Ref::borrow(value));
    return entries;
}

namespace {
bool load_byte(PyObject* o, uint8_t& out) {
    Ref idx;
    if (!load_index(o, idx)) return false;
    long v = PyLong_AsLong(idx.get());
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < 0 || v > 255) return fail(PyExc_OverflowError, "byte value out of range 0..255");
    out = static_cast<uint8_t>(v);
    return true;
}
}  // namespace

bool load_byte_sequence(PyObject* o, std::vector<uint8_t>& out) {
    if (PyBytes_Check(o)) {
        auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
        out.assign(p, p + PyBytes_GET_SIZE(o));
        return true;
    }
    if (PyByteArray_Check(o)) {
        auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(o));
        out.assign(p, p + PyByteArray_GET_SIZE(o));
        return true;
    }
    if (!check_sequence(o)) return false;
    Ref items = sequence_snapshot(o);
    if (!items) return false;
    Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!load_byte(PyTuple_GET_ITEM(items.get(), i), v[static_cast<size_t>(i)])) return false;
    out = std::move(v);
    return true;
}

bool Caster<std::array<uint8_t, 4>>::load(PyObject* o, std::array<uint8_t, 4>& out) {
    std::vector<uint8_t> v;
    if (!load_byte_sequence(o, v)) return false;
    if (v.size() != 4) {
        PyErr_Format(PyExc_TypeError, "expected 4 bytes, got %zu", v.size());
        return false;
    }
    std::copy(v.begin(), v.end(), out.begin());
    return true;
}

}  // namespace talvorin::binding
