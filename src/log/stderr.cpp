#include "log/stderr.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace vexa::log {

void write_stderr_line(std::string_view text) {
  // One lock for the whole process: writev on a pipe is only atomic up to
  // PIPE_BUF bytes, and a partial write must be finished before another
  // thread's line starts.
  static std::mutex* const mutex = new std::mutex;  // outlives static destruction
  static const char kNewline = '\n';
  iovec parts[2] = {
      {const_cast<char*>(text.data()), text.size()},
      {const_cast<char*>(&kNewline), 1},
  };
  std::lock_guard lock(*mutex);
  iovec* part = parts;
  int left = 2;
  while (left > 0) {
    const ssize_t n = ::writev(STDERR_FILENO, part, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto done = static_cast<std::size_t>(n);
    while (left > 0 && done >= part->iov_len) {
      done -= part->iov_len;
      ++part;
      --left;
    }
    if (left > 0) {
      part->iov_base = static_cast<char*>(part->iov_base) + done;
      part->iov_len -= done;
    }
  }
}

}  // namespace vexa::log
