// Instances of the module's classes and the holds taken on them.
//
// Every instance is an Obj<T>: the object header, one hold word and the record.
// The hold word is the whole borrow state of the object:
//     0      free
//     n > 0  n shared holds (readers)
//    -1      one exclusive hold (a writer)
// A shared hold wanted while an exclusive one is active fails with
// RuntimeError "Already mutably borrowed"; an exclusive hold wanted while any
// hold is active fails with RuntimeError "Already borrowed". Holds are only
// taken with the interpreter lock held, so the word needs no atomics.
#pragma once

#include "binding/errors.hpp"
#include "binding/py.hpp"

#include <cassert>
#include <new>
#include <type_traits>
#include <utility>

namespace talvorin::binding {

template <class T>
struct Obj {
    PyObject_HEAD
    Py_ssize_t hold;
    T value;
};

// The class object of a bound record, created on first request. Each surface
// file defines the specialisation for its record.
template <class T>
PyTypeObject* type_object();

template <class T>
struct is_bound : std::false_type {};

template <class T>
Obj<T>* as_obj(PyObject* o) { return reinterpret_cast<Obj<T>*>(o); }

template <class T>
bool is_instance(PyObject* o) noexcept {
    PyTypeObject* tp = type_object<T>();
    return tp && Py_TYPE(o) == tp;  // the classes cannot be subclassed
}

[[gnu::cold]] bool fail_mutably_borrowed() noexcept;
[[gnu::cold]] bool fail_borrowed() noexcept;

inline bool acquire_shared(Py_ssize_t& hold) noexcept {
    if (hold < 0) return fail_mutably_borrowed();
    ++hold;
    return true;
}
inline bool acquire_exclusive(Py_ssize_t& hold) noexcept {
    if (hold != 0) return fail_borrowed();
    hold = -1;
    return true;
}

// A hold on one instance for the duration of a call; keeps the object alive.
template <class T, bool Exclusive>
class Hold {
public:
    Hold() = default;
    Hold(Hold&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
    Hold& operator=(Hold&& o) noexcept { reset(); obj_ = std::exchange(o.obj_, nullptr); return *this; }
    ~Hold() { reset(); }

    // Takes the hold; on conflict raises and returns false.
    bool acquire(PyObject* o) noexcept {
        auto* obj = as_obj<T>(o);
        if (!(Exclusive ? acquire_exclusive(obj->hold) : acquire_shared(obj->hold))) return false;
        Py_INCREF(o);
        obj_ = obj;
        return true;
    }
    void reset() {
        if (!obj_) return;
        if (Exclusive) obj_->hold = 0;
        else --obj_->hold;
        Py_DECREF(reinterpret_cast<PyObject*>(obj_));
        obj_ = nullptr;
    }

    using Ref = std::conditional_t<Exclusive, T&, const T&>;
    Ref operator*() const { return obj_->value; }
    auto* operator->() const { return &obj_->value; }
    PyObject* object() const { return reinterpret_cast<PyObject*>(obj_); }

private:
    Obj<T>* obj_ = nullptr;
};

template <class T>
using Shared = Hold<T, false>;
template <class T>
using Exclusive = Hold<T, true>;

// A new instance holding `value`. Moving a record in throws nothing (casts
// of results rely on it). A copy may throw: the caller readies the thread
// after the last object it made that the garbage collector tracks (a list,
// a dict: their making may run Python code), and this instance is not one
// (the module's classes are not tracked), so nothing runs between that and
// the copy, made in place.
template <class T, class U>
PyObject* wrap(U&& value) noexcept(std::is_nothrow_constructible_v<T, U&&>) {
    PyTypeObject* tp = type_object<T>();
    if (!tp) return nullptr;
    assert(!PyType_IS_GC(tp));
    PyObject* o = tp->tp_alloc(tp, 0);  // zeroed: hold word 0
    if (!o) return nullptr;
    if constexpr (std::is_nothrow_constructible_v<T, U&&>) {
        new (&as_obj<T>(o)->value) T(std::forward<U>(value));
    } else {
        try {
            new (&as_obj<T>(o)->value) T(std::forward<U>(value));
        } catch (...) {
            // The record was never built: free the memory without running its destructor.
            Py_TYPE(o)->tp_free(o);
            Py_DECREF(tp);
            throw;
        }
    }
    return o;
}

template <class T>
void dealloc(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    as_obj<T>(o)->value.~T();
    tp->tp_free(o);
    Py_DECREF(tp);
}

}  // namespace talvorin::binding
