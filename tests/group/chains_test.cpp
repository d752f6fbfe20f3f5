/*
 * Checks how a dialed connection records the adapters it passed through, and how an outbound's
 * address is reduced to a host. The fixture wraps a Reject outbound in a ProxyWrapper and can put
 * it under a one-member group, so a dial runs inward to the leaf and the group adds itself once
 * the leaf's connection comes back. The name list and the provider list are then read one by one
 * and as a pair, at rest and while four threads append.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "../outbound/adapter_test_support.hpp"
#include "group/proxy.hpp"
#include "outbound/builtin.hpp"
#include "support/test_runtime.hpp"

namespace vexa::group {
namespace {

using vexa::testing::TestRuntime;

TEST(HostOfAddressTest, Table) {
  // A closed bracket pair gives the text between the brackets, other input the text before the
  // first colon, and input with no colon comes back whole. Empty input gives an empty host.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[::1]:443", "::1"},
      {"[2001:db8::1]:8443", "2001:db8::1"},
      {"example.com:443", "example.com"},
      {"1.2.3.4:80", "1.2.3.4"},
      {"::1", ""},  // unbracketed IPv6: what precedes the first colon
      {":1", ""},
      {"host", "host"},
      {"", ""},
      {"[::1", "["},  // no closing bracket: the colon rule
      {"[]:1", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(host_of_address(in), want) << in;
}

// A Selector-like group: dials through its one member and appends itself.
class OneMemberGroup final : public OutboundAdapter {
 public:
  explicit OneMemberGroup(ProxyPtr member) : member_(std::move(member)) {}
  std::string name() const override { return "sel"; }
  AdapterType adapter_type() const override { return AdapterType::Selector; }
  std::string addr() const override { return ""; }
  bool support_udp() const override { return true; }
  ProxyInfo proxy_info() const override { return {}; }
  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata md) override {
    auto conn = co_await member_->dial_context(std::move(md));
    // The member's dial has finished by now, so its own entry is already in the list and the
    // group's lands after it. A failed dial has no connection to mark and its error is passed on
    // unchanged.
    if (conn) (*conn)->append_to_chains(*this);
    co_return conn;
  }
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata md) override {
    auto conn = co_await member_->listen_packet_context(std::move(md));
    if (conn) (*conn)->append_to_chains(*this);
    co_return conn;
  }
  ProxyPtr unwrap(const Metadata&, bool) override { return member_; }

 private:
  ProxyPtr member_;
};

class ChainsTest : public ::testing::Test {
 protected:
  ProxyPtr wrap(OutboundAdapterPtr a) {
    return std::make_shared<ProxyWrapper>(std::move(a), std::make_shared<base::SystemWallClock>(), t_.runtime_ptr(),
                                          false);
  }
  // Reject yields a connection without any server behind it, so chains and addresses can be tested
  // offline.
  std::shared_ptr<Reject> reject_at(std::string name, std::string addr, std::string provider) {
    return std::make_shared<Reject>(AdapterBase{.kind = AdapterType::Reject,
                                                .runtime = t_.runtime_ptr(),
                                                .name = std::move(name),
                                                .addr = std::move(addr),
                                                .provider_name = std::move(provider),
                                                .udp = true},
                                    false);
  }
  TestRuntime t_;
};

TEST_F(ChainsTest, GroupAppendsAfterItsProviderMember) {
  auto group = wrap(std::make_shared<OneMemberGroup>(wrap(reject_at("d", "", "p"))));
  t_.run([&]() -> io::Task<> {
    Metadata md;
    auto stream = co_await group->dial_context(md);
    auto packets = co_await group->listen_packet_context(md);
    // An ASSERT macro expands to a plain return, which a coroutine may not contain, so a failed
    // dial is thrown instead.
    if (!stream || !packets) throw std::runtime_error("dial failed");
    for (const Connection* c : {static_cast<Connection*>(stream->get()), static_cast<Connection*>(packets->get())}) {
      EXPECT_EQ(c->chains(), (std::vector<std::string>{"d", "sel"}));
      // The group belongs to no provider but still adds an empty entry, which keeps the lists
      // aligned by index: "d" with "p", "sel" with "".
      EXPECT_EQ(c->provider_chains(), (std::vector<std::string>{"p", ""}));
      // Both at once, over lists that held something else.
      std::vector<std::string> chains{"stale"};
      // One list starts shorter than the two expected entries and the other longer, so the copy
      // has to replace the contents in both directions, not append.
      std::vector<std::string> providers{"stale", "stale", "stale"};
      c->copy_chains(chains, providers);
      EXPECT_EQ(chains, (std::vector<std::string>{"d", "sel"}));
      EXPECT_EQ(providers, (std::vector<std::string>{"p", ""}));
    }
  }());
}

TEST_F(ChainsTest, RemoteDestinationWithoutAPeerAddressIsTheOutboundsHost) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.com:443", "example.com"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"", ""},
  };
  for (const auto& [addr, want] : cases) {
    SCOPED_TRACE(addr);
    auto out = reject_at("r", addr, "");
    t_.run([&]() -> io::Task<> {
      Metadata md;
      auto stream = co_await out->dial_context(md);
      auto packets = co_await out->listen_packet_context(md);
      // With no peer address to report, both kinds of connection answer with the host part of the
      // outbound's own address, or nothing when that is empty.
      EXPECT_EQ((*stream)->remote_destination(), want);
      EXPECT_EQ((*packets)->remote_destination(), want);
    }());
  }
}

TEST_F(ChainsTest, AppendsFromManyThreadsKeepBothListsTheSameLength) {
  auto leaf = reject_at("d", "", "p");
  auto group = std::make_shared<OneMemberGroup>(wrap(leaf));
  t_.run([&]() -> io::Task<> {
    Metadata md;
    // The dial itself leaves one entry, which is the odd one in the totals below.
    auto conn = co_await leaf->dial_context(md);
    std::vector<std::thread> threads;
    std::atomic<int> uneven{0};
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        std::vector<std::string> chains;
        std::vector<std::string> providers;
        for (int n = 0; n < 200; ++n) {
          // Threads 1 and 3 append the group, threads 0 and 2 the leaf, so each adapter is
          // appended 2 * 200 = 400 times.
          if (i % 2) {
            (*conn)->append_to_chains(*group);
          } else {
            (*conn)->append_to_chains(*leaf);
          }
          (void)(*conn)->chains();
          // Taken together, the two lists are of one moment.
          (*conn)->copy_chains(chains, providers);
          if (chains.size() != providers.size()) uneven.fetch_add(1);
        }
      });
    }
    // The threads hold references to locals of this coroutine, so they must end before it does and
    // before the totals are read.
    for (auto& th : threads) th.join();
    EXPECT_EQ(uneven.load(), 0);
    const auto chains = (*conn)->chains();
    const auto providers = (*conn)->provider_chains();
    // 1 entry from the dial plus 4 * 200 appends; a lost append would show as a smaller number.
    EXPECT_EQ(chains.size(), 801u);
    EXPECT_EQ(providers.size(), 801u);
    EXPECT_EQ(std::ranges::count(chains, "sel"), 400);
    EXPECT_EQ(std::ranges::count(providers, ""), 400);
  }());
}

}  // namespace
}  // namespace vexa::group
