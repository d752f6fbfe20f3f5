// The server end of Trojan's multiplexed carrier for tests, written from the
// wire tables alone on the KCP session and the smux server of src: a KCP
// session per client address on one 127.0.0.1 port, whose first 65 bytes are the
// carrier request (the password's SHA-224 hex, CR LF, command 0x7F, the
// empty name 03 00 00 00, CR LF), then an smux session in which every
// stream starts with its target as a bare SOCKS5 address and is relayed to
// that loopback target. What it saw is kept for the client's checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kcp/session.hpp"

namespace vexa::testing {

class TestRuntime;

struct TrojanKcpTarget {
  std::size_t session = 0;  // index into the sessions that passed their carrier check
  std::uint8_t atyp = 0;
  std::string host;  // dotted IPv4, bracketless IPv6 or the name
  std::uint16_t port = 0;
};

class TrojanKcpServer {
 public:
  TrojanKcpServer(TestRuntime& rt, std::string password, kcp::KcpOptions options = {});
  ~TrojanKcpServer();
  TrojanKcpServer(const TrojanKcpServer&) = delete;
  TrojanKcpServer& operator=(const TrojanKcpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Every session's carrier request as received, in the order they came.
  std::vector<std::string> carrier_headers() const;
  // Every stream's target, in the order the streams came.
  std::vector<TrojanKcpTarget> targets() const;
  // What the server refused ("carrier command 0x01", "target not on
  // loopback: 192.0.2.1", ...): empty for a correct client.
  std::vector<std::string> problems() const;
  // Ends the sessions (and their streams) as a server that went away
  // would; clients that come later get new ones.
  void close_sessions();

  struct State;

 private:
  void demux();

  std::shared_ptr<State> state_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread demux_;
};

}  // namespace vexa::testing
