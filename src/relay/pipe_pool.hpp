// Pipes for splice(2) relays, cached per thread.
//
// A spliced direction holds a pipe only while bytes are in flight, so the
// number of pipes follows the number of busy directions, not of connections.
// A few idle pipes stay with each thread to spare the pipe2 and fcntl calls
// when a direction wakes up again.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace vexa::relay {

inline constexpr std::size_t kPipeCacheDepth = 8;
// Asked of the kernel for each new pipe: a bulk transfer moves up to this
// much per pair of splice calls. The default 64 KiB costs about a third of
// the throughput; a pipe of 1 MiB sends the bytes on in bursts that a
// reader on the same host then finds gone from its cache (a single stream
// through the relay ran at half its rate in some runs), and pins four times
// the pages in every busy direction. A direction whose reader lags keeps
// far less in it. The kernel may refuse (user pipe limits); the pipe then
// keeps the size it has.
inline constexpr int kPipeSize = 256 * 1024;

class PipeLease {
 public:
  // A pipe from this thread's cache or a new one; none when the kernel
  // refuses a new pipe (descriptor limits).
  static std::optional<PipeLease> take();

  PipeLease(PipeLease&& other) noexcept;
  PipeLease& operator=(PipeLease&&) = delete;
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;
  // An empty pipe goes back to the releasing thread's cache; one that still
  // holds bytes is closed, since they belong to nobody.
  ~PipeLease();

  int read_fd() const { return read_fd_; }
  int write_fd() const { return write_fd_; }
  std::size_t capacity() const { return capacity_; }
  // Asks the kernel for a pipe of `bytes` (for a while: an emptied pipe
  // goes back to the cache at its usual size, or is closed): whether it
  // agreed.
  bool grow(std::size_t bytes);
  // Bytes spliced in and not yet out, kept by the user.
  std::size_t held = 0;

 private:
  PipeLease(int read_fd, int write_fd, std::size_t capacity)
      : read_fd_(read_fd), write_fd_(write_fd), capacity_(capacity) {}

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::size_t capacity_ = 0;
  // The capacity it had before grow(), when grown.
  std::size_t usual_ = 0;
  // The kernel refused to grow it (user pipe limits): not asked again.
  bool grow_refused_ = false;
};

// A write to a socket whose peer has gone raises SIGPIPE unless the send
// says MSG_NOSIGNAL, which splice(2) has no way to pass: called before the
// first splice into a socket, it ignores SIGPIPE unless the process has
// chosen a disposition of its own.
void ignore_sigpipe_once();

// One splice(2) of up to `len` bytes from `from` into `to`, neither end
// blocking: the system call's result (errno set on failure), for a step.
inline ssize_t splice_nonblocking(int from, int to, std::size_t len) {
  return ::splice(from, nullptr, to, nullptr, len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
}

// Pipes currently leased by relay directions, process-wide (for tests).
std::size_t pipes_leased();

}  // namespace vexa::relay
