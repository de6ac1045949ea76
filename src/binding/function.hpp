// Functions, methods and constructors: argument matching, conversion in
// parameter order, the call, the result, and the failure guard around it all.
//
// A callable is declared by a plain C++ function and its doc text in
// text-signature form, e.g. "merge($self, value)\n--\n\n", given as a template
// argument. The doc is the one source of the Python name and the parameter
// names; a parameter written with a default ("min_score=5") may be left out.
// Every parameter is positional-or-keyword. A doc whose parameters do not
// match the function's in number does not build.
//
// Order of work for every call: match arguments to parameters (the
// interpreter's usual TypeErrors), then stage in parameter order, `self`
// (and so its hold) first, and the first failure is raised; then ready the
// thread, build the values, call, cast the result (see convert.hpp). Holds
// live until the result has been built.
#pragma once

#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/py.hpp"
#include "binding/text_signature.hpp"

#include <exception>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace talvorin::binding {

struct Signature {
    std::string name;                 // the Python name, e.g. "merge"
    std::vector<std::string> params;  // without $self
    std::vector<PyObject*> keys;      // interned parameter names
    size_t required = 0;              // leading parameters without a default
};

// Parses "name(a, b=1, ...)\n--\n\n..." into a signature for a function of
// `params` parameters; false with an error set (SystemError naming the
// callable for a doc that does not fit it).
bool parse_signature(std::string_view doc, size_t params, Signature& out);

// Matches positional and keyword arguments to parameter slots (borrowed references;
// nullptr = not given). Raises the interpreter's TypeErrors for extra, unknown,
// duplicate and missing arguments.
bool match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** slots) noexcept;

// The failure guard: C++ exceptions never cross into the interpreter; the
// one place where they become Python errors. `failed` is what the entry
// returns with an error set. `f` readies the thread itself before anything in
// it can throw (see Callable::run).
template <class R, class F>
R catching(F&& f, R failed) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const ErrorPending&) {
        keep_pending_error();
    } catch (const std::exception& e) {
        raise_internal(e.what());
    } catch (...) {
        raise_internal("unknown internal failure");
    }
    return failed;
}

// The guard for entries that run no Python code before their work: the
// thread is readied first, since its first throw must not be the one that
// finds memory gone.
template <class R, class F>
R guarded(F&& f, R failed) noexcept {
    if (!ready_thread()) [[unlikely]]
        return failed;
    return catching<R>(std::forward<F>(f), failed);
}

// An entry that can neither throw nor use thread-local storage (every step
// declared noexcept) passes Ready = false and skips readiness: cheap entries
// such as attribute reads cost what they did before.
template <bool Ready = true, class F>
PyObject* guard(F&& f) noexcept {
    if constexpr (!Ready) {
        static_assert(noexcept(f()), "an entry that skips readiness must not throw");
        return f();
    } else {
        return guarded<PyObject*>(std::forward<F>(f), nullptr);
    }
}

// Converts one Python object in: stages it, readies the thread (Python code
// may have run), then builds. The staged object must outlive everything that
// can throw after it (see convert.hpp): the caller keeps it.
template <class T>
bool convert_in(PyObject* o, staged_t<T>& staged, T& out) {
    if (!Caster<T>::stage(o, staged) || !ready_thread()) return false;
    build_staged<T>(staged, out);
    return true;
}

template <class F>
struct fn_traits;
template <class R, bool NoThrow, class... A>
struct fn_traits_of {
    using ret = R;
    using params = std::tuple<A...>;
    using values = std::tuple<std::remove_cvref_t<A>...>;
    static constexpr size_t arity = sizeof...(A);
    static constexpr bool no_throw = NoThrow;
};
template <class R, class... A>
struct fn_traits<R (*)(A...)> : fn_traits_of<R, false, A...> {};
template <class R, class... A>
struct fn_traits<R (*)(A...) noexcept> : fn_traits_of<R, true, A...> {};

// Whether building a T, or casting a result of type T out, is declared not to throw.
template <class T>
inline constexpr bool casts_without_throwing = noexcept(cast(std::declval<T>()));
template <>
inline constexpr bool casts_without_throwing<void> = true;

template <class Values>
struct all_build_without_throwing;
template <class... V>
struct all_build_without_throwing<std::tuple<V...>> : std::bool_constant<(builds_without_throwing<V> && ...)> {};

template <class Values>
struct staged_values;
template <class... V>
struct staged_values<std::tuple<V...>> {
    using type = std::tuple<staged_t<V>...>;
};

template <class T>
struct may_be_missing : std::false_type {};
template <class T>
struct may_be_missing<std::optional<T>> : std::true_type {};
template <class T>
struct may_be_missing<Omittable<T>> : std::true_type {};

// Lvalue-reference parameters get the stored value; the others take it over.
template <class P, class V>
decltype(auto) pass(V& v) {
    if constexpr (std::is_lvalue_reference_v<P>) return (v);
    else return std::move(v);
}

// Stages the slots (and `self` for methods), in order; a parameter left out
// stays unstaged.
template <bool Method, class Values, class Staged, size_t... I>
bool stage_values(const Signature& sig, PyObject* self, PyObject** slots, Staged& staged,
                  std::index_sequence<I...>) noexcept {
    auto one = [&]<size_t K>(std::integral_constant<size_t, K>) noexcept -> bool {
        using V = std::tuple_element_t<K, Values>;
        if constexpr (Method && K == 0) {
            return Caster<V>::stage(self, std::get<K>(staged));
        } else {
            constexpr size_t slot = K - (Method ? 1 : 0);
            PyObject* src = slots[slot];
            if (!src) {
                if constexpr (may_be_missing<V>::value) return true;
                else return fail(PyExc_SystemError, "missing argument after matching");
            }
            if (Caster<V>::stage(src, std::get<K>(staged))) return true;
            name_argument(sig.params[slot].c_str());
            return false;
        }
    };
    (void)one;  // unused for callables without parameters
    return (one(std::integral_constant<size_t, I>{}) && ...);
}

template <auto Fn, bool Method>
struct Callable {
    using traits = fn_traits<decltype(Fn)>;
    using values_t = typename traits::values;
    using staged_tuple = typename staged_values<values_t>::type;
    static constexpr size_t kParams = traits::arity - (Method ? 1 : 0);
    static_assert(kParams <= kMaxParams, "a callable takes at most kMaxParams parameters");
    static inline Signature sig;
    // Every step declared not to throw: the thread need not be readied.
    static constexpr bool kNoThrow = traits::no_throw && all_build_without_throwing<values_t>::value &&
                                     casts_without_throwing<typename traits::ret>;

    // Matching and staging run Python code but throw nothing; the thread is
    // readied once after them, so that no throw from here on follows Python
    // code unreadied; the build and the work run none, and the result is cast
    // without throwing. `staged` belongs to the caller (see entry).
    static PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         staged_tuple& staged) noexcept(kNoThrow) {
        PyObject* slots[kParams > 0 ? kParams : 1] = {};
        if (!match_arguments(sig, args, PyVectorcall_NARGS(nargs), kwnames, slots)) return nullptr;
        constexpr auto idx = std::make_index_sequence<traits::arity>{};
        if (!stage_values<Method, values_t>(sig, self, slots, staged, idx)) return nullptr;
        if constexpr (!kNoThrow)
            if (!ready_thread()) [[unlikely]]
                return nullptr;
        values_t values;
        [&]<size_t... I>(std::index_sequence<I...>) {
            (build_staged<std::tuple_element_t<I, values_t>>(std::get<I>(staged), std::get<I>(values)), ...);
        }(idx);
        return invoke(values, idx);
    }

    template <size_t... I>
    static PyObject* invoke(values_t& v, std::index_sequence<I...>) noexcept(kNoThrow) {
        using P = typename traits::params;
        if constexpr (std::is_void_v<typename traits::ret>) {
            Fn(pass<std::tuple_element_t<I, P>>(std::get<I>(v))...);
            Py_RETURN_NONE;
        } else {
            return cast_result(Fn(pass<std::tuple_element_t<I, P>>(std::get<I>(v))...));
        }
    }

    // METH_FASTCALL | METH_KEYWORDS entry point. `run` readies the thread
    // itself. The staged objects are released last, outside the guard: their
    // release can run a finaliser (a str subclass's that a sequence made, say),
    // which must come neither between a throw and its catch nor before a throw.
    static PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        staged_tuple staged;
        if constexpr (kNoThrow) return run(self, args, nargs, kwnames, staged);
        else return catching<PyObject*>([&] { return run(self, args, nargs, kwnames, staged); }, nullptr);
    }
};

// Tuple-and-dict arguments (type calls) in vector form. The keyword values
// are held: the dict may be the caller's own, which a conversion can change.
struct VectorArgs {
    std::vector<PyObject*> items;
    std::vector<Ref> held;
    Ref kwnames;
    Py_ssize_t nargs = 0;
};
bool vector_args(PyObject* args, PyObject* kwargs, VectorArgs& out);

// Reads `Doc` into the callable's signature, once it is known to fit the
// function; throws ErrorPending when the interpreter fails while it is read.
template <auto Fn, bool Method, TextSignature Doc>
void set_signature() {
    using C = Callable<Fn, Method>;
    check_signature<Doc, C::kParams>();
    if (!parse_signature(Doc.view(), C::kParams, C::sig)) throw ErrorPending{};
}

// A static method table entry for a module function or method.
template <auto Fn, bool Method, TextSignature Doc>
PyMethodDef method_def(int extra_flags = 0) {
    set_signature<Fn, Method, Doc>();
    PyMethodDef def{};
    // The name outlives the definition: it is the signature's own string.
    def.ml_name = Callable<Fn, Method>::sig.name.c_str();
    def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Callable<Fn, Method>::entry));
    def.ml_flags = METH_FASTCALL | METH_KEYWORDS | extra_flags;
    def.ml_doc = Doc.text;  // a template argument: it lives as long as the program
    return def;
}

}  // namespace talvorin::binding
