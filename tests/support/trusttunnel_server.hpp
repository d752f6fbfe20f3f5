// A TrustTunnel server on 127.0.0.1 for client tests, written from the wire
// tables alone: it shares only the TLS server engine, the wire layer and the
// runtime with the client it tests, and speaks HTTP/2 through nghttp2's C
// API directly.
//
// Over TLS 1.3 with ALPN h2, every request must be a CONNECT (RFC 9113
// 8.5: :method and :authority, no :scheme or :path) carrying exactly the
// two fields "user-agent" and "proxy-authorization" (Basic, the configured
// user and password). A good one is answered 200 and relayed: to its
// loopback TCP target, or, for the authority "_udp2", as length-prefixed
// datagram frames to their loopback UDP targets, the answers framed back
// with their source. A bad one gets its status and is recorded with what
// was wrong: 405 for another method, 400 for a malformed CONNECT, 407 for
// missing or wrong credentials, 403 for a target off loopback (nothing
// else is dialled), 502 for a target that refuses; the refusals are then
// reset with no error. A wrong user-agent or an unexpected field is
// recorded but served. The server counts TLS connections, the streams of
// each and how many were open at once, and can cap the concurrent streams
// it allows or end a connection on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexa::testing {

struct TrustTunnelServerOptions {
  std::string cert_file{}, key_file{};  // PEM files of the server's chain and key
  std::string username{}, password{};
  // Announced as SETTINGS_MAX_CONCURRENT_STREAMS on every connection; 0
  // announces none (no cap).
  std::uint32_t max_concurrent_streams = 0;
};

enum class TrustTunnelCredentials : std::uint8_t { Missing, Wrong, Good };

// One request as the server saw it (a snapshot).
struct TrustTunnelRequest {
  std::size_t connection = 0;  // index into connections()
  std::int32_t stream = 0;
  std::string method, authority, scheme, path, user_agent;
  TrustTunnelCredentials credentials = TrustTunnelCredentials::Missing;
  std::vector<std::string> fields;  // every field name, pseudo-headers too, in order
  bool ended_with_head = false;     // END_STREAM on the request head
  int status = 0;                   // the answer; 0 while none was given
  std::vector<std::string> problems;
};

// One datagram frame a `_udp2` stream carried.
struct TrustTunnelUdpPacket {
  std::size_t connection = 0;
  std::int32_t stream = 0;
  std::string destination;  // "a.b.c.d:port" or "[v6]:port"
  std::size_t payload = 0;
  std::vector<std::uint8_t> head;  // the frame's bytes before its payload
  std::vector<std::string> problems;
};

struct TrustTunnelConnectionStats {
  std::size_t streams = 0;  // streams the client opened on it
  std::size_t open = 0;     // streams open now
  std::size_t peak = 0;     // most streams open at once
  bool ended = false;
};

class TrustTunnelServer {
 public:
  // Throws when the certificate or key do not load.
  explicit TrustTunnelServer(TrustTunnelServerOptions options);
  ~TrustTunnelServer();
  TrustTunnelServer(const TrustTunnelServer&) = delete;
  TrustTunnelServer& operator=(const TrustTunnelServer&) = delete;

  std::uint16_t port() const;
  std::vector<TrustTunnelRequest> requests() const;
  std::vector<TrustTunnelUdpPacket> udp_packets() const;
  // One entry per TLS connection that completed its handshake, in order.
  std::vector<TrustTunnelConnectionStats> connections() const;
  // Streams open now, and the most open at once, over all connections.
  std::size_t open_streams() const;
  std::size_t peak_open_streams() const;
  // Everything found wrong: each request's and packet's problems (led by
  // "stream N: "), and those of the connections themselves (TLS, HTTP/2).
  // Empty for a correct client.
  std::vector<std::string> problems() const;

  // Sends GOAWAY (no error, the last stream the client opened) on a
  // connection: its open streams go on, new ones are refused, and it ends
  // once they are done. Returns once the frame is queued.
  void goaway(std::size_t connection);
  // Drops a connection at once, its streams with it.
  void close(std::size_t connection);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vexa::testing
