// The packed rule table against the list of wrapped rule objects it
// replaced: generated lists of mixed kinds whose targets change in runs of
// any length, matched by two matchers side by side over the same records.
// Every answer, and every line's record with its counts, must agree.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <thread>
#include <atomic>
#include <string>
#include <vector>

#include "matcher/matcher_fixture.hpp"
#include "rt/rand.hpp"
#include "rules/parse.hpp"
#include "rules/rule_table.hpp"
#include "rules/wrapped_rule_list.hpp"
#include "tunnel/dns_resolver.hpp"
#include "tunnel/matcher.hpp"
#include "tunnel/registry.hpp"

namespace vexa::tunnel {
namespace {

using base::IpAddr;
using constant::Metadata;
using test::FakeOutbound;

// Few labels, so that many lines match one host and the first of them has
// to win.
const char* const kLabels[] = {"a", "b", "ex", "example", "com", "net", "lan"};
// B cannot carry UDP: its hits on UDP records are counted and passed over.
const char* const kTargets[] = {"DIRECT", "A", "B", "REJECT"};
const char* const kNetworks[] = {"10.0.0.0/8", "10.1.0.0/16", "192.168.0.0/16", "192.168.1.0/24"};

std::string name_of(std::mt19937& rng, int labels) {
  std::string out;
  for (int i = 0; i < labels; ++i) {
    if (i) out += '.';
    out += kLabels[rng() % std::size(kLabels)];
  }
  return out;
}

// Upper case here and there: the table keeps the lowered text, as the
// objects do.
std::string shout(std::mt19937& rng, std::string text) {
  if (rng() % 4 == 0)
    for (auto& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

std::vector<std::string> rule_lines(std::mt19937& rng, std::size_t count) {
  std::vector<std::string> lines;
  std::string target = kTargets[0];
  for (std::size_t i = 0; i < count; ++i) {
    // Runs of one target, from one line to many.
    if (rng() % 3 == 0) target = kTargets[rng() % std::size(kTargets)];
    std::string line;
    switch (rng() % 10) {
      case 0:
      case 1: line = "DOMAIN," + shout(rng, name_of(rng, 2 + static_cast<int>(rng() % 2))); break;
      case 2:
      case 3:
      case 4: line = "DOMAIN-SUFFIX," + shout(rng, name_of(rng, 1 + static_cast<int>(rng() % 3))); break;
      case 5: line = "DOMAIN-KEYWORD," + shout(rng, std::string(kLabels[rng() % std::size(kLabels)])); break;
      case 6:
      case 7: line = std::string("IP-CIDR,") + kNetworks[rng() % std::size(kNetworks)]; break;
      case 8:
        // Mostly with no-resolve, so that lists without one still resolve.
        line = std::string("IP-CIDR,") + kNetworks[rng() % std::size(kNetworks)];
        line += ",";
        line += target;
        line += ",no-resolve";
        lines.push_back(std::move(line));
        continue;
      default:
        // A MATCH inside the list too: what follows it is never asked.
        line = rng() % 4 == 0 ? "MATCH" : "DOMAIN-SUFFIX," + name_of(rng, 1);
        break;
    }
    lines.push_back(line + "," + target);
  }
  if (rng() % 2 == 0) lines.push_back("MATCH,DIRECT");
  return lines;
}

rules::RuleList parsed(const std::vector<std::string>& lines) {
  rules::RuleList list;
  for (const auto& text : lines) {
    auto rule = rules::parse_rule_line(rules::split_rule_line(text, true), nullptr);
    EXPECT_TRUE(rule) << text;
    if (rule) list.push_back(std::move(*rule));
  }
  return list;
}

Metadata record(std::mt19937& rng) {
  Metadata md;
  switch (rng() % 4) {
    case 0: break;  // an address only
    case 1: md.sniff_host = name_of(rng, 1 + static_cast<int>(rng() % 3)); [[fallthrough]];
    default: md.host = name_of(rng, 1 + static_cast<int>(rng() % 3));
  }
  if (md.host.empty() || rng() % 3 == 0) {
    const char* const bases[] = {"10.1.2.", "10.9.9.", "192.168.1.", "192.168.7.", "203.0.113."};
    md.destination_ip = IpAddr::parse(bases[rng() % std::size(bases)] + std::to_string(1 + rng() % 254));
  }
  md.network = rng() % 3 == 0 ? constant::NetworkKind::Udp : constant::NetworkKind::Tcp;
  md.destination_port = 443;
  return md;
}

class RuleTableDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProxyMap proxies;
    const auto add = [&](const char* name, outbound::AdapterType type, bool udp) {
      proxies[name] = test::wrap(std::make_shared<FakeOutbound>(name, type, udp), rt_);
    };
    add("DIRECT", outbound::AdapterType::Direct, true);
    add("REJECT", outbound::AdapterType::Reject, true);
    add("A", outbound::AdapterType::Socks5, true);
    add("B", outbound::AdapterType::Http, false);
    update_proxies(std::move(proxies), {}, {});
  }
  void TearDown() override { update_proxies({}, {}, {}); }

  std::shared_ptr<Matcher> matcher(rules::RuleTable table) {
    // Names that resolve: a second pass runs for them after an address
    // line asked.
    auto resolver = std::make_shared<test::TableResolver>(std::map<std::string, IpAddr>{
        {"a.example", *IpAddr::parse("10.1.2.3")},
        {"ex.com", *IpAddr::parse("192.168.1.9")},
        {"b.net", *IpAddr::parse("203.0.113.5")},
    });
    return std::make_shared<Matcher>(MatcherOptions{std::move(table), nullptr, std::move(resolver),
                                                    std::make_shared<const HostsLookup>(rand_), TunnelMode::Rule});
  }

  testing::TestRuntime rt_;
  rt::RuntimeRandPtr rand_ = std::make_shared<rt::SystemRand>();
};

std::string describe(const MatchResult& got) {
  if (!got) return "error " + got.error().message();
  return got->proxy->name() + " " + (got->rule ? std::string(rules::rule_type_name(*got->rule)) : "-") + " [" +
         got->payload + "]";
}

TEST_F(RuleTableDiffTest, SameAnswersRecordsAndCountsAsTheWrappedList) {
  std::mt19937 rng(20261217);
  for (int list = 0; list < 24; ++list) {
    const auto lines = rule_lines(rng, 1 + rng() % 160);
    SCOPED_TRACE("list " + std::to_string(list) + " of " + std::to_string(lines.size()) + " lines");
    auto wrapped = matcher(vexa::testing::wrapped_rule_list(parsed(lines)));
    rules::RuleTable table(lines.size(), true);
    for (auto& rule : parsed(lines)) table.add(std::move(rule));
    table.seal();
    auto packed = matcher(std::move(table));

    for (int i = 0; i < 300; ++i) {
      // Halfway some lines are switched off, and some back on later.
      if (i == 150 || i == 225) {
        for (int k = 0; k < 6; ++k) {
          const std::size_t index = rng() % (lines.size() + 2);  // past the end too
          const bool off = i == 150;
          wrapped->set_rule_extra(index, off);
          packed->set_rule_extra(index, off);
        }
      }
      const Metadata md = record(rng);
      Metadata old_md = md;
      Metadata new_md = md;
      const MatchResult old_got = rt_.run(wrapped->match_metadata(old_md));
      const MatchResult new_got = rt_.run(packed->match_metadata(new_md));
      ASSERT_EQ(describe(new_got), describe(old_got)) << "host " << md.host << " sniffed " << md.sniff_host;
      EXPECT_EQ(new_md.destination_ip, old_md.destination_ip);
    }

    const auto old_records = wrapped->rules_snapshot();
    const auto new_records = packed->rules_snapshot();
    ASSERT_EQ(new_records.size(), old_records.size());
    for (std::size_t i = 0; i < old_records.size(); ++i) {
      const RuleRecord& o = old_records[i];
      const RuleRecord& n = new_records[i];
      SCOPED_TRACE("line " + std::to_string(i) + " " + lines[i]);
      EXPECT_EQ(n.index, o.index);
      EXPECT_EQ(n.type, o.type);
      EXPECT_EQ(n.payload, o.payload);
      EXPECT_EQ(n.proxy, o.proxy);
      EXPECT_EQ(n.size, o.size);
      ASSERT_TRUE(o.extra && n.extra);
      EXPECT_EQ(n.extra->disabled, o.extra->disabled);
      EXPECT_EQ(n.extra->hit_count, o.extra->hit_count);
      EXPECT_EQ(n.extra->miss_count, o.extra->miss_count);
      // The two ran at different instants: only whether there is a time.
      EXPECT_EQ(n.extra->hit_at.count() > 0, o.extra->hit_at.count() > 0);
      EXPECT_EQ(n.extra->miss_at.count() > 0, o.extra->miss_at.count() > 0);
    }
  }
}

// A line kept as its object, which knows how often it was asked and what
// it answered: the figures the table must give for it. Asked for the host
// "boom" it throws, as an allocation inside a rule might.
class AskedRule final : public rules::Rule {
 public:
  explicit AskedRule(std::unique_ptr<rules::Rule> inner) : inner_(std::move(inner)) {}
  rules::RuleType rule_type() const override { return inner_->rule_type(); }
  rules::RuleMatch match(Metadata& metadata, const rules::MatchHelper& helper) const override {
    if (metadata.host == "boom") throw std::runtime_error("boom");
    const rules::RuleMatch got = inner_->match(metadata, helper);
    (got.matched ? matched : missed).fetch_add(1, std::memory_order_relaxed);
    return got;
  }
  const std::string& adapter() const override { return inner_->adapter(); }
  std::string payload() const override { return inner_->payload(); }

  mutable std::atomic<std::uint64_t> matched{0};
  mutable std::atomic<std::uint64_t> missed{0};

 private:
  std::unique_ptr<rules::Rule> inner_;
};

// Many threads walk one table while lines are switched off and on under
// them; some hits are turned down, so passes go on past them, and some
// walks end by an exception, in a line or in the caller's answer. Every
// line kept as its object must end with exactly the hits and misses it
// saw itself.
TEST_F(RuleTableDiffTest, CountsStayExactWhileThreadsWalkAndLinesSwitch) {
  std::mt19937 rng(20261218);
  for (int list = 0; list < 6; ++list) {
    const auto lines = rule_lines(rng, 20 + rng() % 140);
    SCOPED_TRACE("list " + std::to_string(list) + " of " + std::to_string(lines.size()) + " lines");
    rules::RuleTable table(lines.size(), true);
    std::vector<const AskedRule*> asked(lines.size(), nullptr);
    std::size_t index = 0;
    for (auto& rule : parsed(lines)) {
      if (rule->rule_type() == rules::RuleType::IPCIDR) {
        auto wrapped = std::make_unique<AskedRule>(std::move(rule));
        asked[index] = wrapped.get();
        rule = std::move(wrapped);
      }
      table.add(std::move(rule));
      ++index;
    }
    table.seal();

    // More threads than there are own slabs: the rest share one.
    constexpr int kThreads = static_cast<int>(rules::MissTimes::kOwnSlabs) + 4;
    constexpr int kWalks = 400;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, seed = rng()] {
        std::mt19937 own(seed);
        for (int w = 0; w < kWalks; ++w) {
          Metadata md = record(own);
          const int way = static_cast<int>(own() % 16);
          if (way == 0) md.host = "boom";
          const rules::PassClock pass;
          try {
            table.first(md, rules::MatchHelper(), [&](std::size_t at, const rules::RuleMatch&) {
              if (way == 1) throw std::runtime_error("answer");
              return (at + static_cast<std::size_t>(way)) % 3 != 0;
            });
          } catch (const std::runtime_error&) {
          }
        }
        running.fetch_sub(1);
      });
    }
    std::thread switcher([&, seed = rng()] {
      std::mt19937 own(seed);
      while (running.load() > 0) {
        const std::size_t at = own() % lines.size();
        table.set_disabled(at, !table.is_disabled(at));
        std::this_thread::yield();
      }
    });
    for (auto& t : threads) t.join();
    switcher.join();

    const auto stats = table.statistics();
    std::size_t checked = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (asked[i] == nullptr) continue;
      SCOPED_TRACE("line " + std::to_string(i) + " " + lines[i]);
      EXPECT_EQ(stats[i].hit_count, asked[i]->matched.load());
      EXPECT_EQ(stats[i].miss_count, asked[i]->missed.load());
      EXPECT_EQ(stats[i].miss_at > 0, asked[i]->missed.load() > 0);
      EXPECT_EQ(table.miss_count(i), stats[i].miss_count);
      ++checked;
    }
    EXPECT_GT(checked, 0u);
  }
}

}  // namespace
}  // namespace vexa::tunnel
