// Name lookups on their own threads: a resolver that hangs for chosen names
// holds neither the dials that wait on it past their limits, nor other
// names, nor the runtime's blocking pool.
#include "rt/host_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/endpoint.hpp"
#include "rt/dialer.hpp"
#include "support/error_text.hpp"
#include "support/eventually.hpp"
#include "support/hanging_resolver.hpp"
#include "support/test_runtime.hpp"

namespace vexa::rt {
namespace {

using namespace std::chrono_literals;
using base::SocketAddr;
using Clock = std::chrono::steady_clock;
using testing::HangingResolver;
using testing::TestRuntime;

const SocketAddr kLoopback{base::IpAddr::v4(127, 0, 0, 1), 0};

using testing::error_text;
using testing::eventually;

class HostLookupTest : public ::testing::Test {
 protected:
  ~HostLookupTest() override { resolver->release(); }

  std::shared_ptr<HostLookup> make_lookup(HostLookupLimits limits) {
    return std::make_shared<HostLookup>(resolver, limits);
  }
  // A task that looks `address` up and keeps the answer, until aborted.
  io::TaskHandle spawn_lookup(std::shared_ptr<HostLookup> lookup, std::string address,
                              std::shared_ptr<std::optional<LookupResult>> out = nullptr) {
    return t.runtime().spawn(
        [](std::shared_ptr<HostLookup> l, std::string a, std::shared_ptr<std::optional<LookupResult>> o) -> io::Task<> {
          auto r = co_await l->lookup(std::move(a));
          if (o) *o = std::move(r);
        }(std::move(lookup), std::move(address), std::move(out)));
  }

  TestRuntime t;
  std::shared_ptr<HangingResolver> resolver = std::make_shared<HangingResolver>(
      std::set<std::string>{"hang.test", "hang2.test"},
      std::map<std::string, SocketAddr>{{"fast.test", kLoopback}, {"hang.test", kLoopback}});
};

TEST_F(HostLookupTest, HangingNamesHoldNeitherTheirDialsNorOtherNamesNorTheBlockingPool) {
  asio::ip::tcp::acceptor listener(t.context(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(listener.local_endpoint().port());
  auto dialer = std::make_shared<RuntimeDialer>(t.runtime_ptr(), RuntimeDialerOptions{}, make_lookup({}));
  // More hanging names than the runtime's blocking pool has threads.
  std::vector<io::TaskHandle> hanging;
  for (int i = 0; i < 4; ++i) {
    hanging.push_back(t.runtime().spawn([](std::shared_ptr<RuntimeDialer> d, std::string p) -> io::Task<> {
      (void)co_await d->dial_context("tcp", "hang.test:" + p);
    }(dialer, port)));
  }
  ASSERT_TRUE(resolver->wait_hanging(4));

  // A name that answers goes through at once.
  const auto started = Clock::now();
  auto fast = t.run(dialer->dial_context("tcp", "fast.test:" + port), 5s);
  ASSERT_TRUE(fast) << error_text(fast.error());
  EXPECT_EQ((*fast)->remote_addr(), net::from_endpoint(listener.local_endpoint()));
  // The blocking pool runs other work meanwhile.
  std::atomic<bool> ran{false};
  t.run([](NativeRuntime& rt, std::atomic<bool>& r) -> io::Task<> { co_await rt.spawn_blocking([&r] { r = true; }); }(
                                                        t.runtime(), ran),
        5s);
  EXPECT_TRUE(ran.load());
  EXPECT_LT(Clock::now() - started, 3s);

  // A dial given up by its owner (its limit passing) ends at once, though
  // its lookup still hangs.
  for (auto& h : hanging) h.abort();
  for (auto& h : hanging) EXPECT_TRUE(eventually([&] { return h.finished(); }, 3s));
  EXPECT_TRUE(resolver->wait_hanging(4));
  resolver->release();
  EXPECT_TRUE(resolver->wait_returned(4));
}

TEST_F(HostLookupTest, ANameWithoutAFreeThreadFailsWithTheTimeoutAtItsStartLimit) {
  auto lookup = make_lookup({.threads = 2, .start_limit = 300ms});
  auto a = spawn_lookup(lookup, "hang.test:1");
  auto b = spawn_lookup(lookup, "hang2.test:1");
  ASSERT_TRUE(resolver->wait_hanging(2));

  auto dialer = std::make_shared<RuntimeDialer>(t.runtime_ptr(), RuntimeDialerOptions{}, lookup);
  const auto started = Clock::now();
  auto r = t.run(dialer->dial_context("tcp", "fast.test:1"), 5s);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "i/o timeout");
  EXPECT_TRUE(base::is_timeout_error(*r.error()));
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  // It never reached the resolver, and the hanging ones go on.
  auto asked = resolver->asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"hang.test", "hang2.test"}));
  EXPECT_FALSE(a.finished());

  // With the threads free again the same name resolves.
  resolver->release();
  ASSERT_TRUE(resolver->wait_returned(2));
  auto again = t.run(lookup->lookup("fast.test:80"), 5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::vector<SocketAddr>{SocketAddr{kLoopback.ip, 80}}));
  EXPECT_TRUE(eventually([&] { return a.finished() && b.finished(); }, 3s));
}

TEST_F(HostLookupTest, AnAbandonedQueuedLookupNeverTakesAThread) {
  auto lookup = make_lookup({.threads = 1, .start_limit = 10s});
  auto hang = spawn_lookup(lookup, "hang.test:1");
  ASSERT_TRUE(resolver->wait_hanging(1));
  auto queued_out = std::make_shared<std::optional<LookupResult>>();
  auto queued = spawn_lookup(lookup, "fast.test:1", queued_out);
  t.run([](NativeRuntime& rt) -> io::Task<> { co_await rt.sleep(50ms); }(t.runtime()));
  queued.abort();
  EXPECT_TRUE(eventually([&] { return queued.finished(); }, 3s));
  EXPECT_FALSE(queued_out->has_value());

  resolver->release();
  ASSERT_TRUE(resolver->wait_returned(1));
  auto next = t.run(lookup->lookup("fast.test:2"), 5s);
  ASSERT_TRUE(next);
  // The thread went from the hanging name straight to the next live one.
  EXPECT_EQ(resolver->asked(), (std::vector<std::string>{"hang.test", "fast.test"}));
}

TEST_F(HostLookupTest, LiteralsNeedNoThreadAndAnswersComeInOrder) {
  auto lookup = make_lookup({.threads = 1, .start_limit = 10s});
  auto hang = spawn_lookup(lookup, "hang.test:1");
  ASSERT_TRUE(resolver->wait_hanging(1));
  // The only thread hangs; literals are answered all the same.
  auto v4 = t.run(lookup->lookup("192.0.2.1:53"), 5s);
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, (std::vector<SocketAddr>{*SocketAddr::parse("192.0.2.1:53")}));
  auto v6 = t.run(lookup->lookup("[2001:db8::1]:443"), 5s);
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, (std::vector<SocketAddr>{*SocketAddr::parse("[2001:db8::1]:443")}));
  resolver->release();
  auto unknown = t.run(lookup->lookup("nowhere.test:1"), 5s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "nowhere.test");
}

TEST(HostLookupShutdown, ALookupThatReturnsAfterItsRuntimeIsGoneTouchesNothingOfIt) {
  auto resolver = std::make_shared<HangingResolver>(std::set<std::string>{"hang.test"},
                                                    std::map<std::string, SocketAddr>{{"hang.test", kLoopback}});
  auto lookup = std::make_shared<HostLookup>(resolver, HostLookupLimits{.threads = 1, .start_limit = 10s});
  {
    TestRuntime t;
    t.runtime().spawn(
        [](std::shared_ptr<HostLookup> l) -> io::Task<> { (void)co_await l->lookup("hang.test:1"); }(lookup));
    ASSERT_TRUE(resolver->wait_hanging(1));
  }
  lookup.reset();
  resolver->release();
  EXPECT_TRUE(resolver->wait_returned(1));
  std::this_thread::sleep_for(50ms);  // the thread's report, had it touched the runtime, would crash here
}

}  // namespace
}  // namespace vexa::rt
