// Class objects for the module's records, declared in a few lines per class:
//
//   ClassBuilder<TokenInfo>("TokenInfo")
//       .init<&new_token, "TokenInfo(reprz, count, typ, files, notes)\n--\n\n">()
//       .field<&TokenInfo::reprz>("reprz")
//       .method<&token_merge, "merge($self, value)\n--\n\n">()
//       .slot(Py_tp_str, ...)
//       .build();
//
// Every class is made from a type spec: bare name (so its module reads as
// "builtins"), derived from object, not subclassable, no __dict__, no weak
// references. A class without `init` refuses to be called with TypeError
// "cannot create 'builtins.<name>' instances"; the constructor's doc is the
// class doc.
//
// Attributes: reading takes a shared hold and returns a new object built from a
// copy; writing converts first (see convert.hpp), then takes an exclusive hold
// and replaces the field; deleting raises AttributeError "can't delete attribute".
#pragma once

#include "binding/convert.hpp"
#include "binding/function.hpp"
#include "binding/object.hpp"

#include <string>
#include <vector>

namespace talvorin::binding {

template <class M>
struct member_traits;
template <class C, class F>
struct member_traits<F C::*> {
    using cls = C;
    using type = F;
};

[[gnu::cold]] int fail_delete();
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*);
// Python 3.9 stores a class doc without its text signature; put it back.
bool keep_text_signature(PyTypeObject* type, const char* doc);


// A field whose value converts without throwing (a number, a text) is read
// without readying the thread: see guard. Any other is copied record by
// record as its objects are made (see wrap).
template <class T, auto M>
PyObject* get_field(PyObject* self, void*) {
    using F = typename member_traits<decltype(M)>::type;
    constexpr bool kNoThrow = noexcept(cast(std::declval<const F&>()));
    return guard<!kNoThrow>([&]() noexcept(kNoThrow) -> PyObject* {
        Shared<T> h;
        if (!h.acquire(self)) return nullptr;
        return cast_result((*h).*M);
    });
}

// Writing stages the value (Python code may run: an __index__, an __iter__),
// then readies the thread, builds it, takes the exclusive hold and stores it.
// The staged object is released last, outside the guard (see Callable::entry).
template <class T, class F, class Store>
int set_value(PyObject* self, PyObject* value, const char* name, Store&& store) noexcept {
    staged_t<F> staged;
    return catching<int>(
        [&]() -> int {
            if (!value) return fail_delete();
            F v{};
            if (!convert_in<F>(value, staged, v)) {
                name_argument(name);  // a TypeError only
                return -1;
            }
            Exclusive<T> h;
            if (!h.acquire(self)) return -1;
            store(*h, std::move(v));
            return 0;
        },
        -1);
}

template <class T, auto M>
int set_field(PyObject* self, PyObject* value, void* name) {
    using F = typename member_traits<decltype(M)>::type;
    return set_value<T, F>(self, value, static_cast<const char*>(name), [](T& t, F&& v) { t.*M = std::move(v); });
}

// A computed attribute: Get(const T&) -> F and Set(T&, F).
template <class T, auto Get>
PyObject* get_property(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        Shared<T> h;
        if (!h.acquire(self)) return nullptr;
        return cast_result(Get(*h));
    });
}

template <class T, auto Set, class F>
int set_property(PyObject* self, PyObject* value, void* name) {
    return set_value<T, F>(self, value, static_cast<const char*>(name), [](T& t, F&& v) { Set(t, std::move(v)); });
}

// str(): Render(const T&) -> text, under a shared hold.
template <class T, auto Render>
PyObject* str_slot(PyObject* self) {
    return guard([&]() -> PyObject* {
        Shared<T> h;
        if (!h.acquire(self)) return nullptr;
        return cast_result(Render(*h));
    });
}

// The arguments and what is staged from them are released outside the guard
// (see Callable::entry).
template <class T, auto Ctor>
PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    using C = Callable<Ctor, false>;
    VectorArgs va;
    typename C::staged_tuple staged;
    return guard([&]() -> PyObject* {
        if (!vector_args(args, kwargs, va)) return nullptr;
        return C::run(nullptr, va.items.data(), va.nargs, va.kwnames.get(), staged);
    });
}

template <class T>
class ClassBuilder {
public:
    explicit ClassBuilder(const char* name) : name_(name) {
        slots_.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<T>)});
    }

    // The constructor's parameters come from the class doc's text signature.
    template <auto Ctor, TextSignature Doc>
    ClassBuilder& init() {
        set_signature<Ctor, false, Doc>();
        doc_ = Doc.text;
        has_init_ = true;
        slots_.push_back({Py_tp_doc, const_cast<char*>(doc_)});
        slots_.push_back({Py_tp_new, reinterpret_cast<void*>(&construct<T, Ctor>)});
        return *this;
    }

    template <auto M>
    ClassBuilder& field(const char* name) {
        getsets_->push_back({name, &get_field<T, M>, &set_field<T, M>, nullptr, const_cast<char*>(name)});
        return *this;
    }

    template <auto Get, auto Set>
    ClassBuilder& property(const char* name) {
        using F = std::remove_cvref_t<decltype(Get(std::declval<const T&>()))>;
        getsets_->push_back({name, &get_property<T, Get>, &set_property<T, Set, F>, nullptr, const_cast<char*>(name)});
        return *this;
    }

    template <auto Fn, TextSignature Doc>
    ClassBuilder& method() {
        methods_->push_back(method_def<Fn, true, Doc>());
        return *this;
    }

    template <auto Fn, TextSignature Doc>
    ClassBuilder& static_method() {
        methods_->push_back(method_def<Fn, false, Doc>(METH_STATIC));
        return *this;
    }

    template <auto Render>
    ClassBuilder& str() {
        return slot(Py_tp_str, reinterpret_cast<void*>(&str_slot<T, Render>));
    }

    ClassBuilder& slot(int id, void* fn) {
        slots_.push_back({id, fn});
        return *this;
    }

    // The new class object (a new reference), or nullptr with an error set.
    PyTypeObject* build() {
        if (!has_init_) slots_.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor)});
        if (!methods_->empty()) {
            methods_->push_back({});
            slots_.push_back({Py_tp_methods, methods_->data()});
        }
        if (!getsets_->empty()) {
            getsets_->push_back({});
            slots_.push_back({Py_tp_getset, getsets_->data()});
        }
        slots_.push_back({0, nullptr});
        // "builtins.<name>": the class's __name__ is the bare name and its
        // __module__ reads "builtins". The type keeps pointing at this text.
        const char* full = (new std::string(std::string("builtins.") + name_))->c_str();
        PyType_Spec spec{full, static_cast<int>(sizeof(Obj<T>)), 0, Py_TPFLAGS_DEFAULT, slots_.data()};
        auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
        if (type && doc_ && !keep_text_signature(type, doc_)) Py_CLEAR(type);
        return type;
    }

private:
    const char* name_;
    const char* doc_ = nullptr;
    bool has_init_ = false;
    std::vector<PyType_Slot> slots_;
    // Method and attribute tables stay referenced by the class for the process's
    // life, so they are deliberately never freed.
    std::vector<PyMethodDef>* methods_ = new std::vector<PyMethodDef>;
    std::vector<PyGetSetDef>* getsets_ = new std::vector<PyGetSetDef>;
};

// Caches a class object for the process's life, building it on first request.
template <class T, class Build>
PyTypeObject* cached_type(Build&& build) {
    static PyTypeObject* type = nullptr;
    if (!type) type = reinterpret_cast<PyTypeObject*>(guard([&] { return reinterpret_cast<PyObject*>(build()); }));
    return type;
}

}  // namespace talvorin::binding
