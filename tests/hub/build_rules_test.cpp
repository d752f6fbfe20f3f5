/*
 * Checks the building of rule lists with their sub-rule sets, and of the sniffer's matchers and
 * settings. The rule tests skip YAML: document() fills a RawConfig directly, build_rule_lists
 * turns it into rules, and error_of() reduces the result to a message that is empty on success.
 * The sniffer test calls the smaller parsers first and then builds whole settings, using a
 * temporary home for the GeoSite file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/raw_config.hpp"
#include "constant/path.hpp"
#include "geodata/dat.hpp"
#include "hub/build_rules.hpp"
#include "hub/build_sniffer.hpp"
#include "rules/logic.hpp"
#include "support/process.hpp"

namespace vexa::hub {
namespace {

// The outbound names a rule may target. GONE is deliberately absent, and P serves both as an
// ordinary target and as a name that is no sub-rule set.
const NameSet kProxies = {"DIRECT", "REJECT", "P"};

// Both arguments are taken by value, so the moves empty only the copies. Callers rely on this:
// they read c.rules.size() after the call, or extend the same sets and build again.
config::RawConfig document(std::vector<std::string> rules,
                           std::vector<std::pair<std::string, std::vector<std::string>>> sub_rules = {}) {
  config::RawConfig raw;
  raw.rules = std::move(rules);
  for (auto& [name, lines] : sub_rules) raw.sub_rules[name] = std::move(lines);
  return raw;
}

std::string error_of(const base::Result<BuiltRules>& built) { return built ? "" : built.error().message(); }

TEST(BuildRules, ChecksTargetsBeforeTheRuleAndProvidersAfter) {
  struct Case {
    std::vector<std::string> rules;
    const char* error;
  };
  // Building stops at the first bad line, so the malformed X after 'DOMAIN,a' is not reported. The
  // unknown type FOO with target GONE yields the proxy error, which shows that the target is
  // looked up before the type. Rule sets are searched for inside logical rules as well, as the AND
  // case shows.
  const Case cases[] = {
      {{}, ""},
      {{"MATCH,DIRECT"}, ""},
      {{"MATCH,DIRECT", "DOMAIN,a", "X"}, "rules[1] [DOMAIN,a] error: format invalid"},
      {{"DOMAIN,a,DIRECT", "DOMAIN,b,DIRECT", "DOMAIN,c,GONE"},
       "rules[2] [DOMAIN,c,GONE] error: proxy [GONE] not found"},
      {{"FOO,x,GONE"}, "rules[0] [FOO,x,GONE] error: proxy [GONE] not found"},
      {{"SUB-RULE,(NETWORK,TCP),P"}, ""},  // an outbound passes as a target
      {{"AND,((RULE-SET,a),(DOMAIN,x)),DIRECT"},
       "rules[0] [AND,((RULE-SET,a),(DOMAIN,x)),DIRECT] error: rule set [a] not found"},
      {{"RULE-SET,known,DIRECT", "RULE-SET,q,DIRECT"}, "rules[1] [RULE-SET,q,DIRECT] error: rule set [q] not found"},
  };
  for (const auto& c : cases) {
    const auto built = build_rule_lists(document(c.rules), kProxies, {"known"});
    EXPECT_EQ(error_of(built), c.error);
    if (built) {
      EXPECT_TRUE(built->rules.counted());  // the main list is tracked
      EXPECT_EQ(built->rules.size(), c.rules.size());
    }
  }
}

TEST(BuildRules, SubRuleSetsAndTheirLoops) {
  struct Case {
    std::vector<std::pair<std::string, std::vector<std::string>>> sets;
    const char* error;
  };
  const Case cases[] = {
      {{{"A", {"SUB-RULE,(NETWORK,TCP),B"}}, {"B", {"SUB-RULE,(NETWORK,UDP),A"}}},
       "sub-rule error: circular references [A->B->A]"},
      {{{"A", {"SUB-RULE,(NETWORK,TCP),A"}}}, "sub-rule error: circular references [A->A]"},
      {{{"A", {"MATCH,DIRECT"}}, {"B", {"DOMAIN,x,DIRECT", "SUB-RULE,(NETWORK,TCP),P"}}},
       "sub-rule[1:B] error: [P] not found"},
      {{{"A", {"DOMAIN,x"}}}, "sub-rules[A][0] [DOMAIN,x] error: format invalid"},
      {{{"", {"MATCH,DIRECT"}}}, "sub-rule name is empty"},
      {{{"A", {"SUB-RULE,(NETWORK,TCP),C"}}, {"B", {"SUB-RULE,(NETWORK,TCP),C"}}, {"C", {"MATCH,DIRECT"}}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(build_rule_lists(document({"MATCH,DIRECT"}, c.sets), kProxies, {})), c.error);
  }
  // Sub-rule sets are not tracked; a set named before it is defined resolves.
  const auto built = build_rule_lists(
      document({"SUB-RULE,(NETWORK,TCP),z"}, {{"a", {"SUB-RULE,(DST-PORT,22),z"}}, {"z", {"MATCH,P"}}}), kProxies, {});
  ASSERT_TRUE(built.has_value()) << error_of(built);
  EXPECT_EQ(built->sub_rules->find("z")->front()->extra(), nullptr);
  constant::Metadata md;
  md.destination_port = 22;
  // The walk starts in set a, not in the main list: port 22 satisfies its DST-PORT condition,
  // control passes to z, and MATCH,P there supplies the adapter.
  const auto got = rules::walk_sub_rule_set(md, rules::MatchHelper(), "a", *built->sub_rules);
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(got.adapter, "P");
}

TEST(BuildRules, LoopCheckWalksSharedSetsOnce) {
  // A ladder of sets, each naming the next two: without remembering the
  // sets already verified the walk would take 2^40 steps.
  std::vector<std::pair<std::string, std::vector<std::string>>> sets;
  const int n = 40;
  // Padding to two digits makes the text order of the names equal their numeric order, so s00
  // comes first and the walk, and with it the reported path, starts there.
  const auto name = [](int i) { return "s" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> lines;
    if (i + 1 < n) lines.push_back("SUB-RULE,(NETWORK,TCP)," + name(i + 1));
    if (i + 2 < n) lines.push_back("SUB-RULE,(NETWORK,UDP)," + name(i + 2));
    lines.push_back("MATCH,DIRECT");
    sets.emplace_back(name(i), std::move(lines));
  }
  EXPECT_EQ(error_of(build_rule_lists(document({"MATCH,DIRECT"}, sets), kProxies, {})), "");
  // Pointing the last set back at s00 turns the ladder into a loop. The walk follows each set's
  // first line, so it goes through s01 and s02 up to s39 before it meets s00 again; only the two
  // ends of that long path are compared.
  sets.back().second.insert(sets.back().second.begin(), "SUB-RULE,(NETWORK,TCP)," + name(0));
  const std::string error = error_of(build_rule_lists(document({"MATCH,DIRECT"}, sets), kProxies, {}));
  EXPECT_TRUE(error.starts_with("sub-rule error: circular references [s00->s01->s02->")) << error;
  EXPECT_TRUE(error.ends_with("->s39->s00]")) << error;
}

TEST(BuildSniffer, ListsAndProtocols) {
  EXPECT_EQ(parse_sniffer_kind("tls").value(), sniffer::SnifferKind::Tls);
  EXPECT_EQ(parse_sniffer_kind("Http").value(), sniffer::SnifferKind::Http);
  EXPECT_EQ(parse_sniffer_kind("quic").value(), sniffer::SnifferKind::Quic);
  EXPECT_EQ(parse_sniffer_kind("ftp").error().message(), "not find the sniffer[ftp]");

  const auto domains = build_domain_matchers({"+.b.c", "RULE-SET:p,q", "*.x"}, "force-domain");
  ASSERT_TRUE(domains.has_value());
  // Rule-set probes come before the trie although '+.b.c' is written first, and the plain patterns
  // on either side of them share that one trie. Policy matchers differ here, as they keep the
  // written order.
  ASSERT_EQ(domains->size(), 3u);  // two rule-set probes, then the trie
  EXPECT_TRUE(domains->back()->matches("a.b.c"));
  EXPECT_TRUE(domains->back()->matches("y.x"));
  EXPECT_FALSE(domains->back()->matches("c"));
  EXPECT_FALSE(domains->front()->matches("a.b.c"));  // no provider p is registered
  EXPECT_EQ(build_domain_matchers({"ok.com", "a..b"}, "skip-domain").error().message(),
            "sniffer skip-domain 'a..b' format error: invalid domain");

  // GeoSite lists are loaded when the list is built.
  testing::TempDir home;
  geodata::GeoData geo{constant::Path(home.path(), {}, false)};
  // Must run before GeoSite.dat is written, as it expects the file to be missing. The later calls
  // use the same geo object and succeed, so a failed load must not be remembered.
  EXPECT_EQ(build_domain_matchers({"geosite:test"}, "force-domain", geo).error().message(),
            "sniffer force-domain geosite:test: geosite io error: " + home.file("GeoSite.dat") +
                ": No such file or directory (os error 2)");
  const auto site = geodata::encode_geosite_list(
      std::vector<geodata::GeoSiteEntry>{{"test", {{geodata::DomainKind::from_number(2), "site.test", {}}}}});
  testing::write_file(home.file("GeoSite.dat"), std::string(site.begin(), site.end()));
  EXPECT_EQ(build_domain_matchers({"GEOSITE:test,none"}, "skip-domain", geo).error().message(),
            "sniffer skip-domain geosite:none: list none not found");
  const auto listed = build_domain_matchers({"geosite:test,!test", "x.y"}, "force-domain", geo);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_TRUE((*listed)[0]->matches("a.site.test"));
  EXPECT_FALSE((*listed)[1]->matches("a.site.test"));
  EXPECT_FALSE((*listed)[0]->matches(""));
  EXPECT_FALSE((*listed)[1]->matches(""));  // an empty host never matches, negated or not

  const auto ips = build_ip_matchers({"10.0.0.0/8", "geoip:LAN", "192.168.0.0/16"}, "skip-src-address");
  ASSERT_TRUE(ips.has_value());
  ASSERT_EQ(ips->size(), 2u);
  EXPECT_TRUE(ips->front()->matches(*base::IpAddr::parse("172.16.0.1")));  // the lan test
  EXPECT_TRUE(ips->back()->matches(*base::IpAddr::parse("192.168.3.4")));  // the merged set
  EXPECT_FALSE(ips->back()->matches(*base::IpAddr::parse("172.16.0.1")));
  EXPECT_EQ(build_ip_matchers({"10.0.0.1"}, "skip-dst-address").error().message(),
            "sniffer skip-dst-address '10.0.0.1' format error: invalid ipcidr: 10.0.0.1");

  config::RawSniffer raw;
  raw.enable = true;
  raw.override_destination = true;
  raw.sniff["tls"].ports = {"443", "8443"};
  raw.sniff["HTTP"].override_destination = false;
  const auto settings = build_sniffer_settings(raw);
  ASSERT_TRUE(settings.has_value());
  // Entries do not follow the order of assignment: tls was set first, yet HTTP is entry 0. HTTP
  // keeps its own override of false, while tls, which sets none, takes the section's true. HTTP
  // also lists no ports and so falls back to its defaults.
  ASSERT_EQ(settings->entries.size(), 2u);
  EXPECT_EQ(settings->entries[0].sniffer->protocol(), "http1");
  EXPECT_FALSE(settings->entries[0].override_destination);
  EXPECT_TRUE(settings->entries[0].sniffer->supports_port(80));  // the default ports
  EXPECT_TRUE(settings->entries[1].sniffer->supports_port(8443));
  EXPECT_TRUE(settings->entries[1].override_destination);
  raw.sniff["tls"].ports = {"x"};
  EXPECT_EQ(build_sniffer_settings(raw).error().message(), "intRanges error");
}

}  // namespace
}  // namespace vexa::hub
