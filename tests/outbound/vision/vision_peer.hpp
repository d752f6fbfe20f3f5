// A scripted Vision server for the connection's tests: blocking OpenSSL on
// 127.0.0.1, one connection, each test's script run on the server's thread
// with helpers that read and write the frames, the plain TLS stream and the
// raw TCP stream beneath it. OpenSSL reads records one at a time here, so
// after a Direct frame the raw bytes behind it are still in the socket.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/loopback_server.hpp"
#include "support/tls_certs.hpp"

namespace vexa::outbound::vision::testing {

struct Frame {
  std::string user_id;  // empty in every frame but the first
  int command = -1;
  std::string content;
  std::size_t padding = 0;
};

class PeerSide {
 public:
  PeerSide(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}

  // Exactly n bytes of plaintext; fewer at the end of the stream.
  std::string read(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const int r = SSL_read(ssl_, out.data() + got, static_cast<int>(n - got));
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  Frame read_frame(bool first) {
    Frame f;
    if (first) f.user_id = read(16);
    const std::string head = read(5);
    if (head.size() < 5) return f;
    const auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(head[i]); };
    f.command = u(0);
    f.content = read((std::size_t{u(1)} << 8) | u(2));
    f.padding = read((std::size_t{u(3)} << 8) | u(4)).size();
    return f;
  }
  void write(const std::string& bytes) { SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())); }
  static std::string frame(int command, const std::string& content, std::size_t padding,
                           const std::string& user_id = {}) {
    std::string f = user_id;
    f.push_back(static_cast<char>(command));
    f.push_back(static_cast<char>(content.size() >> 8));
    f.push_back(static_cast<char>(content.size()));
    f.push_back(static_cast<char>(padding >> 8));
    f.push_back(static_cast<char>(padding));
    return f + content + std::string(padding, 'p');
  }
  // What SSL_read says next: 0 after close_notify (SSL_ERROR_ZERO_RETURN).
  int ssl_error_at_end() {
    char c;
    const int r = SSL_read(ssl_, &c, 1);
    return r > 0 ? -1 : SSL_get_error(ssl_, r);
  }
  std::string raw_read(std::size_t n) { return vexa::testing::read_n(fd_, n); }
  void raw_write(const std::string& bytes) { vexa::testing::write_all(fd_, bytes); }
  void shutdown() { SSL_shutdown(ssl_); }

 private:
  SSL* ssl_;
  int fd_;
};

class VisionPeer {
 public:
  using Script = std::function<void(PeerSide&)>;

  VisionPeer(const vexa::testing::TestCerts& certs, Script script, bool tls12_only = false)
      : script_(std::move(script)) {
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, certs.cert().c_str());
    SSL_CTX_use_PrivateKey_file(ctx, certs.key().c_str(), SSL_FILETYPE_PEM);
    if (tls12_only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // No session tickets: nothing but the script's records after the handshake.
    SSL_CTX_set_num_tickets(ctx, 0);
    ctx_.reset(ctx, SSL_CTX_free);
    server_ = std::make_unique<vexa::testing::Server>([this](int fd) { serve(fd); });
  }
  ~VisionPeer() { server_.reset(); }
  std::uint16_t port() const { return server_->port(); }
  bool handshake_done() const { return done_.load(); }

 private:
  void serve(int fd) {
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      done_ = true;
      PeerSide side(ssl, fd);
      script_(side);
    }
    SSL_free(ssl);
  }

  Script script_;
  std::shared_ptr<SSL_CTX> ctx_;
  std::atomic<bool> done_{false};
  std::unique_ptr<vexa::testing::Server> server_;
};

}  // namespace vexa::outbound::vision::testing
