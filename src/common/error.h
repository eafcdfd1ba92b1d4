// Errors as values: success, or a message with an optional cause.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace norv {

// What callers may branch on without reading message text.
enum class ErrorKind {
  kOther,
  kNotFound,  // the file, or a folder on its path, does not exist
  kTimeout,
  kBusy,      // another process holds what was asked for (a lock)
  kTooLarge,  // an answer longer than the caller allows
};

// Success, or a message with an optional cause. Immutable and cheap to copy; may cross threads.
//
// How they read at a call site: an Error converts to true when it is a failure, so that
//   if (Error err = step()) return err;
// reads "if there is an error, pass it on"; a Result<T> is asked with ok(), as its value is what
// the caller wants:
//   auto manifest = parseManifest(bytes);
//   if (!manifest.ok()) return manifest.error();
// ok() exists on both for code that asks explicitly.
class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with `message`. `kind` tells callers what happened without parsing the text.
  static Error make(std::string message, ErrorKind kind = ErrorKind::kOther);

  // "`context`: <cause's message>", with `cause` kept reachable through cause().
  // The new error is of kind kOther; is() still finds the cause's kind.
  static Error wrap(std::string_view context, Error cause);

  // A new error with its own `message` that keeps `cause` reachable (for messages that embed
  // the cause's text somewhere other than at the end).
  static Error withCause(std::string message, Error cause, ErrorKind kind = ErrorKind::kOther);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return !ok(); }  // true when this is a failure

  // Empty when ok().
  const std::string& message() const;
  // The wrapped error, or nullptr when there is none.
  const Error* cause() const;
  // True when this error or any error in its cause chain is of `kind`.
  bool is(ErrorKind kind) const;
  ErrorKind kind() const;

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

// A value of type T, or a failed Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  // The failure; a success yields an ok Error.
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace norv
