// The rule matcher over a long rule list that nothing matches before the
// final MATCH: every connection walks all of it. The rules once as the
// configuration installs them (each inside its statistics wrapper) and once
// bare, on 1 and on 8 threads sharing one matcher.
//
//   10k rules: domain, suffix, keyword, IPv4/IPv6 CIDR, source CIDR, port,
//   process and a few regex rules, seeded; then MATCH,DIRECT.
//
// Ends with "<metric>: <value>" lines; the ratios are what to compare (the
// machine may be busy).
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/unix_time.hpp"
#include "group/proxy.hpp"
#include "outbound/builtin.hpp"
#include "rt/dialer.hpp"
#include "rules/parse.hpp"
#include "rules/rule_table.hpp"
#include "support/test_runtime.hpp"
#include "tunnel/matcher.hpp"
#include "tunnel/registry.hpp"

namespace {

using namespace vexa;
using Clock = std::chrono::steady_clock;

// The random rules only: the closing MATCH comes on top, so a connection passes 10,000 rules
// before the 10,001st takes it.
constexpr std::size_t kRules = 10'000;

// Builds the list from a seeded generator, so both matchers and repeated runs with the same
// standard library get identical rules. Each branch draws values that `connections()` cannot hit,
// whatever the generator yields; changing either side means checking the other.
std::vector<std::string> rule_lines(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> letter(0, 25);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> percent(0, 99);
  const auto word = [&](int n) {
    std::string s(static_cast<std::size_t>(n), 'a');
    for (auto& c : s) c = static_cast<char>('a' + letter(rng));
    return s;
  };
  const char* targets[] = {"DIRECT", "REJECT", "PROXY"};
  std::vector<std::string> lines;
  lines.reserve(kRules + 1);
  for (std::size_t i = 0; i < kRules; ++i) {
    // The thresholds below are cumulative: p from 0 to 29 gives a suffix rule (about 30%), 30 to
    // 49 a full domain (20%), and only p = 99 a regex (1%, about 100 rules).
    const int p = percent(rng);
    std::string line;
    if (p < 30) {
      line = "DOMAIN-SUFFIX," + word(8) + ".com";
    } else if (p < 50) {
      line = "DOMAIN," + word(6) + "." + word(7) + ".net";
    } else if (p < 60) {
      // Nine letters cannot occur in a host such as "host7.unlisted.example", whose longest run of
      // letters is the eight of "unlisted".
      line = "DOMAIN-KEYWORD," + word(9);
    } else if (p < 80) {
      line = "IP-CIDR,10." + std::to_string(byte(rng)) + "." + std::to_string(byte(rng)) + ".0/24";
    } else if (p < 85) {
      // The decimal digits are read as a hexadecimal group, which stays valid: 255 gives
      // 2001:db8:255::/48.
      line = "IP-CIDR6,2001:db8:" + std::to_string(byte(rng)) + "::/48";
    } else if (p < 90) {
      line = "SRC-IP-CIDR,172.16." + std::to_string(byte(rng)) + ".0/24";
    } else if (p < 95) {
      // 443 is the connections' port: never listed.
      line = "DST-PORT," + std::to_string(1000 + byte(rng) * 10);
    } else if (p < 99) {
      // Ten letters, so never equal to the six-letter process name "client" of the connections.
      line = "PROCESS-NAME," + word(10);
    } else {
      // Five letters must come before the first digit, while the hosts have the four of "host"
      // there.
      line = "DOMAIN-REGEX,^" + word(5) + "[0-9]+\\." + word(4) + "$";
    }
    line += ",";
    line += targets[i % 3];
    if (line.starts_with("IP-CIDR")) line += ",no-resolve";
    lines.push_back(std::move(line));
  }
  lines.emplace_back("MATCH,DIRECT");
  return lines;
}

// Bare: a plain list of rule objects. Tracked: the table with statistics,
// as the configuration builds it.
rules::RuleTable build(const std::vector<std::string>& lines, bool tracked) {
  rules::RuleList list;
  rules::RuleTable table(lines.size(), true);
  for (const auto& text : lines) {
    auto rule = rules::parse_rule_line(rules::split_rule_line(text, true), nullptr);
    // One unparsable line ends the program, since a shorter list would make the figures
    // incomparable.
    if (!rule) {
      std::fprintf(stderr, "rule %s: %s\n", text.c_str(), rule.error().to_string().c_str());
      std::exit(1);
    }
    if (tracked) {
      table.add(std::move(*rule));
    } else {
      list.push_back(std::move(*rule));
    }
  }
  // The plain list converts to a RuleTable on return, and the table made above is dropped unused.
  // The tracked table is sealed once, after its last rule.
  if (!tracked) return list;
  table.seal();
  return table;
}

// Connections to names and addresses no rule lists.
std::vector<constant::Metadata> connections() {
  std::vector<constant::Metadata> out;
  for (int i = 0; i < 64; ++i) {
    constant::Metadata md;
    md.host = "host" + std::to_string(i) + ".unlisted.example";
    md.destination_ip = *base::IpAddr::parse("203.0.113." + std::to_string(i + 1));
    md.source_ip = *base::IpAddr::parse("192.168.1." + std::to_string(i + 10));
    md.destination_port = 443;
    md.source_port = static_cast<std::uint16_t>(40000 + i);
    md.process = "client";
    out.push_back(std::move(md));
  }
  return out;
}

// The rate sums all threads; the median is over the single matches of all threads pooled.
struct Run {
  double per_second = 0;
  double p50_ms = 0;
};

// Each thread matches for `duration` on an io_context of its own and
// times every match.
Run run(tunnel::Matcher& matcher, unsigned threads, std::chrono::milliseconds duration) {
  const auto conns = connections();
  // One slot per thread, sized before the threads start: each writes only its own, so no lock is
  // needed, and they are read only after the joins.
  std::vector<std::vector<double>> latencies(threads);
  std::vector<std::uint64_t> counts(threads, 0);
  std::atomic<bool> wrong{false};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads are still
    // running.
    pool.emplace_back([&, t] {
      boost::asio::io_context ctx;
      latencies[t].reserve(200'000);
      boost::asio::co_spawn(
          ctx,
          [&]() -> boost::asio::awaitable<void> {
            const auto end = start + duration;
            // Starting at t puts the threads on different connections: thread 3 begins with
            // conns[3].
            for (std::size_t i = t;; ++i) {
              // A fresh copy per match, so nothing stored in it carries over. Copying falls
              // outside the timed span but still lowers the matches per second.
              constant::Metadata md = conns[i % conns.size()];
              const auto before = Clock::now();
              const tunnel::MatchResult got = co_await matcher.match_metadata(md);
              const auto after = Clock::now();
              if (!got || got->rule != rules::RuleType::Match) wrong = true;
              latencies[t].push_back(std::chrono::duration<double, std::milli>(after - before).count());
              ++counts[t];
              // Tested after the match, so every thread records at least one latency and the
              // median below always has an element.
              if (after >= end) break;
            }
          },
          boost::asio::detached);
      ctx.run();
    });
  }
  for (auto& th : pool) th.join();
  // Measured after the joins, so matches that overran the deadline are divided by the time they
  // really took.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (wrong) {
    std::fprintf(stderr, "a connection did not fall to MATCH\n");
    std::exit(1);
  }
  std::vector<double> all;
  std::uint64_t total = 0;
  for (unsigned t = 0; t < threads; ++t) {
    total += counts[t];
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
  }
  // Only the middle element needs its sorted place, which is cheaper than a full sort. With an
  // even count it is the upper middle: 1, 2, 3, 4 gives 3.
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), all.end());
  return {static_cast<double>(total) / seconds, all[all.size() / 2]};
}

}  // namespace

int main() {
  vexa::testing::TestRuntime rt(1);
  auto clock = std::make_shared<base::SystemWallClock>();
  auto dialer = std::make_shared<rt::RuntimeDialer>(rt.runtime_ptr(), rt::RuntimeDialerOptions{});
  tunnel::ProxyMap proxies;
  proxies["DIRECT"] = std::make_shared<group::ProxyWrapper>(outbound::builtin_direct(dialer, rt.runtime_ptr()), clock,
                                                            rt.runtime_ptr(), false);
  proxies["REJECT"] = std::make_shared<group::ProxyWrapper>(outbound::builtin_reject(dialer, rt.runtime_ptr()), clock,
                                                            rt.runtime_ptr(), false);
  tunnel::update_proxies(std::move(proxies), {}, {"DIRECT", "REJECT"});

  // Both matchers are built from this one list, so they differ only in the statistics.
  const auto lines = rule_lines(20261216);
  tunnel::Matcher bare(
      tunnel::MatcherOptions{build(lines, false), nullptr, nullptr, nullptr, tunnel::TunnelMode::Rule});
  tunnel::Matcher tracked(
      tunnel::MatcherOptions{build(lines, true), nullptr, nullptr, nullptr, tunnel::TunnelMode::Rule});

  const auto duration = std::chrono::milliseconds(1500);
  const unsigned wide = 8;
  // Warm both lists once so the first figure pays no first-touch costs.
  (void)run(bare, 1, std::chrono::milliseconds(200));
  (void)run(tracked, 1, std::chrono::milliseconds(200));
  const Run bare1 = run(bare, 1, duration);
  const Run tracked1 = run(tracked, 1, duration);
  const Run bare8 = run(bare, wide, duration);
  const Run tracked8 = run(tracked, wide, duration);

  const auto show = [](const char* what, const Run& r) {
    std::printf("%-14s %9.0f matches/s  p50 %.3f ms\n", what, r.per_second, r.p50_ms);
  };
  show("bare, 1", bare1);
  show("tracked, 1", tracked1);
  show("bare, 8", bare8);
  show("tracked, 8", tracked8);
  // The counters add up over all three tracked runs, warm-up included. As each connection misses
  // the first rule and ends at MATCH, the two numbers should agree.
  const auto snapshot = tracked.rules_snapshot();
  std::printf("first rule: %llu misses, last rule %llu hits\n",
              static_cast<unsigned long long>(snapshot.front().extra->miss_count),
              static_cast<unsigned long long>(snapshot.back().extra->hit_count));
  // 1.0 would mean the statistics cost nothing; 0.9 means a tenth fewer matches per second.
  std::printf("tracked_vs_bare_1t: %.3f\n", tracked1.per_second / bare1.per_second);
  std::printf("tracked_vs_bare_8t: %.3f\n", tracked8.per_second / bare8.per_second);
  // Perfect scaling would give 8.0. Compare it with the bare figure below: a clearly lower value
  // here points to threads contending over the statistics.
  std::printf("tracked_8t_vs_1t: %.3f\n", tracked8.per_second / tracked1.per_second);
  std::printf("bare_8t_vs_1t: %.3f\n", bare8.per_second / bare1.per_second);
  std::printf("p50_ms_tracked_1t: %.3f\n", tracked1.p50_ms);
  std::printf("p50_ms_tracked_8t: %.3f\n", tracked8.p50_ms);
  // Empties the global registry while `rt` is still alive, since the registered proxies were built
  // on its runtime.
  tunnel::update_proxies({}, {}, {});
}
