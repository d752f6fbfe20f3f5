// A health check closed at any moment of its passes, as a reload closes the
// checks of the groups it replaces, and a group's delay test aborted beside
// it, as a controller that closes aborts its requests: over members whose
// servers hang, answer late or answer at once, for every group kind. Each
// task ends only once every probe it started has ended (a probe left
// running finishes into state the cut task has already let go), and a
// probe cut short records nothing against its member.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "group/group.hpp"
#include "group/group_kinds.hpp"
#include "group/health_check.hpp"
#include "group/provider.hpp"
#include "group/proxy.hpp"
#include "group_test_support.hpp"
#include "outbound/builtin.hpp"
#include "rt/dialer.hpp"
#include "support/http_test_server.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"

namespace vexa::group {
namespace {

using namespace std::chrono_literals;
using vexa::testing::HttpTestServer;
using vexa::testing::ScriptedReply;

// How a member's server treats a probe.
enum class Answer { Hang, Late, Prompt };

// DIRECT to its member's own server, whatever the probed URL names.
class PinnedDirect final : public OutboundAdapter {
 public:
  PinnedDirect(std::string name, std::uint16_t port, OutboundAdapterPtr direct)
      : name_(std::move(name)), server_("127.0.0.1:" + std::to_string(port)), direct_(std::move(direct)) {}
  std::string name() const override { return name_; }
  AdapterType adapter_type() const override { return AdapterType::Socks5; }
  std::string addr() const override { return server_; }
  bool support_udp() const override { return false; }
  ProxyInfo proxy_info() const override { return {}; }
  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) override {
    (void)metadata.set_remote_address(server_);
    return direct_->dial_context(std::move(metadata));
  }
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata metadata) override {
    return direct_->listen_packet_context(std::move(metadata));
  }

 private:
  std::string name_;
  std::string server_;
  OutboundAdapterPtr direct_;
};

// A member that counts its probes still running.
class CountedProbes final : public Proxy {
 public:
  CountedProbes(std::shared_ptr<ProxyWrapper> inner, std::atomic<int>& running)
      : inner_(std::move(inner)), running_(running) {}
  std::string name() const override { return inner_->name(); }
  AdapterType adapter_type() const override { return inner_->adapter_type(); }
  std::string addr() const override { return inner_->addr(); }
  bool support_udp() const override { return inner_->support_udp(); }
  ProxyInfo proxy_info() const override { return inner_->proxy_info(); }
  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) override {
    return inner_->dial_context(std::move(metadata));
  }
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata metadata) override {
    return inner_->listen_packet_context(std::move(metadata));
  }
  OutboundAdapterPtr adapter() const override { return inner_->adapter(); }
  bool alive_for(std::string_view url) const override { return inner_->alive_for(url); }
  std::vector<DelayRecord> delay_history() const override { return inner_->delay_history(); }
  std::map<std::string, UrlTestState> extra() const override { return inner_->extra(); }
  std::uint16_t last_delay_for(std::string_view url) const override { return inner_->last_delay_for(url); }
  io::Task<OutboundResult<std::uint16_t>> url_test(std::string url, ExpectedStatus expected) override {
    return inner_->url_test(std::move(url), std::move(expected));
  }
  io::Task<OutboundResult<std::uint16_t>> url_test_with(std::string url, ExpectedStatus expected,
                                                        io::Duration limit) override {
    struct Running {
      std::atomic<int>& n;
      ~Running() { --n; }
    } running{running_};
    ++running_;
    // Named: co_await temporaries.
    auto probe = inner_->url_test_with(std::move(url), std::move(expected), limit);
    co_return co_await std::move(probe);
  }
  io::Task<OutboundResult<UrlTestOutcome>> url_test_clamped(std::string url, ExpectedStatus expected,
                                                            io::Duration limit) override {
    return inner_->url_test_clamped(std::move(url), std::move(expected), limit);
  }
  bool unified_delay() const override { return false; }

 private:
  std::shared_ptr<ProxyWrapper> inner_;
  std::atomic<int>& running_;
};

using GroupMaker = std::function<OutboundAdapterPtr(ProxyProviderPtr, const std::string& url, io::RuntimePtr)>;

GroupBaseOptions over(ProxyProviderPtr provider) {
  GroupBaseOptions options;
  options.name = "g";
  options.providers = {std::move(provider)};
  return options;
}

const std::map<std::string, GroupMaker>& group_kinds() {
  static const std::map<std::string, GroupMaker> kinds = {
      {"select",
       [](ProxyProviderPtr p, const std::string& url, io::RuntimePtr rt) -> OutboundAdapterPtr {
         return *Selector::create(over(std::move(p)), false, url, test::group_compatible(rt), rt);
       }},
      {"fallback",
       [](ProxyProviderPtr p, const std::string& url, io::RuntimePtr rt) -> OutboundAdapterPtr {
         return *Fallback::create(over(std::move(p)), false, url, "", test::group_compatible(rt), rt);
       }},
      {"url-test",
       [](ProxyProviderPtr p, const std::string& url, io::RuntimePtr rt) -> OutboundAdapterPtr {
         return *URLTest::create(over(std::move(p)), false, url, "", 50, test::group_compatible(rt), rt);
       }},
      {"load-balance",
       [](ProxyProviderPtr p, const std::string& url, io::RuntimePtr rt) -> OutboundAdapterPtr {
         return *LoadBalance::create(over(std::move(p)), false, url, "", "round-robin", test::group_compatible(rt), rt);
       }},
  };
  return kinds;
}

constexpr std::uint32_t kLongLimitMs = 20000;

// One group whose check is closed, and whose delay test is aborted, at
// `cut_at` after their start.
struct Round {
  std::string kind;
  std::vector<Answer> answers;
  std::uint32_t timeout_ms = 0;
  bool second_url = false;  // more probes than run at once for the larger groups
  std::chrono::milliseconds cut_at{0};

  std::atomic<int> running{0};
  std::vector<ProxyPtr> members;
  HealthCheckPtr check;
  OutboundAdapterPtr group;
  std::optional<io::TaskHandle> task;
  io::TaskHandle delay_test;

  std::string describe() const {
    static const char* names[] = {"hang", "late", "prompt"};
    std::string out = kind + " timeout " + std::to_string(timeout_ms) + " ms, cut at " +
                      std::to_string(cut_at.count()) + " ms" + (second_url ? ", two URLs" : "") + ":";
    for (Answer a : answers) out += std::string(" ") + names[static_cast<int>(a)];
    return out;
  }
};

TEST(HealthCheckClose, ClosedChecksAndAbortedDelayTestsEndWithAllTheirProbes) {
  vexa::testing::TestRuntime t(2);
  const auto runtime = t.runtime_ptr();
  // A hanging server holds its connection until the probe lets go of it:
  // a listener that never accepts, its connections waiting in the backlog,
  // so that the rounds' hanging probes cost no thread each.
  vexa::testing::Server hang(nullptr, "127.0.0.1", 4096);
  // 0 ms reads as no delay: the prompt answer waits a little.
  HttpTestServer prompt([](const std::string&) { return ScriptedReply{"HTTP/1.1 204 No Content\r\n\r\n", 3ms}; });
  HttpTestServer late([](const std::string&) { return ScriptedReply{"HTTP/1.1 204 No Content\r\n\r\n", 300ms}; });
  const std::uint16_t ports[] = {hang.port(), late.port(), prompt.port()};
  const std::string url = "http://probe.test/gen204";
  const std::string other_url = "http://probe.test/other";
  auto direct = builtin_direct(std::make_shared<rt::RuntimeDialer>(runtime, rt::RuntimeDialerOptions{}), runtime);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  // A short limit ends hanging probes within the first pass, so later cuts
  // land between passes and in the second; under the long one a hanging
  // probe ends only by the cut.
  const std::uint32_t timeouts_ms[] = {700, kLongLimitMs};

  for (int batch = 0; batch < 3; ++batch) {
    std::vector<std::unique_ptr<Round>> rounds;
    for (const auto& [kind, make] : group_kinds()) {
      for (std::size_t size = 1; size <= 8; ++size) {
        auto r = std::make_unique<Round>();
        r->kind = kind;
        for (std::size_t i = 0; i < size; ++i) r->answers.push_back(static_cast<Answer>(pick(3)));
        r->timeout_ms = timeouts_ms[pick(2)];
        r->second_url = size > 5 && pick(2) == 1;
        r->cut_at = std::chrono::milliseconds(pick(1800));
        for (std::size_t i = 0; i < size; ++i) {
          auto pinned =
              std::make_shared<PinnedDirect>("m" + std::to_string(i), ports[static_cast<int>(r->answers[i])], direct);
          auto wrapper =
              std::make_shared<ProxyWrapper>(pinned, std::make_shared<base::SystemWallClock>(), runtime, false);
          r->members.push_back(std::make_shared<CountedProbes>(wrapper, r->running));
        }
        const auto list = make_proxy_list(r->members);
        r->check = std::make_shared<HealthCheck>(HealthCheckOptions{list, url, r->timeout_ms, 1, false, {}}, runtime);
        if (r->second_url) r->check->register_url(other_url, {}, "", 1);
        r->group = make(*CompatibleProvider::create("g", list, r->check), url, runtime);
        rounds.push_back(std::move(r));
      }
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& r : rounds) {
      r->task = r->check->start();
      r->delay_test = runtime->spawn([](OutboundAdapterPtr g, std::string url, io::Duration limit) -> io::Task<void> {
        (void)co_await g->as_group_tester()->url_test(std::move(url), {}, limit);
      }(r->group, url, std::chrono::milliseconds(r->timeout_ms)));
    }
    std::ranges::sort(rounds, {}, [](const auto& r) { return r->cut_at; });
    for (auto& r : rounds) {
      std::this_thread::sleep_until(start + r->cut_at);
      (void)r->group->unwrap(Metadata{}, true);
      r->check->close();
      r->delay_test.abort();
    }
    for (auto& r : rounds) {
      SCOPED_TRACE(r->describe());
      ASSERT_TRUE(r->task.has_value());
      ASSERT_TRUE(vexa::testing::eventually([&] { return r->task->finished(); }, 15s))
          << "the closed check's task goes on";
      ASSERT_TRUE(vexa::testing::eventually([&] { return r->delay_test.finished(); }, 15s))
          << "the aborted delay test goes on";
      EXPECT_EQ(r->running.load(), 0) << "a probe outlived the task that started it";
      // Under the short limit a late answer may miss it on a loaded
      // machine and rightly count as a failure; under the long one only a
      // cut probe could mark an answering member dead.
      for (std::size_t i = 0; i < r->members.size() && r->timeout_ms == kLongLimitMs; ++i) {
        if (r->answers[i] == Answer::Hang) continue;
        EXPECT_TRUE(r->members[i]->alive_for(url)) << "member " << i << " answers, yet a cut probe marked it dead";
        if (r->second_url) {
          EXPECT_TRUE(r->members[i]->alive_for(other_url)) << "member " << i;
        }
      }
      EXPECT_NE(r->group->unwrap(Metadata{}, true), nullptr);
    }
  }
}

}  // namespace
}  // namespace vexa::group
