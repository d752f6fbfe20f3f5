// What the tunnel tests share: a runtime, the built-in outbounds over a
// dialer that records every dial, engines built in code, loopback servers
// and the peer programs.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dns/enhancer.hpp"
#include "dns/hosts.hpp"
#include "group/proxy.hpp"
#include "outbound/builtin.hpp"
#include "rt/dialer.hpp"
#include "rt/rand.hpp"
#include "rules/match.hpp"
#include "rules/rule.hpp"
#include "statistic/tracker.hpp"
#include "support/loopback_server.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"
#include "support/test_inbound.hpp"
#include "support/test_runtime.hpp"
#include "tunnel/dns_resolver.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/engine_slots.hpp"
#include "tunnel/matcher.hpp"
#include "tunnel/registry.hpp"

namespace vexa::tunnel::test {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The runtime dialer, with every TCP dial recorded; `fail_with` makes every
// dial fail with that text instead.
class CountingDialer final : public rt::Dialer {
 public:
  explicit CountingDialer(rt::DialerPtr inner) : inner_(std::move(inner)) {}

  io::Task<rt::DialResult<io::StreamConnPtr>> dial_context(std::string network, std::string address) override {
    std::optional<std::string> fail;
    {
      std::lock_guard lock(mutex_);
      dials_.push_back({SteadyClock::now(), address});
      fail = fail_with_;
    }
    if (fail) co_return std::unexpected(std::make_shared<const base::TextError>(*fail));
    auto dialled = co_await inner_->dial_context(std::move(network), std::move(address));
    if (!dialled || !throw_on_write_) co_return dialled;
    co_return io::StreamConnPtr(std::make_unique<ThrowingWrites>(std::move(*dialled)));
  }
  // Dialled connections throw from every write, and offer no kernel socket,
  // so the relay copies through them: a relay that ends by an exception.
  void throw_on_write() { throw_on_write_ = true; }
  io::Task<rt::DialResult<net::NetPacketConnPtr>> listen_packet(std::string network, std::string address,
                                                                std::optional<base::SocketAddr> hint) override {
    return inner_->listen_packet(std::move(network), std::move(address), hint);
  }

  struct Dial {
    SteadyClock::time_point at;
    std::string address;
  };
  std::vector<Dial> dials() const {
    std::lock_guard lock(mutex_);
    return dials_;
  }
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    fail_with_ = std::move(text);
  }

 private:
  class ThrowingWrites final : public io::ForwardingStreamConn<io::StreamConnPtr> {
   public:
    using ForwardingStreamConn::ForwardingStreamConn;
    io::Task<io::Result<std::size_t>> write(io::ConstByteSpan) override { throw std::runtime_error("write"); }
    io::Task<io::Result<>> write_buffer(io::Buffer) override { throw std::runtime_error("write"); }
  };

  rt::DialerPtr inner_;
  std::atomic<bool> throw_on_write_{false};
  mutable std::mutex mutex_;
  std::vector<Dial> dials_;
  std::optional<std::string> fail_with_;
};

template <class... R>
rules::RuleList rule_list(std::unique_ptr<R>... rules) {
  rules::RuleList list;
  (list.push_back(std::move(rules)), ...);
  return list;
}

inline rules::RuleList match_to(std::string target) { return rule_list(std::make_unique<rules::MatchRule>(target)); }

struct EngineSetup {
  rules::RuleList rules;
  TunnelMode mode = TunnelMode::Rule;
  std::shared_ptr<io::DnsEnhancer> dns = std::make_shared<dns::NoopDnsEnhancer>();
  std::shared_ptr<sniffer::TcpSniffHook> sniffer{};
  std::shared_ptr<io::IpResolver> resolver{};
  std::shared_ptr<statistic::TrackerManager> tracker{};  // none: the process-wide one
  io::Duration status_wait_limit = kStatusWaitLimit;
};

class TunnelTest : public ::testing::Test {
 protected:
  TunnelTest() {
    dialer = std::make_shared<CountingDialer>(
        std::make_shared<rt::RuntimeDialer>(t.runtime_ptr(), rt::RuntimeDialerOptions{}));
    auto clock = std::make_shared<base::SystemWallClock>();
    ProxyMap proxies;
    auto add = [&](outbound::OutboundAdapterPtr a) {
      proxies[a->name()] = std::make_shared<group::ProxyWrapper>(a, clock, t.runtime_ptr(), false);
    };
    add(outbound::builtin_direct(dialer, t.runtime_ptr()));
    add(outbound::builtin_reject(dialer, t.runtime_ptr()));
    add(outbound::builtin_reject_drop(dialer, t.runtime_ptr()));
    update_proxies(std::move(proxies), {}, {"DIRECT", "REJECT", "REJECT-DROP"});
    set_tunnel_status(TunnelStatus::Running);
  }
  ~TunnelTest() override {
    inbounds.clear();
    statistic::TrackerManager::global()->close_all();
    dns::set_global_hosts(nullptr);
  }

  EnginePtr make_engine(EngineSetup setup) {
    auto rand = std::make_shared<rt::SystemRand>();
    auto hosts = std::make_shared<const HostsLookup>(rand);
    auto matcher =
        std::make_shared<Matcher>(MatcherOptions{std::move(setup.rules), nullptr, setup.resolver, hosts, setup.mode});
    return Engine::create(EngineOptions{matcher, setup.dns, hosts, t.runtime_ptr(), rand,
                                        std::make_shared<base::SystemWallClock>(), setup.sniffer, setup.resolver,
                                        nullptr, setup.tracker, setup.status_wait_limit});
  }

  // An inbound in front of `handler` whose connections go to `target`.
  testing::TestInbound& inbound(std::shared_ptr<TunnelHandler> handler, testing::InboundTarget target) {
    inbounds.push_back(
        std::make_unique<testing::TestInbound>(t.runtime(), t.strand(), std::move(handler), std::move(target)));
    return *inbounds.back();
  }

  static testing::InboundTarget to_loopback(std::uint16_t port) { return {"", base::IpAddr::v4(127, 0, 0, 1), port}; }

  testing::TestRuntime t{4};
  std::shared_ptr<CountingDialer> dialer;
  std::vector<std::unique_ptr<testing::TestInbound>> inbounds;
};

inline std::optional<std::string> curl_path() { return testing::find_program("curl"); }

// curl with a 15 s limit, quiet, printing only the body.
inline testing::CommandResult curl(std::vector<std::string> args) {
  std::vector<std::string> argv{*curl_path(), "-s", "-m", "15"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run_command(argv, 30s);
}

inline std::string url(std::uint16_t port, const std::string& path = "/") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

using testing::read_n;
using testing::Server;
using testing::write_all;

// A blocking loopback client socket, for tests that look at the bytes and
// the moment the tunnel closes.
class Client {
 public:
  // `wait` false: starts the connect without waiting for it. `source`: the
  // local address it connects from (the system's choice when none).
  explicit Client(std::uint16_t port, const char* address = "127.0.0.1", bool wait = true,
                  const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void send(const std::string& s) const { write_all(fd_, s); }
  // Reads until `n` bytes, the end of the stream or the 20 s receive limit.
  std::string receive(std::size_t n) const { return read_n(fd_, n); }
  // Reads until `marker` has arrived (or the stream ends or times out).
  std::string receive_until(std::string_view marker) const {
    std::string out;
    char buf[4096];
    while (out.find(marker) == std::string::npos) {
      const auto r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }
  // Waits for the end of the stream; false when bytes came or it timed out.
  bool closed_by_peer() const {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A SOCKS5 UDP association asked for over `control`, greeted without
// authentication: the relay port, or what went wrong. The association
// lasts as long as `control` stays open.
inline std::expected<std::uint16_t, std::string> socks5_udp_associate(const Client& control) {
  const auto text = [](std::initializer_list<int> bytes) {
    std::string out;
    for (const int b : bytes) out.push_back(static_cast<char>(b));
    return out;
  };
  control.send(text({5, 1, 0}));
  if (control.receive(2) != text({5, 0})) return std::unexpected("no greeting");
  control.send(text({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  const std::string bound = control.receive(10);
  if (bound.size() != 10 || bound.substr(0, 4) != text({5, 0, 0, 1})) return std::unexpected("no association");
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bound[8]) << 8) | static_cast<unsigned char>(bound[9]));
}

// The tracked connections whose metadata came from `inbound_port`.
inline std::vector<statistic::TrackerInfoPtr> tracked_from(std::uint16_t inbound_port) {
  std::vector<statistic::TrackerInfoPtr> out;
  for (auto& info : statistic::TrackerManager::global()->snapshot().connections) {
    if (info->metadata.inbound_port == inbound_port) out.push_back(info);
  }
  return out;
}

using testing::eventually;

}  // namespace vexa::tunnel::test
