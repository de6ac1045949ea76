// Conversions between Python objects and core values.
//
// Caster<T>::load(src, out) converts a (non-null) Python object into `out` and
// returns success; on failure a Python error is pending: TypeError with a
// reason (the argument layer adds the parameter's name), or an error of the
// interpreter's own (OverflowError, ValueError, the hold errors) that passes
// through unchanged. Caster<T>::cast(value) builds a new Python object (a new
// reference) or returns nullptr with an error pending.
#pragma once

#include "binding/errors.hpp"
#include "binding/object.hpp"
#include "binding/py.hpp"
#include "core/error.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace talvorin::binding {

// Readies the calling thread (see core/thread_storage.hpp): MemoryError and
// false when it cannot be. Where a call starts, and again wherever Python
// code has run in it (a conversion's __index__ or __getitem__, a signal
// handler), which may have loaded libraries.
[[nodiscard]] bool ready_thread() noexcept;

template <class T, class = void>
struct Caster;

template <class T>
using caster_t = Caster<std::remove_cvref_t<T>>;

template <class T>
bool load(PyObject* src, T& out) noexcept(noexcept(Caster<T>::load(src, out))) { return Caster<T>::load(src, out); }

template <class T>
PyObject* cast(T&& value) noexcept(noexcept(caster_t<T>::cast(std::forward<T>(value)))) {
    return caster_t<T>::cast(std::forward<T>(value));
}

// A parameter that may be left out (then empty) but, when given, must convert:
// None is refused unless T itself accepts it.
template <class T>
struct Omittable : std::optional<T> {};

// A parameter that takes exactly a bytes object, read in place for the call.
// It keeps its own reference: whoever else held the object (a list the
// caller can still change, say) may let go of it before the call ends.
struct BytesArg {
    std::span<const uint8_t> data;
    Ref owner;
};

// A parameter that takes bytes, bytearray or a sequence of ints 0..255, copied.
struct ByteBuffer {
    std::vector<uint8_t> data;
};

// ---- scalars -----------------------------------------------------------------

template <>
struct Caster<bool> {
    static bool load(PyObject* o, bool& out) noexcept {
        if (o == Py_True) { out = true; return true; }
        if (o == Py_False) { out = false; return true; }
        // NumPy bool scalars are accepted by name, without importing NumPy.
        const char* name = Py_TYPE(o)->tp_name;
        if (std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0) {
            int r = PyObject_IsTrue(o);
            if (r < 0) return false;
            out = r != 0;
            return true;
        }
        return fail_conversion(o, "bool");
    }
    static PyObject* cast(bool v) noexcept { return PyBool_FromLong(v); }
};

bool load_index(PyObject* o, Ref& index) noexcept;  // integer-index protocol, floats refused

template <>
struct Caster<uint64_t> {
    static bool load(PyObject* o, uint64_t& out) noexcept {
        Ref idx;
        if (!load_index(o, idx)) return false;
        unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
        out = v;
        return true;
    }
    static PyObject* cast(uint64_t v) noexcept { return PyLong_FromUnsignedLongLong(v); }
};

template <>
struct Caster<int64_t> {
    static bool load(PyObject* o, int64_t& out) noexcept {
        Ref idx;
        if (!load_index(o, idx)) return false;
        long long v = PyLong_AsLongLong(idx.get());
        if (v == -1 && PyErr_Occurred()) return false;
        out = v;
        return true;
    }
    static PyObject* cast(int64_t v) noexcept { return PyLong_FromLongLong(v); }
};

template <>
struct Caster<double> {
    static bool load(PyObject* o, double& out) noexcept {
        if (!PyFloat_Check(o) && !PyLong_Check(o)) return fail_conversion(o, "float");
        out = PyFloat_AsDouble(o);
        return !(out == -1.0 && PyErr_Occurred());
    }
    static PyObject* cast(double v) noexcept { return PyFloat_FromDouble(v); }
};

template <>
struct Caster<std::string> {
    static bool load(PyObject* o, std::string& out) {
        if (!PyUnicode_Check(o)) return fail_conversion(o, "str");
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        if (!s) return false;
        out.assign(s, static_cast<size_t>(n));
        return true;
    }
    static PyObject* cast(std::string_view v) noexcept {
        return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
    }
};

// Text read in place, for the call: a str keeps its UTF-8 form as long as it
// lives, and the call holds its arguments.
template <>
struct Caster<std::string_view> {
    static bool load(PyObject* o, std::string_view& out) noexcept {
        if (!PyUnicode_Check(o)) return fail_conversion(o, "str");
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        if (!s) return false;
        out = {s, static_cast<size_t>(n)};
        return true;
    }
};

template <>
struct Caster<BytesArg> {
    static bool load(PyObject* o, BytesArg& out) noexcept {
        if (!PyBytes_Check(o)) return fail_conversion(o, "bytes");
        out.owner = Ref::borrow(o);
        out.data = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)), static_cast<size_t>(PyBytes_GET_SIZE(o))};
        return true;
    }
};

bool load_byte_sequence(PyObject* o, std::vector<uint8_t>& out);  // bytes, bytearray or ints 0..255

template <>
struct Caster<ByteBuffer> {
    static bool load(PyObject* o, ByteBuffer& out) { return load_byte_sequence(o, out.data); }
};

// ---- optionals ---------------------------------------------------------------

template <class T>
struct Caster<std::optional<T>> {
    static bool load(PyObject* o, std::optional<T>& out) {
        if (o == Py_None) { out.reset(); return true; }
        T v{};
        if (!Caster<T>::load(o, v)) return false;
        out = std::move(v);
        return true;
    }
    template <class U>
    static PyObject* cast(U&& v) {
        if (!v) Py_RETURN_NONE;
        return binding::cast(*std::forward<U>(v));
    }
};

template <class T>
struct Caster<Omittable<T>> {
    static bool load(PyObject* o, Omittable<T>& out) {
        T v{};
        if (!Caster<T>::load(o, v)) return false;
        out.emplace(std::move(v));
        return true;
    }
};

// ---- containers --------------------------------------------------------------

// Any sequence except str (sets, dicts and iterators are not sequences).
bool check_sequence(PyObject* o);

// The items of a sequence that passed check_sequence, as a tuple (read with
// PyTuple_GET_ITEM). Converting an item can run Python code (an __index__,
// say) that empties the caller's own list, which would free the items still to
// come. A copy kept as a list would not be safe either: Python code can reach
// it (the garbage collector lists it among its items' referrers) and clear it
// under the reader. A tuple cannot change, so a list is copied into one, a
// tuple is used as it is, and any other sequence is read into a new one.
Ref sequence_snapshot(PyObject* o);

template <class T>
struct Caster<std::vector<T>> {
    static bool load(PyObject* o, std::vector<T>& out) {
        if (!check_sequence(o)) return false;
        Ref items = sequence_snapshot(o);
        if (!items) return false;
        Py_ssize_t n = PyTuple_GET_SIZE(items.get());
        std::vector<T> v;
        v.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            v.emplace_back();
            if (!Caster<T>::load(PyTuple_GET_ITEM(items.get(), i), v.back())) return false;
        }
        out = std::move(v);
        return true;
    }
    template <class U>
    static PyObject* cast(U&& v) {
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
        if (!list) return nullptr;
        Py_ssize_t i = 0;
        for (auto&& item : v) {
            PyObject* p = std::is_rvalue_reference_v<U&&> ? binding::cast(std::move(item)) : binding::cast(item);
            if (!p) return nullptr;
            PyList_SET_ITEM(list.get(), i++, p);
        }
        return list.release();
    }
};

// The entries of a dict as they are now, each key and value held. Converting
// a value can run Python code (an __index__, say) that changes the caller's
// dict; the conversion reads these instead, so it sees the dict as it was at
// the call. They are read from the dict's own storage, so no Python code runs
// here even for a subclass: a copy made by PyDict_Copy or PyDict_Merge would
// call a subclass's own keys() and __getitem__.
using DictEntries = std::vector<std::pair<Ref, Ref>>;
DictEntries dict_snapshot(PyObject* dict);

template <class V, class H, class E>
struct Caster<std::unordered_map<std::string, V, H, E>> {
    using Map = std::unordered_map<std::string, V, H, E>;
    static bool load(PyObject* o, Map& out) {
        if (!PyDict_Check(o)) return fail_conversion(o, "dict");
        DictEntries entries = dict_snapshot(o);
        Map m;
        m.reserve(entries.size());
        for (const auto& [k, val] : entries) {
            std::string key;
            if (!Caster<std::string>::load(k.get(), key)) return false;
            V v{};
            if (!Caster<V>::load(val.get(), v)) return false;
            m.insert_or_assign(std::move(key), std::move(v));
        }
        out = std::move(m);
        return true;
    }
    template <class U>
    static PyObject* cast(U&& m) {
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        for (auto&& [k, v] : m) {
            Ref key = Ref::steal(Caster<std::string>::cast(k));
            if (!key) return nullptr;
            Ref val = Ref::steal(std::is_rvalue_reference_v<U&&> ? binding::cast(std::move(v)) : binding::cast(v));
            if (!val || PyDict_SetItem(dict.get(), key.get(), val.get()) < 0) return nullptr;
        }
        return dict.release();
    }
};

[[gnu::cold]] bool fail_tuple_length(Py_ssize_t n);

template <class A, class B>
struct Caster<std::pair<A, B>> {
    static bool load(PyObject* o, std::pair<A, B>& out) {
        if (!PyTuple_Check(o)) return fail_conversion(o, "tuple");
        if (PyTuple_GET_SIZE(o) != 2) return fail_tuple_length(PyTuple_GET_SIZE(o));
        return Caster<A>::load(PyTuple_GET_ITEM(o, 0), out.first) && Caster<B>::load(PyTuple_GET_ITEM(o, 1), out.second);
    }
    template <class U>
    static PyObject* cast(U&& p) {
        Ref a = Ref::steal(binding::cast(std::forward<U>(p).first));
        Ref b = Ref::steal(binding::cast(std::forward<U>(p).second));
        if (!a || !b) return nullptr;
        return PyTuple_Pack(2, a.get(), b.get());
    }
};

template <class... Ts>
struct Caster<std::tuple<Ts...>> {
    template <class U>
    static PyObject* cast(U&& t) {
        Ref items[sizeof...(Ts)];
        bool ok = true;
        [&]<size_t... I>(std::index_sequence<I...>) {
            ((ok = ok && (items[I] = Ref::steal(binding::cast(std::get<I>(std::forward<U>(t))))).get() != nullptr), ...);
        }(std::index_sequence_for<Ts...>{});
        if (!ok) return nullptr;
        Ref tuple = Ref::steal(PyTuple_New(sizeof...(Ts)));
        if (!tuple) return nullptr;
        for (size_t i = 0; i < sizeof...(Ts); ++i) PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
        return tuple.release();
    }
};

// Four bytes: bytes/bytearray of length 4, or a sequence of exactly four ints 0..255.
template <>
struct Caster<std::array<uint8_t, 4>> {
    static bool load(PyObject* o, std::array<uint8_t, 4>& out);
    static PyObject* cast(const std::array<uint8_t, 4>& v) noexcept {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), 4);
    }
};

// ---- results and raw objects -------------------------------------------------

template <class T>
struct Caster<Result<T>> {
    template <class U>
    static PyObject* cast(U&& r) {
        if (!r.ok()) return raise_error(r.error());
        if constexpr (std::is_same_v<T, Ok>) Py_RETURN_NONE;
        else return binding::cast(std::forward<U>(r).value());
    }
};

// An object built by hand: passed through as the new reference it is.
template <>
struct Caster<Ref> {
    static PyObject* cast(Ref&& r) { return r.release(); }
};

// ---- the module's own classes ------------------------------------------------

// The bare class name ("TokenInfo") for messages.
template <class T>
const char* class_name() {
    PyTypeObject* tp = type_object<T>();
    if (!tp) return "?";
    const char* dot = std::strrchr(tp->tp_name, '.');
    return dot ? dot + 1 : tp->tp_name;
}

// Copied in under a shared hold; returned as a new instance holding a copy.
template <class T>
struct Caster<T, std::enable_if_t<is_bound<T>::value>> {
    static bool load(PyObject* o, T& out) {
        if (!is_instance<T>(o)) return fail_conversion(o, class_name<T>());
        Shared<T> h;
        if (!h.acquire(o)) return false;
        out = *h;
        return true;
    }
    template <class U>
    static PyObject* cast(U&& v) { return wrap<T>(std::forward<U>(v)); }
};

// A hold on an instance for the whole call (the instance itself, not a copy).
template <class T, bool E>
struct Caster<Hold<T, E>> {
    static bool load(PyObject* o, Hold<T, E>& out) noexcept {
        if (!is_instance<T>(o)) return fail_conversion(o, class_name<T>());
        return out.acquire(o);
    }
};

}  // namespace talvorin::binding
