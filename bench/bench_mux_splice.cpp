// bench-mux-splice: what one end of a multiplexed download costs when a
// frame's payload is spliced (socket -> pipe -> socket) with its head
// written beside it, against copying it through user space as the
// sessions do now, and against a plain spliced relay (socks5's road).
// Loopback sockets and threads of this process only; no session code: the
// figures bound what a session built that way could reach at each end.
//
//   client end: frames arrive on a carrier, their payloads go on to a
//               client socket (a reader that drops what it gets);
//   server end: bytes arrive from an origin socket and go into a carrier
//               as frames (a reader at the far end checks and drops them).
//
// The frames are smux's (8-byte head, payloads of at most 32 KiB). Every
// mode runs in turn, round after round, on fresh sockets; each figure is
// the median of its rounds: MB/s, CPU s/GiB of the end's own thread and of
// the whole process (the feeder and the reader included, since loopback
// delivery is charged to the sender), and system calls per MiB of the end.
//
//   bench-mux-splice [MiB per round, default 512] [rounds, default 5]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kMaxPayload = 32768;
constexpr std::size_t kHead = 8;
constexpr int kPipeSize = 256 * 1024;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

struct SocketPair {
  int writer = -1;
  int reader = -1;
  ~SocketPair() {
    if (writer >= 0) ::close(writer);
    if (reader >= 0) ::close(reader);
  }
};

void loopback_pair(SocketPair& p) {
  const int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    die("listen");
  p.writer = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(p.writer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  p.reader = ::accept(l, nullptr, nullptr);
  if (p.reader < 0) die("accept");
  ::close(l);
  const int one = 1;
  (void)::setsockopt(p.writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    r = fds[0];
    w = fds[1];
    (void)::fcntl(w, F_SETPIPE_SZ, kPipeSize);
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
};

void store_head(std::uint8_t* h, std::size_t len) {
  h[0] = 1;  // version
  h[1] = 2;  // PSH
  h[2] = static_cast<std::uint8_t>(len & 0xFF);
  h[3] = static_cast<std::uint8_t>(len >> 8);
  h[4] = 3;  // stream 3, little-endian
  h[5] = h[6] = h[7] = 0;
}

std::size_t head_len(const std::uint8_t* h) { return static_cast<std::size_t>(h[2]) | (static_cast<std::size_t>(h[3]) << 8); }

double thread_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double process_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) die("send");
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

void writev_all(int fd, iovec* v, int count) {
  while (count > 0) {
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t k = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (k <= 0) die("sendmsg");
    while (count > 0 && static_cast<std::size_t>(k) >= v->iov_len) {
      k -= static_cast<ssize_t>(v->iov_len);
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<std::uint8_t*>(v->iov_base) + k;
      v->iov_len -= static_cast<std::size_t>(k);
    }
  }
}

// Moves exactly `n` bytes from `from` to `to` with splice(2) (blocking).
std::size_t splice_exact(int from, int to, std::size_t n, unsigned flags) {
  std::size_t calls = 0;
  while (n > 0) {
    const ssize_t k = ::splice(from, nullptr, to, nullptr, n, SPLICE_F_MOVE | flags);
    ++calls;
    if (k <= 0) die("splice");
    n -= static_cast<std::size_t>(k);
  }
  return calls;
}

// Frames of `volume` payload bytes into `fd`, two frames a call.
void feed_frames(int fd, std::uint64_t volume) {
  std::vector<std::uint8_t> payload(2 * kMaxPayload, 0x5A);
  std::array<std::uint8_t, kHead> h1{}, h2{};
  while (volume > 0) {
    const std::size_t a = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxPayload, volume));
    const std::size_t b = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxPayload, volume - a));
    store_head(h1.data(), a);
    store_head(h2.data(), b);
    iovec v[4] = {{h1.data(), kHead}, {payload.data(), a}, {h2.data(), kHead}, {payload.data() + a, b}};
    writev_all(fd, v, b > 0 ? 4 : 2);
    volume -= a + b;
  }
  ::shutdown(fd, SHUT_WR);
}

void feed_raw(int fd, std::uint64_t volume) {
  std::vector<std::uint8_t> payload(256 * 1024, 0x5A);
  while (volume > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(payload.size(), volume));
    write_all(fd, payload.data(), n);
    volume -= n;
  }
  ::shutdown(fd, SHUT_WR);
}

// Reads until the end; the byte count.
std::uint64_t drain(int fd) {
  std::vector<std::uint8_t> buf(128 * 1024);
  std::uint64_t got = 0;
  for (;;) {
    const ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
    if (k < 0) die("recv");
    if (k == 0) return got;
    got += static_cast<std::uint64_t>(k);
  }
}

// Reads frames until the end; the payload bytes (heads checked).
std::uint64_t drain_frames(int fd) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t have = 0;
  std::uint64_t got = 0, left = 0;
  for (;;) {
    const ssize_t k = ::recv(fd, buf.data() + have, buf.size() - have, 0);
    if (k < 0) die("recv");
    if (k == 0) {
      if (have != 0 || left != 0) die("frames cut");
      return got;
    }
    have += static_cast<std::size_t>(k);
    std::size_t pos = 0;
    for (;;) {
      if (left > 0) {
        const std::size_t t = static_cast<std::size_t>(std::min<std::uint64_t>(left, have - pos));
        left -= t;
        got += t;
        pos += t;
        if (left > 0) break;
      }
      if (have - pos < kHead) break;
      if (buf[pos] != 1 || buf[pos + 1] != 2) {
        std::fprintf(stderr, "bad head\n");
        std::exit(1);
      }
      left = head_len(&buf[pos]);
      pos += kHead;
    }
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
  }
}

struct EndFigures {
  double seconds = 0;
  double end_cpu = 0;
  double all_cpu = 0;
  std::size_t calls = 0;
};

// ---- the client end: carrier (frames) -> client socket ----

// One recv of what has arrived, its payloads sent on in one gathered call.
std::size_t client_copy(int in, int out) {
  std::vector<std::uint8_t> buf(64 * 1024 + kHead);
  std::size_t calls = 0, have = 0, left = 0;
  std::vector<iovec> v;
  for (;;) {
    const ssize_t k = ::recv(in, buf.data() + have, buf.size() - have, 0);
    ++calls;
    if (k < 0) die("recv");
    if (k == 0) break;
    have += static_cast<std::size_t>(k);
    std::size_t pos = 0;
    v.clear();
    for (;;) {
      if (left > 0) {
        const std::size_t t = std::min(left, have - pos);
        v.push_back({buf.data() + pos, t});
        left -= t;
        pos += t;
        if (left > 0) break;
      }
      if (have - pos < kHead) break;
      left = head_len(&buf[pos]);
      pos += kHead;
    }
    if (!v.empty()) {
      writev_all(out, v.data(), static_cast<int>(v.size()));
      ++calls;
    }
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
  }
  ::shutdown(out, SHUT_WR);
  return calls;
}

// Heads read exactly; payloads spliced into a pipe, and the pipe spliced
// on once it holds `batch` bytes (or at the end).
std::size_t client_splice(int in, int out, std::size_t batch) {
  Pipe pipe;
  std::size_t calls = 0, held = 0;
  std::array<std::uint8_t, kHead> h{};
  for (;;) {
    const ssize_t k = ::recv(in, h.data(), kHead, MSG_WAITALL);
    ++calls;
    if (k == 0) break;
    if (k != static_cast<ssize_t>(kHead)) die("head");
    const std::size_t n = head_len(h.data());
    calls += splice_exact(in, pipe.w, n, 0);
    held += n;
    if (held >= batch) {
      calls += splice_exact(pipe.r, out, held, 0);
      held = 0;
    }
  }
  if (held > 0) calls += splice_exact(pipe.r, out, held, 0);
  ::shutdown(out, SHUT_WR);
  return calls;
}

// Raw bytes, as a plain relay splices them.
std::size_t plain_splice(int in, int out) {
  Pipe pipe;
  std::size_t calls = 0;
  for (;;) {
    const ssize_t k = ::splice(in, nullptr, pipe.w, nullptr, kPipeSize, SPLICE_F_MOVE);
    ++calls;
    if (k < 0) die("splice in");
    if (k == 0) break;
    calls += splice_exact(pipe.r, out, static_cast<std::size_t>(k), 0);
  }
  ::shutdown(out, SHUT_WR);
  return calls;
}

// ---- the server end: origin (raw bytes) -> carrier (frames) ----

// One recv of up to two frames' payloads, sent with their heads in one
// gathered call.
std::size_t server_copy(int in, int out) {
  std::vector<std::uint8_t> buf(2 * kMaxPayload);
  std::array<std::uint8_t, kHead> h1{}, h2{};
  std::size_t calls = 0;
  for (;;) {
    const ssize_t k = ::recv(in, buf.data(), buf.size(), 0);
    ++calls;
    if (k < 0) die("recv");
    if (k == 0) break;
    const std::size_t n = static_cast<std::size_t>(k);
    const std::size_t a = std::min(n, kMaxPayload);
    store_head(h1.data(), a);
    store_head(h2.data(), n - a);
    iovec v[4] = {{h1.data(), kHead}, {buf.data(), a}, {h2.data(), kHead}, {buf.data() + a, n - a}};
    writev_all(out, v, n > a ? 4 : 2);
    ++calls;
  }
  ::shutdown(out, SHUT_WR);
  return calls;
}

// Up to `take` bytes spliced from the origin into a pipe; then each frame's
// head sent with MSG_MORE and its payload spliced from the pipe behind it.
std::size_t server_splice(int in, int out, std::size_t take) {
  Pipe pipe;
  std::array<std::uint8_t, kHead> h{};
  std::size_t calls = 0;
  for (;;) {
    const ssize_t k = ::splice(in, nullptr, pipe.w, nullptr, take, SPLICE_F_MOVE);
    ++calls;
    if (k < 0) die("splice in");
    if (k == 0) break;
    for (std::size_t left = static_cast<std::size_t>(k); left > 0;) {
      const std::size_t n = std::min(left, kMaxPayload);
      store_head(h.data(), n);
      if (::send(out, h.data(), kHead, MSG_NOSIGNAL | MSG_MORE) != static_cast<ssize_t>(kHead)) die("head send");
      ++calls;
      calls += splice_exact(pipe.r, out, n, left > n ? SPLICE_F_MORE : 0);
      left -= n;
    }
  }
  ::shutdown(out, SHUT_WR);
  return calls;
}

enum class Mode { kStraight, kClientCopy, kClientSplice, kClientSpliceBatched, kClientPlain, kServerCopy, kServerSplice,
                  kServerSplice64, kServerPlain };

struct ModeInfo {
  Mode mode;
  const char* name;
};
constexpr ModeInfo kModes[] = {
    {Mode::kStraight, "straight, no end between (TCP alone)"},
    {Mode::kClientCopy, "client end, frames copied (now)"},
    {Mode::kClientSplice, "client end, payloads spliced, out per frame"},
    {Mode::kClientSpliceBatched, "client end, payloads spliced, out per 128 KiB"},
    {Mode::kClientPlain, "client end, plain splice (socks5)"},
    {Mode::kServerCopy, "server end, frames copied (now)"},
    {Mode::kServerSplice, "server end, spliced, 32 KiB a take"},
    {Mode::kServerSplice64, "server end, spliced, 64 KiB a take"},
    {Mode::kServerPlain, "server end, plain splice (socks5)"},
};

bool client_side(Mode m) { return m > Mode::kStraight && m <= Mode::kClientPlain; }
bool framed_in(Mode m) { return client_side(m) && m != Mode::kClientPlain; }
bool framed_out(Mode m) { return !client_side(m) && m != Mode::kServerPlain; }

EndFigures run(Mode mode, std::uint64_t volume) {
  SocketPair first, second;
  loopback_pair(first);
  loopback_pair(second);
  std::uint64_t received = 0;
  const double all0 = process_cpu();
  const auto start = std::chrono::steady_clock::now();
  if (mode == Mode::kStraight) {
    std::thread feeder([&] { feed_raw(first.writer, volume); });
    received = drain(first.reader);
    feeder.join();
    EndFigures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.all_cpu = process_cpu() - all0;
    return f;
  }
  std::thread feeder([&] { framed_in(mode) ? feed_frames(first.writer, volume) : feed_raw(first.writer, volume); });
  std::thread reader([&] { received = framed_out(mode) ? drain_frames(second.reader) : drain(second.reader); });
  EndFigures f;
  std::thread end([&] {
    const double c0 = thread_cpu();
    const int in = first.reader, out = second.writer;
    switch (mode) {
      case Mode::kStraight: break;
      case Mode::kClientCopy: f.calls = client_copy(in, out); break;
      case Mode::kClientSplice: f.calls = client_splice(in, out, 1); break;
      case Mode::kClientSpliceBatched: f.calls = client_splice(in, out, 128 * 1024); break;
      case Mode::kClientPlain: f.calls = plain_splice(in, out); break;
      case Mode::kServerCopy: f.calls = server_copy(in, out); break;
      case Mode::kServerSplice: f.calls = server_splice(in, out, kMaxPayload); break;
      case Mode::kServerSplice64: f.calls = server_splice(in, out, 2 * kMaxPayload); break;
      case Mode::kServerPlain: f.calls = plain_splice(in, out); break;
    }
    f.end_cpu = thread_cpu() - c0;
  });
  feeder.join();
  end.join();
  reader.join();
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.all_cpu = process_cpu() - all0;
  if (received != volume) {
    std::fprintf(stderr, "%s: %llu of %llu bytes\n", kModes[static_cast<int>(mode)].name,
                 static_cast<unsigned long long>(received), static_cast<unsigned long long>(volume));
    std::exit(1);
  }
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::uint64_t volume = mib << 20;
  const double gib = static_cast<double>(volume) / (1 << 30);
  constexpr std::size_t kCount = std::size(kModes);
  std::vector<double> rate[kCount], end_cpu[kCount], all_cpu[kCount], calls[kCount];
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t j = 0; j < kCount; ++j) {
      // Each round in another order, so that no mode always follows another.
      const std::size_t i = (r % 2 == 0) ? j : kCount - 1 - j;
      const EndFigures f = run(kModes[i].mode, volume);
      rate[i].push_back(static_cast<double>(volume) / f.seconds / 1e6);
      end_cpu[i].push_back(f.end_cpu / gib);
      all_cpu[i].push_back(f.all_cpu / gib);
      calls[i].push_back(static_cast<double>(f.calls) / static_cast<double>(mib));
    }
  }
  std::printf("%llu MiB a round, %d rounds; medians\n", static_cast<unsigned long long>(mib), rounds);
  std::printf("%-48s %9s %14s %14s %10s\n", "", "MB/s", "end CPU s/GiB", "all CPU s/GiB", "calls/MiB");
  for (std::size_t i = 0; i < kCount; ++i)
    std::printf("%-48s %9.0f %14.3f %14.3f %10.1f\n", kModes[i].name, median(rate[i]), median(end_cpu[i]),
                median(all_cpu[i]), median(calls[i]));
  const auto cpu_of = [&](Mode m) { return median(end_cpu[static_cast<int>(m)]); };
  const double copied = cpu_of(Mode::kClientCopy) + cpu_of(Mode::kServerCopy);
  std::printf("both ends spliced / copied, end CPU: %.3f\n",
              copied > 0 ? (cpu_of(Mode::kClientSplice) + cpu_of(Mode::kServerSplice)) / copied : 0.0);
  return 0;
}
