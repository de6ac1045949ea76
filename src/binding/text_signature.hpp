// Text signatures, "name(a, b=1, ...)\n--\n\n<doc>": the one place a callable's
// Python name and parameter names are written. They are read at compile time
// as well as at module load, so a signature that does not fit its C++
// function does not build. This header needs no Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace talvorin::binding {

// The interpreter's keyword parser is handed one output pointer per parameter
// through a C variadic call, so a callable has at most this many.
inline constexpr size_t kMaxParams = 32;

struct SignatureShape {
    bool well_formed = false;  // a name, then a parenthesised parameter list
    std::string_view name;
    size_t params = 0;    // without $self
    size_t required = 0;  // leading parameters without a default
};

namespace detail {
// Plain index loops: GCC 12 refuses string_view::find on a template
// argument's text while compiling.
constexpr size_t index_of(std::string_view s, char c) {
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == c) return i;
    return std::string_view::npos;
}

constexpr std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}
}  // namespace detail

// Reads the signature at the head of `doc`, calling on_param(name) for each
// parameter in order. Items starting with '$' ($self, $type) are the bound
// object, not parameters; a parameter written with a default may be left out,
// and so may every one after it.
template <class F>
constexpr SignatureShape read_signature(std::string_view doc, F&& on_param) {
    SignatureShape shape;
    size_t open = detail::index_of(doc, '('), close = detail::index_of(doc, ')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open || open == 0) return shape;
    shape.name = doc.substr(0, open);
    std::string_view inner = doc.substr(open + 1, close - open - 1);
    bool seen_default = false;
    while (!inner.empty()) {
        size_t comma = detail::index_of(inner, ',');
        std::string_view item = detail::trim(inner.substr(0, comma));
        inner = comma == std::string_view::npos ? std::string_view{} : inner.substr(comma + 1);
        if (item.empty() || item.front() == '$') continue;
        size_t eq = detail::index_of(item, '=');
        bool has_default = eq != std::string_view::npos;
        std::string_view name = detail::trim(item.substr(0, eq));
        if (name.empty()) return shape;
        on_param(name);
        ++shape.params;
        if (!has_default && !seen_default) shape.required = shape.params;
        seen_default = seen_default || has_default;
    }
    shape.well_formed = true;
    return shape;
}

constexpr SignatureShape signature_shape(std::string_view doc) {
    return read_signature(doc, [](std::string_view) {});
}

// A doc text given as a template argument, so that it can be read while
// compiling; it lives for the program's life, as a method table needs.
template <size_t N>
struct TextSignature {
    char text[N] = {};
    constexpr TextSignature(const char (&s)[N]) { std::copy_n(s, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// Pieces of text (constexpr string views with static storage) joined into one
// doc while compiling: a doc may name a constant kept elsewhere.
template <const std::string_view&... Parts>
consteval auto joined() {
    constexpr size_t n = (Parts.size() + ... + 0);
    char text[n + 1] = {};
    size_t at = 0;
    ((std::copy_n(Parts.data(), Parts.size(), text + at), at += Parts.size()), ...);
    return TextSignature<n + 1>(text);
}

// Fails the build when `Doc` cannot describe a callable of `Params` parameters.
template <TextSignature Doc, size_t Params>
constexpr void check_signature() {
    constexpr SignatureShape shape = signature_shape(Doc.view());
    static_assert(shape.well_formed, "a text signature reads name(parameters)");
    static_assert(Params <= kMaxParams, "a callable takes at most kMaxParams parameters");
    static_assert(shape.params == Params, "the text signature lists as many parameters as the C++ function takes");
}

}  // namespace talvorin::binding
