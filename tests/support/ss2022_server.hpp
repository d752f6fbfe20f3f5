// A Shadowsocks 2022 server on 127.0.0.1 for tests, TCP and UDP on one port
// number, written from the wire tables alone (it shares only the ciphers of
// src/crypto with the client it tests). TCP requests are checked (type,
// timestamp within 30 s, variable-header length, padding) and relayed to
// their loopback destination; UDP requests likewise, each client session
// through a socket of its own, the replies sealed under a server session.
// A stream to one of the published UDP-over-TCP marker names (port 0) carries
// datagrams instead: version 1 ("sp.udp-over-tcp.arpa") packets with a
// compact address each, version 2 ("sp.v2.udp-over-tcp.arpa") a request
// first (connect flag and SOCKS address), its packets without an address
// in connect mode. A fault option makes the server answer wrongly in one
// way, for the client's checks; what the server found out of the format is
// kept as text.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/worker_threads.hpp"

namespace vexa::testing {

enum class Ss2022TcpFault : std::uint8_t {
  None,
  ResponseTypeZero,  // the response header's type is 0
  SaltEchoChanged,   // the echoed request salt differs in its last byte
  FirstChunkEmpty,   // the header announces an empty first chunk; data follows in chunks
  EmptyChunks,       // an empty chunk before every data chunk
  FullChunks,        // the destination's bytes gathered into chunks of 65535
  BrokenTag,         // the first chunk's tag has one bit flipped
  CutInHeader,       // the stream ends inside the response header
};

enum class Ss2022UdpFault : std::uint8_t {
  None,
  RepeatReplies,       // every reply datagram sent twice
  ReplyTimestampOff,   // replies stamped 31 s in the past
  OtherClientSession,  // replies name another client session
  NewServerSessions,   // every reply under a server session of its own
};

struct Ss2022ServerOptions {
  std::string method;    // one of the four 2022 names (chacha8 serves UDP only)
  std::string password;  // base64 of the pre-shared key
  Ss2022TcpFault tcp_fault = Ss2022TcpFault::None;
  Ss2022UdpFault udp_fault = Ss2022UdpFault::None;
  // Added to the server's clock for the timestamps it checks and sends.
  std::int64_t clock_offset = 0;
};

struct Ss2022TcpRequest {
  std::uint64_t timestamp = 0;
  std::string host;  // dotted IPv4, bracketless IPv6 or the domain
  std::uint16_t port = 0;
  std::size_t padding = 0;
  std::size_t initial_payload = 0;  // bytes carried in the variable header
};

struct Ss2022UdpRequest {
  std::uint64_t client_session = 0;
  std::uint64_t packet_id = 0;
  std::uint64_t timestamp = 0;
  std::string host;
  std::uint16_t port = 0;
  std::size_t padding = 0;
  std::size_t payload = 0;
};

// One datagram a UDP-over-TCP stream carried to the server.
struct Ss2022UotPacket {
  int version = 0;  // 1 or 2
  bool connect = false;
  std::string host;
  std::uint16_t port = 0;
  std::size_t payload = 0;
};

class Ss2022Server {
 public:
  explicit Ss2022Server(Ss2022ServerOptions options);
  ~Ss2022Server();
  Ss2022Server(const Ss2022Server&) = delete;
  Ss2022Server& operator=(const Ss2022Server&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<Ss2022TcpRequest> tcp_requests() const;
  std::vector<Ss2022UdpRequest> udp_requests() const;
  std::vector<Ss2022UotPacket> uot_packets() const;
  // Every request the server refused or found out of the format, one text
  // each ("request timestamp 40 s off", ...): empty for a correct client.
  std::vector<std::string> problems() const;

  struct Method;  // the method's key length and ciphers
  struct UdpSession;

 private:
  void accept_loop();
  void serve_tcp(int fd);
  void udp_loop();
  void udp_replies(std::uint64_t client_session, std::shared_ptr<UdpSession> session);
  void serve_uot(int stream, int version);
  void problem(std::string text);
  std::uint64_t now() const;
  void track(int fd);
  void untrack(int fd);

  Ss2022ServerOptions options_;
  const Method* method_ = nullptr;
  std::vector<std::uint8_t> psk_;
  int listen_fd_ = -1;
  int udp_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Ss2022TcpRequest> tcp_requests_;
  std::vector<Ss2022UdpRequest> udp_requests_;
  std::vector<Ss2022UotPacket> uot_packets_;
  std::vector<std::string> problems_;
  std::set<int> open_fds_;
  std::map<std::uint64_t, std::shared_ptr<UdpSession>> udp_sessions_;
  std::thread accept_thread_;
  std::thread udp_thread_;
  WorkerThreads workers_;
};

}  // namespace vexa::testing
