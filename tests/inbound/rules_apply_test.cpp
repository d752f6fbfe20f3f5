// Whole documents applied in-process: the listeners they open hand each
// connection to the rules with its inbound name, user and type, a
// listener's own proxy or sub-rule set, and rules applied later.
#include <gtest/gtest.h>

#include "config/raw_config.hpp"
#include "hub/apply_config.hpp"
#include "inbound/inbound_fixture.hpp"
#include "inbound/registry.hpp"
#include "inbound/tunnels.hpp"
#include "rt/rand.hpp"

namespace vexa::inbound::test {
namespace {

// The engine an apply installs stays for the whole process (later applies
// hand it their rules), and with it the runtime it was built on: every test
// of this binary that applies documents shares one runtime. It is stopped
// after the last test, before the process exits: worker threads still
// running while static objects are destroyed crash the exit.
std::unique_ptr<testing::TestRuntime>& shared_runtime_slot() {
  static auto* slot = new std::unique_ptr<testing::TestRuntime>;
  return *slot;
}

testing::TestRuntime& shared_runtime() {
  auto& slot = shared_runtime_slot();
  if (!slot) slot = std::make_unique<testing::TestRuntime>(4);
  return *slot;
}

class SharedRuntimeStop : public ::testing::Environment {
 public:
  void TearDown() override {
    close_all_listeners();
    close_all_tunnels();
    statistic::TrackerManager::global()->close_all();
    shared_runtime_slot().reset();
  }
};
const auto* const kSharedRuntimeStop = ::testing::AddGlobalTestEnvironment(new SharedRuntimeStop);

class RulesApplyTest : public ::testing::Test {
 protected:
  RulesApplyTest() : echo(echo_server()) {}
  ~RulesApplyTest() override {
    close_all_listeners();
    close_all_tunnels();
    statistic::TrackerManager::global()->close_all();
  }

  void apply(const std::string& yaml) {
    auto raw = config::unmarshal_raw_config(yaml);
    ASSERT_TRUE(raw.has_value()) << raw.error().message();
    auto& t = shared_runtime();
    const rt::RuntimeServices services{t.runtime_ptr(), std::make_shared<rt::SystemRand>(),
                                       std::make_shared<base::SystemWallClock>(), t.strand()};
    const auto applied = t.run([&]() -> io::Task<base::Result<>> { co_return co_await hub::apply_config(*raw, services); }());
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
  }

  std::string connect_request() const { return bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(echo.port()); }

  // Whether bytes sent after the handshake come back from the echo server
  // (true) or the connection is closed without them (false).
  static bool relays(const Client& c) {
    c.send("ping");
    return c.receive(4) == "ping";
  }

  // SOCKS5 without credentials, CONNECT to the echo server.
  bool socks5(std::uint16_t port) const {
    Client c(port);
    c.send(bytes({5, 1, 0}) + connect_request());
    if (c.receive(12) != bytes({5, 0}) + bytes({5, 0, 0, 1, 127, 0, 0, 1}) + port_bytes(port)) return false;
    return relays(c);
  }

  // SOCKS5 with a user name and password.
  bool socks5_as(std::uint16_t port, const std::string& user, const std::string& pass) const {
    Client c(port);
    c.send(bytes({5, 1, 2}) + bytes({1, static_cast<int>(user.size())}) + user +
           bytes({static_cast<int>(pass.size())}) + pass + connect_request());
    if (c.receive(4) != bytes({5, 2, 1, 0})) return false;
    if (c.receive(10).size() != 10) return false;
    return relays(c);
  }

  bool socks4(std::uint16_t port) const {
    Client c(port);
    c.send(bytes({4, 1}) + port_bytes(echo.port()) + bytes({127, 0, 0, 1}) + "x" + bytes({0}));
    if (c.receive(8).substr(0, 2) != bytes({0, 0x5A})) return false;
    return relays(c);
  }

  static std::string listener(const std::string& name, const std::string& type, std::uint16_t port,
                              const std::string& extra = "") {
    return "  - {name: " + name + ", type: " + type + ", listen: 127.0.0.1, port: " + std::to_string(port) + extra +
           "}\n";
  }

  Server echo;
};

TEST_F(RulesApplyTest, RulesSeeTheInboundNameUserAndType) {
  const auto s1 = testing::free_tcp_port(), s2 = testing::free_tcp_port(), users = testing::free_tcp_port(),
             mixed = testing::free_tcp_port();
  apply("listeners:\n" + listener("s1", "socks", s1) + listener("s2", "socks", s2) +
        listener("u", "socks", users, ", users: [{username: alice, password: a}, {username: bob, password: b}]") +
        listener("m", "mixed", mixed) +
        "rules:\n"
        "  - IN-NAME,s1,DIRECT\n"
        "  - IN-USER,alice,DIRECT\n"
        "  - IN-TYPE,SOCKS4,DIRECT\n"
        "  - MATCH,REJECT\n");
  EXPECT_TRUE(socks5(s1));
  EXPECT_FALSE(socks5(s2));
  EXPECT_TRUE(socks5_as(users, "alice", "a"));
  EXPECT_FALSE(socks5_as(users, "bob", "b"));
  EXPECT_TRUE(socks4(mixed));
  EXPECT_FALSE(socks5(mixed));
}

TEST_F(RulesApplyTest, ListenerProxyAndSubRules) {
  const auto plain = testing::free_tcp_port(), forced = testing::free_tcp_port(), ruled = testing::free_tcp_port(),
             other = testing::free_tcp_port();
  apply("listeners:\n" + listener("plain", "socks", plain) + listener("forced", "socks", forced, ", proxy: REJECT") +
        listener("ruled", "socks", ruled, ", rule: strict") + listener("other", "socks", other, ", rule: open") +
        "sub-rules:\n"
        "  strict:\n    - MATCH,REJECT\n"
        "  open:\n    - IN-NAME,other,DIRECT\n"
        "rules:\n  - MATCH,DIRECT\n");
  EXPECT_TRUE(socks5(plain));
  EXPECT_FALSE(socks5(forced));
  EXPECT_FALSE(socks5(ruled));
  EXPECT_TRUE(socks5(other));
}

TEST_F(RulesApplyTest, KeptListenersFollowReappliedRules) {
  const auto port = testing::free_tcp_port();
  const auto doc = [&](const char* target) {
    return "listeners:\n" + listener("s1", "mixed", port) + "rules:\n  - MATCH," + target + "\n";
  };
  apply(doc("DIRECT"));
  Client before(port);
  before.send(bytes({5, 1, 0}) + connect_request());
  ASSERT_EQ(before.receive(12).size(), 12u);
  ASSERT_TRUE(relays(before));
  const auto addrs = bound_listeners();

  apply(doc("REJECT"));
  EXPECT_FALSE(socks5(port));
  ASSERT_EQ(bound_listeners().size(), 1u);
  EXPECT_EQ(bound_listeners()[0].addrs, addrs[0].addrs);
  // A connection routed before the change keeps its route.
  EXPECT_TRUE(relays(before));

  apply(doc("DIRECT"));
  EXPECT_TRUE(socks5(port));
}

}  // namespace
}  // namespace vexa::inbound::test
