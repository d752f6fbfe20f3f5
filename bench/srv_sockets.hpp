// The blocking pieces of the benchmarks' own servers: a thread per job
// that waits for the next one, whole reads and writes, random bytes, the
// loopback connect of a SOCKS5 address, the listening loop that ends on
// SIGTERM or SIGINT, and the process's CPU seconds.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "base/wire.hpp"
#include "cpu_time.hpp"

namespace vexa::bench {

using SrvBytes = std::vector<std::uint8_t>;

// Threads that each run one job at a time and wait for the next: a job
// finds a waiting thread, else a new one starts. Jobs block for as long as
// their connection lasts, so every job queued has a waiting thread of its
// own.
class SrvThreads {
 public:
  void run(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > waiting_) {
      std::thread([this] { serve(); }).detach();
    } else {
      ready_.notify_one();
    }
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++waiting_;
      ready_.wait(lock, [&] { return !jobs_.empty(); });
      --waiting_;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t waiting_ = 0;
};

inline bool srv_read_exact(int fd, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const auto r = ::recv(fd, out, n, 0);
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

inline bool srv_send_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const auto r = ::send(fd, data, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

inline SrvBytes srv_random(std::size_t n) {
  SrvBytes out(n);
  for (std::size_t at = 0; at < n;) {
    const auto r = ::getrandom(out.data() + at, n - at, 0);
    if (r > 0) at += static_cast<std::size_t>(r);
  }
  return out;
}

// The loopback socket of a SOCKS5 address at the start of `in` (a domain
// name goes to 127.0.0.1), and the bytes the address took; -1 if it fails.
inline int srv_connect_target(const SrvBytes& in, std::size_t& taken) {
  if (in.empty()) return -1;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  sockaddr* sa = reinterpret_cast<sockaddr*>(&v4);
  socklen_t sa_len = sizeof v4;
  std::size_t at = 0;
  if (in[0] == 1 && in.size() >= 7) {
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, in.data() + 1, 4);
    at = 5;
  } else if (in[0] == 3 && in.size() >= 2u + in[1] + 2u) {
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at = 2u + in[1];
  } else if (in[0] == 4 && in.size() >= 19) {
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, in.data() + 1, 16);
    sa = reinterpret_cast<sockaddr*>(&v6);
    sa_len = sizeof v6;
    at = 17;
  } else {
    return -1;
  }
  const std::uint16_t port = vexa::base::wire::load_be16(vexa::base::ConstByteSpan(in).subspan(at));
  v4.sin_port = htons(port);
  v6.sin6_port = htons(port);
  taken = at + 2;
  const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, sa, sa_len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline double srv_cpu_seconds() { return process_cpu_seconds(); }

// Blocks SIGTERM and SIGINT in this thread and in every thread it starts
// after, so that srv_serve_until_stopped alone takes them; SIGPIPE is
// ignored. Call it first in main.
inline void srv_block_stop_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// 127.0.0.1 on the port in `port_text`.
inline sockaddr_in srv_loopback(const char* port_text) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port_text)));
  return addr;
}

// A listening TCP socket on `addr`; -1, the reason printed, if it fails.
inline int srv_listen(const sockaddr_in& addr, const char* who) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(lfd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 65535) != 0) {
    std::fprintf(stderr, "%s: listen: %s\n", who, std::strerror(errno));
    return -1;
  }
  return lfd;
}

// Returns once SIGTERM or SIGINT reaches the process
// (srv_block_stop_signals first).
inline void srv_wait_for_stop() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig = 0;
  ::sigwait(&set, &sig);
}

// Accepts on `lfd` from a thread of its own, each connection (no Nagle)
// served by a thread of `threads`, until SIGTERM or SIGINT reaches the
// process (srv_block_stop_signals first).
inline void srv_serve_until_stopped(int lfd, SrvThreads& threads, std::function<void(int)> serve) {
  std::thread([lfd, &threads, serve = std::move(serve)] {
    const int one = 1;
    for (;;) {
      const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      threads.run([&serve, fd] { serve(fd); });
    }
  }).detach();
  srv_wait_for_stop();
}

// The client's bytes to `target`: `first`, then each piece `next_up` reads
// until it answers false, while `down` carries the other way on a thread
// of `threads`; both sockets closed once both ways have ended.
inline void srv_relay(SrvThreads& threads, int client, int target, const std::uint8_t* first, std::size_t first_len,
                      const std::function<bool(SrvBytes&)>& next_up, std::function<void()> down,
                      std::atomic<std::uint64_t>& relayed) {
  std::binary_semaphore down_done{0};
  threads.run([&down, &down_done] {
    down();
    down_done.release();
  });
  bool ok = srv_send_all(target, first, first_len);
  relayed.fetch_add(first_len, std::memory_order_relaxed);
  for (SrvBytes piece; ok && next_up(piece);) {
    ok = srv_send_all(target, piece.data(), piece.size());
    relayed.fetch_add(piece.size(), std::memory_order_relaxed);
  }
  ::shutdown(target, SHUT_WR);
  down_done.acquire();
  ::close(target);
  ::close(client);
}

// The closing line of a server: the payload it relayed and its CPU.
inline void srv_print_relayed(const char* who, std::uint64_t relayed) {
  const double gib = static_cast<double>(relayed) / (1ull << 30);
  const double cpu = srv_cpu_seconds();
  std::printf("%s: %.3f GiB relayed, %.2f CPU s, %.3f CPU s per GiB\n", who, gib, cpu, gib > 0 ? cpu / gib : 0.0);
}

}  // namespace vexa::bench
