// A Shadowsocks server on 127.0.0.1 for tests, TCP and UDP on one port
// number, written from the wire tables alone (it shares only the ciphers of
// src/crypto with the client it tests). The 2022 methods: TCP requests are
// checked (type, timestamp within 30 s, variable-header length, padding)
// and relayed to their loopback destination; UDP requests likewise, each
// client session through a socket of its own, the replies sealed under a
// server session. The classic AEAD methods too (a password, not a key): the
// address in the first chunk, datagrams sealed whole under a salt each.
// A stream to one of the published UDP-over-TCP marker names (port 0) carries
// datagrams instead: version 1 ("sp.udp-over-tcp.arpa") packets with a
// compact address each, version 2 ("sp.v2.udp-over-tcp.arpa") a request
// first (connect flag and SOCKS address), its packets without an address
// in connect mode. A fault option makes the server answer wrongly in one
// way, for the client's checks; what the server found out of the format is
// kept as text.
#pragma once

#include <array>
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

namespace vexa::crypto {
class AeadContext;
}

namespace vexa::testing {

enum class SsTcpFault : std::uint8_t {
  None,
  ResponseTypeZero,  // 2022: the response header's type is 0
  SaltEchoChanged,   // 2022: the echoed request salt differs in its last byte
  FirstChunkEmpty,   // 2022: the header announces an empty first chunk; data follows in chunks
  EmptyChunks,       // an empty chunk before every data chunk (classic: a bare zero length)
  FullChunks,        // 2022: the destination's bytes gathered into chunks of 65535
  BrokenTag,         // the first chunk's tag has one bit flipped
  CutInHeader,       // the stream ends inside the response header (classic: the salt)
};

// Faults of the replies; those of the 2022 fields leave classic replies as
// they are.
enum class SsUdpFault : std::uint8_t {
  None,
  TruncatedReplies,    // every reply one byte shorter than the least a reply holds
  RepeatReplies,       // every reply datagram sent twice
  ReplyTimestampOff,   // replies stamped 31 s in the past
  OtherClientSession,  // replies name another client session
  NewServerSessions,   // every reply under a server session of its own
};

struct ShadowsocksServerOptions {
  std::string method;    // a 2022 name (chacha8 serves UDP only) or a classic AEAD one
  std::string password;  // base64 of the pre-shared key; any text for the classic methods
  SsTcpFault tcp_fault = SsTcpFault::None;
  SsUdpFault udp_fault = SsUdpFault::None;
  // Added to the server's clock for the timestamps it checks and sends.
  std::int64_t clock_offset = 0;
};

struct SsTcpRequest {
  std::uint64_t timestamp = 0;  // 0 for the classic methods, which send none
  std::string host;             // dotted IPv4, bracketless IPv6 or the domain
  std::uint16_t port = 0;
  std::size_t padding = 0;
  std::size_t initial_payload = 0;  // bytes carried in the variable header
};

struct SsUdpRequest {  // the classic methods fill the address and payload only
  std::uint64_t client_session = 0;
  std::uint64_t packet_id = 0;
  std::uint64_t timestamp = 0;
  std::string host;
  std::uint16_t port = 0;
  std::size_t padding = 0;
  std::size_t payload = 0;
};

// One datagram a UDP-over-TCP stream carried to the server.
struct SsUotPacket {
  int version = 0;  // 1 or 2
  bool connect = false;
  std::string host;
  std::uint16_t port = 0;
  std::size_t payload = 0;
};

class ShadowsocksServer {
 public:
  explicit ShadowsocksServer(ShadowsocksServerOptions options);
  ~ShadowsocksServer();
  ShadowsocksServer(const ShadowsocksServer&) = delete;
  ShadowsocksServer& operator=(const ShadowsocksServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<SsTcpRequest> tcp_requests() const;
  std::vector<SsUdpRequest> udp_requests() const;
  std::vector<SsUotPacket> uot_packets() const;
  // Every request the server refused or found out of the format, one text
  // each ("request timestamp 40 s off", ...): empty for a correct client.
  std::vector<std::string> problems() const;

  struct Method;  // the method's key length and ciphers
  struct UdpSession;

 private:
  void accept_loop();
  void serve_tcp(int fd);
  bool read_2022_head(int fd, crypto::AeadContext& reader, std::array<std::uint8_t, 12>& nonce,
                      const std::vector<std::uint8_t>& salt, std::vector<std::uint8_t>& head, std::size_t& initial);
  void send_responses(int fd, int target, const std::vector<std::uint8_t>& request_salt);
  void udp_loop();
  bool open_classic_datagram(std::vector<std::uint8_t> dgram, std::vector<std::uint8_t>& plain);
  bool open_2022_datagram(std::vector<std::uint8_t> dgram, std::vector<std::uint8_t>& plain, SsUdpRequest& req);
  void udp_replies(std::uint64_t client_session, std::shared_ptr<UdpSession> session);
  std::vector<std::uint8_t> seal_2022_reply(UdpSession& session, std::uint64_t client_session,
                                            const std::vector<std::uint8_t>& addressed);
  void serve_uot(int stream, int version);
  void problem(std::string text);
  std::uint64_t now() const;
  void track(int fd);
  void untrack(int fd);

  ShadowsocksServerOptions options_;
  const Method* method_ = nullptr;
  std::vector<std::uint8_t> psk_;  // the pre-shared key, or the classic password's key
  int listen_fd_ = -1;
  int udp_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<SsTcpRequest> tcp_requests_;
  std::vector<SsUdpRequest> udp_requests_;
  std::vector<SsUotPacket> uot_packets_;
  std::vector<std::string> problems_;
  std::set<int> open_fds_;
  std::map<std::uint64_t, std::shared_ptr<UdpSession>> udp_sessions_;
  std::thread accept_thread_;
  std::thread udp_thread_;
  WorkerThreads workers_;
};

}  // namespace vexa::testing
