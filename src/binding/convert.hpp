// Conversions between Python objects and core values.
//
// Converting in runs in two steps, so that no C++ exception ever follows
// Python code without the thread being readied in between (a library loaded
// by that code leaves the thread's table of thread-local copies to be grown at
// its next use of thread-local data, which a throw is; see
// core/thread_storage.hpp):
//
//   Caster<T>::stage(src, staged) reads the (non-null) Python object and keeps
//     what the build needs. It may run Python code (an __index__, an __iter__,
//     a finaliser, the garbage collector) and never throws: on failure a
//     Python error is pending, TypeError with a reason (the argument layer adds
//     the parameter's name) or an error of the interpreter's own
//     (OverflowError, ValueError, the hold errors) that passes through
//     unchanged. `Staged` is Ref unless the caster says otherwise: a reference
//     to an inert object (a checked str, int, float, bool, bytes, or a tuple of
//     inert objects) whose reading runs no Python code and makes no object.
//   Caster<T>::build(staged, out) makes the value. It may throw
//     (std::bad_alloc), and runs no Python code.
//
// The staged objects live until the call has ended, outside its failure
// guard, so that whatever their release runs comes after the last throw and
// its catch.
//
// Caster<T>::cast(value) builds a new Python object (a new reference) or
// returns nullptr with an error pending. Making objects can run the garbage
// collector, so a cast throws nothing: a value is cast from an rvalue, which
// moves (see cast_result).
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
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace talvorin::binding {

// Readies the calling thread (see core/thread_storage.hpp): MemoryError and
// false when it cannot be. Where a call's work starts, after its arguments
// are staged, and again wherever Python code has run inside the work (a
// signal handler).
[[nodiscard]] bool ready_thread() noexcept;

template <class T, class = void>
struct Caster;

template <class T>
using caster_t = Caster<std::remove_cvref_t<T>>;

template <class C, class = void>
struct staged_of {
    using type = Ref;
};
template <class C>
struct staged_of<C, std::void_t<typename C::Staged>> {
    using type = typename C::Staged;
};
template <class T>
using staged_t = typename staged_of<Caster<T>>::type;

template <class T>
inline constexpr bool stages_as_object = std::is_same_v<staged_t<T>, Ref>;

template <class T>
inline constexpr bool builds_without_throwing = [] {
    if constexpr (stages_as_object<T>) return noexcept(Caster<T>::build(std::declval<PyObject*>(), std::declval<T&>()));
    else return noexcept(Caster<T>::build(std::declval<staged_t<T>&>(), std::declval<T&>()));
}();

// The build of a staged value; an empty Ref is a parameter left out, which
// keeps its default.
template <class T>
void build_staged(staged_t<T>& s, T& out) noexcept(builds_without_throwing<T>) {
    if constexpr (stages_as_object<T>) {
        if (s) Caster<T>::build(s.get(), out);
    } else {
        Caster<T>::build(s, out);
    }
}

template <class T>
PyObject* cast(T&& value) noexcept(noexcept(caster_t<T>::cast(std::forward<T>(value)))) {
    return caster_t<T>::cast(std::forward<T>(value));
}

// A result or an attribute's value as a new Python object. A value that would
// be copied as its objects are made is copied first, before any object is
// made, and then moved in.
template <class R>
PyObject* cast_result(R&& r) {
    if constexpr (noexcept(cast(std::forward<R>(r)))) {
        return cast(std::forward<R>(r));
    } else {
        std::remove_cvref_t<R> copy(r);
        static_assert(noexcept(cast(std::move(copy))), "a value moved into Python objects must not throw");
        return cast(std::move(copy));
    }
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
    static bool stage(PyObject* o, Ref& s) noexcept {
        if (o == Py_True || o == Py_False) {
            s = Ref::borrow(o);
            return true;
        }
        // NumPy bool scalars are accepted by name, without importing NumPy.
        const char* name = Py_TYPE(o)->tp_name;
        if (std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0) {
            int r = PyObject_IsTrue(o);  // __bool__: Python code
            if (r < 0) return false;
            s = Ref::borrow(r ? Py_True : Py_False);
            return true;
        }
        return fail_conversion(o, "bool");
    }
    static void build(PyObject* s, bool& out) noexcept { out = s == Py_True; }
    static PyObject* cast(bool v) noexcept { return PyBool_FromLong(v); }
};

bool load_index(PyObject* o, Ref& index) noexcept;  // integer-index protocol, floats refused

// Integers stage as the int their __index__ gave, read again in the build
// (where reading an int in range cannot fail).
template <class I, class Read>
bool stage_integer(PyObject* o, Ref& s, Read read) noexcept {
    Ref idx;
    if (!load_index(o, idx)) return false;
    const I v = read(idx.get());
    if (v == static_cast<I>(-1) && PyErr_Occurred()) return false;
    s = std::move(idx);
    return true;
}

template <>
struct Caster<uint64_t> {
    static bool stage(PyObject* o, Ref& s) noexcept {
        return stage_integer<unsigned long long>(o, s, [](PyObject* i) noexcept { return PyLong_AsUnsignedLongLong(i); });
    }
    static void build(PyObject* s, uint64_t& out) noexcept { out = PyLong_AsUnsignedLongLong(s); }
    static PyObject* cast(uint64_t v) noexcept { return PyLong_FromUnsignedLongLong(v); }
};

template <>
struct Caster<int64_t> {
    static bool stage(PyObject* o, Ref& s) noexcept {
        return stage_integer<long long>(o, s, [](PyObject* i) noexcept { return PyLong_AsLongLong(i); });
    }
    static void build(PyObject* s, int64_t& out) noexcept { out = PyLong_AsLongLong(s); }
    static PyObject* cast(int64_t v) noexcept { return PyLong_FromLongLong(v); }
};

template <>
struct Caster<double> {
    static bool stage(PyObject* o, Ref& s) noexcept {
        if (PyFloat_CheckExact(o)) {
            s = Ref::borrow(o);
            return true;
        }
        if (!PyFloat_Check(o) && !PyLong_Check(o)) return fail_conversion(o, "float");
        const double v = PyFloat_AsDouble(o);  // a subclass's __float__: Python code
        if (v == -1.0 && PyErr_Occurred()) return false;
        s = Ref::steal(PyFloat_FromDouble(v));
        return static_cast<bool>(s);
    }
    static void build(PyObject* s, double& out) noexcept { out = PyFloat_AS_DOUBLE(s); }
    static PyObject* cast(double v) noexcept { return PyFloat_FromDouble(v); }
};

// A str stages as itself, its UTF-8 form made (and kept by the str) in the stage.
bool stage_text(PyObject* o, Ref& s) noexcept;
std::string_view staged_text(PyObject* s) noexcept;

template <>
struct Caster<std::string> {
    static bool stage(PyObject* o, Ref& s) noexcept { return stage_text(o, s); }
    static void build(PyObject* s, std::string& out) { out.assign(staged_text(s)); }
    static PyObject* cast(std::string_view v) noexcept {
        return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
    }
};

// Text read in place, for the call: a str keeps its UTF-8 form as long as it
// lives, and the call holds its arguments.
template <>
struct Caster<std::string_view> {
    using Staged = std::string_view;
    static bool stage(PyObject* o, std::string_view& out) noexcept {
        if (!PyUnicode_Check(o)) return fail_conversion(o, "str");
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        if (!s) return false;
        out = {s, static_cast<size_t>(n)};
        return true;
    }
    static void build(std::string_view s, std::string_view& out) noexcept { out = s; }
};

template <>
struct Caster<BytesArg> {
    static bool stage(PyObject* o, Ref& s) noexcept {
        if (!PyBytes_Check(o)) return fail_conversion(o, "bytes");
        s = Ref::borrow(o);
        return true;
    }
    static void build(PyObject* s, BytesArg& out) noexcept {
        out.owner = Ref::borrow(s);
        out.data = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(s)), static_cast<size_t>(PyBytes_GET_SIZE(s))};
    }
};

// Bytes, bytearray or a sequence of ints 0..255 as a bytes object: bytes as
// they are, the others copied into a new one.
bool stage_byte_sequence(PyObject* o, Ref& s) noexcept;

template <>
struct Caster<ByteBuffer> {
    static bool stage(PyObject* o, Ref& s) noexcept { return stage_byte_sequence(o, s); }
    static void build(PyObject* s, ByteBuffer& out) {
        auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(s));
        out.data.assign(p, p + PyBytes_GET_SIZE(s));
    }
};

// ---- optionals ---------------------------------------------------------------

template <class T>
struct Caster<std::optional<T>> {
    static_assert(stages_as_object<T>);
    static bool stage(PyObject* o, Ref& s) noexcept {
        if (o == Py_None) {
            s = Ref::borrow(o);
            return true;
        }
        return Caster<T>::stage(o, s);
    }
    static void build(PyObject* s, std::optional<T>& out) {
        if (s == Py_None) {
            out.reset();
            return;
        }
        Caster<T>::build(s, out.emplace());
    }
    template <class U>
    static PyObject* cast(U&& v) noexcept(noexcept(binding::cast(*std::forward<U>(v)))) {
        if (!v) Py_RETURN_NONE;
        return binding::cast(*std::forward<U>(v));
    }
};

template <class T>
struct Caster<Omittable<T>> {
    static_assert(stages_as_object<T>);
    static bool stage(PyObject* o, Ref& s) noexcept { return Caster<T>::stage(o, s); }
    static void build(PyObject* s, Omittable<T>& out) { Caster<T>::build(s, out.emplace()); }
};

// ---- containers --------------------------------------------------------------

// Whether a container of `U` (as a cast receives it) gives its items up.
template <class U, class Item>
using item_of = std::conditional_t<std::is_lvalue_reference_v<U>, const Item&, Item&&>;

// Any sequence except str (sets, dicts and iterators are not sequences).
bool check_sequence(PyObject* o) noexcept;

// The items of a sequence that passed check_sequence, as a tuple (read with
// PyTuple_GET_ITEM). Converting an item can run Python code (an __index__,
// say) that empties the caller's own list, which would free the items still to
// come. A copy kept as a list would not be safe either: Python code can reach
// it (the garbage collector lists it among its items' referrers) and clear it
// under the reader. A tuple cannot change, so a list is copied into one, a
// tuple is used as it is, and any other sequence is read into a new one.
Ref sequence_snapshot(PyObject* o) noexcept;

// A new tuple holding the items of `from` (which is left as it is).
Ref copy_tuple(PyObject* from) noexcept;

// Stages each item of the tuple `items` with `stage_item`; the staged tuple
// is `items` itself when every item stages as itself, else a new tuple.
template <class F>
bool stage_items(Ref items, Ref& s, F&& stage_item) noexcept {
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    Ref staged;  // made at the first item that stages as another object
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        Ref one;
        if (!stage_item(item, one)) return false;
        if (one.get() == item) continue;
        if (!staged && !(staged = copy_tuple(items.get()))) return false;
        PyObject* old = PyTuple_GET_ITEM(staged.get(), i);
        PyTuple_SET_ITEM(staged.get(), i, one.release());
        Py_DECREF(old);  // `items` holds it too: nothing runs
    }
    s = staged ? std::move(staged) : std::move(items);
    return true;
}

template <class T>
struct Caster<std::vector<T>> {
    static_assert(stages_as_object<T>);
    static bool stage(PyObject* o, Ref& s) noexcept {
        if (!check_sequence(o)) return false;
        Ref items = sequence_snapshot(o);
        if (!items) return false;
        return stage_items(std::move(items), s, [](PyObject* item, Ref& one) noexcept { return Caster<T>::stage(item, one); });
    }
    static void build(PyObject* s, std::vector<T>& out) {
        const Py_ssize_t n = PyTuple_GET_SIZE(s);
        std::vector<T> v;
        v.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) Caster<T>::build(PyTuple_GET_ITEM(s, i), v.emplace_back());
        out = std::move(v);
    }
    template <class U>
    static PyObject* cast(U&& v) noexcept(noexcept(binding::cast(std::declval<item_of<U, T>>()))) {
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
        if (!list) return nullptr;
        Py_ssize_t i = 0;
        for (auto& item : v) {
            PyObject* p = binding::cast(static_cast<item_of<U, T>>(item));
            if (!p) return nullptr;
            PyList_SET_ITEM(list.get(), i++, p);
        }
        return list.release();
    }
};

// The entries of a dict as they are now, as a tuple (keys, values) of two
// tuples. Staging a value can run Python code (an __index__, say) that changes
// the caller's dict; the stage reads these instead, so it sees the dict as it
// was at the call. They are read from the dict's own storage, so no Python
// code runs here even for a subclass: a copy made by PyDict_Copy or
// PyDict_Merge would call a subclass's own keys() and __getitem__.
Ref dict_snapshot(PyObject* dict) noexcept;

template <class V, class H, class E>
struct Caster<std::unordered_map<std::string, V, H, E>> {
    static_assert(stages_as_object<V>);
    using Map = std::unordered_map<std::string, V, H, E>;
    static bool stage(PyObject* o, Ref& s) noexcept {
        if (!PyDict_Check(o)) return fail_conversion(o, "dict");
        Ref entries = dict_snapshot(o);
        if (!entries) return false;
        PyObject* keys = PyTuple_GET_ITEM(entries.get(), 0);
        PyObject* values = PyTuple_GET_ITEM(entries.get(), 1);
        // Each key, then its value, as the entries are met.
        Py_ssize_t i = 0;
        Ref staged;
        if (!stage_items(Ref::borrow(values), staged, [&](PyObject* item, Ref& one) noexcept {
                Ref key;
                return stage_text(PyTuple_GET_ITEM(keys, i++), key) && Caster<V>::stage(item, one);
            }))
            return false;
        if (staged.get() != values) {
            // The snapshot is ours alone: its values are swapped for the staged ones.
            PyTuple_SET_ITEM(entries.get(), 1, staged.release());
            Py_DECREF(values);  // may free values that Python code dropped: still staging
        }
        s = std::move(entries);
        return true;
    }
    static void build(PyObject* s, Map& out) {
        PyObject* keys = PyTuple_GET_ITEM(s, 0);
        PyObject* values = PyTuple_GET_ITEM(s, 1);
        const Py_ssize_t n = PyTuple_GET_SIZE(keys);
        Map m;
        m.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            V v{};
            Caster<V>::build(PyTuple_GET_ITEM(values, i), v);
            m.insert_or_assign(std::string(staged_text(PyTuple_GET_ITEM(keys, i))), std::move(v));
        }
        out = std::move(m);
    }
    template <class U>
    static PyObject* cast(U&& m) noexcept(noexcept(binding::cast(std::declval<item_of<U, V>>()))) {
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        for (auto& [k, v] : m) {
            Ref key = Ref::steal(Caster<std::string>::cast(k));
            if (!key) return nullptr;
            Ref val = Ref::steal(binding::cast(static_cast<item_of<U, V>>(v)));
            if (!val || PyDict_SetItem(dict.get(), key.get(), val.get()) < 0) return nullptr;
        }
        return dict.release();
    }
};

[[gnu::cold]] bool fail_tuple_length(Py_ssize_t n) noexcept;

template <class A, class B>
struct Caster<std::pair<A, B>> {
    static_assert(stages_as_object<A> && stages_as_object<B>);
    static bool stage(PyObject* o, Ref& s) noexcept {
        if (!PyTuple_Check(o)) return fail_conversion(o, "tuple");
        if (PyTuple_GET_SIZE(o) != 2) return fail_tuple_length(PyTuple_GET_SIZE(o));
        bool second = false;
        return stage_items(Ref::borrow(o), s, [&](PyObject* item, Ref& one) noexcept {
            return std::exchange(second, true) ? Caster<B>::stage(item, one) : Caster<A>::stage(item, one);
        });
    }
    static void build(PyObject* s, std::pair<A, B>& out) {
        Caster<A>::build(PyTuple_GET_ITEM(s, 0), out.first);
        Caster<B>::build(PyTuple_GET_ITEM(s, 1), out.second);
    }
    template <class U>
    static PyObject* cast(U&& p) noexcept(noexcept(binding::cast(std::declval<item_of<U, A>>())) &&
                                         noexcept(binding::cast(std::declval<item_of<U, B>>()))) {
        Ref a = Ref::steal(binding::cast(static_cast<item_of<U, A>>(p.first)));
        Ref b = Ref::steal(binding::cast(static_cast<item_of<U, B>>(p.second)));
        if (!a || !b) return nullptr;
        return PyTuple_Pack(2, a.get(), b.get());
    }
};

template <class... Ts>
struct Caster<std::tuple<Ts...>> {
    template <class U>
    static PyObject* cast(U&& t) noexcept((noexcept(binding::cast(std::declval<item_of<U, Ts>>())) && ...)) {
        Ref items[sizeof...(Ts)];
        const bool ok = [&]<size_t... I>(std::index_sequence<I...>) {
            return ((items[I] = Ref::steal(binding::cast(static_cast<item_of<U, Ts>>(std::get<I>(t))))) && ...);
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
    static bool stage(PyObject* o, Ref& s) noexcept;
    static void build(PyObject* s, std::array<uint8_t, 4>& out) noexcept {
        std::memcpy(out.data(), PyBytes_AS_STRING(s), 4);
    }
    static PyObject* cast(const std::array<uint8_t, 4>& v) noexcept {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), 4);
    }
};

// ---- results and raw objects -------------------------------------------------

template <class U, class T>
inline constexpr bool result_casts_without_throwing = noexcept(binding::cast(std::declval<item_of<U, T>>()));
template <class U>
inline constexpr bool result_casts_without_throwing<U, Ok> = true;

template <class T>
struct Caster<Result<T>> {
    template <class U>
    static PyObject* cast(U&& r) noexcept(result_casts_without_throwing<U, T>) {
        if (!r.ok()) return raise_error(r.error());
        if constexpr (std::is_same_v<T, Ok>) Py_RETURN_NONE;
        else return binding::cast(static_cast<item_of<U, T>>(r.value()));
    }
};

// An object built by hand: passed through as the new reference it is.
template <>
struct Caster<Ref> {
    static PyObject* cast(Ref&& r) noexcept { return r.release(); }
};

// ---- the module's own classes ------------------------------------------------

// The bare class name ("TokenInfo") for messages.
template <class T>
const char* class_name() noexcept {
    PyTypeObject* tp = type_object<T>();
    if (!tp) return "?";
    const char* dot = std::strrchr(tp->tp_name, '.');
    return dot ? dot + 1 : tp->tp_name;
}

// Copied in. The stage checks that a shared hold could be taken now, in
// parameter order, as the copy's own hold would be; the build copies with no
// hold, since nothing that could change the record runs in between (a later
// parameter's exclusive hold on the same instance is the call's own, and its
// work has not begun). Returned as a new instance holding the value.
template <class T>
struct Caster<T, std::enable_if_t<is_bound<T>::value>> {
    static bool stage(PyObject* o, Ref& s) noexcept {
        if (!is_instance<T>(o)) return fail_conversion(o, class_name<T>());
        Shared<T> h;
        if (!h.acquire(o)) return false;
        s = Ref::borrow(o);
        return true;
    }
    static void build(PyObject* s, T& out) { out = as_obj<T>(s)->value; }
    template <class U>
    static PyObject* cast(U&& v) noexcept(noexcept(wrap<T>(std::forward<U>(v)))) {
        return wrap<T>(std::forward<U>(v));
    }
};

// A hold on an instance for the whole call (the instance itself, not a copy).
template <class T, bool E>
struct Caster<Hold<T, E>> {
    using Staged = Hold<T, E>;
    static bool stage(PyObject* o, Hold<T, E>& out) noexcept {
        if (!is_instance<T>(o)) return fail_conversion(o, class_name<T>());
        return out.acquire(o);
    }
    static void build(Hold<T, E>& s, Hold<T, E>& out) noexcept { out = std::move(s); }
};

}  // namespace talvorin::binding
