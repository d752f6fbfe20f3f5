// bench-health-check: health-check passes and the group delay test over
// 100 members, each a SOCKS5 proxy entry reaching Debian's microsocks,
// which forwards the probes to a loopback HTTP fixture that answers every
// HEAD after a fixed delay (50 ms) and counts the probes it holds at once:
//
//   pass         one health-check pass (10 probes at a time) <= 1.15 x ten
//                lone probes of the same run; 10 probes in flight at peak
//   delay test   the group's delay test (32 at a time) <= 1.15 x four lone
//                probes; 32 in flight at peak
//   memory       RSS growth of the first pass <= 256 KiB, and RSS after the
//                later passes within 64 KiB of the level after the first few
//
// Passes asked within a second of the last one's end do nothing, so each
// memory pass waits out that second: an argument sets how many passes the
// memory run makes (default 120; the full figure is 500).
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "group/group.hpp"
#include "group/provider.hpp"
#include "config/raw_config.hpp"
#include "hub/apply_routing.hpp"
#include "loopback_sockets.hpp"
#include "verdicts.hpp"
#include "rt/rand.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMembers = 100;

// What the fixture shares with the bench: the delay it waits before each
// answer, and the probes it holds now and at most.
struct FixtureState {
  std::atomic<int> delay_ms{50};
  std::atomic<int> active{0};
  std::atomic<int> peak{0};
  std::atomic<long> answered{0};
};

// The fixture runs in a process of its own, so that its threads and
// buffers are not in the bench's RSS: a thread per connection reads one
// head, waits, answers 204 and waits for the client to close.
struct Fixture {
  pid_t pid = -1;
  std::uint16_t port = 0;
  FixtureState* state = nullptr;

  static Fixture start() {
    Fixture f;
    void* shared = ::mmap(nullptr, sizeof(FixtureState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    f.state = new (shared) FixtureState();
    const int lfd = vexa::bench::listen_loopback(f.port);
    f.pid = ::fork();
    if (f.pid == 0) {
      FixtureState& s = *f.state;
      for (;;) {
        const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread([fd, &s] {
          std::string head;
          char buf[1024];
          while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
          }
          const int now = s.active.fetch_add(1) + 1;
          int peak = s.peak.load();
          while (now > peak && !s.peak.compare_exchange_weak(peak, now)) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms.load()));
          s.active.fetch_sub(1);
          static const char reply[] = "HTTP/1.1 204 No Content\r\n\r\n";
          (void)!::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
          s.answered.fetch_add(1);
          while (::recv(fd, buf, sizeof buf, 0) > 0) {
          }
          ::close(fd);
        }).detach();
      }
    }
    ::close(lfd);
    return f;
  }
  void stop() const {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/gen204"; }
};

double seconds_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long rss_kib() { return vexa::bench::rss_kib(::getpid()); }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  const int memory_passes = argc > 1 ? std::max(3, std::atoi(argv[1])) : 120;
  const auto microsocks = vexa::testing::find_program("microsocks");
  if (!microsocks) {
    std::printf("microsocks is not installed\nworst ratio: not measured\n");
    return 0;
  }
  Fixture fixture = Fixture::start();
  vexa::testing::TempDir dir;
  const std::uint16_t socks_port = vexa::testing::free_tcp_port();
  vexa::testing::ChildProcess peer({*microsocks, "-i", "127.0.0.1", "-p", std::to_string(socks_port)}, "",
                                   dir.file("microsocks.err"));
  if (!vexa::testing::wait_for_tcp_port(socks_port, 10s)) {
    std::printf("microsocks did not start\n");
    fixture.stop();
    return 1;
  }

  std::string yaml = "proxies:\n";
  std::string members = "[";
  for (int i = 0; i < kMembers; ++i) {
    yaml += "  - {name: m" + std::to_string(i) +
            ", type: socks5, server: 127.0.0.1, port: " + std::to_string(socks_port) + "}\n";
    members += (i ? ", m" : "m") + std::to_string(i);
  }
  yaml += "proxy-groups:\n  - {name: g, type: fallback, url: '" + fixture.url() +
          "', interval: 0, proxies: " + members + "]}\n";
  vexa::testing::TestRuntime t{2};
  const vexa::rt::RuntimeServices services{t.runtime_ptr(), std::make_shared<vexa::rt::SystemRand>(),
                                           std::make_shared<vexa::base::SystemWallClock>(), t.strand()};
  auto raw = vexa::config::unmarshal_raw_config(yaml);
  if (!raw) return 1;
  auto build = vexa::hub::build_routing(*raw, services);
  if (!build) {
    std::printf("build: %s\n", build.error().message().c_str());
    return 1;
  }
  const auto provider = build->providers.at("g");
  auto* tester = build->proxies.at("g")->adapter()->as_group_tester();
  const auto member = build->proxies.at("m0");

  vexa::bench::Verdicts verdicts;
  auto pass = [&] { t.run([&]() -> vexa::io::Task<void> { co_await provider->health_check(); }()); };
  auto delay_test = [&] {
    return t.run([&]() -> vexa::io::Task<bool> {
      std::string url = fixture.url();  // named: co_await temporaries
      auto delays = co_await tester->url_test(std::move(url), {}, std::chrono::seconds(5));
      co_return delays.has_value() && delays->size() == kMembers;
    }());
  };

  std::vector<double> lone;
  for (int i = 0; i < 7; ++i)
    lone.push_back(seconds_of([&] {
      t.run([&]() -> vexa::io::Task<void> {
        std::string url = fixture.url();  // named: co_await temporaries
        (void)co_await member->url_test(std::move(url), {});
      }());
    }));
  const double lone_s = median(lone);
  std::printf("fixture delay %d ms; one lone probe %.1f ms\n", fixture.state->delay_ms.load(), lone_s * 1e3);

  std::vector<double> passes;
  fixture.state->peak = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(1100ms);  // past the reuse window
    passes.push_back(seconds_of(pass));
  }
  const int pass_peak = fixture.state->peak.load();
  std::printf("health-check pass: %.1f ms, %d probes in flight at peak\n", median(passes) * 1e3, pass_peak);
  verdicts.check("pass / (10 x lone probe)", median(passes) / (10 * lone_s), 1.15, false);
  verdicts.check("pass: probes in flight at peak / 10", pass_peak / 10.0, 1.0, false);
  if (pass_peak < 10) std::printf("  (fewer than 10 in flight at peak: the pass did not fill its window)\n");

  std::vector<double> tests;
  bool all_answered = true;
  fixture.state->peak = 0;
  for (int i = 0; i < 3; ++i) tests.push_back(seconds_of([&] { all_answered = delay_test() && all_answered; }));
  const int test_peak = fixture.state->peak.load();
  std::printf("group delay test: %.1f ms, %d probes in flight at peak%s\n", median(tests) * 1e3, test_peak,
              all_answered ? "" : " (some members did not answer)");
  verdicts.check("delay test / (4 x lone probe)", median(tests) / (4 * lone_s), 1.15, false);
  verdicts.check("delay test: probes in flight at peak / 32", test_peak / 32.0, 1.0, false);

  // Memory: no delay, so that a pass is the bookkeeping and the sockets.
  fixture.state->delay_ms = 0;
  std::this_thread::sleep_for(1100ms);
  const long before = rss_kib();
  pass();
  const long after_first = rss_kib();
  long settled = 0;
  long low = 0, high = 0;
  for (int i = 1; i < memory_passes; ++i) {
    std::this_thread::sleep_for(1050ms);
    pass();
    const long now = rss_kib();
    if (i == 3) settled = low = high = now;
    if (i >= 3) {
      low = std::min(low, now);
      high = std::max(high, now);
    }
  }
  std::printf(
      "memory over %d passes: RSS %ld KiB before, %ld after the first, %ld..%ld KiB after the 4th on "
      "(%ld answered probes in all)\n",
      memory_passes, before, after_first, low, high, fixture.state->answered.load());
  verdicts.check("first pass RSS growth KiB / 256", static_cast<double>(after_first - before) / 256.0, 1.0, false);
  verdicts.check("later passes: RSS drift KiB / 64",
                 static_cast<double>(std::max(high - settled, settled - low)) / 64.0, 1.0, false);

  peer.stop();
  fixture.stop();
  verdicts.print_worst();
  return 0;
}
