/*
 * Turns the errors of a TUN generation's tasks into failure records and keeps the first one.
 * Connection errors go through io_error_of to become I/O errors, make_runtime_failure copies their
 * kind, text and number, and FailureSlot::record stores the result and logs it. One mutex guards
 * both the stored pointer and the closing flag, so a report and begin_close cannot overlap.
 */
#include "tun/failure.hpp"

#include "base/error_records.hpp"
#include "log/log.hpp"

namespace vexa::tun {

std::string TunRuntimeFailure::text() const { return base::TunRuntimeFailure(raw_os_error, component, kind).message(); }

std::string TunRuntimeFailure::debug() const {
  if (!raw_os_error) return "TunRuntimeFailure { raw_os_error: None }";
  return "TunRuntimeFailure { raw_os_error: Some(" + std::to_string(*raw_os_error) + ") }";
}

TunRuntimeFailure make_runtime_failure(std::string_view component, const base::IoError& error) {
  TunRuntimeFailure f;
  f.component = std::string(component);
  f.kind = error.kind();
  f.message = error.message();
  if (const auto code = error.raw_os_error()) f.raw_os_error = static_cast<std::int32_t>(*code);
  return f;
}

base::IoError io_error_of(const base::BaseError& error) {
  using K = base::BaseError::Kind;
  // A carried I/O error is returned as it is, so its operating-system number is kept; the cases
  // below pass on a kind and a text.
  if (const auto* io = error.io_error()) return *io;
  switch (error.kind()) {
    case K::Eof: return base::IoError::with_message(base::IoErrorKind::UnexpectedEof, error.message());
    case K::Closed: return base::IoError::with_message(base::IoErrorKind::BrokenPipe, error.message());
    case K::Timeout: return base::IoError::with_message(base::IoErrorKind::TimedOut, error.message());
    default: return base::IoError::with_message(base::IoErrorKind::Other, error.message());
  }
}

bool FailureSlot::record(std::string_view component, const base::IoError& error) {
  TunFailurePtr stored;
  {
    std::lock_guard lock(mutex_);
    // Check and store happen under the same lock, so of two racing reporters only one gets true.
    if (closing_ || failure_) return false;
    failure_ = std::make_shared<const TunRuntimeFailure>(make_runtime_failure(component, error));
    // The local pointer keeps the record readable for the log line after the lock is gone.
    stored = failure_;
  }
  log::emit_log(log::LogLevel::Error, "[TUN] " + stored->text());
  return true;
}

TunFailurePtr FailureSlot::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void FailureSlot::begin_close() {
  std::lock_guard lock(mutex_);
  closing_ = true;
}

bool FailureSlot::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

bool report_pump_end(FailureSlot& slot, std::string_view direction, const base::Result<>& outcome) {
  if (outcome) {
    return slot.record(direction,
                       base::IoError::with_message(base::IoErrorKind::UnexpectedEof, "TUN pump ended unexpectedly"));
  }
  return slot.record(direction, outcome.error());
}

}  // namespace vexa::tun
