// Our server connection on a blocking loopback socket: a thread accepts
// connections one after another, drives each handshake, echoes the first
// plaintext it reads (or answers it with a fixed reply) and closes with
// close_notify. What each connection
// saw is kept for the test to read once the peer is done.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tls/handshake/server_connection.hpp"
#include "tls/handshake/socket_loop.hpp"

namespace vexa::tls::handshake::testing {

struct ServedConnection {
  std::string error;  // the handshake's; empty when it completed
  std::string received;
  std::optional<base::Bytes> alpn;
  std::size_t peer_certificates = 0;
  HandshakeKind kind = HandshakeKind::Unknown;
  std::optional<codec::CipherSuite> suite;
  std::optional<codec::NamedGroup> group;
  std::optional<std::string> sni;
  std::optional<codec::CertificateCompressionAlgorithm> certificate_compression;
  base::Bytes exported;  // 32 bytes under the exporter label, when it completed
};

inline const std::string kExportLabel = "EXPERIMENTAL-vexa-test";

class LoopbackTlsServer {
 public:
  // `echo_bytes`: how much plaintext to read before echoing it, or before
  // writing `reply` when one is given.
  LoopbackTlsServer(ServerConfigPtr config, std::size_t connections, std::size_t echo_bytes = 5,
                    std::optional<std::string> reply = std::nullopt)
      : config_(std::move(config)), reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 8);
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, connections, echo_bytes] {
      for (std::size_t i = 0; i < connections; ++i) {
        if (!serve_one(echo_bytes)) break;
      }
    });
  }
  ~LoopbackTlsServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  LoopbackTlsServer(const LoopbackTlsServer&) = delete;
  LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits for the thread to serve every connection.
  std::vector<ServedConnection> results() {
    if (thread_.joinable()) thread_.join();
    return served_;
  }

 private:
  bool serve_one(std::size_t echo_bytes) {
    pollfd pfd{listener_, POLLIN, 0};
    // Long enough for a slow emulated peer; a peer that never comes ends it.
    int waited = 0;
    while (!stop_ && ::poll(&pfd, 1, 100) == 0) {
      if ((waited += 100) > 60000) return false;
    }
    if (stop_ && !(pfd.revents & POLLIN)) return false;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    const timeval patience{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    SocketTransport io(fd);
    ServedConnection out;
    auto conn = ServerConnection::create(config_);
    if (!conn) {
      out.error = conn.error().message();
    } else {
      out.error = drive_handshake(*conn, io);
      const ServerData& data = conn->data();
      out.kind = data.handshake_kind;
      out.suite = data.suite;
      out.group = data.kx_group;
      out.sni = data.sni;
      out.certificate_compression = data.certificate_compression;
      out.alpn = conn->alpn_protocol();
      out.peer_certificates = conn->peer_certificates().size();
      if (out.error.empty()) {
        out.exported.resize(32);
        const base::ConstByteSpan label(reinterpret_cast<const std::uint8_t*>(kExportLabel.data()),
                                        kExportLabel.size());
        if (!conn->export_keying_material(out.exported, label)) out.exported.clear();
        out.received = read_plaintext(*conn, io, echo_bytes);
        const std::string& answer = reply_ ? *reply_ : out.received;
        conn->write(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
        conn->send_close_notify();
        flush(*conn, io);
      }
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    served_.push_back(std::move(out));
    return true;
  }

  ServerConfigPtr config_;
  std::optional<std::string> reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<ServedConnection> served_;
  std::atomic<bool> stop_{false};
};

}  // namespace vexa::tls::handshake::testing
