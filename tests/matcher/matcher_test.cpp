/*
 * Drives the matcher with in-memory proxies, a hosts table and a fixed resolver, and checks which
 * proxy, rule, error and rewritten destination come back. Rules are written as short R literals,
 * turned into rule objects by build, and handed to a new matcher by make_matcher. The fixture
 * installs its proxies and hosts in process-wide state before a matcher is asked, so a test that
 * changes proxies has to install the changed map again. A table of cases covers routing, and
 * separate tests cover mode changes, rule statistics, abort, protected UDP and the connection
 * chain.
 */
#include "tunnel/matcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/hosts.hpp"
#include "matcher/matcher_fixture.hpp"
#include "outbound/conn.hpp"
#include "outbound/direct.hpp"
#include "rt/dialer.hpp"
#include "rt/rand.hpp"
#include "rules/domain.hpp"
#include "rules/ip_cidr.hpp"
#include "rules/match.hpp"
#include "rules/network.hpp"
#include "rules/rule_table.hpp"
#include "tunnel/dns_resolver.hpp"
#include "tunnel/registry.hpp"

namespace vexa::tunnel {
namespace {

using base::IpAddr;
using constant::Metadata;
using constant::NetworkKind;
using test::FakeOutbound;
using test::TableResolver;

// A rule as a test writes it: kind, payload, target, and the no-resolve flag
// of the address kinds.
struct R {
  // These views point at literals in the tests. build copies the text it keeps into std::string,
  // so they have to stay valid just until build returns.
  std::string_view kind;
  // Read according to kind: a domain or suffix, "udp" or another network word, or address/length.
  // It is ignored for MATCH.
  std::string_view payload;
  std::string_view target;
  bool no_resolve = false;
};

// Unknown kinds are not reported: whatever is not named here falls through to a catch-all rule,
// which is also how "MATCH" is built. A misspelt kind in a test would therefore match everything.
std::unique_ptr<rules::Rule> build(const R& r) {
  const std::string target(r.target);
  if (r.kind == "DOMAIN") return std::make_unique<rules::DomainRule>(std::string(r.payload), target);
  if (r.kind == "DOMAIN-SUFFIX") return std::make_unique<rules::DomainSuffixRule>(std::string(r.payload), target);
  if (r.kind == "NETWORK") {
    // Anything but "udp" counts as TCP.
    return std::make_unique<rules::NetworkRule>(r.payload == "udp" ? NetworkKind::Udp : NetworkKind::Tcp, target);
  }
  if (r.kind == "IP-CIDR") {
    const auto slash = r.payload.find('/');
    const auto ip = IpAddr::parse(r.payload.substr(0, slash));
    const auto len = static_cast<std::uint8_t>(std::stoi(std::string(r.payload.substr(slash + 1))));
    // The literal false is fixed for these tests; the flag after it is the one a test sets to keep
    // the rule from asking for a resolution.
    return std::make_unique<rules::IpCidrRule>(rules::IpNetwork::make(*ip, len).value(), target, false, r.no_resolve);
  }
  return std::make_unique<rules::MatchRule>(target);
}

// Keeps the written order, which decides the outcome: the tests rely on an earlier usable rule
// winning over a later one.
rules::RuleList build_all(const std::vector<R>& written) {
  rules::RuleList list;
  for (const auto& r : written) list.push_back(build(r));
  return list;
}

// One row of the outcome table. Rows use designated initializers, so fields must be named in
// declaration order, and those left out keep the defaults given here.
struct Case {
  const char* label;
  TunnelMode mode;
  std::vector<R> rules = {};
  // Metadata.
  const char* host = "";
  // Empty means the flow brings no address, which is different from an address that fails to
  // parse.
  const char* destination = "";
  NetworkKind network = NetworkKind::Tcp;
  const char* special_proxy = "";
  const char* special_rules = "";
  bool protected_flow = false;
  // Expected: the proxy's name, or the error text.
  const char* proxy = "";
  // When non-empty, the match must fail with exactly this text, and proxy, rule and payload are
  // not looked at. The lookups and destination_after expectations are still checked.
  const char* error = "";
  const char* rule = "";  // display name of the rule type, "" for none
  const char* payload = "";
  // Calls expected to reach the resolver during this one case. Zero also proves that an address
  // came from the hosts table or from the flow itself.
  int lookups = 0;
  // Text of the destination address once matching is over; empty when the flow must still have
  // none.
  const char* destination_after = "";
};

class MatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProxyMap proxies;
    // Registers the wrapped outbound but returns the bare one, because set_member belongs to
    // FakeOutbound and is not reachable through the proxy pointer.
    auto add = [&](const char* name, outbound::AdapterType type, bool udp) {
      auto outbound = std::make_shared<FakeOutbound>(name, type, udp);
      proxies[name] = test::wrap(outbound, rt_);
      return outbound;
    };
    add("DIRECT", outbound::AdapterType::Direct, true);
    add("REJECT", outbound::AdapterType::Reject, true);
    add("A", outbound::AdapterType::Socks5, true);
    add("B", outbound::AdapterType::Http, false);
    add("pass", outbound::AdapterType::Pass, true);
    add("relay", outbound::AdapterType::Relay, true);
    // A member must be added before the group that names it: operator[] on a missing name would
    // insert a null proxy and leave the group acting as a leaf.
    add("grp-pass", outbound::AdapterType::Selector, true)->set_member(proxies["pass"]);
    add("sel", outbound::AdapterType::Selector, true)->set_member(proxies["A"]);
    add("sel-direct", outbound::AdapterType::Selector, true)->set_member(proxies["DIRECT"]);
    add("outer", outbound::AdapterType::Fallback, true)->set_member(proxies["grp-pass"]);
    // The call to add is sequenced before its argument is evaluated, so proxies["loop"] already
    // holds this very proxy when it is made its own member.
    add("loop", outbound::AdapterType::Selector, true)->set_member(proxies["loop"]);
    // Copied before the map is moved away. The copy holds the same pointers as the registry, which
    // lets tests compare results by identity, and it keeps group members alive, since groups hold
    // them weakly.
    proxies_ = proxies;
    update_proxies(std::move(proxies), {}, {});

    auto hosts = std::make_shared<dns::Hosts>();
    hosts->insert("h.test", dns::HostValue::addresses({*IpAddr::parse("127.0.0.7")}));
    hosts->insert("empty.test", dns::HostValue::addresses({}));
    dns::set_global_hosts(std::move(hosts));
  }

  // The hosts table is process-wide and would otherwise still answer for h.test in later tests.
  void TearDown() override { dns::set_global_hosts(nullptr); }

  // wrapped: the main rules counted, as the configuration installs them.
  std::shared_ptr<Matcher> make_matcher(TunnelMode mode, const std::vector<R>& main_rules, bool wrapped = false) {
    // The one sub-rule set, "s", sends everything to A. Cases that select it give their main rules
    // the target B, so the proxy shows which list was walked.
    auto set = std::make_shared<const rules::RuleList>(build_all({{"MATCH", "", "A"}}));
    auto sub_rules = std::make_shared<const rules::SubRuleTable>(
        std::map<std::string, rules::SharedRuleList, std::less<>>{{"s", set}});
    // Built in both variants; the wrapped one then replaces it with a table sized for the rules,
    // filled in the same order and sealed after the last one is added.
    rules::RuleTable list = build_all(main_rules);
    if (wrapped) {
      list = rules::RuleTable(main_rules.size(), true);
      for (const auto& r : main_rules) list.add(build(r));
      list.seal();
    }
    return std::make_shared<Matcher>(MatcherOptions{std::move(list), std::move(sub_rules), resolver_,
                                                    std::make_shared<const HostsLookup>(rand_), mode});
  }

  // Declared first and therefore destroyed last, after the proxies below that were created with
  // its runtime pointer.
  testing::TestRuntime rt_;
  ProxyMap proxies_;
  rt::RuntimeRandPtr rand_ = std::make_shared<rt::SystemRand>();
  // Shared by the matchers make_matcher builds, so its call counter keeps growing within a test.
  // Compare differences, not totals.
  std::shared_ptr<TableResolver> resolver_ = std::make_shared<TableResolver>(std::map<std::string, IpAddr>{
      {"ten.test", *IpAddr::parse("10.1.2.3")},
      {"eleven.test", *IpAddr::parse("11.0.0.1")},
      {"h.test", *IpAddr::parse("10.9.9.9")},
  });
};

// Runs each row twice, with a bare and a wrapped rule table, against a new matcher each time so
// that no mode or statistics carry over.
TEST_F(MatcherTest, Outcomes) {
  using M = TunnelMode;
  const NetworkKind udp = NetworkKind::Udp;
  const std::vector<Case> cases = {
      // The special proxy comes first: before hosts, mode and rules.
      {.label = "special beats direct mode",
       .mode = M::Direct,
       .rules = {{"MATCH", "", "B"}},
       .special_proxy = "A",
       .proxy = "A"},
      {.label = "unknown special",
       .mode = M::Rule,
       .rules = {{"MATCH", "", "B"}},
       .special_proxy = "nope",
       .error = "proxy nope not found"},
      {.label = "special skips hosts", .mode = M::Rule, .host = "h.test", .special_proxy = "A", .proxy = "A"},
      {.label = "special protected direct",
       .mode = M::Rule,
       .network = udp,
       .special_proxy = "DIRECT",
       .protected_flow = true,
       .error = "protected UDP route unavailable"},
      {.label = "special protected group",
       .mode = M::Rule,
       .network = udp,
       .special_proxy = "sel",
       .protected_flow = true,
       .proxy = "sel"},
      // Modes.
      {.label = "global without GLOBAL",
       .mode = M::Global,
       .rules = {{"MATCH", "", "A"}},
       .error = "proxy GLOBAL not found"},
      {.label = "direct mode", .mode = M::Direct, .rules = {{"MATCH", "", "A"}}, .proxy = "DIRECT"},
      {.label = "direct mode protected",
       .mode = M::Direct,
       .network = udp,
       .protected_flow = true,
       .error = "protected UDP route unavailable"},
      {.label = "direct mode takes the hosts address",
       .mode = M::Direct,
       .host = "h.test",
       .proxy = "DIRECT",
       .destination_after = "127.0.0.7"},
      // Hosts.
      {.label = "hosts address",
       .mode = M::Rule,
       .rules = {{"IP-CIDR", "127.0.0.7/32", "A", true}, {"MATCH", "", "B"}},
       .host = "h.test",
       .proxy = "A",
       .rule = "IPCIDR",
       .payload = "127.0.0.7/32",
       .destination_after = "127.0.0.7"},
      {.label = "hosts replaces the address",
       .mode = M::Rule,
       .rules = {{"MATCH", "", "B"}},
       .host = "h.test",
       .destination = "1.2.3.4",
       .proxy = "B",
       .rule = "Match",
       .destination_after = "127.0.0.7"},
      {.label = "hosts entry without address keeps it",
       .mode = M::Rule,
       .rules = {{"MATCH", "", "B"}},
       .host = "empty.test",
       .destination = "1.2.3.4",
       .proxy = "B",
       .rule = "Match",
       .destination_after = "1.2.3.4"},
      // Two passes with one lazy resolution.
      {.label = "resolve then IP rule",
       .mode = M::Rule,
       .rules = {{"IP-CIDR", "10.0.0.0/8", "A"}, {"MATCH", "", "B"}},
       .host = "ten.test",
       .proxy = "A",
       .rule = "IPCIDR",
       .payload = "10.0.0.0/8",
       .lookups = 1,
       .destination_after = "10.1.2.3"},
      {.label = "no-resolve keeps the catch-all",
       .mode = M::Rule,
       .rules = {{"IP-CIDR", "10.0.0.0/8", "A", true}, {"MATCH", "", "B"}},
       .host = "ten.test",
       .proxy = "B",
       .rule = "Match"},
      {.label = "resolved outside the network",
       .mode = M::Rule,
       .rules = {{"IP-CIDR", "10.0.0.0/8", "A"}, {"MATCH", "", "B"}},
       .host = "eleven.test",
       .proxy = "B",
       .rule = "Match",
       .lookups = 1,
       .destination_after = "11.0.0.1"},
      {.label = "unresolvable host",
       .mode = M::Rule,
       .rules = {{"IP-CIDR", "10.0.0.0/8", "A"}, {"MATCH", "", "B"}},
       .host = "nx.test",
       .proxy = "B",
       .rule = "Match",
       .lookups = 1},
      {.label = "address brought along",
       .mode = M::Rule,
       .rules = {{"IP-CIDR", "10.0.0.0/8", "A"}, {"MATCH", "", "B"}},
       .destination = "10.1.2.3",
       .proxy = "A",
       .rule = "IPCIDR",
       .payload = "10.0.0.0/8",
       .destination_after = "10.1.2.3"},
      {.label = "domain decides before any address rule",
       .mode = M::Rule,
       .rules = {{"DOMAIN", "ten.test", "B"}, {"IP-CIDR", "10.0.0.0/8", "A"}},
       .host = "ten.test",
       .proxy = "B",
       .rule = "Domain",
       .payload = "ten.test"},
      {.label = "earlier address rule wins after resolution",
       .mode = M::Rule,
       .rules = {{"IP-CIDR", "10.0.0.0/8", "A"}, {"DOMAIN", "ten.test", "B"}},
       .host = "ten.test",
       .proxy = "A",
       .rule = "IPCIDR",
       .payload = "10.0.0.0/8",
       .lookups = 1,
       .destination_after = "10.1.2.3"},
      {.label = "no match falls back to DIRECT",
       .mode = M::Rule,
       .rules = {{"DOMAIN-SUFFIX", "b.c", "A"}},
       .host = "ab.c",
       .proxy = "DIRECT"},
      {.label = "suffix",
       .mode = M::Rule,
       .rules = {{"DOMAIN-SUFFIX", "b.c", "A"}},
       .host = "a.b.c",
       .proxy = "A",
       .rule = "DomainSuffix",
       .payload = "b.c"},
      // Skipped rules.
      {.label = "unknown target",
       .mode = M::Rule,
       .rules = {{"MATCH", "", "nope"}, {"MATCH", "", "B"}},
       .proxy = "B",
       .rule = "Match"},
      {.label = "target names differ in case", .mode = M::Rule, .rules = {{"MATCH", "", "a"}}, .proxy = "DIRECT"},
      {.label = "pass",
       .mode = M::Rule,
       .rules = {{"MATCH", "", "pass"}, {"MATCH", "", "B"}},
       .proxy = "B",
       .rule = "Match"},
      {.label = "group on pass",
       .mode = M::Rule,
       .rules = {{"MATCH", "", "grp-pass"}, {"MATCH", "", "B"}},
       .proxy = "B",
       .rule = "Match"},
      {.label = "pass deeper on the chain", .mode = M::Rule, .rules = {{"MATCH", "", "outer"}}, .proxy = "DIRECT"},
      {.label = "group reaching itself",
       .mode = M::Rule,
       .rules = {{"MATCH", "", "loop"}, {"MATCH", "", "B"}},
       .proxy = "B",
       .rule = "Match"},
      {.label = "group answered, not its member",
       .mode = M::Rule,
       .rules = {{"MATCH", "", "sel"}},
       .proxy = "sel",
       .rule = "Match"},
      {.label = "udp misfit falls back",
       .mode = M::Rule,
       .rules = {{"MATCH", "", "B"}},
       .network = udp,
       .proxy = "DIRECT"},
      {.label = "udp misfit, later rule",
       .mode = M::Rule,
       .rules = {{"MATCH", "", "B"}, {"MATCH", "", "A"}},
       .network = udp,
       .proxy = "A",
       .rule = "Match"},
      {.label = "network rule",
       .mode = M::Rule,
       .rules = {{"NETWORK", "udp", "B"}, {"MATCH", "", "A"}},
       .proxy = "A",
       .rule = "Match"},
      // Protected flows need a protocol outbound that carries UDP.
      {.label = "protected fallback",
       .mode = M::Rule,
       .rules = {{"MATCH", "", "B"}},
       .network = udp,
       .protected_flow = true,
       .error = "protected UDP route unavailable"},
      {.label = "protected skips built-ins",
       .mode = M::Rule,
       .rules = {{"MATCH", "", "DIRECT"}, {"MATCH", "", "relay"}, {"MATCH", "", "sel-direct"}, {"MATCH", "", "sel"}},
       .network = udp,
       .protected_flow = true,
       .proxy = "sel",
       .rule = "Match"},
      {.label = "protected leaf",
       .mode = M::Rule,
       .rules = {{"MATCH", "", "A"}},
       .network = udp,
       .protected_flow = true,
       .proxy = "A",
       .rule = "Match"},
      // Sub-rule sets.
      {.label = "special rules",
       .mode = M::Rule,
       .rules = {{"MATCH", "", "B"}},
       .special_rules = "s",
       .proxy = "A",
       .rule = "Match"},
      {.label = "missing special rules",
       .mode = M::Rule,
       .rules = {{"MATCH", "", "B"}},
       .special_rules = "zz",
       .proxy = "B",
       .rule = "Match"},
  };
  // Bare, and wrapped as the configuration installs them: the wrapped main
  // list is walked with its statistics per pass, and must route alike.
  for (const bool wrapped : {false, true}) {
    for (const auto& c : cases) {
      // Both traces appear in a failure message, which is the way to tell which row and which
      // variant failed.
      SCOPED_TRACE(c.label);
      SCOPED_TRACE(wrapped ? "wrapped" : "bare");
      const int lookups_before = resolver_->calls();
      auto matcher = make_matcher(c.mode, c.rules, wrapped);
      Metadata md;
      md.host = c.host;
      // An empty text leaves the address unset instead of parsing "".
      if (*c.destination) md.destination_ip = IpAddr::parse(c.destination);
      md.network = c.network;
      md.special_proxy = c.special_proxy;
      md.special_rules = c.special_rules;
      // The metadata is passed as an lvalue and changed by the match: a hosts or resolver address
      // is written into it, which the last check of the loop reads back.
      const MatchResult got = rt_.run(matcher->match_protected(md, c.protected_flow));
      if (*c.error) {
        // A failed ASSERT leaves the whole test body, so the remaining rows are not run; a failed
        // EXPECT lets them go on.
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), c.error);
      } else {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        // Compares pointers, not names. For the row with target "sel" this proves that the group
        // itself is returned and not its member A.
        EXPECT_EQ(got->proxy, proxies_.at(c.proxy));
        // The rule is unset when no rule decided: a special proxy, direct mode, or the fall back
        // to DIRECT after the list ran out.
        EXPECT_EQ(got->rule ? rules::rule_type_name(*got->rule) : "", c.rule);
        EXPECT_EQ(got->payload, c.payload);
      }
      EXPECT_EQ(resolver_->calls() - lookups_before, c.lookups);
      // A resolved address stays even if the address rule then misses: eleven.test goes to B yet
      // ends with 11.0.0.1.
      EXPECT_EQ(Metadata::ip_text(md.destination_ip), c.destination_after);
    }
  }
}

// The fixture has no proxy called GLOBAL, so it is added to a copy of the registry and the copy
// installed. One matcher then goes through three modes, showing that set_mode takes effect on the
// next match without a rebuild.
TEST_F(MatcherTest, GlobalModeAndModeChanges) {
  auto proxies = proxies_snapshot();
  auto global = test::wrap(std::make_shared<FakeOutbound>("GLOBAL", outbound::AdapterType::Selector, true), rt_);
  proxies["GLOBAL"] = global;
  update_proxies(std::move(proxies), {}, {});

  auto matcher = make_matcher(TunnelMode::Global, {{"MATCH", "", "A"}});
  Metadata md;
  auto got = rt_.run(matcher->match_metadata(md));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->proxy, global);
  // Global mode answers without consulting the rules, so no rule is reported although a catch-all
  // exists.
  EXPECT_FALSE(got->rule);

  matcher->set_mode(TunnelMode::Rule);
  got = rt_.run(matcher->match_metadata(md));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->proxy, proxies_.at("A"));
  matcher->set_mode(TunnelMode::Direct);
  got = rt_.run(matcher->match_metadata(md));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->proxy, proxies_.at("DIRECT"));
}

// Counts evaluations and can be switched off, as the configuration's
// statistics wrapper does.
class CountedRule final : public rules::Rule, public rules::RuleExtra {
 public:
  // Takes ownership of the real rule and forwards to it, so type, payload and target read as if it
  // were not wrapped.
  explicit CountedRule(std::unique_ptr<rules::Rule> inner) : inner_(std::move(inner)) {}
  rules::RuleType rule_type() const override { return inner_->rule_type(); }
  rules::RuleMatch match(Metadata& md, const rules::MatchHelper& helper) const override {
    // Returns before the inner rule is asked, so a disabled rule leaves both counters alone and
    // cannot request a resolution.
    if (disabled_) return {};
    const auto got = inner_->match(md, helper);
    // The conditional yields a reference to one of the two counters, and that one is incremented.
    // They are mutable because match is const.
    ++(got.matched ? hits_ : misses_);
    return got;
  }
  const std::string& adapter() const override { return inner_->adapter(); }
  std::string payload() const override { return inner_->payload(); }
  // extra() is const but hands out an interface that can change the rule, hence the cast.
  // Returning non-null is what gives the rule's record its statistics.
  rules::RuleExtra* extra() const override { return const_cast<CountedRule*>(this); }
  void set_disabled(bool disabled) override { disabled_ = disabled; }
  bool is_disabled() const override { return disabled_; }
  std::uint64_t hit_count() const override { return hits_; }
  // The fixed values 7 here and 9 for misses are easy to recognise, so a record that mixed up the
  // two times would show it.
  std::chrono::nanoseconds hit_at() const override { return std::chrono::nanoseconds(7); }
  std::uint64_t miss_count() const override { return misses_; }
  std::chrono::nanoseconds miss_at() const override { return std::chrono::nanoseconds(9); }

 private:
  std::unique_ptr<rules::Rule> inner_;
  // Atomic because a match may run on a runtime thread while the test thread reads the counts.
  std::atomic<bool> disabled_{false};
  mutable std::atomic<std::uint64_t> hits_{0};
  mutable std::atomic<std::uint64_t> misses_{0};
};

// Follows one wrapped and one plain rule through matching, the snapshot and switching off. Rule
// indices are positions in the list, starting at 0.
TEST_F(MatcherTest, RuleRecordsAndSwitchingRulesOff) {
  rules::RuleList list;
  list.push_back(std::make_unique<CountedRule>(build({"IP-CIDR", "10.0.0.0/8", "A"})));
  list.push_back(build({"MATCH", "", "B"}));
  auto matcher = std::make_shared<Matcher>(MatcherOptions{std::move(list), nullptr, resolver_, nullptr});

  // Asked in both passes: counted twice.
  Metadata md;
  md.host = "eleven.test";
  auto got = rt_.run(matcher->match_metadata(md));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->proxy, proxies_.at("B"));

  auto records = matcher->rules_snapshot();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].index, 0u);
  EXPECT_EQ(records[0].type, rules::RuleType::IPCIDR);
  EXPECT_EQ(records[0].payload, "10.0.0.0/8");
  EXPECT_EQ(records[0].proxy, "A");
  EXPECT_EQ(records[0].size, -1);
  ASSERT_TRUE(records[0].extra);
  EXPECT_EQ(records[0].extra->miss_count, 2u);
  EXPECT_EQ(records[0].extra->hit_count, 0u);
  EXPECT_EQ(records[0].extra->hit_at.count(), 7);
  EXPECT_FALSE(records[0].extra->disabled);
  EXPECT_EQ(records[1].index, 1u);
  EXPECT_EQ(records[1].type, rules::RuleType::Match);
  // The plain catch-all has no statistics, so its record carries no extra part.
  EXPECT_FALSE(records[1].extra);

  matcher->set_rule_extra(0, true);
  matcher->set_rule_extra(1, true);  // no statistics: ignored
  matcher->set_rule_extra(9, true);  // past the end: ignored
  // Taken anew, because the earlier records date from before the switch.
  EXPECT_TRUE(matcher->rules_snapshot()[0].extra->disabled);

  // Switched off, the address rule neither matches nor asks for resolution.
  const int lookups_before = resolver_->calls();
  Metadata ten;
  ten.host = "ten.test";
  got = rt_.run(matcher->match_metadata(ten));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->proxy, proxies_.at("B"));
  EXPECT_EQ(resolver_->calls(), lookups_before);
}

// Waits for ever, and, like resolvers that answer none on any failure,
// turns its own cancellation into "no address".
class StallingResolver final : public io::IpResolver {
 public:
  io::Task<std::optional<IpAddr>> lookup_ip(std::string) override {
    namespace asio = boost::asio;
    // An hour is far beyond the waits in the test, so in practice the timer ends by cancellation.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    // Tells the test that the lookup has begun. A promise can be fulfilled once, so each instance
    // serves a single lookup; a second one would throw here.
    started_.set_value();
    // as_tuple delivers the cancellation as an error value instead of an exception, so the
    // coroutine goes on to the lines below and answers with no address.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    returned_ = true;
    co_return std::nullopt;
  }
  // May be called once per instance, since a promise gives out its future a single time.
  std::future<void> started() { return started_.get_future(); }
  bool returned() const { return returned_; }

 private:
  std::promise<void> started_;
  std::atomic<bool> returned_{false};
};

// An aborted match stops at the resolution: no second pass, no result.
TEST_F(MatcherTest, AbortDuringResolutionEndsTheMatch) {
  auto resolver = std::make_shared<StallingResolver>();
  auto started = resolver->started();
  auto counted = std::make_unique<CountedRule>(build({"IP-CIDR", "10.0.0.0/8", "A"}));
  // The list, and then the matcher, takes over the rule. This pointer stays valid because the test
  // holds the matcher until its end.
  const CountedRule* rule = counted.get();
  rules::RuleList list;
  list.push_back(std::move(counted));
  list.push_back(build({"MATCH", "", "B"}));
  auto matcher = std::make_shared<Matcher>(MatcherOptions{std::move(list), nullptr, resolver, nullptr});

  auto md = std::make_shared<Metadata>();
  md->host = "ten.test";
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The lambda captures nothing and takes shared pointers as parameters. Its closure is destroyed
  // at the end of this statement, while parameters are copied into the coroutine frame and keep
  // the matcher, metadata and flag alive even if an ASSERT ends the test early.
  auto task = rt_.runtime().spawn([](std::shared_ptr<Matcher> m, std::shared_ptr<Metadata> md,
                                     std::shared_ptr<std::atomic<bool>> answered) -> io::Task<> {
    (void)co_await m->match_metadata(*md);
    *answered = true;
  }(matcher, md, answered));
  // Waits until the lookup is under way; an earlier abort could end the task before the matcher
  // got to the resolution.
  ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  task.abort();
  // The task need not be over when abort returns, so it is polled for up to 2000 times 10 ms,
  // about 20 seconds.
  for (int i = 0; i < 2000 && !task.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(task.finished());
  // Together these show where the task stopped: the resolver did return its empty answer, yet the
  // code after the match did not run. One miss stands for the first pass; another walk of the list
  // would have made it two.
  EXPECT_TRUE(resolver->returned());
  EXPECT_FALSE(*answered);
  EXPECT_EQ(rule->miss_count(), 1u);
}

TEST_F(MatcherTest, ProtectedRouteCheck) {
  Metadata md;
  md.network = NetworkKind::Udp;
  // Builds a successful choice with no rule and no payload, as if the matcher had picked that
  // proxy. at() throws on a name the fixture lacks.
  const auto route = [&](const char* name) -> MatchResult { return RouteChoice{proxies_.at(name), {}, {}}; };
  EXPECT_TRUE(check_protected_udp_route(route("DIRECT"), md, false).has_value());
  EXPECT_TRUE(check_protected_udp_route(route("sel"), md, true).has_value());
  // Each is refused for its own reason: DIRECT is a built-in, B lacks UDP, sel-direct leads to
  // DIRECT, relay is a kind that is not accepted, and loop never arrives at a leaf.
  for (const char* refused : {"DIRECT", "B", "sel-direct", "relay", "loop"}) {
    const auto got = check_protected_udp_route(route(refused), md, true);
    ASSERT_FALSE(got.has_value()) << refused;
    EXPECT_EQ(got.error().message(), "protected UDP route unavailable");
  }
  // A match that already failed keeps its own error and is not reworded as an unavailable route.
  const auto error = check_protected_udp_route(base::fail(base::BaseError::message("x")), md, true);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().message(), "x");
}

// A group's connection lists the leaf it dialled and then the group, each
// with its provider.
TEST_F(MatcherTest, GroupRouteCarriesTheChain) {
  namespace asio = boost::asio;
  // Port 0 lets the system choose a free port, read back on the next line. Nothing needs to
  // accept: a listening TCP socket completes the handshake from its backlog.
  asio::ip::tcp::acceptor acceptor(rt_.context(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();

  // A real direct outbound, so that an actual connection is made and its chain can be read. The
  // fields have to be set before the struct is moved into Direct.
  outbound::AdapterBase leaf;
  leaf.kind = outbound::AdapterType::Direct;
  leaf.dialer = std::make_shared<rt::RuntimeDialer>(rt_.runtime_ptr(), rt::RuntimeDialerOptions{});
  leaf.runtime = rt_.runtime_ptr();
  leaf.name = "d";
  leaf.provider_name = "p";
  leaf.udp = true;
  auto d = test::wrap(std::make_shared<outbound::Direct>(std::move(leaf)), rt_);
  auto group = std::make_shared<FakeOutbound>("sel", outbound::AdapterType::Selector, true);
  group->set_member(d);
  auto proxies = proxies_snapshot();
  // Replaces the fixture's "sel" in the registry, while proxies_ still holds the old one; this
  // test therefore does not compare against proxies_.
  proxies["sel"] = test::wrap(group, rt_);
  proxies["d"] = d;
  update_proxies(std::move(proxies), {}, {});

  auto matcher = make_matcher(TunnelMode::Rule, {{"IP-CIDR", "127.0.0.0/8", "sel"}});
  Metadata md;
  md.destination_ip = IpAddr::parse("127.0.0.1");
  md.destination_port = port;
  // Capturing by reference is sound here because run blocks until the coroutine has finished, and
  // the closure lives until the end of this statement.
  auto conn = rt_.run([&]() -> io::Task<outbound::OutboundResult<outbound::OutboundConnPtr>> {
    auto route = co_await matcher->match_metadata(md);
    if (!route) co_return outbound::outbound_fail(route.error());
    co_return co_await route->proxy->dial_context(md);
  }());
  ASSERT_TRUE(conn.has_value()) << conn.error()->message();
  // The group adds itself after its member's dial has returned, so the leaf comes first. The
  // provider list runs in parallel: "p" belongs to "d", and the empty entry to the group, which
  // has no provider.
  EXPECT_EQ((*conn)->chains(), (std::vector<std::string>{"d", "sel"}));
  EXPECT_EQ((*conn)->provider_chains(), (std::vector<std::string>{"p", ""}));
  (void)(*conn)->close();
}

}  // namespace
}  // namespace vexa::tunnel
