// In-test outbounds for the matcher and registry tests: leaves of any kind
// code, and groups whose current member is another registered proxy.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/unix_time.hpp"
#include "group/proxy.hpp"
#include "io/slots.hpp"
#include "outbound/conn.hpp"
#include "support/test_runtime.hpp"

namespace vexa::tunnel::test {

using outbound::AdapterType;
using group::ProxyPtr;

// A leaf when it has no member, else a group: unwrap answers the member,
// and a dial goes through the member and adds this group to the chains.
class FakeOutbound final : public outbound::OutboundAdapter {
 public:
  FakeOutbound(std::string name, AdapterType type, bool udp) : name_(std::move(name)), type_(type), udp_(udp) {}
  ~FakeOutbound() override {
    if (on_destroy_) on_destroy_();
  }

  // Held weakly so that a group may name itself without a reference cycle.
  void set_member(const ProxyPtr& member) { member_ = member; }
  void on_destroy(std::function<void()> f) { on_destroy_ = std::move(f); }

  std::string name() const override { return name_; }
  AdapterType adapter_type() const override { return type_; }
  std::string addr() const override { return {}; }
  bool support_udp() const override { return udp_; }
  outbound::ProxyInfo proxy_info() const override { return {}; }
  ProxyPtr unwrap(const constant::Metadata&, bool) override { return member_.lock(); }

  io::Task<outbound::OutboundResult<outbound::OutboundConnPtr>> dial_context(constant::Metadata metadata) override {
    const ProxyPtr member = member_.lock();
    if (!member) co_return outbound::outbound_fail(base::BaseError::not_support());
    auto conn = co_await member->dial_context(std::move(metadata));
    if (conn) (*conn)->append_to_chains(*this);
    co_return conn;
  }
  io::Task<outbound::OutboundResult<outbound::OutboundPacketConnPtr>> listen_packet_context(
      constant::Metadata) override {
    co_return outbound::outbound_fail(base::BaseError::not_support());
  }

 private:
  std::string name_;
  AdapterType type_;
  bool udp_;
  std::weak_ptr<group::Proxy> member_;
  std::function<void()> on_destroy_;
};

inline ProxyPtr wrap(outbound::OutboundAdapterPtr outbound, testing::TestRuntime& rt) {
  return std::make_shared<group::ProxyWrapper>(std::move(outbound), std::make_shared<base::SystemWallClock>(),
                                               rt.runtime_ptr(), false);
}

// Answers from a fixed table and counts its questions.
class TableResolver final : public io::IpResolver {
 public:
  explicit TableResolver(std::map<std::string, base::IpAddr> table) : table_(std::move(table)) {}
  io::Task<std::optional<base::IpAddr>> lookup_ip(std::string host) override {
    calls_.fetch_add(1);
    const auto it = table_.find(host);
    co_return it == table_.end() ? std::nullopt : std::optional(it->second);
  }
  int calls() const { return calls_.load(); }

 private:
  std::map<std::string, base::IpAddr> table_;
  std::atomic<int> calls_{0};
};

}  // namespace vexa::tunnel::test
