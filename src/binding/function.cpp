#include "binding/function.hpp"

#include <string_view>

namespace talvorin::binding {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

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

[[gnu::cold]] bool fail_missing(const Signature& sig, PyObject** slots) {
    std::vector<std::string_view> missing;
    for (size_t i = 0; i < sig.required; ++i)
        if (!slots[i]) missing.emplace_back(sig.params[i]);
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", sig.name.c_str(),
                 missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing).c_str());
    return false;
}

}  // namespace

bool parse_signature(const char* doc, Signature& out) {
    std::string_view d(doc);
    size_t open = d.find('('), close = d.find(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return fail(PyExc_SystemError, "malformed text signature");
    out = Signature{};
    out.name = std::string(d.substr(0, open));
    std::string_view inner = d.substr(open + 1, close - open - 1);
    bool seen_default = false;
    while (!inner.empty()) {
        size_t comma = inner.find(',');
        std::string_view item = trim(inner.substr(0, comma));
        inner = comma == std::string_view::npos ? std::string_view{} : inner.substr(comma + 1);
        if (item.empty() || item.front() == '$') continue;
        size_t eq = item.find('=');
        bool has_default = eq != std::string_view::npos;
        out.params.emplace_back(trim(item.substr(0, eq)));
        if (!has_default && !seen_default) out.required = out.params.size();
        seen_default = seen_default || has_default;
    }
    for (auto& p : out.params) {
        PyObject* key = PyUnicode_InternFromString(p.c_str());  // kept for the process's life
        if (!key) return false;
        out.keys.push_back(key);
    }
    return true;
}

bool match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** slots) {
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
            if (slot == n) return fail_keyword(sig, key, "%s() got an unexpected keyword argument '%U'");
            if (slots[slot]) return fail_keyword(sig, key, "%s() got multiple values for argument '%U'");
            slots[slot] = args[nargs + k];
        }
    }
    for (size_t i = 0; i < sig.required; ++i)
        if (!slots[i]) return fail_missing(sig, slots);
    return true;
}

bool vector_args(PyObject* args, PyObject* kwargs, VectorArgs& out) {
    out.nargs = args ? PyTuple_GET_SIZE(args) : 0;
    for (Py_ssize_t i = 0; i < out.nargs; ++i) out.items.push_back(PyTuple_GET_ITEM(args, i));
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        out.kwnames = Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
        if (!out.kwnames) return false;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(out.kwnames.get(), k++, key);
            out.held.push_back(Ref::borrow(value));
            out.items.push_back(value);
        }
    }
    return true;
}

}  // namespace talvorin::binding
