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
// A list or dict of texts or records is the exception: reading its items
// runs no Python code, so its stage readies the thread and builds the value
// at once, in one pass over the caller's own container, and keeps it in a
// capsule for the build to take (see build_in_stage).
//
// The staged objects live until the call has ended, outside its failure
// guard, so that whatever their release runs comes after the last throw and
// its catch.
//
// Caster<T>::cast(value) builds a new Python object (a new reference) or
// returns nullptr with an error pending. Making objects can run the garbage
// collector: a cast from an rvalue moves and throws nothing; a cast from an
// lvalue copies one record at a time as its instance is made (see wrap), and
// may throw only there, the thread readied after the last object made that
// the collector tracks (ready_for_items).
#pragma once

#include "binding/errors.hpp"
#include "binding/object.hpp"
#include "binding/py.hpp"
#include "core/error.hpp"

#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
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
// are staged; wherever Python code may have run since (a signal handler, the
// garbage collector as objects are made) and a throw may follow. Costs one
// look when no library was loaded or unloaded since the last time.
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

// A result or an attribute's value as a new Python object. An rvalue is
// moved into its objects, which throws nothing. An lvalue is copied record by
// record as its objects are made (see wrap), never whole before them.
template <class R>
PyObject* cast_result(R&& r) noexcept(noexcept(cast(std::forward<R>(r)))) {
    static_assert(std::is_lvalue_reference_v<R> || noexcept(cast(std::forward<R>(r))),
                  "a value moved into Python objects must not throw");
    return cast(std::forward<R>(r));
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

// A parameter that takes bytes, bytearray or a sequence of ints 0..255, read
// in place for the call: bytes as they are (they cannot change, and the
// argument keeps them alive), the others copied once, into bytes of the
// call's own, as they are staged.
struct ByteBuffer {
    std::span<const uint8_t> data;
    Ref owner;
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
// A str's UTF-8 form, made if need be; TypeError for anything else.
inline bool read_text(PyObject* o, std::string_view& out) noexcept {
    if (!PyUnicode_Check(o)) return fail_conversion(o, "str");
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &n);
    if (!text) return false;
    out = {text, static_cast<size_t>(n)};
    return true;
}

template <>
struct Caster<std::string> {
    static bool stage(PyObject* o, Ref& s) noexcept { return stage_text(o, s); }
    static void build(PyObject* s, std::string& out) { out.assign(staged_text(s)); }
    static bool read(PyObject* o, std::string& out) {
        std::string_view text;
        if (!read_text(o, text)) return false;
        out.assign(text);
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
    using Staged = std::string_view;
    static bool stage(PyObject* o, std::string_view& out) noexcept { return read_text(o, out); }
    static void build(std::string_view s, std::string_view& out) noexcept { out = s; }
};

// The contents of the bytes object `s`, kept alive by `owner`.
inline std::span<const uint8_t> held_bytes(PyObject* s, Ref& owner) noexcept {
    owner = Ref::borrow(s);
    return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(s)), static_cast<size_t>(PyBytes_GET_SIZE(s))};
}

template <>
struct Caster<BytesArg> {
    static bool stage(PyObject* o, Ref& s) noexcept {
        if (!PyBytes_Check(o)) return fail_conversion(o, "bytes");
        s = Ref::borrow(o);
        return true;
    }
    static void build(PyObject* s, BytesArg& out) noexcept { out.data = held_bytes(s, out.owner); }
};

// Bytes, bytearray or a sequence of ints 0..255 as a bytes object: bytes as
// they are, the others copied into a new one.
bool stage_byte_sequence(PyObject* o, Ref& s) noexcept;

template <>
struct Caster<ByteBuffer> {
    static bool stage(PyObject* o, Ref& s) noexcept { return stage_byte_sequence(o, s); }
    static void build(PyObject* s, ByteBuffer& out) noexcept { out.data = held_bytes(s, out.owner); }
};

// ---- values built in their stage -----------------------------------------------

// Items read in place: Caster<T>::read(o, out) checks one object and builds
// its value at once. It runs no Python code (so the container being read
// cannot change under it) and may throw (std::bad_alloc) only where the
// thread is ready. A container of such items is built in its own stage,
// straight from the caller's list, tuple or dict, in one pass: there is no
// snapshot to take and nothing to read twice.
template <class T>
concept reads_in_place = requires(PyObject* o, T& out) {
    { Caster<T>::read(o, out) } -> std::same_as<bool>;
};

// A value built in a stage is kept by a capsule, the inert object that the
// build takes the value from.
inline constexpr const char* kBuiltName = "talvorin.built";

template <class V>
void drop_built(PyObject* capsule) noexcept {
    delete static_cast<V*>(PyCapsule_GetPointer(capsule, kBuiltName));
}

template <class V>
void take_built(PyObject* s, V& out) noexcept {
    out = std::move(*static_cast<V*>(PyCapsule_GetPointer(s, kBuiltName)));
}

[[gnu::cold]] void fail_internal_build(const char* what) noexcept;

// Builds a V with fill(V&) -> bool in a stage. Python code may have run just
// before (an earlier argument's conversion, the collector as a snapshot was
// made), so the thread is readied before anything can throw; an exception
// then becomes the stage's Python error.
template <class V, class Fill>
bool build_in_stage(Ref& s, Fill&& fill) noexcept {
    if (!ready_thread()) return false;
    try {
        auto value = std::make_unique<V>();
        if (!fill(*value)) return false;
        s = Ref::steal(PyCapsule_New(value.get(), kBuiltName, &drop_built<V>));
        if (!s) return false;
        value.release();
        return true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        fail_internal_build(e.what());
    }
    return false;
}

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

// Making a list, a dict or a tuple may run the collector (Python code). The
// items of a list or dict make none until the next such object (strings,
// the module's instances, which the collector does not track, a dict's
// room), so the thread is readied after the container is made, once, before
// the items' casts, which may throw only where they copy a record (see wrap);
// a pair or tuple readies it before each item after the first.
template <class Item>
bool ready_for_items() noexcept {
    if constexpr (noexcept(binding::cast(std::declval<Item>()))) return true;
    else return ready_thread();
}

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
        if constexpr (reads_in_place<T>) {
            // A list or tuple is read as it is; another sequence's items
            // come through its own code, into a tuple first.
            Ref items = PyList_Check(o) || PyTuple_Check(o) ? Ref::borrow(o) : Ref::steal(PySequence_Tuple(o));
            if (!items) return false;
            return build_in_stage<std::vector<T>>(s, [&](std::vector<T>& v) {
                PyObject* seq = items.get();
                const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
                v.reserve(static_cast<size_t>(n));
                for (Py_ssize_t i = 0; i < n; ++i)
                    if (!Caster<T>::read(PySequence_Fast_GET_ITEM(seq, i), v.emplace_back())) return false;
                return true;
            });
        } else {
            Ref items = sequence_snapshot(o);
            if (!items) return false;
            return stage_items(std::move(items), s,
                               [](PyObject* item, Ref& one) noexcept { return Caster<T>::stage(item, one); });
        }
    }
    static void build(PyObject* s, std::vector<T>& out) {
        if constexpr (reads_in_place<T>) {
            take_built(s, out);
        } else {
            const Py_ssize_t n = PyTuple_GET_SIZE(s);
            std::vector<T> v;
            v.reserve(static_cast<size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) Caster<T>::build(PyTuple_GET_ITEM(s, i), v.emplace_back());
            out = std::move(v);
        }
    }
    template <class U>
    static PyObject* cast(U&& v) noexcept(noexcept(binding::cast(std::declval<item_of<U, T>>()))) {
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
        if (!list || !ready_for_items<item_of<U, T>>()) return nullptr;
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
        if constexpr (reads_in_place<V>) {
            // Each key, then its value, from the dict's own storage, as the
            // entries are met: a subclass's own methods are not called.
            return build_in_stage<Map>(s, [&](Map& m) {
                m.reserve(static_cast<size_t>(PyDict_GET_SIZE(o)));
                Py_ssize_t pos = 0;
                PyObject *key, *value;
                while (PyDict_Next(o, &pos, &key, &value)) {
                    std::string k;
                    V v{};
                    if (!Caster<std::string>::read(key, k) || !Caster<V>::read(value, v)) return false;
                    m.insert_or_assign(std::move(k), std::move(v));
                }
                return true;
            });
        } else {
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
    }
    static void build(PyObject* s, Map& out) {
        if constexpr (reads_in_place<V>) {
            take_built(s, out);
        } else {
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
    }
    template <class U>
    static PyObject* cast(U&& m) noexcept(noexcept(binding::cast(std::declval<item_of<U, V>>()))) {
        Ref dict = Ref::steal(PyDict_New());
        if (!dict || !ready_for_items<item_of<U, V>>()) return nullptr;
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
        if (!a || !ready_for_items<item_of<U, B>>()) return nullptr;
        Ref b = Ref::steal(binding::cast(static_cast<item_of<U, B>>(p.second)));
        if (!b) return nullptr;
        return PyTuple_Pack(2, a.get(), b.get());
    }
};

template <class... Ts>
struct Caster<std::tuple<Ts...>> {
    template <class U>
    static PyObject* cast(U&& t) noexcept((noexcept(binding::cast(std::declval<item_of<U, Ts>>())) && ...)) {
        Ref items[sizeof...(Ts)];
        const bool ok = [&]<size_t... I>(std::index_sequence<I...>) {
            // Each item after the first follows objects the one before made.
            return (((I == 0 || ready_for_items<item_of<U, Ts>>()) &&
                     (items[I] = Ref::steal(binding::cast(static_cast<item_of<U, Ts>>(std::get<I>(t)))))) &&
                    ...);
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
// hold (a later parameter's exclusive hold on the same instance is the call's
// own, and its work has not begun). A later parameter's Python code (an
// __index__, a __bool__) runs between the two: a change it makes to the
// record is in the copy. Records inside a list or dict are copied as their
// container is staged (read). Returned as a new instance holding the value.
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
    static bool read(PyObject* o, T& out) {
        if (!is_instance<T>(o)) return fail_conversion(o, class_name<T>());
        Shared<T> h;
        if (!h.acquire(o)) return false;
        out = *h;
        return true;
    }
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
