// One non-blocking system call as a step of an operation that waits for
// readiness between steps: shared by the sockets and the relay's splices.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <optional>

#include "base/error.hpp"

namespace vexa::io {

// Runs `call` (returning ssize_t, setting errno on failure): its count,
// nullopt when it would block, or the converted error. Interrupted calls
// are retried.
template <class Call>
std::optional<base::Result<std::size_t>> syscall_step(Call call) {
  for (;;) {
    const ssize_t n = call();
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return base::fail(base::BaseError::from_errno(errno));
  }
}

// `call`, also leaving the error number of a failure in `error_number`:
// the converted error folds several of them into one kind (a reset and
// "not connected" are both "closed"), which a caller may need to tell apart.
template <class Call>
auto keeping_errno(int& error_number, Call call) {
  return [&error_number, call] {
    const ssize_t n = call();
    if (n < 0) error_number = errno;
    return n;
  };
}

}  // namespace vexa::io
