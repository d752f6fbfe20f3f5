// The TCP path's five-second dial limit holds while the system resolver
// hangs on a name, and the hanging names hold up no other connection.
#include <gtest/gtest.h>

#include "support/hanging_resolver.hpp"
#include "tunnel_fixture.hpp"

namespace vexa::tunnel {
namespace {

using namespace test;

class DialLimitTest : public TunnelTest {
 protected:
  DialLimitTest() {
    auto direct_dialer = std::make_shared<rt::RuntimeDialer>(t.runtime_ptr(), rt::RuntimeDialerOptions{},
                                                             std::make_shared<rt::HostLookup>(resolver));
    ProxyMap proxies;
    proxies["DIRECT"] =
        std::make_shared<group::ProxyWrapper>(outbound::builtin_direct(direct_dialer, t.runtime_ptr()),
                                              std::make_shared<base::SystemWallClock>(), t.runtime_ptr(), false);
    update_proxies(std::move(proxies), {}, {"DIRECT"});
  }
  ~DialLimitTest() override { resolver->release(); }

  static testing::InboundTarget to_name(std::string host, std::uint16_t port) { return {std::move(host), {}, port}; }

  std::shared_ptr<testing::HangingResolver> resolver = std::make_shared<testing::HangingResolver>(
      std::set<std::string>{"hang.test"},
      std::map<std::string, base::SocketAddr>{{"fast.test", {base::IpAddr::v4(127, 0, 0, 1), 0}}});
};

void echo_four(int fd) {
  write_all(fd, read_n(fd, 4));
  read_n(fd, 1);  // until the tunnel closes
}

TEST_F(DialLimitTest, AHangingNameClosesItsClientsAtTheLimitWhileOtherNamesGoThrough) {
  Server server(echo_four);
  auto engine = make_engine({match_to("DIRECT")});
  auto& hanging_in = inbound(engine, to_name("hang.test", server.port()));
  auto& fast_in = inbound(engine, to_name("fast.test", server.port()));

  // More hanging names than the runtime's blocking pool has threads.
  const auto started = SteadyClock::now();
  std::vector<std::unique_ptr<Client>> hanging;
  for (int i = 0; i < 3; ++i) hanging.push_back(std::make_unique<Client>(hanging_in.tcp_port()));
  ASSERT_TRUE(resolver->wait_hanging(3));

  Client fast(fast_in.tcp_port());
  fast.send("ping");
  EXPECT_EQ(fast.receive(4), "ping");
  EXPECT_LT(SteadyClock::now() - started, 3s);

  // Each waiting client is closed by the dial limit, not by the resolver,
  // which still hangs.
  for (auto& client : hanging) {
    EXPECT_TRUE(client->closed_by_peer());
    const auto after = SteadyClock::now() - started;
    EXPECT_GE(after, 4s);
    EXPECT_LT(after, 8s);
  }
  EXPECT_TRUE(resolver->wait_hanging(3));
  EXPECT_TRUE(tracked_from(hanging_in.tcp_port()).empty());
}

}  // namespace
}  // namespace vexa::tunnel
