// The first runtime failure of a started TUN, and the slot that keeps it.
//
// Every long-lived part of a TUN generation (pump directions, the system
// stack's reader, writer and ICMP tasks, the UDP reply writer, the task
// watchers) reports its end here. Only the first report counts: it is what
// the owner reads to decide that the generation broke, and what the health
// route shows. Once closing has begun every end is expected, so nothing is
// kept or logged after that.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vexa::tun {

struct TunRuntimeFailure {
  std::string component;  // the task or direction that failed
  base::IoErrorKind kind = base::IoErrorKind::Other;
  std::string message;  // the error's own text; not part of text()
  std::optional<std::int32_t> raw_os_error;

  // "TUN runtime failure component={} kind={} errno={}" (errno=none
  // without an operating-system number).
  std::string text() const;
  // "TunRuntimeFailure { raw_os_error: Some(77) }" / "... None }".
  std::string debug() const;
};

using TunFailurePtr = std::shared_ptr<const TunRuntimeFailure>;

// The failure as the I/O error it came from: the kind and number it names,
// for the error a caller turns it back into.
TunRuntimeFailure make_runtime_failure(std::string_view component, const base::IoError& error);

// The I/O error a connection error stands for: the carried I/O error, or
// the kind closest to the connection kind (end of stream UnexpectedEof,
// closed BrokenPipe, time-out TimedOut, anything else Other) with the
// error's text.
base::IoError io_error_of(const base::BaseError& error);

// Shared by every reporter of one generation and by its closer.
class FailureSlot {
 public:
  // Keeps the failure when it is the first and closing has not begun, then
  // logs "[TUN] {text}" at error level (after letting go of the lock).
  // Returns whether it was kept.
  bool record(std::string_view component, const base::IoError& error);
  bool record(std::string_view component, const base::BaseError& error) {
    return record(component, io_error_of(error));
  }

  TunFailurePtr failure() const;
  // From now on nothing is recorded. Idempotent.
  void begin_close();
  bool closing() const;

 private:
  mutable std::mutex mutex_;
  TunFailurePtr failure_;
  bool closing_ = false;
};

using FailureSlotPtr = std::shared_ptr<FailureSlot>;

inline bool record_failure(FailureSlot& slot, std::string_view component, const base::IoError& error) {
  return slot.record(component, error);
}
inline bool record_failure(FailureSlot& slot, std::string_view component, const base::BaseError& error) {
  return slot.record(component, error);
}

// A pump direction's end: an error is recorded as it is, a success as an
// UnexpectedEof "TUN pump ended unexpectedly". Returns whether it was kept.
bool report_pump_end(FailureSlot& slot, std::string_view direction, const base::Result<>& outcome);

}  // namespace vexa::tun
