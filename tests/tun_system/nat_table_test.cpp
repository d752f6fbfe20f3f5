// The NAT port table over a scripted probe and clock: the cursor's order
// and wrap, refusals, exhaustion, closing, concurrent callers, and the
// kernel probe against real listening sockets.
#include "tun_system/nat_table.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "test_netns.hpp"

namespace vexa::tun_system {
namespace nat_table_test {

using base::SocketAddr;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class SteppedClock final : public NatClock {
 public:
  NatDuration now() const override { return now_.load(); }
  void advance(NatDuration d) { now_.store(now_.load() + d); }

 private:
  std::atomic<NatDuration> now_{1s};
};

// Refuses the ports it is told to and records every port it is asked.
class ScriptedProbe final : public NatPortProbe {
 public:
  bool probe(std::uint16_t port) override {
    std::function<void(std::uint16_t)> hook;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(port);
      hook = during_;
      if (refuse_all_ || refused_.contains(port)) return false;
    }
    if (hook) hook(port);
    return true;
  }
  void refuse(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    refused_.insert(port);
  }
  void refuse_all() {
    std::lock_guard lock(mutex_);
    refuse_all_ = true;
  }
  // Runs while the table's lock is released for the probe.
  void during(std::function<void(std::uint16_t)> hook) {
    std::lock_guard lock(mutex_);
    during_ = std::move(hook);
  }
  std::vector<std::uint16_t> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::uint16_t> refused_;
  bool refuse_all_ = false;
  std::vector<std::uint16_t> asked_;
  std::function<void(std::uint16_t)> during_;
};

SocketAddr client(std::uint16_t port) { return {base::IpAddr::v4(10, 0, 0, 2), port}; }
const SocketAddr kServer{base::IpAddr::v4(203, 0, 113, 5), 443};

struct Fixture {
  explicit Fixture(std::uint16_t first = kNatFirstPort)
      : clock(std::make_shared<SteppedClock>()),
        probe(std::make_shared<ScriptedProbe>()),
        table(std::make_shared<NatTable>(clock, probe, first)) {}
  std::shared_ptr<SteppedClock> clock;
  std::shared_ptr<ScriptedProbe> probe;
  std::shared_ptr<NatTable> table;
};

TEST(NatTable, HandsOutPortsInCursorOrderAndKnowsEveryFlow) {
  Fixture f;
  EXPECT_EQ(f.table->map_flow(client(40000), kServer), 10000);
  EXPECT_EQ(f.table->map_flow(client(40001), kServer), 10001);
  // The same client to another destination is another flow.
  EXPECT_EQ(f.table->map_flow(client(40000), SocketAddr{kServer.ip, 80}), 10002);
  f.clock->advance(5s);
  EXPECT_EQ(f.table->map_flow(client(40000), kServer), 10000);
  EXPECT_EQ(f.table->stats().created, 3u);
  EXPECT_EQ(f.probe->asked(), (std::vector<std::uint16_t>{10000, 10001, 10002}));
  // The known flow's activity moved to now; the entry names the flow.
  const auto entry = f.table->entry(10000);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->client, client(40000));
  EXPECT_EQ(entry->destination, kServer);
  EXPECT_EQ(entry->last_seen, 6s);
  EXPECT_EQ(f.table->entry(10001)->last_seen, 1s);
  EXPECT_FALSE(f.table->entry(10003).has_value());
}

TEST(NatTable, CursorWrapsFrom65535To10000) {
  Fixture f(65535);
  EXPECT_EQ(f.table->map_flow(client(1), kServer), 65535);
  EXPECT_EQ(f.table->map_flow(client(2), kServer), 10000);
  // A cursor at 0 (as after the wrap) stands for 10000 as well.
  Fixture zero(0);
  EXPECT_EQ(zero.table->map_flow(client(1), kServer), 10000);
}

TEST(NatTable, SkipsRefusedMappedAndProbingPorts) {
  Fixture f;
  f.probe->refuse(10000);  // the IPv4 listener's port, say
  EXPECT_EQ(f.table->map_flow(client(1), kServer), 10001);
  EXPECT_EQ(f.table->stats().collisions, 1u);
  // After a wrap the cursor meets mapped ports: skipped without a probe.
  Fixture w(65535);
  ASSERT_EQ(w.table->map_flow(client(1), kServer), 65535);
  ASSERT_EQ(w.table->map_flow(client(2), kServer), 10000);
  ASSERT_EQ(w.table->map_flow(client(3), kServer), 10001);
  NatEntry moved{client(9), kServer, 1s};
  EXPECT_FALSE(w.table->insert_entry(10002, moved).has_value());
  // Cursor now at 10002: held by the reverse entry alone, still skipped.
  EXPECT_EQ(w.table->map_flow(client(4), kServer), 10003);
  EXPECT_EQ(w.table->stats().collisions, 1u);
  EXPECT_EQ(w.probe->asked(), (std::vector<std::uint16_t>{65535, 10000, 10001, 10003}));
}

TEST(NatTable, ExhaustionTriesEveryPortOnceAndKeepsTheTableUsable) {
  Fixture f(30000);
  f.probe->refuse_all();
  const auto got = f.table->map_flow(client(1), kServer);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), NatError::port_exhausted());
  const auto asked = f.probe->asked();
  EXPECT_EQ(asked.size(), kNatPortCount);
  EXPECT_EQ(std::set<std::uint16_t>(asked.begin(), asked.end()).size(), kNatPortCount);
  EXPECT_EQ(asked.front(), 30000);
  EXPECT_EQ(*std::min_element(asked.begin(), asked.end()), 10000);
  const auto stats = f.table->stats();
  EXPECT_EQ(stats.exhausted, 1u);
  EXPECT_EQ(stats.collisions, kNatPortCount);
  // The cursor went once round: the next call starts where this one did.
  (void)f.table->map_flow(client(1), kServer);
  EXPECT_EQ(f.probe->asked().at(kNatPortCount), 30000);
  EXPECT_EQ(f.table->stats().exhausted, 2u);
}

TEST(NatTable, ClosedTableEmptiesAndRefuses) {
  Fixture f;
  ASSERT_EQ(f.table->map_flow(client(1), kServer), 10000);
  f.table->close();
  EXPECT_EQ(f.table->map_flow(client(1), kServer).error(), NatError::closed());
  EXPECT_EQ(f.table->map_flow(client(2), kServer).error(), NatError::closed());
  EXPECT_FALSE(f.table->entry(10000).has_value());
  EXPECT_EQ(f.table->stats().live, 0u);
  EXPECT_FALSE(f.table->release(10000).has_value());
}

// The table closes while a new flow's probe runs outside the lock: the
// allocation answers Closed and leaves nothing behind.
TEST(NatTable, CloseDuringAProbeAnswersClosed) {
  Fixture f;
  f.probe->during([table = f.table.get()](std::uint16_t) { table->close(); });
  EXPECT_EQ(f.table->map_flow(client(1), kServer).error(), NatError::closed());
  EXPECT_EQ(f.table->stats().live, 0u);
}

// The flow is mapped by another caller while this one probes: both end
// with that one port and one mapping.
TEST(NatTable, FlowMappedDuringAProbeKeepsOnePort) {
  Fixture f;
  std::optional<std::uint16_t> other;
  f.probe->during([&](std::uint16_t port) {
    f.probe->during(nullptr);
    other = f.table->map_flow(client(1), kServer).value();
  });
  const auto mine = f.table->map_flow(client(1), kServer);
  ASSERT_TRUE(mine.has_value());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*mine, *other);
  EXPECT_EQ(*other, 10001);  // 10000 was reserved by the first caller's probe
  const auto stats = f.table->stats();
  EXPECT_EQ(stats.created, 1u);
  EXPECT_EQ(stats.live, 1u);
}

TEST(NatTable, ConcurrentCallersShareMappingsAndNeverShareAPort) {
  Fixture f;
  constexpr int kThreads = 8;
  constexpr int kFlows = 200;
  std::vector<std::vector<std::uint16_t>> seen(kThreads, std::vector<std::uint16_t>(kFlows));
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kFlows; ++i) {
        // Half the flows every thread asks for, half its own.
        const std::uint16_t port =
            i % 2 == 0 ? static_cast<std::uint16_t>(i) : static_cast<std::uint16_t>(1000 * (t + 1) + i);
        seen[t][i] = f.table->map_flow(client(port), kServer).value();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint16_t> ports;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kFlows; ++i) {
      if (i % 2 == 0) {
        EXPECT_EQ(seen[t][i], seen[0][i]) << "shared flow " << i;
      }
      ports.insert(seen[t][i]);
    }
  }
  const std::size_t flows = kFlows / 2 + kThreads * (kFlows / 2);
  EXPECT_EQ(ports.size(), flows);
  EXPECT_EQ(f.table->stats().created, flows);
  EXPECT_EQ(f.table->stats().live, flows);
}

TEST(NatTable, ReleaseRemovesBothDirections) {
  Fixture f;
  ASSERT_EQ(f.table->map_flow(client(1), kServer), 10000);
  ASSERT_EQ(f.table->map_flow(client(2), kServer), 10001);
  f.clock->advance(20s);
  const auto touched = f.table->touch(10001);
  ASSERT_TRUE(touched.has_value());
  EXPECT_EQ(touched->last_seen, 21s);
  const auto gone = f.table->release(10001);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->client, client(2));
  EXPECT_FALSE(f.table->entry(10001).has_value());
  EXPECT_FALSE(f.table->touch(10001).has_value());
  EXPECT_FALSE(f.table->release(10001).has_value());
  // The flow is gone too: asked again, it gets a new port.
  EXPECT_EQ(f.table->map_flow(client(2), kServer), 10002);
  // A port whose entry insert_entry gave to another flow is that flow's:
  // releasing it leaves the other flow's own port alone, and the flow that
  // had it first is mapped anew instead of sharing one.
  const auto old = f.table->insert_entry(10000, NatEntry{client(2), kServer, 99s});
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->client, client(1));
  ASSERT_TRUE(f.table->release(10000).has_value());
  EXPECT_EQ(f.table->map_flow(client(2), kServer), 10002);
  EXPECT_EQ(f.table->map_flow(client(3), kServer), 10003);
  EXPECT_EQ(f.table->map_flow(client(1), kServer), 10004);
  EXPECT_EQ(f.table->entry(10004)->client, client(1));
  EXPECT_EQ(f.table->stats().live, 3u);
}

TEST(NatError, DebugForms) {
  EXPECT_EQ(NatError::port_exhausted().debug_string(), "PortExhausted");
  EXPECT_EQ(NatError::reverse_miss(10000).debug_string(), "ReverseMiss { nat_port: 10000 }");
  EXPECT_EQ(NatError::closed().debug_string(), "Closed");
  EXPECT_EQ(NatError::invalid_configuration("missing interface address").debug_string(),
            "InvalidConfiguration(\"missing interface address\")");
}

TEST(NatConfig, RefusalsInOrder) {
  const std::pair<NatConfig, const char*> cases[] = {
      {NatConfig{}, "missing interface address"},
      {NatConfig{true, 0, true, std::nullopt}, "v4 tcp listener port must be non-zero"},
      {NatConfig{true, 31337, true, std::nullopt}, "v6 tcp listener port must be non-zero"},
      {NatConfig{false, 0, true, 0}, "v6 tcp listener port must be non-zero"},
      {NatConfig{true, 31337, false, std::nullopt}, nullptr},
      {NatConfig{false, 0, true, 31338}, nullptr},
  };
  for (const auto& [config, text] : cases) {
    const auto refusal = check_nat_config(config);
    const auto table = make_nat_table(config, monotonic_nat_clock());
    if (text == nullptr) {
      EXPECT_FALSE(refusal.has_value());
      EXPECT_TRUE(table.has_value());
    } else {
      ASSERT_TRUE(refusal.has_value()) << text;
      EXPECT_EQ(refusal->debug_string(), std::string("InvalidConfiguration(\"") + text + "\")");
      ASSERT_FALSE(table.has_value());
      EXPECT_EQ(table.error(), *refusal);
    }
  }
}

// A socket of the test's namespace listening on `port`, closed with it.
struct Listening {
  int fd = -1;
  Listening(bool v6, std::uint16_t port) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage s{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&s);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_any;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&s);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      len = sizeof *a;
    }
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&s), len) != 0 || ::listen(fd, 1) != 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listening() {
    if (fd >= 0) ::close(fd);
  }
};

// The kernel probe in a namespace of the test's own (where every port is
// free but those the test takes): the listeners' ports and ports local
// TCP sockets hold are refused; a table over it starts at 10001 when the
// IPv4 listener is on 10000, and skips a port in use.
TEST(KernelPortProbe, RefusesListenerPortsAndPortsInUse) {
  auto skip = test::run_in_netns({.ping_group_range = nullptr}, [&](asio::io_context&) -> asio::awaitable<void> {
    const bool v6 = test::ipv6_here();
    KernelPortProbe probe(NatConfig{true, 10000, v6, v6 ? std::optional<std::uint16_t>(10100) : std::nullopt});
    EXPECT_FALSE(probe.probe(10000));
    EXPECT_TRUE(probe.probe(10001));
    if (v6) {
      EXPECT_FALSE(probe.probe(10100));
    }
    Listening held4(false, 10002);
    EXPECT_GE(held4.fd, 0);
    EXPECT_FALSE(probe.probe(10002));
    if (v6) {
      Listening held6(true, 10003);
      EXPECT_GE(held6.fd, 0);
      EXPECT_FALSE(probe.probe(10003));
    }
    // Neither family asked: only the listener ports are refused.
    EXPECT_TRUE(KernelPortProbe(NatConfig{false, 10000, false, std::nullopt}).probe(10002));

    auto table = std::make_shared<NatTable>(
        monotonic_nat_clock(), std::make_shared<KernelPortProbe>(NatConfig{true, 10000, false, std::nullopt}));
    EXPECT_EQ(table->map_flow(client(40000), kServer), 10001);
    EXPECT_EQ(table->stats().collisions, 1u);
    EXPECT_EQ(table->map_flow(client(40001), kServer), 10003);  // 10002 is held
    EXPECT_EQ(table->stats().collisions, 2u);
    // Every probe socket was closed: the ports it tried can be bound.
    Listening after(false, 10004);
    EXPECT_EQ(table->map_flow(client(40002), kServer), 10005);
    Listening again(false, 10001);
    EXPECT_GE(again.fd, 0);  // mapped, not bound: the probe closed its socket

    co_return;
  });
  if (skip) GTEST_SKIP() << *skip;
}

}  // namespace nat_table_test
}  // namespace vexa::tun_system
