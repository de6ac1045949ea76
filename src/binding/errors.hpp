// Raising Python errors. Every function here is a cold path kept out of line;
// each returns nullptr/false/-1 so call sites can `return raise_...(...)`.
#pragma once

#include "binding/py.hpp"
#include "core/error.hpp"

#include <exception>
#include <string_view>

namespace talvorin::binding {

[[gnu::cold]] PyObject* raise(PyObject* type, std::string_view message) noexcept;
[[gnu::cold]] bool fail(PyObject* type, std::string_view message) noexcept;  // raises, returns false

// TypeError "'<type of o>' object cannot be converted to '<target>'".
[[gnu::cold]] bool fail_conversion(PyObject* o, std::string_view target) noexcept;

// Takes the pending exception and returns its str(); nullptr (nothing pending) when that fails.
[[gnu::cold]] Ref take_error_text() noexcept;

// A pending TypeError becomes "argument '<name>': <message>"; other errors
// (OverflowError, ValueError, the hold errors) pass through unchanged.
[[gnu::cold]] void name_argument(const char* name) noexcept;

// Core error value -> Python exception of its kind, with the outermost message.
// An interruption raises nothing: the signal handler's exception that ended
// the wait is pending already and reaches the caller as it is.
[[gnu::cold]] PyObject* raise_error(const Error& e) noexcept;

// The failure guard's exception: internal failures (a C++ exception escaping
// an entry point) become this BaseException subclass instead of aborting.
[[gnu::cold]] void raise_internal(const char* what) noexcept;

// Thrown where a Python error is already pending and code between here and the
// failure guard has no other way to report it (building a method table, say).
// The guard lets the pending error through as it is, so its message reaches the
// caller instead of being replaced by an internal failure.
struct ErrorPending : std::exception {
    const char* what() const noexcept override { return "a Python error is pending"; }
};

// What the guard does on ErrorPending: the pending error stays; if there is
// none, the missing error is itself reported as an internal failure.
[[gnu::cold]] void keep_pending_error() noexcept;

}  // namespace talvorin::binding
