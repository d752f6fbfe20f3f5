// Members and providers for the group tests: a member whose dials succeed
// over an in-memory pipe or fail with a given text, and a provider over a
// fixed list.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "group/group.hpp"
#include "group/group_kinds.hpp"
#include "group/provider.hpp"
#include "group/proxy.hpp"
#include "io/duplex_conn.hpp"
#include "outbound/builtin.hpp"
#include "outbound/conn.hpp"

namespace vexa::group::test {

// A test steers this member through its public fields and reads back what happened. The counters
// are atomic because background dials raise them while the test thread polls; the other fields are
// plain, so set them before a dial starts.
class FakeMember final : public OutboundAdapter {
 public:
  FakeMember(std::string name, io::RuntimePtr runtime, AdapterType kind = AdapterType::Socks5)
      : name_(std::move(name)), runtime_(std::move(runtime)), kind_(kind) {}

  std::string name() const override { return name_; }
  AdapterType adapter_type() const override { return kind_; }
  std::string addr() const override { return "127.0.0.1:1"; }
  bool support_udp() const override { return udp; }
  ProxyInfo proxy_info() const override { return ProxyInfo{.dialer_proxy = dialer_proxy}; }
  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) override {
    // Counted before the failure branch, so failed dials show up in the number as well.
    ++dials;
    last = metadata;
    if (!fail_text.empty()) co_return outbound_fail(base::BaseError::message(fail_text));
    auto ends = io::DuplexConn::pair();  // no structured binding in a coroutine (g++ 12)
    // Holding the far end keeps the pipe open while the test uses the connection. The next dial
    // replaces it, which drops the far end of the previous one.
    peer = std::move(ends.second);
    // Passing itself here puts this member's name first in the connection's chain list.
    co_return ChainedConn::create(std::move(ends.first), *this, runtime_);
  }
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata) override {
    ++listens;
    // UDP always fails here, with the given text if there is one.
    co_return outbound_fail(base::BaseError::message(fail_text.empty() ? "udp down" : fail_text));
  }

  std::string fail_text;
  std::string dialer_proxy;
  Metadata last;
  bool udp = true;
  std::atomic<int> dials{0};
  std::atomic<int> listens{0};
  std::unique_ptr<io::DuplexConn> peer;

 private:
  std::string name_;
  io::RuntimePtr runtime_;
  AdapterType kind_;
};

struct Member {
  std::shared_ptr<FakeMember> outbound;
  std::shared_ptr<ProxyWrapper> proxy;
};

// Both pointers lead to the same outbound, so a field changed through outbound takes effect on
// dials made through proxy.
inline Member make_member(const std::string& name, io::RuntimePtr runtime, AdapterType kind = AdapterType::Socks5) {
  auto outbound = std::make_shared<FakeMember>(name, runtime, kind);
  auto proxy = std::make_shared<ProxyWrapper>(outbound, std::make_shared<base::SystemWallClock>(), runtime, false);
  return {outbound, proxy};
}

class ListProvider final : public ProxyProvider {
 public:
  // proxies_ is declared before check_ and so is already set when the health check is built from
  // it. The checker keeps this first list; replace does not hand it the new one.
  ListProvider(std::string name, std::vector<ProxyPtr> proxies, VehicleType type, io::RuntimePtr runtime)
      : name_(std::move(name)),
        proxies_(make_proxy_list(std::move(proxies))),
        type_(type),
        check_(std::make_shared<HealthCheck>(HealthCheckOptions{proxies_, ""}, std::move(runtime))) {}
  std::string name() const override { return name_; }
  VehicleType vehicle_type() const override { return type_; }
  ProxyList proxies() const override {
    // The counter is mutable because this method is const; tests use it to tell a cached list from
    // a fetched one.
    ++fetches;
    return proxies_;
  }
  std::uint32_t version() const override { return version_; }
  void touch() override { ++touches; }
  io::Task<void> health_check() override {
    // Only counts the request and dials nobody, so the members' dial counters stay untouched.
    ++checks;
    co_return;
  }
  void register_test_url(std::string_view, ExpectedStatus, std::string_view, std::uint32_t) override {}
  std::string test_url() const override { return {}; }
  base::Result<void> initial() override { return {}; }
  base::Result<void> update() override { return {}; }
  std::size_t count() const override { return proxies_->size(); }
  std::optional<std::int64_t> updated_at() const override { return std::nullopt; }
  void close() override {}
  std::optional<std::string> path() const override { return std::nullopt; }
  std::optional<SubscriptionInfo> subscription_info() const override { return std::nullopt; }
  base::Result<void> update_from_content(std::span<const std::uint8_t>) override { return {}; }
  std::shared_ptr<HealthCheck> health_checker() const override { return check_; }

  // The list and the version change together: groups refetch only when the version differs, so
  // without the increment they would keep the old members. Neither field is synchronised, so call
  // this only while no other thread is using the provider.
  void replace(std::vector<ProxyPtr> proxies) {
    proxies_ = make_proxy_list(std::move(proxies));
    ++version_;
  }

  mutable std::atomic<int> fetches{0};
  std::atomic<int> touches{0};
  std::atomic<int> checks{0};

 private:
  std::string name_;
  ProxyList proxies_;
  VehicleType type_;
  std::uint32_t version_ = 1;
  HealthCheckPtr check_;
};

// Each call makes a new proxy around the built-in compatible outbound, which a group lists as
// COMPATIBLE when it has no other member.
inline ProxyPtr group_compatible(io::RuntimePtr runtime) {
  return std::make_shared<ProxyWrapper>(builtin_compatible(nullptr, runtime), std::make_shared<base::SystemWallClock>(),
                                        runtime, false);
}

}  // namespace vexa::group::test
