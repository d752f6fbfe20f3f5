// A Trojan server on 127.0.0.1 for tests, written from the wire tables
// alone (it shares only the ciphers of src/crypto with the client it
// tests). Layers, outermost first: TCP, TLS (when a certificate is given),
// the Shadowsocks AEAD chunk layer (when a method is given: a salt per
// direction, then sealed length and sealed payload chunks, no address),
// then the Trojan request: the 56-character SHA-224 hex of the password,
// CR LF, the command, a SOCKS5 address, CR LF. CONNECT is relayed to its
// loopback target; UDP ASSOCIATE carries address-length-CR LF-payload
// frames, each sent to its loopback destination, the answers framed back
// with their source. Without TLS the server also stands behind a bridge
// that ends TLS or gRPC for it. What the server saw is kept for the
// client's checks; what it found out of the format is kept as text.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.hpp"

namespace vexa::testing {

class BlockingCarrier;

struct TrojanServerOptions {
  std::string password{};
  // "aes-128-gcm", "aes-256-gcm" or "chacha20-ietf-poly1305" with its
  // password, or a "2022-blake3-" name of these with the base64 key;
  // empty: no cipher layer.
  std::string ss_method{};
  std::string ss_password{};
  // PEM files; empty: plain TCP.
  std::string cert{};
  std::string key{};
};

struct TrojanRequest {
  bool password_ok = false;
  std::uint8_t command = 0;
  std::uint8_t atyp = 0;
  std::string host;  // dotted IPv4, bracketless IPv6 or the name
  std::uint16_t port = 0;
  std::string header;  // every byte of the request, as received
};

struct TrojanUdpFrame {
  std::string host;
  std::uint16_t port = 0;
  std::size_t payload = 0;
};

// The request's password field: SHA-224 of the password in lower-case hex.
std::string trojan_password_field(std::string_view password);

class TrojanServer {
 public:
  explicit TrojanServer(TrojanServerOptions options);
  ~TrojanServer();
  TrojanServer(const TrojanServer&) = delete;
  TrojanServer& operator=(const TrojanServer&) = delete;

  std::uint16_t port() const { return server_->port(); }
  std::vector<TrojanRequest> requests() const;
  std::vector<TrojanUdpFrame> udp_frames() const;
  // Every request or frame the server refused ("wrong password", "udp
  // frame length 8193 over 8192", ...): empty for a correct client.
  std::vector<std::string> problems() const;

 private:
  void serve(int fd);
  bool read_request(BlockingCarrier& c, TrojanRequest& req);
  void relay_tcp(BlockingCarrier& c, const TrojanRequest& req);
  void relay_udp(BlockingCarrier& c);
  void problem(std::string text);

  TrojanServerOptions options_;
  std::string expected_field_;  // the password's SHA-224 in hex
  std::vector<std::uint8_t> ss_key_;
  std::shared_ptr<void> tls_ctx_;  // the SSL_CTX; outlives the threads
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<TrojanRequest> requests_;
  std::vector<TrojanUdpFrame> udp_frames_;
  std::vector<std::string> problems_;
  std::unique_ptr<Server> server_;
};

}  // namespace vexa::testing
