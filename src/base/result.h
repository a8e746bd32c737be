// A value or the reason there is none, for calls that can fail for reasons worth telling: the
// caller sees at once whether it worked, and a failure carries its message (and, when a
// system call failed, its errno) without an out-parameter beside the value.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/check.h"

namespace dd::base {

class Error {
 public:
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  // The errno of the system call that failed; 0 for failures that are no system call's.
  int code() const { return code_; }

 private:
  std::string message_;
  int code_;
};

// "what: <the text of `code`>", keeping `code`; errno by default, read before anything else
// can change it.
inline Error systemError(std::string_view what, int code = errno) {
  return Error(std::string(what) + ": " + std::system_category().message(code), code);
}

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "a Result cannot hold an Error value");

 public:
  // NOLINTNEXTLINE(google-explicit-constructor): returning a value or an error reads plainly.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; only when ok() (checked in debug builds).
  T& value() & {
    DD_DCHECK(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    DD_DCHECK(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    DD_DCHECK(ok());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value, or `fallback` after a failure.
  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

  // Why there is no value; only when !ok() (checked in debug builds).
  const Error& error() const {
    DD_DCHECK(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, Error> state_;
};

// For calls that give nothing back but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  // Why it failed; only when !ok() (checked in debug builds).
  const Error& error() const {
    DD_DCHECK(!ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

// The success of a call that gives nothing back.
inline Status okStatus() { return {}; }

}  // namespace dd::base
