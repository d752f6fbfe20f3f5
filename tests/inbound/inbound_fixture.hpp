// HTTP, SOCKS and mixed listeners on 127.0.0.1 in front of an engine built
// in the test whose rules send everything DIRECT.
#pragma once

#include "access/access.hpp"
#include "inbound/http_forward.hpp"
#include "inbound/inbound.hpp"
#include "support/bytes.hpp"
#include "tunnel/tunnel_fixture.hpp"

namespace vexa::inbound::test {

using namespace tunnel::test;
using namespace std::chrono_literals;

// Bytes written as numbers and text pieces.
using testing::byte_string;
using testing::port_bytes;

// 127.0.0.1 as the four bytes of a SOCKS request.
inline const std::string kLoopback = byte_string({127, 0, 0, 1});

// A server (on loopback unless told) that echoes every byte back.
inline Server echo_server(const char* address = "127.0.0.1") {
  return Server(
      [](int fd) {
        char buf[16384];
        for (;;) {
          const auto n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) return;
          write_all(fd, std::string(buf, static_cast<std::size_t>(n)));
        }
      },
      address);
}

// A UDP client socket on 127.0.0.1 with a receive limit.
class UdpClient {
 public:
  UdpClient() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpClient() { ::close(fd_); }
  std::uint16_t port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  void send_to(std::uint16_t port, const std::string& d) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // One datagram, or empty after the limit.
  std::string receive() const {
    char buf[65536];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    return n <= 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
  }
  // Echoes datagrams back to their sender until `stop`.
  void echo_until(const std::atomic<bool>& stop) const {
    char buf[65536];
    while (!stop) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

 private:
  int fd_ = -1;
};

class InboundTest : public TunnelTest {
 protected:
  InboundTest() {
    access::set_lan_allowed_ips(access::default_lan_allowed_ips());
    access::set_lan_disallowed_ips({});
    access::set_skip_auth_prefixes({});
    access::global_authenticator_store()->set(nullptr);
    EngineSetup setup;
    setup.rules = match_to("DIRECT");
    engine = make_engine(std::move(setup));
  }
  ~InboundTest() override {
    for (auto& s : servers) s->close();
    access::global_authenticator_store()->set(nullptr);
    access::set_lan_disallowed_ips({});
    access::set_skip_auth_prefixes({});
  }

  ListenDeps deps() {
    return {std::make_shared<net::DefaultTcpListenFactory>(t.strand()),
            std::make_shared<net::DefaultUdpListenFactory>(t.strand()),
            t.runtime_ptr(),
            with_forwarder ? make_http_forwarder() : nullptr,
            handshake_timeout,
            head_bytes};
  }

  // Starts a listener on 127.0.0.1 (a port of the system's choice unless
  // the config names one) and gives its port. Its connections go to
  // `tunnel`, the engine when none is given.
  std::uint16_t start(ServerConfig config, std::shared_ptr<tunnel::TunnelHandler> tunnel = nullptr) {
    if (config.addresses.empty()) config.addresses = {{base::IpAddr::v4(127, 0, 0, 1), 0}};
    auto server = std::make_unique<ServerInbound>(std::move(config), deps());
    auto r = server->listen(tunnel ? std::move(tunnel) : engine);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    const auto addrs = server->addresses();
    servers.push_back(std::move(server));
    return addrs.empty() ? 0 : addrs[0].port;
  }

  static ServerConfig kind(ServerKind k, std::string name = "in") {
    ServerConfig c;
    c.kind = k;
    c.name = std::move(name);
    return c;
  }
  static ServerConfig with_users(ServerConfig c, std::vector<access::AuthUser> users) {
    c.users = std::move(users);
    return c;
  }

  tunnel::EnginePtr engine;
  std::vector<std::unique_ptr<ServerInbound>> servers;
  // What listeners started from here get; set before start().
  io::Duration handshake_timeout = kHandshakeTimeout;
  bool with_forwarder = true;
  std::shared_ptr<rt::ByteBudget> head_bytes;
};

}  // namespace vexa::inbound::test
