/*
 * Hands out non-blocking pipes as leases, from the calling thread's cache when it holds one, else
 * from the kernel. The destructor decides a pipe's fate: back into the cache of the thread it runs
 * on, or closed. Caches are per thread and need no lock; the lease count is shared by all threads
 * and is a relaxed atomic, since it orders no other data.
 */
#include "relay/pipe_pool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/thread_cache.hpp"

namespace vexa::relay {
namespace {

struct IdlePipe {
  int read_fd;
  int write_fd;
  std::size_t capacity;
};

void close_pipe(int read_fd, int write_fd) {
  ::close(read_fd);
  ::close(write_fd);
}

struct PipeCache {
  std::vector<IdlePipe> pipes;
  // Reserved up front so that the push_back in ~PipeLease, which checks the depth first, never
  // allocates and so cannot throw from a destructor.
  PipeCache() { pipes.reserve(kPipeCacheDepth); }
  ~PipeCache() {
    for (const IdlePipe& p : pipes) close_pipe(p.read_fd, p.write_fd);
  }
};

// Null while the thread exits: a lease released that late closes its pipe.
PipeCache* pipe_cache() { return base::thread_cache<PipeCache>(); }

std::atomic<std::size_t> g_leased{0};

}  // namespace

std::optional<PipeLease> PipeLease::take() {
  if (PipeCache* cache = pipe_cache(); cache && !cache->pipes.empty()) {
    IdlePipe p = cache->pipes.back();
    cache->pipes.pop_back();
    g_leased.fetch_add(1, std::memory_order_relaxed);
    return PipeLease(p.read_fd, p.write_fd, p.capacity);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  (void)::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
  // Read back because the kernel may round the requested size or refuse it.
  const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
  g_leased.fetch_add(1, std::memory_order_relaxed);
  return PipeLease(fds[0], fds[1], size > 0 ? static_cast<std::size_t>(size) : 65536);
}

PipeLease::PipeLease(PipeLease&& other) noexcept
    : held(other.held),
      read_fd_(other.read_fd_),
      write_fd_(other.write_fd_),
      capacity_(other.capacity_),
      usual_(other.usual_),
      grow_refused_(other.grow_refused_) {
  // The -1 makes the moved-from destructor return early, so the pipe is released and counted down
  // once.
  other.read_fd_ = other.write_fd_ = -1;
  other.held = 0;
}

bool PipeLease::grow(std::size_t bytes) {
  if (read_fd_ < 0 || bytes <= capacity_ || grow_refused_) return false;
  const int size = ::fcntl(write_fd_, F_SETPIPE_SZ, static_cast<int>(bytes));
  if (size <= 0 || static_cast<std::size_t>(size) <= capacity_) {
    grow_refused_ = true;
    return false;
  }
  // Only the first growth records the size: 256 KiB grown to 512 KiB, then 1 MiB, still returns to
  // 256 KiB.
  if (usual_ == 0) usual_ = capacity_;
  capacity_ = static_cast<std::size_t>(size);
  return true;
}

PipeLease::~PipeLease() {
  if (read_fd_ < 0) return;
  g_leased.fetch_sub(1, std::memory_order_relaxed);
  // A grown pipe is cached only at its usual size.
  if (held == 0 && usual_ != 0 && ::fcntl(write_fd_, F_SETPIPE_SZ, static_cast<int>(usual_)) > 0) {
    // Clearing usual_ lets the pipe pass the cache test below; if shrinking failed it stays set
    // and the pipe is closed.
    capacity_ = usual_;
    usual_ = 0;
  }
  if (held == 0 && usual_ == 0) {
    if (PipeCache* cache = pipe_cache(); cache && cache->pipes.size() < kPipeCacheDepth) {
      cache->pipes.push_back({read_fd_, write_fd_, capacity_});
      return;
    }
  }
  close_pipe(read_fd_, write_fd_);
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    (void)::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

std::size_t pipes_leased() { return g_leased.load(std::memory_order_relaxed); }

}  // namespace vexa::relay
