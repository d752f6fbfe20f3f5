// bench-group-select: what choosing a member costs a dial through a group of
// 1000 members, against the cheapest thing a dial does anyway (a loopback
// connect, accept and close), in the same run:
//
//   one choice      select, fallback (first member alive), url-test (cached
//                   choice), and each load-balance strategy: <= 0.05 of the
//                   loopback connection; a url-test recompute and fallback
//                   with only the last member alive: <= 2
//   all cores       select and consistent hashing from one thread per core:
//                   >= 0.6 x cores x one thread's rate
//   memory          RSS per `proxies:` entry loaded (10,000 entries) <= 1 KiB;
//                   per member reference (10 groups of 1000) <= 32 B
//
// The groups are built from a configuration document by the apply's own
// builders. Each memory figure is measured in a child process of its own,
// against the same build without the entries or references measured.
// Each figure is printed with its bound; the last line names the worst.
#include <malloc.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "group/group.hpp"
#include "group/group_kinds.hpp"
#include "config/raw_config.hpp"
#include "hub/apply_routing.hpp"
#include "group_choice.hpp"
#include "loopback_sockets.hpp"
#include "verdicts.hpp"
#include "rt/rand.hpp"
#include "support/test_runtime.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::bench::choices_per_second;
using vexa::bench::ChoiceRate;
using vexa::bench::destinations;
using vexa::bench::loopback_connection_ns;
using vexa::bench::ns_per_call;
using vexa::group::Group;
using vexa::group::ProxyPtr;

constexpr int kMembers = 1000;
constexpr const char* kUrl = "http://127.0.0.1:9/gen204";
constexpr const char* kLastUrl = "http://127.0.0.1:9/last";

std::string proxies_yaml(int count) {
  if (count == 0) return "";
  std::string out = "proxies:\n";
  for (int i = 0; i < count; ++i)
    out += "  - {name: p" + std::to_string(i) +
           ", type: socks5, server: 127.0.0.1, port: " + std::to_string(1024 + i % 60000) + "}\n";
  return out;
}

std::string member_list(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? ", p" : "p") + std::to_string(i);
  return out + "]";
}

struct Built {
  vexa::testing::TestRuntime t{2};
  vexa::rt::RuntimeServices services{t.runtime_ptr(), std::make_shared<vexa::rt::SystemRand>(),
                                     std::make_shared<vexa::base::SystemWallClock>(), t.strand()};
  std::optional<vexa::hub::RoutingBuild> build;

  bool load(const std::string& yaml) {
    auto raw = vexa::config::unmarshal_raw_config(yaml);
    if (!raw) {
      std::printf("config: %s\n", raw.error().message().c_str());
      return false;
    }
    auto b = vexa::hub::build_routing(*raw, services);
    if (!b) {
      std::printf("build: %s\n", b.error().message().c_str());
      return false;
    }
    build = std::move(*b);
    return true;
  }
  Group* group(const std::string& name) { return dynamic_cast<Group*>(build->proxies.at(name)->adapter().get()); }
  ProxyPtr proxy(const std::string& name) { return build->proxies.at(name); }
};

long rss_now_kib() {
  ::malloc_trim(0);
  return vexa::bench::rss_kib(::getpid());
}

long heap_in_use() { return static_cast<long>(::mallinfo2().uordblks); }

// What loading a document adds to the process, in bytes.
struct Growth {
  double rss = -1;
  double heap = 0;
};

// Loads `yaml` in a child process forked from this one, so every load
// starts from the same state. Each group's member list is read once, as
// the first dial through it does; the document is dropped before the
// measure.
Growth load_growth(const std::string& yaml) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Growth g;
    const long before = rss_now_kib();
    const long heap_before = heap_in_use();
    Built b;
    if (b.load(yaml)) {
      for (const auto& [name, proxy] : b.build->proxies)
        if (auto* group = dynamic_cast<Group*>(proxy->adapter().get())) (void)group->members(false);
      g.rss = static_cast<double>(rss_now_kib() - before) * 1024.0;
      g.heap = static_cast<double>(heap_in_use() - heap_before);
    }
    (void)!::write(fds[1], &g, sizeof g);
    ::_exit(0);
  }
  ::close(fds[1]);
  Growth g;
  if (::read(fds[0], &g, sizeof g) != sizeof g) g = {};
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return g;
}

// The growth from loading `full` beyond that from loading `base`, in bytes
// per unit: `full` is `base` plus the units measured.
double bytes_per_unit(const std::string& base, const std::string& full, int units) {
  const Growth without = load_growth(base);
  const Growth with = load_growth(full);
  if (without.rss < 0 || with.rss < 0) return -1;
  std::printf("    (heap in use: %.0f bytes per unit)\n", (with.heap - without.heap) / units);
  return (with.rss - without.rss) / units;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  vexa::bench::Verdicts verdicts;

  // Memory first, before this process has grown.
  std::printf("memory:\n");
  const std::string group_head = "proxy-groups:\n";
  const double per_entry = bytes_per_unit(proxies_yaml(0), proxies_yaml(10000), 10000);
  verdicts.check("RSS bytes per loaded entry (10,000)", per_entry, 1024, false);
  std::string ten_groups = group_head;
  for (int g = 0; g < 10; ++g)
    ten_groups += "  - {name: g" + std::to_string(g) + ", type: select, proxies: " + member_list(kMembers) + "}\n";
  const double per_ref = bytes_per_unit(proxies_yaml(kMembers), proxies_yaml(kMembers) + ten_groups, 10 * kMembers);
  verdicts.check("RSS bytes per member reference (10 x 1000)", per_ref, 32, false);

  const std::string members = member_list(kMembers);
  std::string yaml = proxies_yaml(kMembers) + group_head;
  auto add_group = [&](const std::string& name, const std::string& type, const std::string& extra, const char* url) {
    yaml += "  - {name: " + name + ", type: " + type + ", url: '" + url + "', interval: 0, proxies: " + members +
            extra + "}\n";
  };
  add_group("select", "select", "", kUrl);
  add_group("fallback", "fallback", "", kUrl);
  add_group("fallback-last", "fallback", "", kLastUrl);
  add_group("url-test", "url-test", ", tolerance: 50", kUrl);
  add_group("consistent-hashing", "load-balance", ", strategy: consistent-hashing", kUrl);
  add_group("round-robin", "load-balance", ", strategy: round-robin", kUrl);
  add_group("sticky-sessions", "load-balance", ", strategy: sticky-sessions", kUrl);
  Built b;
  if (!b.load(yaml)) return 1;
  // Every member alive with a delay for the test URL; for the second URL
  // only the last member is alive.
  for (int i = 0; i < kMembers; ++i) {
    auto p = std::dynamic_pointer_cast<vexa::group::ProxyWrapper>(b.proxy("p" + std::to_string(i)));
    p->record_result(kUrl, static_cast<std::uint16_t>(100 + (i * 37) % 900), true, true);
    p->record_result(kLastUrl, 100, true, i == kMembers - 1);
  }
  if (auto* s = b.group("select")->as_selectable(); !s || !s->set("p500")) return 1;
  const auto dests = destinations();

  const double base_ns = loopback_connection_ns();
  std::printf("loopback connect + accept + close: %.0f ns\n", base_ns);
  std::printf("one choice among %d members, ns and ratio to the loopback connection:\n", kMembers);
  struct Case {
    const char* label;
    const char* group;
    double bound;
    bool recompute = false;
  };
  const Case cases[] = {
      {"select", "select", 0.05},
      {"fallback (first alive)", "fallback", 0.05},
      {"url-test (cached)", "url-test", 0.05},
      {"load-balance consistent-hashing", "consistent-hashing", 0.05},
      {"load-balance round-robin", "round-robin", 0.05},
      {"load-balance sticky-sessions", "sticky-sessions", 0.05},
      {"url-test recompute", "url-test", 2, true},
      {"fallback (only the last alive)", "fallback-last", 2},
  };
  for (const Case& c : cases) {
    Group* g = b.group(c.group);
    auto* ut = dynamic_cast<vexa::group::URLTest*>(g);
    const double ns = ns_per_call([&](std::uint32_t i) {
      if (c.recompute) ut->reset_cache();
      (void)g->choose(dests[i % dests.size()], true);
    });
    std::printf("  %-34s %10.0f ns\n", c.label, ns);
    verdicts.check(std::string(c.label) + " / loopback connection", ns / base_ns, c.bound, false);
  }
  if (b.group("fallback-last")->choose(dests[0], false)->name() != "p999") std::printf("fallback-last: wrong member\n");

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("all %u cores, choices per second:\n", cores);
  for (const char* name : {"select", "consistent-hashing"}) {
    Group& g = *b.group(name);
    const ChoiceRate one = choices_per_second(g, 1, dests);
    const ChoiceRate all = choices_per_second(g, cores, dests);
    std::printf("  %-20s one thread %.2f M/s, %u threads %.2f M/s; per CPU second %.2f and %.2f M\n", name,
                one.per_second / 1e6, cores, all.per_second / 1e6, one.per_cpu_second / 1e6, all.per_cpu_second / 1e6);
    std::printf("    (per CPU second, %u threads / one: %.2f; under load the wall ratio is capped by the CPU share)\n",
                cores, all.per_cpu_second / one.per_cpu_second);
    verdicts.check(std::string(name) + ": all cores / (cores x one thread)", all.per_second / (one.per_second * cores),
                   0.6, true);
  }
  verdicts.print_worst();
  return 0;
}
