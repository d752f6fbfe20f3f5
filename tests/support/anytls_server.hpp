// An AnyTLS server on 127.0.0.1 for tests, written from the wire tables
// alone (it shares only OpenSSL's server side and src/crypto with the
// client it tests). Each TLS connection is a session: the prologue
// (SHA-256 of the password, a big-endian padding length, that many zero
// bytes) is checked, then frames (command, big-endian stream id and
// length, payload) are served: Syn opens a stream whose first Push bytes
// name its SOCKS5 target, relayed to that loopback target, the target's
// end answered with Fin. A stream to "sp.v2.udp-over-tcp.arpa" carries
// UDP-over-TCP version 2 instead: a request (connect flag, SOCKS5
// address), then packets with a compact address each, sent to their
// loopback destination, the answers framed back with their source. The
// switches make the server answer the way a client must cope with.
// Beside it, a tap that forwards TCP and logs the TLS record lengths a
// client sends. What the servers saw is kept for the client's checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace vexa::testing {

class BlockingCarrier;

struct AnyTlsServerOptions {
  std::string password{};
  std::string cert{};  // PEM files; empty: plain TCP
  std::string key{};
  // Answers the client's Settings with ServerSettings "v=<version>".
  std::optional<int> server_version{};
  // Answers every Syn with an empty SynAck.
  bool synack = false;
  // Answers every Syn with a SynAck carrying this text instead.
  std::string refuse_text{};
  // Sends an Alert with this text after the first Syn and closes.
  std::string alert{};
  // Sends UpdatePaddingScheme with this text after the Settings.
  std::string padding_update{};
  // Sends a HeartRequest after the Settings.
  bool heart_request = false;
  // Closes the connection right after the first reply bytes of a stream.
  bool close_after_first_reply = false;
};

struct AnyTlsFrame {
  std::uint8_t command = 0;
  std::uint32_t stream = 0;
  std::size_t length = 0;
};

struct AnyTlsSessionLog {
  bool prologue_ok = false;
  std::size_t prologue_padding = 0;
  std::string settings;             // the Settings payload
  std::vector<AnyTlsFrame> frames;  // every frame the client sent, in order
};

struct AnyTlsTarget {
  std::size_t session = 0;  // index into sessions()
  std::uint32_t stream = 0;
  std::uint8_t atyp = 0;
  std::string host;
  std::uint16_t port = 0;
};

// A datagram a UDP-over-TCP stream carried.
struct AnyTlsUdpPacket {
  std::string host;
  std::uint16_t port = 0;
  std::size_t payload = 0;
};

class AnyTlsServer {
 public:
  explicit AnyTlsServer(AnyTlsServerOptions options);
  ~AnyTlsServer();
  AnyTlsServer(const AnyTlsServer&) = delete;
  AnyTlsServer& operator=(const AnyTlsServer&) = delete;

  std::uint16_t port() const { return server_->port(); }
  std::vector<AnyTlsSessionLog> sessions() const;
  // Every stream's target; for UDP-over-TCP streams the marker, then the
  // request's destination.
  std::vector<AnyTlsTarget> targets() const;
  std::vector<AnyTlsUdpPacket> udp_packets() const;
  // What the server refused ("prologue: wrong password", ...): empty for a
  // correct client.
  std::vector<std::string> problems() const;

  struct Session;

 private:
  void serve(int fd);
  void problem(std::string text);
  friend struct Session;

  AnyTlsServerOptions options_;
  std::shared_ptr<void> tls_ctx_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<AnyTlsSessionLog> sessions_;
  std::vector<AnyTlsTarget> targets_;
  std::vector<AnyTlsUdpPacket> udp_packets_;
  std::vector<std::string> problems_;
  std::unique_ptr<Server> server_;
};

// Forwards every connection to 127.0.0.1:`upstream` and logs, per
// connection, the lengths of the TLS records the client sent.
class TlsRecordTap {
 public:
  explicit TlsRecordTap(std::uint16_t upstream);
  ~TlsRecordTap();
  TlsRecordTap(const TlsRecordTap&) = delete;
  TlsRecordTap& operator=(const TlsRecordTap&) = delete;

  std::uint16_t port() const { return server_->port(); }
  struct Record {
    std::uint8_t type = 0;  // 23 for application data
    std::size_t length = 0;
  };
  std::vector<std::vector<Record>> connections() const;

 private:
  void forward(int client);

  std::uint16_t upstream_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::vector<Record>> connections_;
  std::unique_ptr<Server> server_;
};

}  // namespace vexa::testing
