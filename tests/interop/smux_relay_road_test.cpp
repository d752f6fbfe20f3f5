// SOCKS5 clients through vexa's mixed port and a `socks5` entry with
// `smux` to the in-test sing-mux acceptor, whose smux server relays every
// stream to a loopback backend that takes and sends bytes at once. Both
// relays move payloads between their sockets and the carrier themselves;
// what a client and the backend see must be what plain TCP would give:
// every byte once and in order both ways, on several streams of one
// session at once, each side's end reaching the other after its last byte,
// and no pipe left leased once the streams are over.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interop/mux_peers/singmux_door.hpp"
#include "interop/proxy_peers.hpp"
#include "relay/pipe_pool.hpp"
#include "support/bytes.hpp"
#include "support/loopback_server.hpp"

namespace vexa::testing::smux_road {
namespace {

// Who ends first once both ways are done: the backend (its end must reach
// the client after the last byte), or the client (the same the other way).
enum class First { kBackend, kClient };

void set_timeout(int fd) {
  // Generous: the same test runs under an emulator.
  const timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether the stream ends here, with no byte more.
bool ends(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

std::uint64_t load_be64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

std::string be64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
  return out;
}

// A stream's head: what the client will send and wants back, the pattern's
// seed and who ends first.
constexpr std::size_t kHead = 8 + 8 + 8;

std::string head_of(std::uint64_t up, std::uint64_t down, std::uint32_t seed, First first) {
  return be64(up) + be64(down) + be64(std::uint64_t{seed} << 8 | (first == First::kClient ? 1 : 0));
}

// What the backend saw of one stream.
struct Seen {
  bool up_whole = false;  // every byte the client sent, in order
  bool end = false;       // then the client's end, nothing after it
};

// Per connection: the head, then the client's bytes taken while its own
// go out; then the end, in the order the head asks.
class Backend {
 public:
  Backend() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 64);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { accept_each(); });
  }
  ~Backend() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : served_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Once `n` streams are over (or a minute has passed): what it saw of each.
  // A client may see its end before the backend has all of its bytes: an
  // smux stream has no half-close, so the client's end closes it, and its
  // last frames are still on their way.
  std::vector<std::pair<std::uint32_t, Seen>> seen(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (seen_.size() >= n || std::chrono::steady_clock::now() > until) return seen_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  void accept_each() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mutex_);
      served_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    set_timeout(c);
    const std::string head = read_n(c, kHead);
    if (head.size() == kHead) {
      const std::uint64_t up = load_be64(head.data());
      const std::uint64_t down = load_be64(head.data() + 8);
      const std::uint64_t tail = load_be64(head.data() + 16);
      const auto seed = static_cast<std::uint32_t>(tail >> 8);
      const First first = (tail & 1) ? First::kClient : First::kBackend;
      bool sent = false;
      std::thread sender([&] { sent = send_all(c, patterned(down, seed + 1)); });
      Seen s;
      s.up_whole = read_n(c, up) == patterned(up, seed);
      sender.join();
      if (first == First::kBackend && sent) ::shutdown(c, SHUT_WR);
      s.end = sent && ends(c);
      std::lock_guard lock(mutex_);
      seen_.emplace_back(seed, s);
    }
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> served_;
  std::vector<std::pair<std::uint32_t, Seen>> seen_;
};

struct Case {
  std::uint64_t up;
  std::uint64_t down;
  First first;
};

// What the client saw of one stream.
struct Got {
  bool connected = false;
  bool up_sent = false;
  bool down_whole = false;  // every byte the backend sent, in order
  bool end = false;         // then the backend's end, nothing after it
};

Got run_client(std::uint16_t mixed, std::uint16_t backend, const Case& c, std::uint32_t seed) {
  Got got;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  set_timeout(fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(mixed);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && send_all(fd, byte_string({5, 1, 0})) &&
      read_n(fd, 2) == byte_string({5, 0}) &&
      send_all(fd, byte_string({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(backend)) &&
      read_n(fd, 10).substr(0, 2) == byte_string({5, 0})) {
    got.connected = true;
    std::thread sender(
        [&] { got.up_sent = send_all(fd, head_of(c.up, c.down, seed, c.first) + patterned(c.up, seed)); });
    got.down_whole = read_n(fd, c.down) == patterned(c.down, seed + 1);
    sender.join();
    if (c.first == First::kClient && got.up_sent) ::shutdown(fd, SHUT_WR);
    got.end = ends(fd);
  }
  ::close(fd);
  return got;
}

TEST(SmuxRelayRoad, SocksClientsGetEveryByteBothWaysAndEachEndAfterTheLast) {
  // Sizes about a frame (32,768 sent, 65,535 the most taken), the pipe's
  // 256 KiB and the session's 4 MiB budget.
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::vector<Case> cases = {
      {1, 65535, First::kBackend},
      {65535, 1, First::kClient},
      {65537, 65537, First::kBackend},
      {262145, 3 * kMiB + 7, First::kClient},
      {3 * kMiB + 7, 262145, First::kBackend},
      {0, 5 * kMiB + 3, First::kBackend},
      {5 * kMiB + 3, 0, First::kClient},
      {2 * kMiB, 2 * kMiB, First::kClient},
  };
  const std::size_t leased = relay::pipes_leased();
  Backend backend;
  TestRuntime t;
  AppliedVexa vexa;
  auto door = std::make_shared<SingMuxDoor>(t, backend.port());
  door->start(t.strand());
  ASSERT_TRUE(
      vexa.apply("proxies:\n  - {name: m, type: socks5, server: 127.0.0.1, port: " + std::to_string(door->port()) +
                 ", smux: {enabled: true, protocol: smux}}\nrules:\n"
                 "  - MATCH,m\n")
          .has_value());
  std::vector<Got> got(cases.size());
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < cases.size(); ++i)
    clients.emplace_back([&, i] { got[i] = run_client(vexa.mixed_port(), backend.port(), cases[i], 100 + i); });
  for (auto& c : clients) c.join();
  const auto seen = backend.seen(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("up " + std::to_string(cases[i].up) + ", down " + std::to_string(cases[i].down) +
                 (cases[i].first == First::kClient ? ", the client ends first" : ", the backend ends first"));
    EXPECT_TRUE(got[i].connected);
    EXPECT_TRUE(got[i].up_sent);
    EXPECT_TRUE(got[i].down_whole);
    EXPECT_TRUE(got[i].end) << "the client saw no end after the last byte";
    const auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == 100 + i; });
    ASSERT_NE(it, seen.end()) << "the backend never saw the stream";
    EXPECT_TRUE(it->second.up_whole);
    EXPECT_TRUE(it->second.end) << "the backend saw no end after the last byte";
  }
  EXPECT_EQ(door->sessions(), 1);
  EXPECT_EQ(door->wrong_marker() + door->wrong_request(), 0);
  // Both relays of every stream let their pipes go once the stream is over.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (relay::pipes_leased() != leased && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(relay::pipes_leased(), leased);
  door->stop();
  // The entry's session goes while its runtime still runs.
  EXPECT_TRUE(vexa.apply("rules:\n  - MATCH,DIRECT\n").has_value());
}

}  // namespace
}  // namespace vexa::testing::smux_road
