// Dialer-proxy chains: what the named outbound is asked for, the texts of a
// missing name or hint, and a loop through a group cut at its depth.
#include "group/proxy_dialer.hpp"

#include <gtest/gtest.h>

#include "group_test_support.hpp"
#include "support/test_runtime.hpp"

namespace vexa::group {
namespace {

using vexa::testing::TestRuntime;

TEST(ProxyDialer, DialsThroughTheNamedOutboundByTheAddressGiven) {
  TestRuntime t;
  auto hop = test::make_member("hop", t.runtime_ptr());
  // The lookup captures hop by reference, so hop has to outlive the dialer.
  ProxyDialer dialer("hop", [&](std::string_view name) -> ProxyPtr { return name == "hop" ? hop.proxy : nullptr; });
  // An address that parses as an IP lands in destination_ip and leaves the host empty; the name
  // dialed further down does the opposite.
  auto conn = t.run(dialer.dial_context("tcp", "127.0.0.1:8080"));
  ASSERT_TRUE(conn.has_value()) << conn.error()->message();
  EXPECT_EQ(hop.outbound->last.destination_ip, base::IpAddr::v4(127, 0, 0, 1));
  EXPECT_EQ(hop.outbound->last.host, "");
  EXPECT_EQ(hop.outbound->last.type, constant::InboundType::Inner);
  conn = t.run(dialer.dial_context("tcp", "origin.test:80"));
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(hop.outbound->last.host, "origin.test");
  EXPECT_FALSE(hop.outbound->last.destination_ip.has_value());
  EXPECT_EQ(hop.outbound->last.destination_port, 80);

  // With an empty address and no hint there is no target to ask the outbound for, so the call
  // fails with an error.
  auto no_hint = t.run(dialer.listen_packet("udp", "", std::nullopt));
  EXPECT_EQ(no_hint.error()->message(), "dialer-proxy UDP: missing target addr (r_addr_port has no hint)");
  ProxyDialer missing("nope", [](std::string_view) -> ProxyPtr { return nullptr; });
  EXPECT_EQ(t.run(missing.dial_context("tcp", "127.0.0.1:1")).error()->message(), "proxyName[nope] not found");
}

TEST(ProxyDialer, ALoopThroughAGroupFailsInsteadOfRecursing) {
  TestRuntime t;
  // A dials through G, and G's member is A.
  auto a = test::make_member("A", t.runtime_ptr());
  // This closes the loop: the dialer asks for G, G picks A, and A asks for G again.
  a.outbound->dialer_proxy = "G";
  auto provider = std::make_shared<test::ListProvider>("G", std::vector<ProxyPtr>{a.proxy}, VehicleType::Compatible,
                                                       t.runtime_ptr());
  // The selector is wrapped because the lookup has to return a ProxyPtr, as it does for a plain
  // member.
  auto g =
      std::make_shared<ProxyWrapper>(*Selector::create(GroupBaseOptions{.name = "G", .providers = {provider}}, false,
                                                       "", test::group_compatible(t.runtime_ptr()), t.runtime_ptr()),
                                     std::make_shared<base::SystemWallClock>(), t.runtime_ptr(), false);
  // Both names resolve, so the failure below can't be mistaken for a name that was not found.
  ProxyDialer dialer("G", [&](std::string_view name) -> ProxyPtr {
    if (name == "G") return g;
    if (name == "A") return a.proxy;
    return nullptr;
  });
  auto conn = t.run(dialer.dial_context("tcp", "127.0.0.1:80"));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error()->message(), "dialer-proxy [G]: chain nested deeper than 8 levels");
  // The chain is cut before A's outbound makes a single dial.
  EXPECT_EQ(a.outbound->dials.load(), 0);
  // Only the link back to G is removed. The same objects then dial successfully, so the loop alone
  // caused the failure.
  a.outbound->dialer_proxy.clear();
  EXPECT_TRUE(t.run(dialer.dial_context("tcp", "127.0.0.1:80")).has_value());
}

}  // namespace
}  // namespace vexa::group
