// The nameserver dialer's three roads (direct, a named outbound, the
// rules) with a scripted resolver and real loopback sockets.
#include "tunnel/dns_dialer.hpp"

#include <gtest/gtest.h>

#include "outbound/builtin.hpp"
#include "support/loopback_server.hpp"
#include "support/test_runtime.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/registry.hpp"

namespace vexa::tunnel {
namespace {

// Knows one host, up.test, which it maps to loopback; other names resolve to nothing. The list of
// asked hosts shows whether a dial went through the resolver at all.
class ScriptedResolver final : public io::IpResolver {
 public:
  io::Task<std::optional<base::IpAddr>> lookup_ip(std::string host) override {
    asked.push_back(host);
    if (host == "up.test") co_return base::IpAddr::v4(127, 0, 0, 1);
    co_return std::nullopt;
  }
  std::vector<std::string> asked;
};

// Dials for real and writes down what it was asked.
class RecordingDialer final : public rt::Dialer {
 public:
  explicit RecordingDialer(rt::DialerPtr inner) : inner_(std::move(inner)) {}
  io::Task<rt::DialResult<io::StreamConnPtr>> dial_context(std::string network, std::string address) override {
    // Noted before the dial is awaited, so a failed attempt is recorded as well.
    calls.push_back(network + " " + address);
    co_return co_await inner_->dial_context(network, address);
  }
  io::Task<rt::DialResult<net::NetPacketConnPtr>> listen_packet(std::string network, std::string address,
                                                                std::optional<base::SocketAddr> hint) override {
    calls.push_back(network + " '" + address + "' " + (hint ? hint->to_string() : "-"));
    co_return co_await inner_->listen_packet(network, address, hint);
  }
  std::vector<std::string> calls;

 private:
  rt::DialerPtr inner_;
};

// Two recorders wrap the same real dialer, one handed to the DnsDialer and one placed inside the
// DIRECT outbound. Which of them has calls tells the road a connection took.
class DnsDialerTest : public ::testing::Test {
 protected:
  DnsDialerTest() {
    auto real = std::make_shared<rt::RuntimeDialer>(t.runtime_ptr(), rt::RuntimeDialerOptions{});
    direct = std::make_shared<RecordingDialer>(real);
    proxy_dialer = std::make_shared<RecordingDialer>(real);
    ProxyMap proxies;
    proxies["DIRECT"] =
        std::make_shared<group::ProxyWrapper>(outbound::builtin_direct(proxy_dialer, t.runtime_ptr()),
                                              std::make_shared<base::SystemWallClock>(), t.runtime_ptr(), false);
    // The proxy table is shared beyond this fixture, so the destructor empties it again. Otherwise
    // later tests would find an outbound left over from here.
    update_proxies(std::move(proxies), {}, {"DIRECT"});
  }
  ~DnsDialerTest() override { update_proxies({}, {}, {}); }

  // The dial's error text, or "ok".
  std::string dial(const std::string& proxy, std::string address) {
    DnsDialer dialer(proxy, resolver, direct);
    // The coroutine takes what it needs as parameters: the address moves into its frame, and the
    // dialer may be a reference because run returns only with the finished result.
    return t.run([](DnsDialer& d, std::string a) -> io::Task<std::string> {
      auto c = co_await d.dial_context("tcp", std::move(a));
      co_return c ? std::string("ok") : c.error()->message();
    }(dialer, std::move(address)));
  }
  std::string listen(const std::string& proxy, std::string address, std::optional<base::SocketAddr> hint) {
    DnsDialer dialer(proxy, resolver, direct);
    return t.run([](DnsDialer& d, std::string a, std::optional<base::SocketAddr> h) -> io::Task<std::string> {
      auto c = co_await d.listen_packet("udp", std::move(a), h);
      co_return c ? std::string("ok") : c.error()->message();
    }(dialer, std::move(address), hint));
  }

  testing::TestRuntime t;
  std::shared_ptr<ScriptedResolver> resolver = std::make_shared<ScriptedResolver>();
  std::shared_ptr<RecordingDialer> direct;
  std::shared_ptr<RecordingDialer> proxy_dialer;
  // The handler waits for a byte the tests do not send, so the server side does not hang up first.
  testing::Server server{[](int fd) { testing::read_n(fd, 1); }};
};

TEST_F(DnsDialerTest, EmptyNameDialsDirectlyWithTheCallersTexts) {
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(dial("", target), "ok");
  const base::SocketAddr hint{base::IpAddr::v4(127, 0, 0, 1), 53};
  // With a hint the address may be empty: both reach the direct dialer unchanged and nothing is
  // resolved.
  EXPECT_EQ(listen("", "", hint), "ok");
  EXPECT_EQ(direct->calls, (std::vector<std::string>{"tcp " + target, "udp '' 127.0.0.1:53"}));
  EXPECT_TRUE(resolver->asked.empty());
  EXPECT_TRUE(proxy_dialer->calls.empty());
}

TEST_F(DnsDialerTest, NamedOutboundCarriesTheConnection) {
  // Direct is IP-level: the host is resolved and the outbound dials the
  // address only.
  EXPECT_EQ(dial("DIRECT", "up.test:" + std::to_string(server.port())), "ok");
  EXPECT_EQ(resolver->asked, std::vector<std::string>{"up.test"});
  EXPECT_TRUE(direct->calls.empty());
  ASSERT_EQ(proxy_dialer->calls.size(), 1u);
  // The outbound must see the resolved address, not the host name it was asked for.
  EXPECT_NE(proxy_dialer->calls[0].find("127.0.0.1"), std::string::npos) << proxy_dialer->calls[0];
  EXPECT_EQ(listen("DIRECT", "up.test:53", std::nullopt), "ok");
  EXPECT_TRUE(direct->calls.empty());
}

TEST_F(DnsDialerTest, Failures) {
  struct Case {
    const char* what;
    std::string proxy;
    std::string address;
    std::string want;
  };
  // Outbound names and the word RULES are matched exactly, so lower-case rules is looked up as an
  // outbound and not found. An address without a port is refused before a connection is tried.
  const Case cases[] = {
      {"misspelled outbound", "DIRECTT", "127.0.0.1:53", "proxyName[DIRECTT] not found"},
      {"name compared exactly", "rules", "127.0.0.1:53", "proxyName[rules] not found"},
      {"no port", "", "nocolon", "SplitHostPortError(\"nocolon\")"},
      {"rules, host without address", "RULES", "gone.test:53", "can't resolve ip: gone.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dial(c.proxy, c.address), c.want);
  }
  // Without a hint even the direct road has to resolve the host, so an unknown one fails here.
  EXPECT_EQ(listen("", "gone.test:53", std::nullopt), "can't resolve ip: gone.test");
  // These failures come before either dialer is reached, so no socket is opened for a bad name or
  // address.
  EXPECT_TRUE(direct->calls.empty());
  EXPECT_TRUE(proxy_dialer->calls.empty());
}

TEST_F(DnsDialerTest, RulesBeforeAnyEngineFailAfterResolving) {
  // The engine belongs to the whole process, so another test may have installed one, and then the
  // expected error cannot occur.
  if (current_engine()) GTEST_SKIP() << "an engine is installed in this process";
  EXPECT_EQ(dial("RULES", "up.test:53"),
            "GlobalEngineRouter: tunnel engine not installed (proxy-routed DNS before apply_config)");
  // The host was already resolved when the missing engine was noticed, which fixes the order of
  // the two steps.
  EXPECT_EQ(resolver->asked, std::vector<std::string>{"up.test"});
  EXPECT_TRUE(direct->calls.empty());
}

}  // namespace
}  // namespace vexa::tunnel
