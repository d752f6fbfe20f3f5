// Whole documents applied in-process: the listeners they open hand each
// connection to the rules with its inbound name, user and type, a
// listener's own proxy or sub-rule set, and rules applied later; direct
// dials keep clients off loopback away from this host's loopback services,
// and nobody's request loops back into the proxy's own listeners.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>

#include "config/raw_config.hpp"
#include "hub/apply_config.hpp"
#include "inbound/inbound_fixture.hpp"
#include "inbound/registry.hpp"
#include "inbound/tunnels.hpp"
#include "proto/socks5.hpp"
#include "rt/rand.hpp"
#include "support/descriptors.hpp"
#include "support/host_address.hpp"
#include "support/http_test_server.hpp"
#include "support/process.hpp"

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
    // One guard for all the applies of a test, as the daemon has one for
    // its life: listeners kept from an earlier apply stay listed in it.
    const rt::RuntimeServices services{t.runtime_ptr(),
                                       std::make_shared<rt::SystemRand>(),
                                       std::make_shared<base::SystemWallClock>(),
                                       t.strand(),
                                       nullptr,
                                       dial_guard};
    const auto applied =
        t.run([&]() -> io::Task<base::Result<>> { co_return co_await hub::apply_config(*raw, services); }());
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
  }

  std::string connect_request() const { return byte_string({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(echo.port()); }

  // Whether bytes sent after the handshake come back from the echo server
  // (true) or the connection is closed without them (false).
  static bool relays(const Client& c) {
    c.send("ping");
    return c.receive(4) == "ping";
  }

  // SOCKS5 without credentials, CONNECT to the echo server.
  bool socks5(std::uint16_t port) const {
    Client c(port);
    c.send(byte_string({5, 1, 0}) + connect_request());
    if (c.receive(12) != byte_string({5, 0}) + byte_string({5, 0, 0, 1, 127, 0, 0, 1}) + port_bytes(port)) return false;
    return relays(c);
  }

  // SOCKS5 with a user name and password.
  bool socks5_as(std::uint16_t port, const std::string& user, const std::string& pass) const {
    Client c(port);
    c.send(byte_string({5, 1, 2}) + byte_string({1, static_cast<int>(user.size())}) + user +
           byte_string({static_cast<int>(pass.size())}) + pass + connect_request());
    if (c.receive(4) != byte_string({5, 2, 1, 0})) return false;
    if (c.receive(10).size() != 10) return false;
    return relays(c);
  }

  bool socks4(std::uint16_t port) const {
    Client c(port);
    c.send(byte_string({4, 1}) + port_bytes(echo.port()) + byte_string({127, 0, 0, 1}) + "x" + byte_string({0}));
    if (c.receive(8).substr(0, 2) != byte_string({0, 0x5A})) return false;
    return relays(c);
  }

  static std::string listener(const std::string& name, const std::string& type, std::uint16_t port,
                              const std::string& extra = "") {
    return "  - {name: " + name + ", type: " + type + ", listen: 127.0.0.1, port: " + std::to_string(port) + extra +
           "}\n";
  }

  Server echo;
  std::shared_ptr<const rt::DialGuard> dial_guard = std::make_shared<const rt::DialGuard>();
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
  before.send(byte_string({5, 1, 0}) + connect_request());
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

// A loopback-only service that answers every request with a short 200.
testing::ScriptedReply short_ok(const std::string&) { return {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}; }

// How a request for a destination through a mixed listener ended.
enum class Reach { Reached, SocksNotAllowed, BadGateway, Closed };

std::ostream& operator<<(std::ostream& os, Reach r) {
  constexpr const char* names[] = {"reached", "SOCKS reply 2", "502", "closed"};
  return os << names[static_cast<int>(r)];
}

enum class Ask { Socks5, HttpGet, HttpConnect };

struct ReachCase {
  Ask ask;
  std::string host;  // as the client writes it; the port is the service's
  Reach off_loopback;
};

// The destinations a LAN client tried, each in the form of the request.
std::vector<ReachCase> loopback_reach_cases() {
  return {
      {Ask::Socks5, "127.0.0.1", Reach::SocksNotAllowed},
      {Ask::Socks5, "[::ffff:127.0.0.1]", Reach::SocksNotAllowed},
      {Ask::Socks5, "0.0.0.0", Reach::SocksNotAllowed},
      // A name is refused at the dial, which resolves it: the reply has
      // gone out by then.
      {Ask::Socks5, "localhost", Reach::Closed},
      {Ask::HttpGet, "127.0.0.1", Reach::BadGateway},
      {Ask::HttpGet, "localhost", Reach::BadGateway},
      {Ask::HttpGet, "[::ffff:127.0.0.1]", Reach::BadGateway},
      {Ask::HttpGet, "0.0.0.0", Reach::BadGateway},
      // CONNECT is answered before the dial: a refused one closes.
      {Ask::HttpConnect, "127.0.0.1", Reach::Closed},
      {Ask::HttpConnect, "localhost", Reach::Closed},
      {Ask::HttpConnect, "[::ffff:127.0.0.1]", Reach::Closed},
  };
}

// Asks for host:port over `c`, already connected to a mixed listener.
// SOCKS5 and CONNECT go to an echo service, GET to an HTTP one.
Reach ask(const Client& c, Ask how, const std::string& host, std::uint16_t port) {
  const std::string target = host + ":" + std::to_string(port);
  if (how == Ask::HttpGet) {
    c.send("GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    const auto head = c.receive_until("\r\n\r\n");
    if (head.starts_with("HTTP/1.1 200")) return Reach::Reached;
    return head.starts_with("HTTP/1.1 502") ? Reach::BadGateway : Reach::Closed;
  }
  if (how == Ask::HttpConnect) {
    c.send("CONNECT " + target + " HTTP/1.1\r\n\r\n");
    if (!c.receive_until("\r\n\r\n").starts_with("HTTP/1.1 200")) return Reach::Closed;
  } else {
    const auto bracketed = host.starts_with("[");
    const auto dest = proto::socks5::addr_from_host_port(bracketed ? host.substr(1, host.size() - 2) : host, port);
    c.send(byte_string({5, 1, 0}) + byte_string({5, 1, 0}) + std::string(dest->begin(), dest->end()));
    const auto reply = c.receive(12);
    if (reply.size() == 12 && reply[3] == 2) return Reach::SocksNotAllowed;
    if (reply.size() != 12 || reply[3] != 0) return Reach::Closed;
  }
  c.send("ping");
  return c.receive(4) == "ping" ? Reach::Reached : Reach::Closed;
}

std::string loopback_reach_doc(const std::string& listen, std::uint16_t port) {
  return "listeners:\n  - {name: lan, type: mixed, listen: " + listen + ", port: " + std::to_string(port) +
         "}\nrules:\n  - MATCH,DIRECT\n";
}

// A client on this host whose address is not loopback (an interface's): the
// direct dial refuses it every loopback destination, in every form; a
// client on loopback reaches them all.
TEST_F(RulesApplyTest, ClientsOffLoopbackDoNotReachLoopbackServices) {
  const auto lan = testing::non_loopback_host_address();
  if (!lan) GTEST_SKIP() << "this host has no address besides loopback";
  const auto port = testing::free_tcp_port();
  apply(loopback_reach_doc("127.0.0.1", port));
  const testing::HttpTestServer http(short_ok);
  const std::string source = lan->to_string();
  for (const auto& c : loopback_reach_cases()) {
    const auto service = c.ask == Ask::HttpGet ? http.port() : echo.port();
    EXPECT_EQ(ask(Client(port, "127.0.0.1", true, source.c_str()), c.ask, c.host, service), c.off_loopback)
        << "from " << source << ": " << c.host;
    EXPECT_EQ(ask(Client(port), c.ask, c.host, service), Reach::Reached) << "from loopback: " << c.host;
  }
}

// A network namespace of the test's own, joined to this one by a veth pair:
// its side is a LAN client's host. Needs root and `ip`.
class LanNamespace {
 public:
  LanNamespace() {
    const auto ip = testing::find_program("ip");
    if (::geteuid() != 0 || !ip) {
      unavailable_ = "needs root and the ip program";
      return;
    }
    const auto id = std::to_string(::getpid() % 100000);
    name_ = "vexa-lan-" + id;
    const auto net = "10.213." + std::to_string(::getpid() % 250) + ".";
    host_side_ = net + "1";
    lan_side_ = net + "2";
    const std::vector<std::vector<std::string>> steps = {
        {*ip, "netns", "add", name_},
        {*ip, "link", "add", "vxl" + id + "a", "type", "veth", "peer", "name", "vxl" + id + "b"},
        {*ip, "link", "set", "vxl" + id + "b", "netns", name_},
        {*ip, "addr", "add", host_side_ + "/30", "dev", "vxl" + id + "a"},
        {*ip, "link", "set", "vxl" + id + "a", "up"},
        {*ip, "-n", name_, "addr", "add", lan_side_ + "/30", "dev", "vxl" + id + "b"},
        {*ip, "-n", name_, "link", "set", "vxl" + id + "b", "up"},
    };
    for (const auto& step : steps) {
      const auto r = testing::run_command(step);
      if (r.status != 0) {
        unavailable_ = "cannot make a network namespace here: " + r.err;
        return;
      }
    }
    ip_ = *ip;
  }
  ~LanNamespace() {
    // Its end of the veth pair goes with it, and the host's end with that.
    if (!name_.empty() && !ip_.empty()) (void)testing::run_command({ip_, "netns", "del", name_});
  }
  LanNamespace(const LanNamespace&) = delete;
  LanNamespace& operator=(const LanNamespace&) = delete;

  const std::optional<std::string>& unavailable() const { return unavailable_; }
  const std::string& host_side() const { return host_side_; }

  // A client whose socket is made inside the namespace (the thread joins
  // it for the socket call only); none when the thread cannot join it.
  std::unique_ptr<Client> client(std::uint16_t port) const {
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int lan = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    std::unique_ptr<Client> c;
    if (home >= 0 && lan >= 0 && ::setns(lan, CLONE_NEWNET) == 0) {
      c = std::make_unique<Client>(port, host_side_.c_str());
      if (::setns(home, CLONE_NEWNET) != 0) std::abort();  // every later socket of this thread would be in it
    }
    if (home >= 0) ::close(home);
    if (lan >= 0) ::close(lan);
    return c;
  }

 private:
  std::optional<std::string> unavailable_;
  std::string ip_, name_, host_side_, lan_side_;
};

// The LAN client of the report, in a namespace of its own: it reaches a
// service on the host's LAN side through the proxy, and none of the
// loopback ones.
TEST_F(RulesApplyTest, LanClientInANamespaceDoesNotReachLoopbackServices) {
  LanNamespace lan;
  if (lan.unavailable()) GTEST_SKIP() << *lan.unavailable();
  const auto port = testing::free_tcp_port();
  apply(loopback_reach_doc(lan.host_side(), port));
  const testing::HttpTestServer http(short_ok);
  const Server lan_echo = echo_server(lan.host_side().c_str());
  {
    auto c = lan.client(port);
    if (!c || !c->connected()) GTEST_SKIP() << "this thread cannot join the namespace here";
    EXPECT_EQ(ask(*c, Ask::Socks5, lan.host_side(), lan_echo.port()), Reach::Reached);
  }
  for (const auto& c : loopback_reach_cases()) {
    const auto service = c.ask == Ask::HttpGet ? http.port() : echo.port();
    auto client = lan.client(port);
    ASSERT_TRUE(client);
    EXPECT_EQ(ask(*client, c.ask, c.host, service), c.off_loopback) << c.host;
  }
}

using testing::open_descriptors;

// A request for the proxy's own address, by any address of this host that
// reaches a listener, is answered at once, and takes no descriptors with it.
TEST_F(RulesApplyTest, RequestsForTheProxysOwnListenersEndAtOnce) {
  const auto lan = testing::non_loopback_host_address();
  const auto own = testing::free_tcp_port(), wildcard = testing::free_tcp_port(), forward = testing::free_tcp_port();
  const auto forward_addr = "127.0.0.1:" + std::to_string(forward);
  apply("listeners:\n" + listener("own", "http", own) +
        "  - {name: wild, type: mixed, listen: '::', port: " + std::to_string(wildcard) + "}\ntunnels:\n  - tcp," +
        forward_addr + "," + forward_addr + "\nrules:\n  - MATCH,DIRECT\n");
  const auto before = open_descriptors();
  std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {own, "127.0.0.1"}, {own, "localhost"}, {wildcard, "127.0.0.1"}, {wildcard, "127.0.0.7"}, {wildcard, "[::1]"}};
  if (lan) cases.emplace_back(wildcard, lan->to_string());
  for (const auto& [target, host] : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(Client(own), Ask::HttpGet, host, target), Reach::BadGateway) << host << ":" << target;
    EXPECT_EQ(ask(Client(wildcard), Ask::HttpConnect, host, target), Reach::Closed) << host << ":" << target;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << host << ":" << target;
  }
  // A forward to itself.
  EXPECT_TRUE(Client(forward).closed_by_peer());
  // A loop would hold hundreds by now; the closed clients' own go back
  // as their tasks end.
  EXPECT_TRUE(eventually([&] { return open_descriptors() < before + 16; }, 10s))
      << open_descriptors() << " vs " << before;
}

}  // namespace
}  // namespace vexa::inbound::test
