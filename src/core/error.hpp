// Error values for the Python-free core.
//
// An Error carries a chain of context messages, outermost first. Displaying it
// shows only the outermost message ("Failed to open file: /x"); the inner ones
// stay available for logs and tests. The kind decides which Python exception
// the binding layer raises when the error finally crosses the boundary.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace talvorin {

// Memory: the process could not allocate what a step needed.
// Interrupted: a signal handler of the caller's ended a wait (see
// core/signals.hpp); the caller is told the handler's own failure.
enum class ErrorKind { Type, Value, OS, Runtime, Memory, Interrupted };

class Error {
public:
    Error(ErrorKind kind, std::string message) : kind_(kind) { chain_.push_back(std::move(message)); }

    // The error of a wait a signal handler ended (core/signals.hpp). It is
    // made and carried back to the boundary after Python code ran, when the
    // thread may not be ready for a throw (nor, so, for an allocation that
    // fails): it holds no heap storage, and making, moving, copying or
    // wrapping it allocates nothing. Its message is a fixed text and its
    // chain is empty.
    static Error interruption() noexcept { return Error(); }

    // Wraps this error under a new outermost message; the kind can change with
    // it. An interruption stays as it is: what the caller must be told then is
    // the handler's failure, whatever step the wait was in. A caller that
    // formats `outer` first checks for one, as the formatting allocates.
    [[nodiscard]] Error context(std::string outer) && { return std::move(*this).context(kind_, std::move(outer)); }
    [[nodiscard]] Error context(ErrorKind kind, std::string outer) && {
        if (kind_ == ErrorKind::Interrupted) return std::move(*this);
        chain_.insert(chain_.begin(), std::move(outer));
        kind_ = kind;
        return std::move(*this);
    }

    ErrorKind kind() const { return kind_; }
    const std::string& message() const { return chain_.empty() ? kInterruptedMessage : chain_.front(); }
    const std::vector<std::string>& chain() const { return chain_; }

private:
    Error() noexcept : kind_(ErrorKind::Interrupted) {}

    // Made as the program (or the module) is loaded, never where it is read.
    static inline const std::string kInterruptedMessage{"the wait was ended by a signal handler"};

    ErrorKind kind_;
    std::vector<std::string> chain_;
};

inline Error type_error(std::string m) { return {ErrorKind::Type, std::move(m)}; }
inline Error value_error(std::string m) { return {ErrorKind::Value, std::move(m)}; }
inline Error os_error(std::string m) { return {ErrorKind::OS, std::move(m)}; }
inline Error runtime_error(std::string m) { return {ErrorKind::Runtime, std::move(m)}; }
inline Error memory_error(std::string m) { return {ErrorKind::Memory, std::move(m)}; }

struct Ok {};

// A value or an error. `Result<>` is the value-less form.
template <class T = Ok>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }

    Error& error() & { assert(!ok()); return std::get<1>(v_); }
    const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

}  // namespace talvorin
