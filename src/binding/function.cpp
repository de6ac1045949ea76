#include "binding/function.hpp"

#include <string_view>
#include <utility>

namespace talvorin::binding {
namespace {

std::string quoted_list(const std::vector<std::string_view>& names) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c' (as the interpreter words it)
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() > 2 ? (i + 1 == names.size() ? ", and " : ", ") : " and ";
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

[[gnu::cold]] bool fail_too_many(const Signature& sig, Py_ssize_t given) {
    size_t total = sig.params.size();
    if (sig.required == total)
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", sig.name.c_str(), total,
                     total == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    else
        PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd %s given",
                     sig.name.c_str(), sig.required, total, given, given == 1 ? "was" : "were");
    return false;
}

[[gnu::cold]] bool fail_keyword(const Signature& sig, PyObject* key, const char* what) {
    PyErr_Format(PyExc_TypeError, what, sig.name.c_str(), key);
    return false;
}

template <size_t... I>
int parse_keywords(PyObject* kwargs, const char* format, char** names, std::index_sequence<I...>) {
    Ref no_positional = Ref::steal(PyTuple_New(0));
    if (!no_positional) return -1;
    PyObject* sinks[sizeof...(I)] = {};
    return PyArg_ParseTupleAndKeywords(no_positional.get(), kwargs, format, names, &sinks[I]...);
}

// The interpreter's keyword parser's TypeError text for `key` given to a
// callable with our name and parameter names; nullptr when it raised none
// (any other error it raised stays pending).
Ref parser_text(const Signature& sig, PyObject* key) {
    // Built before any Python object: making one can run the garbage
    // collector (Python code), after which nothing may throw.
    std::string format = '|' + std::string(sig.params.size(), 'O') + ':' + sig.name;
    std::vector<char*> names;
    names.reserve(sig.params.size() + 1);
    for (const auto& p : sig.params) names.push_back(const_cast<char*>(p.c_str()));
    names.push_back(nullptr);
    // An exact str copy: a str subclass's own __hash__ or __str__ stays out of it.
    Ref exact = Ref::steal(PyUnicode_FromObject(key));
    Ref kwargs = Ref::steal(PyDict_New());
    if (!exact || !kwargs || PyDict_SetItem(kwargs.get(), exact.get(), Py_None) < 0) return {};
    int parsed = parse_keywords(kwargs.get(), format.c_str(), names.data(), std::make_index_sequence<kMaxParams>{});
    if (parsed > 0 || !PyErr_ExceptionMatches(PyExc_TypeError)) return {};
    return take_error_text();
}

// `text` is `ours` followed by ". Did you mean '<name>'?".
bool ours_with_suggestion(PyObject* text, PyObject* ours) {
    Ref lead = Ref::steal(PyUnicode_FromFormat("%U. Did you mean '", ours));
    Ref tail = Ref::steal(PyUnicode_FromString("'?"));
    if (!lead || !tail) return false;
    Py_ssize_t start = PyUnicode_GET_LENGTH(lead.get()), end = PyUnicode_GET_LENGTH(text);
    return end > start + 2 && PyUnicode_Tailmatch(text, lead.get(), 0, end, -1) == 1 &&
           PyUnicode_Tailmatch(text, tail.get(), start, end, +1) == 1;
}

// Interpreters from 3.13 on end this message with a suggested parameter name.
// Their own keyword parser, given our name and parameter names, words it, so the
// choice of name is theirs; its text is taken only when it is ours with that
// ending, and every other interpreter keeps ours as it stands.
[[gnu::cold]] bool fail_unknown_keyword(const Signature& sig, PyObject* key) {
    Ref ours = Ref::steal(PyUnicode_FromFormat("%s() got an unexpected keyword argument '%U'", sig.name.c_str(), key));
    if (!ours) return false;
    Ref text = parser_text(sig, key);
    if (PyErr_Occurred()) return false;
    bool suggested = text && ours_with_suggestion(text.get(), ours.get());
    if (PyErr_Occurred()) return false;
    PyErr_SetObject(PyExc_TypeError, suggested ? text.get() : ours.get());
    return false;
}

[[gnu::cold]] bool fail_missing(const Signature& sig, PyObject** slots) {
    std::vector<std::string_view> missing;
    for (size_t i = 0; i < sig.required; ++i)
        if (!slots[i]) missing.emplace_back(sig.params[i]);
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", sig.name.c_str(),
                 missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing).c_str());
    return false;
}

}  // namespace

bool parse_signature(std::string_view doc, size_t params, Signature& out) {
    out = Signature{};
    SignatureShape shape = read_signature(doc, [&](std::string_view p) { out.params.emplace_back(p); });
    if (!shape.well_formed) {
        PyErr_Format(PyExc_SystemError, "malformed text signature: %.200s", std::string(doc).c_str());
        return false;
    }
    out.name = std::string(shape.name);
    out.required = shape.required;
    // Matching fills one slot per listed parameter and conversion reads one
    // per function parameter: the two counts must agree.
    if (shape.params != params || params > kMaxParams) {
        PyErr_Format(PyExc_SystemError,
                     "%s(): the text signature lists %zu parameters, the function takes %zu (at most %zu)",
                     out.name.c_str(), shape.params, params, kMaxParams);
        return false;
    }
    for (auto& p : out.params) {
        PyObject* key = PyUnicode_InternFromString(p.c_str());  // kept for the process's life
        if (!key) return false;
        out.keys.push_back(key);
    }
    return true;
}

bool match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** slots) noexcept {
    const size_t n = sig.params.size();
    if (static_cast<size_t>(nargs) > n) return fail_too_many(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            size_t slot = n;
            for (size_t i = 0; i < n && slot == n; ++i)
                if (key == sig.keys[i]) slot = i;  // interned: identity first
            for (size_t i = 0; i < n && slot == n; ++i) {
                int eq = PyUnicode_Compare(key, sig.keys[i]);
                if (eq == -1 && PyErr_Occurred()) return false;
                if (eq == 0) slot = i;
            }
            // The failure messages are built with C++ containers, and entries
            // that skip readiness come here too: guarded.
            if (slot == n) return guarded([&] { return fail_unknown_keyword(sig, key); }, false);
            if (slots[slot]) return fail_keyword(sig, key, "%s() got multiple values for argument '%U'");
            slots[slot] = args[nargs + k];
        }
    }
    for (size_t i = 0; i < sig.required; ++i)
        if (!slots[i]) return guarded([&] { return fail_missing(sig, slots); }, false);
    return true;
}

bool vector_args(PyObject* args, PyObject* kwargs, VectorArgs& out) {
    out.nargs = args ? PyTuple_GET_SIZE(args) : 0;
    Py_ssize_t nkw = 0;
    // Room is made before the names' tuple, whose making can run the garbage
    // collector, and so Python code that may change the dict and load
    // libraries: the filling below throws nothing. The room and the tuple are
    // made again until the dict's size held; each pass after the first
    // readies the thread again before its room can throw.
    for (bool first = true;; first = false) {
        if (!first && !ready_thread()) return false;
        nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
        out.items.reserve(static_cast<size_t>(out.nargs + nkw));
        out.held.reserve(static_cast<size_t>(nkw));
        out.kwnames = nkw > 0 ? Ref::steal(PyTuple_New(nkw)) : Ref{};
        if (nkw > 0 && !out.kwnames) return false;
        if (!kwargs || nkw == PyDict_GET_SIZE(kwargs)) break;
    }
    for (Py_ssize_t i = 0; i < out.nargs; ++i) out.items.push_back(PyTuple_GET_ITEM(args, i));
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (k < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
        Py_INCREF(key);
        PyTuple_SET_ITEM(out.kwnames.get(), k++, key);
        out.held.push_back(Ref::borrow(value));
        out.items.push_back(value);
    }
    return true;
}

}  // namespace talvorin::binding
