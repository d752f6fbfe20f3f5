// A client connection driven over a blocking loopback socket, as simply as
// a test can: write what is queued, read, process, until the handshake ends
// or fails.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tls/handshake/client_connection.hpp"
#include "tls/keys/provider.hpp"
#include "tls/verify/supported.hpp"
#include "tls/verify/test_pki.hpp"
#include "tls/verify/verifier.hpp"

namespace vexa::tls::handshake::testing {

class SocketTransport final : public record::TransportReader, public record::TransportWriter {
 public:
  explicit SocketTransport(int fd) : fd_(fd) {}
  record::IoResult read(base::ByteSpan into) override {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n < 0) return std::unexpected(base::IoError::from_kind(base::IoErrorKind::Other));
    return static_cast<std::size_t>(n);
  }
  record::IoResult write_vectored(std::span<const base::ConstByteSpan> slices) override {
    std::vector<iovec> iov;
    for (const auto& s : slices) iov.push_back(iovec{const_cast<std::uint8_t*>(s.data()), s.size()});
    const ssize_t n = ::writev(fd_, iov.data(), static_cast<int>(iov.size()));
    if (n < 0) return std::unexpected(base::IoError::from_kind(base::IoErrorKind::Other));
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

// A connected socket to 127.0.0.1:port, retried while the server starts;
// -1 when nothing answers in time.
inline int connect_loopback(std::uint16_t port, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      // A server that stops answering fails the test instead of hanging it.
      const timeval patience{60, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

inline void flush(EngineConnection& conn, SocketTransport& io) {
  while (conn.wants_write()) {
    if (!conn.write_tls(io)) return;
  }
}

// One read and its processing; an error text, or "EOF" for a stream that
// ended, or empty.
inline std::string pump(EngineConnection& conn, SocketTransport& io) {
  auto n = conn.read_tls(io);
  if (!n) return "read failed";
  auto processed = conn.process_new_packets();
  flush(conn, io);
  if (!processed) return processed.error().message();
  if (*n == 0) return "EOF";
  return {};
}

// The handshake to its end: empty, or the error's text.
inline std::string drive_handshake(EngineConnection& conn, SocketTransport& io) {
  flush(conn, io);
  while (conn.is_handshaking()) {
    if (auto failed = pump(conn, io); !failed.empty()) return failed;
  }
  flush(conn, io);
  return {};
}

// Reads until `want` bytes of plaintext came, the stream ended or failed.
inline std::string read_plaintext(EngineConnection& conn, SocketTransport& io, std::size_t want) {
  std::string got;
  std::uint8_t buf[4096];
  while (got.size() < want) {
    auto n = conn.reader().read(buf);
    if (n && *n > 0) {
      got.append(reinterpret_cast<const char*>(buf), *n);
      continue;
    }
    if (n) break;  // a clean close
    if (n.error().kind() != base::IoErrorKind::WouldBlock) break;
    if (!pump(conn, io).empty()) break;
  }
  return got;
}

// The default provider, `verifier`, and ALPN offering `alpn`.
inline ClientConfigPtr config_for(verify::ServerCertVerifierPtr verifier, const std::vector<std::string>& alpn = {}) {
  auto config = std::make_shared<ClientConfig>();
  config->provider = keys::aws_lc_provider();
  config->verifier = std::move(verifier);
  for (const auto& name : alpn) config->alpn_protocols.emplace_back(name.begin(), name.end());
  return config;
}

// The CA verifier with `root` its one anchor.
inline ClientConfigPtr config_trusting(const verify::testing::Issued& root, const std::vector<std::string>& alpn = {}) {
  return config_for(verify::WebPkiServerVerifier::from_roots(verify::testing::store_of({&root.der}),
                                                             verify::default_supported_algorithms()),
                    alpn);
}

// A connection to 127.0.0.1:port, its handshake driven to the end.
struct Session {
  int fd = -1;
  std::unique_ptr<SocketTransport> io;
  std::optional<ClientConnection> conn;
  std::string error;  // the handshake's, empty when it completed
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (fd >= 0) ::close(fd);
  }
  void send(const std::string& text) {
    conn->write(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    flush(*conn, *io);
  }
};

inline std::unique_ptr<Session> connect_session(std::uint16_t port, ClientConfigPtr config, codec::ServerName name) {
  auto session = std::make_unique<Session>();
  session->fd = connect_loopback(port);
  if (session->fd < 0) {
    session->error = "no server";
    return session;
  }
  session->io = std::make_unique<SocketTransport>(session->fd);
  auto conn = ClientConnection::create(std::move(config), std::move(name));
  if (!conn) {
    session->error = conn.error().message();
    return session;
  }
  session->conn.emplace(std::move(*conn));
  session->error = drive_handshake(*session->conn, *session->io);
  return session;
}

}  // namespace vexa::tls::handshake::testing
