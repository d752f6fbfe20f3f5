// A scripted WebSocket peer on a blocking loopback socket: our end as a
// stream connection, the peer's raw descriptor, and the peer's reads of a
// head and of frames (unmasked for the test to compare).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "net/tcp_conn.hpp"
#include "support/loopback_server.hpp"
#include "support/test_runtime.hpp"

namespace vexa::testing::ws_peer {

struct Pair {
  io::StreamConnPtr ours;
  int peer = -1;
  Pair() = default;
  Pair(Pair&& o) noexcept : ours(std::move(o.ours)), peer(std::exchange(o.peer, -1)) {}
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
};

inline Pair connected(TestRuntime& t) {
  using Tcp = boost::asio::ip::tcp;
  Tcp::acceptor acceptor(t.context(), Tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  Pair p;
  p.peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(acceptor.local_endpoint().port());
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ::connect(p.peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  p.ours = net::RuntimeTcpConn::create(acceptor.accept(), false);
  return p;
}

// Up to and with the blank line; what came so far at the end of the stream.
inline std::string read_head(int fd) {
  std::string out;
  char c = 0;
  while (!out.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) out.push_back(c);
  return out;
}

struct Frame {
  std::uint8_t first = 0;
  bool masked = false;
  std::string payload;  // unmasked
  bool ok = false;
};

inline Frame read_frame(int fd) {
  Frame f;
  const std::string h = read_n(fd, 2);
  if (h.size() != 2) return f;
  f.first = static_cast<std::uint8_t>(h[0]);
  f.masked = (static_cast<std::uint8_t>(h[1]) & 0x80) != 0;
  std::uint64_t len = static_cast<std::uint8_t>(h[1]) & 0x7F;
  const std::size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
  if (ext) {
    const std::string e = read_n(fd, ext);
    len = 0;
    for (char c : e) len = len << 8 | static_cast<std::uint8_t>(c);
  }
  const std::string key = f.masked ? read_n(fd, 4) : std::string();
  f.payload = read_n(fd, len);
  if (f.masked)
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= key[i % 4];
  f.ok = f.payload.size() == len;
  return f;
}

// A frame as a peer sends it: final, unmasked unless a key is given.
inline std::string frame(std::uint8_t op, const std::string& payload, const std::string& key = {}) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | op));
  const char mask = key.empty() ? 0 : static_cast<char>(0x80);
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(mask | static_cast<char>(payload.size())));
  } else if (payload.size() <= 0xFFFF) {
    out.push_back(static_cast<char>(mask | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask | 127));
    const std::uint64_t len = payload.size();
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xFF));
  }
  out += key;
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(key.empty() ? payload[i] : static_cast<char>(payload[i] ^ key[i % 4]));
  return out;
}

inline constexpr const char* kSwitch =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n";

}  // namespace vexa::testing::ws_peer
