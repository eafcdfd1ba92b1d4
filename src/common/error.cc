/*
 * Builds errors as a shared, immutable record behind a pointer, where a null pointer means
 * success. The factories fill the record once, and the accessors fall back to defaults without
 * one.
 */
#include "common/error.h"

namespace norv {

struct Error::Rep {
  std::string message;
  ErrorKind kind;
  Error cause;
};

Error Error::make(std::string message, ErrorKind kind) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(message), kind, Error()});
  return e;
}

Error Error::wrap(std::string_view context, Error cause) {
  std::string message(context);
  message += ": ";
  message += cause.message();
  return withCause(std::move(message), std::move(cause));
}

Error Error::withCause(std::string message, Error cause, ErrorKind kind) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(message), kind, std::move(cause)});
  return e;
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

const Error* Error::cause() const { return rep_ && !rep_->cause.ok() ? &rep_->cause : nullptr; }

ErrorKind Error::kind() const { return rep_ ? rep_->kind : ErrorKind::kOther; }

bool Error::is(ErrorKind kind) const {
  // Walks from the outermost error inward. A success has no record, so it matches no kind, not
  // even the kOther that kind() reports for it.
  for (const Error* e = this; e != nullptr && !e->ok(); e = e->cause()) {
    if (e->rep_->kind == kind) return true;
  }
  return false;
}

}  // namespace norv
