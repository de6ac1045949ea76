/*
 * Out-of-line parts of the conversion layer, mostly staging steps that may run Python code and
 * leave a Python error pending rather than throw. Caller containers are turned into tuples before
 * their items are converted, so code run by one item's conversion cannot change or free the items
 * still to come. A list is copied, a tuple is used as it is, and a dict is read from its own
 * storage. Byte inputs always end up as a bytes object, and the four-byte caster checks the length
 * of that result.
 */
#include "binding/convert.hpp"

#include "core/thread_storage.hpp"

namespace talvorin::binding {

bool fail_mutably_borrowed() noexcept { return fail(PyExc_RuntimeError, "Already mutably borrowed"); }
bool fail_borrowed() noexcept { return fail(PyExc_RuntimeError, "Already borrowed"); }

bool fail_tuple_length(Py_ssize_t n) noexcept {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", n);
    return false;
}

bool ready_thread() noexcept {
    // A false result from thread_storage means the thread's storage could not be grown, which is
    // reported to Python as MemoryError.
    if (thread_storage::ready_this_thread()) [[likely]]
        return true;
    PyErr_NoMemory();
    return false;
}

bool load_index(PyObject* o, Ref& index) noexcept {
    // An exact int is used as it is, with no __index__ call. A subclass of int goes through
    // PyNumber_Index, which may run its own __index__.
    if (PyLong_CheckExact(o)) {
        index = Ref::borrow(o);
        return true;
    }
    // Floats are refused before PyNumber_Index is tried, so a float never becomes an integer
    // argument.
    if (PyFloat_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "'float' object cannot be interpreted as an integer");
        return false;
    }
    // A null result from PyNumber_Index leaves its error pending and yields false, with index
    // empty.
    index = Ref::steal(PyNumber_Index(o));
    return static_cast<bool>(index);
}

bool stage_text(PyObject* o, Ref& s) noexcept {
    // The str keeps its UTF-8 form: the build reads it without making anything.
    std::string_view text;
    if (!read_text(o, text)) return false;
    // Borrowing keeps the str alive through the call, and the UTF-8 form that read_text made lives
    // as long as the str does.
    s = Ref::borrow(o);
    return true;
}

void fail_internal_build(const char* what) noexcept { raise_internal(what); }

std::string_view staged_text(PyObject* s) noexcept {
    Py_ssize_t n = 0;
    // Applied only to staged strs, whose UTF-8 form already exists, so this returns that stored
    // form rather than making one.
    const char* text = PyUnicode_AsUTF8AndSize(s, &n);
    return {text, static_cast<size_t>(n)};
}

bool check_sequence(PyObject* o) noexcept {
    // A str is itself a sequence; refusing it keeps "abc" from being taken as three one-character
    // items.
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "a str is not accepted as a sequence");
        return false;
    }
    if (!PySequence_Check(o)) return fail_conversion(o, "Sequence");
    return true;
}

Ref sequence_snapshot(PyObject* o) noexcept {
    // A list is copied into a new tuple, because the list can still be changed. A tuple is
    // borrowed, because it cannot change.
    if (PyList_Check(o)) return Ref::steal(PyList_AsTuple(o));
    if (PyTuple_Check(o)) return Ref::borrow(o);
    return Ref::steal(PySequence_Tuple(o));  // __getitem__ or __iter__: Python code
}

Ref copy_tuple(PyObject* from) noexcept {
    const Py_ssize_t n = PyTuple_GET_SIZE(from);
    Ref copy = Ref::steal(PyTuple_New(n));
    if (!copy) return {};
    // Filled before anything else runs: the garbage collector may list it.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(from, i);
        Py_INCREF(item);
        PyTuple_SET_ITEM(copy.get(), i, item);
    }
    return copy;
}

Ref dict_snapshot(PyObject* dict) noexcept {
    // Making the tuples can run the garbage collector, and so Python code that
    // changes the dict: they are made again until its size held.
    Ref keys, values;
    Py_ssize_t n = -1;
    // The tuples are made again until the size holds across their creation. For example, with n =
    // 3, if the collector adds an entry the size becomes 4, and both tuples are remade with 4
    // slots. The starting n of -1 forces at least one pass.
    while (n != PyDict_GET_SIZE(dict)) {
        n = PyDict_GET_SIZE(dict);
        keys = Ref::steal(PyTuple_New(n));
        values = Ref::steal(PyTuple_New(n));
        if (!keys || !values) return {};
    }
    // Nothing runs from here on: PyDict_Next reads the dict's storage.
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    // The i < n bound keeps the writes inside the tuples made for n entries.
    while (i < n && PyDict_Next(dict, &pos, &key, &value)) {
        Py_INCREF(key);
        Py_INCREF(value);
        PyTuple_SET_ITEM(keys.get(), i, key);
        PyTuple_SET_ITEM(values.get(), i, value);
        ++i;
    }
    // PyTuple_Pack takes its own references to both tuples; the local ones are released on return.
    return Ref::steal(PyTuple_Pack(2, keys.get(), values.get()));
}

namespace {
bool load_byte(PyObject* o, uint8_t& out) noexcept {
    Ref idx;
    if (!load_index(o, idx)) return false;
    // A result of -1 with an error set means the int did not fit a long, and that error passes
    // through.
    long v = PyLong_AsLong(idx.get());
    if (v == -1 && PyErr_Occurred()) return false;
    // Values outside a byte, such as 256 or -1, become OverflowError.
    if (v < 0 || v > 255) return fail(PyExc_OverflowError, "byte value out of range 0..255");
    out = static_cast<uint8_t>(v);
    return true;
}
}  // namespace

bool stage_byte_sequence(PyObject* o, Ref& s) noexcept {
    if (PyBytes_Check(o)) {
        s = Ref::borrow(o);
        return true;
    }
    if (PyByteArray_Check(o)) {
        // The bytearray's current contents are copied into a new bytes object, so later changes to
        // the bytearray do not reach the call.
        s = Ref::steal(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(o), PyByteArray_GET_SIZE(o)));
        return static_cast<bool>(s);
    }
    if (!check_sequence(o)) return false;
    Ref items = sequence_snapshot(o);
    if (!items) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    // A bytes object is not tracked by the garbage collector: no Python code
    // can reach it while it is filled.
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, n));
    if (!bytes) return false;
    auto* out = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes.get()));
    // The first item that is not an int in 0..255 stops the fill. The partly filled bytes are then
    // dropped with the error pending.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!load_byte(PyTuple_GET_ITEM(items.get(), i), out[i])) return false;
    s = std::move(bytes);
    return true;
}

bool Caster<std::array<uint8_t, 4>>::stage(PyObject* o, Ref& s) noexcept {
    Ref bytes;
    if (!stage_byte_sequence(o, bytes)) return false;
    // The length is checked after conversion, so bytes, bytearray and int sequences are all
    // measured the same way. For example, b"abcde" gives "expected 4 bytes, got 5".
    if (const Py_ssize_t n = PyBytes_GET_SIZE(bytes.get()); n != 4) {
        PyErr_Format(PyExc_TypeError, "expected 4 bytes, got %zd", n);
        return false;
    }
    s = std::move(bytes);
    return true;
}

}  // namespace talvorin::binding
