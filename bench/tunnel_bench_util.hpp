// Shared by the tunnel benchmarks: an engine with MATCH,DIRECT behind the
// test inbound on one worker thread, loopback echo servers, clients spread
// over source addresses in 127.0.0.0/8, and the TIME-WAIT check.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outbound/builtin.hpp"
#include "loopback_sockets.hpp"
#include "group/proxy.hpp"
#include "dns/enhancer.hpp"
#include "rt/dialer.hpp"
#include "rules/match.hpp"
#include "sniffer/dispatcher.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_inbound.hpp"
#include "support/test_runtime.hpp"
#include "tunnel/dns_resolver.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/matcher.hpp"
#include "tunnel/registry.hpp"

namespace vexa::bench {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// An epoll echo server on its own thread. `close_after` > 0: once it has
// echoed that many bytes on a connection it resets it (no TIME-WAIT on
// either side); 0: echoes for as long as the peer stays.
class EchoServer {
 public:
  explicit EchoServer(std::size_t close_after) : close_after_(close_after) {
    listen_fd_ = listen_loopback(port_);
    ::fcntl(listen_fd_, F_SETFL, O_NONBLOCK);  // the accept loop drains it
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    add(listen_fd_);
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    ::close(ep_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void add(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  void run() {
    std::vector<std::size_t> echoed(1 << 20);
    char buf[65536];
    epoll_event events[256];
    while (!stop_) {
      const int n = ::epoll_wait(ep_, events, 256, 50);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listen_fd_) {
          for (;;) {
            const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) break;
            const int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (static_cast<std::size_t>(c) < echoed.size()) echoed[c] = 0;
            add(c);
          }
          continue;
        }
        const auto r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) {
          ::close(fd);
          continue;
        }
        ::send(fd, buf, static_cast<std::size_t>(r), MSG_NOSIGNAL);
        if (close_after_ > 0 && (echoed[fd] += static_cast<std::size_t>(r)) >= close_after_) {
          no_linger(fd);
          ::close(fd);
        }
      }
    }
  }

  std::size_t close_after_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int ep_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The tunnel under test: one worker thread, MATCH,DIRECT, the test inbound
// in front of it with a fixed target.
class TunnelUnderTest {
 public:
  TunnelUnderTest() : t_(1) {
    auto clock = std::make_shared<base::SystemWallClock>();
    auto dialer = std::make_shared<rt::RuntimeDialer>(t_.runtime_ptr(), rt::RuntimeDialerOptions{});
    tunnel::ProxyMap proxies;
    auto direct = outbound::builtin_direct(dialer, t_.runtime_ptr());
    proxies["DIRECT"] = std::make_shared<group::ProxyWrapper>(direct, clock, t_.runtime_ptr(), false);
    tunnel::update_proxies(std::move(proxies), {}, {"DIRECT"});
    tunnel::set_tunnel_status(tunnel::TunnelStatus::Running);
  }

  // An inbound to 127.0.0.1:target_port; `sniff_tls_port` > 0 turns TLS
  // sniffing (with parse-pure-ip) on for that port.
  std::uint16_t add_inbound(std::uint16_t target_port, std::uint16_t sniff_tls_port = 0) {
    auto rand = std::make_shared<rt::SystemRand>();
    auto hosts = std::make_shared<const tunnel::HostsLookup>(rand);
    rules::RuleList list;
    list.push_back(std::make_unique<rules::MatchRule>("DIRECT"));
    auto matcher = std::make_shared<tunnel::Matcher>(
        tunnel::MatcherOptions{std::move(list), nullptr, nullptr, hosts, tunnel::TunnelMode::Rule});
    std::shared_ptr<sniffer::TcpSniffHook> hook;
    if (sniff_tls_port != 0) {
      sniffer::SnifferSettings settings;
      settings.entries.push_back(
          {sniffer::sniff_ports_or_default(sniffer::SnifferKind::Tls,
                                           *sniffer::PortRanges::parse(std::to_string(sniff_tls_port))),
           false});
      settings.enable = true;
      settings.parse_pure_ip = true;
      hook = std::make_shared<sniffer::TcpSniffHook>(std::make_shared<sniffer::SnifferDispatcher>(std::move(settings)));
      sniffer::set_sniffing_enabled(true);
    }
    auto engine = tunnel::Engine::create({matcher, std::make_shared<dns::NoopDnsEnhancer>(), hosts, t_.runtime_ptr(),
                                          rand, std::make_shared<base::SystemWallClock>(), hook, nullptr, nullptr});
    inbounds_.push_back(std::make_unique<testing::TestInbound>(
        t_.runtime(), t_.strand(), engine, testing::InboundTarget{"", base::IpAddr::v4(127, 0, 0, 1), target_port}));
    return inbounds_.back()->tcp_port();
  }

 private:
  testing::TestRuntime t_;
  std::vector<std::unique_ptr<testing::TestInbound>> inbounds_;
};

// nginx with one worker and a stream proxy from a free port to 127.0.0.1:to.
inline std::unique_ptr<testing::NginxPeer> nginx_stream_to(std::uint16_t to, std::uint16_t& listen_port) {
  listen_port = testing::free_tcp_port();
  testing::NginxOptions options;
  options.stream_block = "  server { listen 127.0.0.1:" + std::to_string(listen_port) +
                         " backlog=4096; proxy_pass 127.0.0.1:" + std::to_string(to) + "; }";
  auto peer = testing::NginxPeer::start(options);
  if (peer && !testing::wait_for_tcp_port(listen_port, 10s)) return nullptr;
  return peer;
}

}  // namespace vexa::bench
