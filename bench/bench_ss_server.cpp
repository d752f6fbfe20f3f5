// bench-ss-server: a Shadowsocks TCP server for the client benchmarks, on
// the product's own method keys and chunk ciphers, classic AEAD and 2022.
// Each connection gets a thread per direction, so the server spreads over
// every core and stays out of the way of the client under measurement;
// threads are kept for the next connections once theirs ends, so that a
// run of short connections costs no thread start each. It
// checks no 2022 timestamp (a benchmark replays nothing), and sends 2022
// chunks of up to 32734 bytes, the most a client's pooled 32 KiB read
// buffer holds. The classic methods are served over UDP on the same port
// number too (bench-ss-udp).
//
//   bench-ss-server METHOD PASSWORD PORT
//
// On SIGTERM or SIGINT it prints the payload bytes it relayed and its CPU
// seconds per GiB of them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/wire.hpp"
#include "proto/shadowsocks/session_keys.hpp"
#include "ss_udp_relay.hpp"

namespace {

namespace ss = vexa::proto::shadowsocks;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kClassicChunk = 0x3FFF;
constexpr std::size_t kChunk2022 = 32734;

volatile sig_atomic_t g_stop = 0;  // set by the signal handler only
void on_stop_signal(int) { g_stop = 1; }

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

struct Shared {
  ss::MethodKeysPtr keys;
  std::atomic<std::uint64_t> relayed{0};
  SrvThreads threads;
};

bool srv_read_exact(int fd, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const auto r = ::recv(fd, out, n, 0);
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool srv_send_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const auto r = ::send(fd, data, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

Bytes srv_random(std::size_t n) {
  Bytes out(n);
  for (std::size_t at = 0; at < n;) {
    const auto r = ::getrandom(out.data() + at, n - at, 0);
    if (r > 0) at += static_cast<std::size_t>(r);
  }
  return out;
}

// Reads `n` sealed bytes and their tag into `buf` and opens them.
bool srv_read_sealed(int fd, ss::ChunkCipher& c, Bytes& buf, std::size_t n) {
  buf.resize(n + ss::kTagLen);
  return srv_read_exact(fd, buf.data(), buf.size()) && c.open(buf) && (buf.resize(n), true);
}

// Seals `plain` onto the end of `out`.
void srv_seal_append(ss::ChunkCipher& c, Bytes& out, const std::uint8_t* plain, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n + ss::kTagLen);
  if (n > 0) std::memcpy(out.data() + at, plain, n);
  c.seal(std::span(out.data() + at, n), std::span<std::uint8_t, ss::kTagLen>(out.data() + at + n, ss::kTagLen));
}

// A chunk: its sealed length, then its sealed payload.
void srv_append_chunk(ss::ChunkCipher& c, Bytes& out, const std::uint8_t* plain, std::size_t n) {
  std::uint8_t len[2];
  vexa::base::wire::store_be16(vexa::base::ByteSpan(len), static_cast<std::uint16_t>(n));
  srv_seal_append(c, out, len, 2);
  srv_seal_append(c, out, plain, n);
}

// The next chunk's payload; none at the end of the stream or on a bad tag.
bool srv_read_chunk(int fd, ss::ChunkCipher& c, Bytes& buf, std::uint16_t length_mask) {
  if (!srv_read_sealed(fd, c, buf, 2)) return false;
  const std::size_t n = vexa::base::wire::load_be16(vexa::base::ConstByteSpan(buf)) & length_mask;
  return srv_read_sealed(fd, c, buf, n);
}

// The loopback socket of a SOCKS5 address at the start of `in` (a domain
// name goes to 127.0.0.1), and the bytes the address took; -1 if it fails.
int srv_connect_target(const Bytes& in, std::size_t& taken) {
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

// The target's bytes back to the client: the salt, for 2022 the response
// header and the first chunk, then chunks.
void srv_downstream(Shared& shared, int client, int target, Bytes request_salt) {
  const ss::MethodKeys& keys = *shared.keys;
  const bool is_2022 = keys.is_2022();
  const std::size_t max_chunk = is_2022 ? kChunk2022 : kClassicChunk;
  Bytes salt = srv_random(keys.key_len());
  auto writer = ss::session_cipher(keys, salt);
  if (!writer) return;
  Bytes data(4 * max_chunk);
  Bytes out = salt;
  bool first = true;
  for (;;) {
    const auto r = ::recv(target, data.data(), data.size(), 0);
    if (r <= 0) break;
    const auto n = static_cast<std::size_t>(r);
    std::size_t at = 0;
    if (first && is_2022) {
      const std::size_t piece = std::min(n, max_chunk);
      Bytes head(1 + 8);
      head[0] = 1;
      vexa::base::wire::store_be64(vexa::base::ByteSpan(head).subspan(1), static_cast<std::uint64_t>(::time(nullptr)));
      head.insert(head.end(), request_salt.begin(), request_salt.end());
      head.resize(head.size() + 2);
      vexa::base::wire::store_be16(vexa::base::ByteSpan(head).last(2), static_cast<std::uint16_t>(piece));
      srv_seal_append(*writer, out, head.data(), head.size());
      srv_seal_append(*writer, out, data.data(), piece);
      at = piece;
    }
    first = false;
    while (at < n) {
      const std::size_t piece = std::min(n - at, max_chunk);
      srv_append_chunk(*writer, out, data.data() + at, piece);
      at += piece;
    }
    if (!srv_send_all(client, out.data(), out.size())) break;
    shared.relayed.fetch_add(n, std::memory_order_relaxed);
    out.clear();
  }
  ::shutdown(client, SHUT_WR);
}

void srv_serve(Shared& shared, int client) {
  const ss::MethodKeys& keys = *shared.keys;
  const bool is_2022 = keys.is_2022();
  Bytes salt(keys.key_len());
  if (!srv_read_exact(client, salt.data(), salt.size())) return void(::close(client));
  auto reader = ss::session_cipher(keys, salt);
  if (!reader) return void(::close(client));
  const std::uint16_t mask = is_2022 ? 0xFFFF : 0x3FFF;
  Bytes head;
  if (is_2022) {
    // The fixed header (type 0, timestamp, the variable header's length),
    // then the variable one: address, padding length, padding, payload.
    if (!srv_read_sealed(client, *reader, head, 11) || head[0] != 0) return void(::close(client));
    const std::size_t var_len = vexa::base::wire::load_be16(vexa::base::ConstByteSpan(head).subspan(9));
    if (!srv_read_sealed(client, *reader, head, var_len)) return void(::close(client));
  } else if (!srv_read_chunk(client, *reader, head, mask)) {
    return void(::close(client));
  }
  std::size_t taken = 0;
  const int target = srv_connect_target(head, taken);
  if (target < 0) return void(::close(client));
  if (is_2022) {
    if (head.size() < taken + 2) return ::close(target), void(::close(client));
    taken += 2 + vexa::base::wire::load_be16(vexa::base::ConstByteSpan(head).subspan(taken));
    if (head.size() < taken) return ::close(target), void(::close(client));
  }
  std::binary_semaphore down_done{0};
  shared.threads.run([&shared, client, target, salt, &down_done] {
    srv_downstream(shared, client, target, salt);
    down_done.release();
  });
  bool ok = srv_send_all(target, head.data() + taken, head.size() - taken);
  shared.relayed.fetch_add(head.size() - taken, std::memory_order_relaxed);
  for (Bytes chunk; ok && srv_read_chunk(client, *reader, chunk, mask);) {
    ok = srv_send_all(target, chunk.data(), chunk.size());
    shared.relayed.fetch_add(chunk.size(), std::memory_order_relaxed);
  }
  ::shutdown(target, SHUT_WR);
  down_done.acquire();
  ::close(target);
  ::close(client);
}

double srv_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench-ss-server METHOD PASSWORD PORT\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  auto keys = ss::method_keys(argv[1], argv[2]);
  if (!keys || !(*keys)->master) {
    std::fprintf(stderr, "bench-ss-server: method %s and its password give no key\n", argv[1]);
    return 2;
  }
  Shared shared;
  shared.keys = *keys;

  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 65535) != 0) {
    std::perror("bench-ss-server: listen");
    return 1;
  }
  std::atomic<bool> udp_stop{false};
  std::atomic<std::uint64_t> udp_datagrams{0};
  // Four relays on the one port: the kernel spreads the client addresses
  // over their sockets, so that the server keeps up with a client that
  // runs on several cores.
  for (int relay = 0; relay < 4 && !shared.keys->is_2022(); ++relay) {
    const int ufd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::setsockopt(ufd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (::bind(ufd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("bench-ss-server: udp bind");
      return 1;
    }
    std::thread([&, ufd] { vexa::bench::SsUdpRelay::serve(*shared.keys, ufd, udp_stop, udp_datagrams); }).detach();
  }
  // The listening socket does not block: while connections wait, each
  // accept takes one in one system call; the poll, which gives up every
  // 200 ms to look at the stop flag, comes only once none is waiting. (A
  // receive timeout on the listening socket would pass to the accepted
  // ones.)
  while (!g_stop) {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      pollfd p{lfd, POLLIN, 0};
      (void)::poll(&p, 1, 200);
      continue;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    shared.threads.run([&shared, fd] { srv_serve(shared, fd); });
  }
  const double gib = static_cast<double>(shared.relayed.load()) / (1ull << 30);
  const double cpu = srv_cpu_seconds();
  std::printf("bench-ss-server: %.3f GiB relayed, %.2f CPU s, %.3f CPU s per GiB\n", gib, cpu,
              gib > 0 ? cpu / gib : 0.0);
  if (udp_datagrams.load() > 0)
    std::printf("bench-ss-server: %llu UDP replies\n", static_cast<unsigned long long>(udp_datagrams.load()));
  udp_stop = true;
  std::fflush(stdout);
  // Connection threads may still run: leave without destroying what they use.
  std::_Exit(0);
}
