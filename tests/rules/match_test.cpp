/*
 * Parses rule lines into rules and checks them against records written as short text specs, then
 * tests what is built on top: sub-rule tables, provider-backed sets, geodata caching, the counted
 * RuleTable and the MissTimes store beneath its miss times. Matching tests mostly pass their rows
 * through run_table, which makes a new rule and record per row. Providers, the geo source and the
 * geodata mode are installed through global setters, so the tests that change them reset them at
 * their end. The counting tests add threads to check that sums and latest times hold under
 * concurrent use.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "io/slots.hpp"
#include "rules/geo.hpp"
#include "rules/logic.hpp"
#include "rules/parse.hpp"
#include "rules/rule_set.hpp"
#include "rules/rule_table.hpp"
#include "rules/tracked.hpp"
#include "rules/wildcard.hpp"
#include "rule_test_support.hpp"

namespace vexa::rules {
namespace {

using testing::record;
using testing::rule;

struct MatchCase {
  const char* line;
  // Blank-separated key=value pairs, such as "host=a net=udp"; fields that a row leaves out are
  // absent or at their defaults.
  const char* record;
  bool matched;
  const char* target = nullptr;  // the line's own target when null
};

// Each row gets a fresh record because matching may store look-up results in it, which would leak
// into the next row. The assertion leaves just this helper: a line that does not parse skips the
// remaining rows, while the calling test goes on. Rules for sub-rule sets need the table, which
// the caller must keep alive during the call.
void run_table(const std::vector<MatchCase>& cases, const std::shared_ptr<const SubRuleTable>& table = nullptr) {
  for (const auto& c : cases) {
    const auto r = rule(c.line, table);
    ASSERT_NE(r, nullptr) << c.line;
    auto md = record(c.record);
    const RuleMatch got = r->match(md, MatchHelper());
    EXPECT_EQ(got.matched, c.matched) << c.line << " on [" << c.record << "]";
    // The target is compared only when a hit was both expected and found, so a wrong answer is
    // reported once. An explicit target is needed where an inner rule supplies it, as with
    // SUB-RULE.
    if (got.matched && c.matched) {
      EXPECT_EQ(got.adapter, c.target ? c.target : r->adapter()) << c.line;
    }
  }
}

// The sniffed name takes precedence for the exact and regex kinds, while the wildcard kind goes by
// the host. Regexes ignore case and search anywhere unless anchored: "b\.c" finds a hit inside
// "a.b.c". A wildcard star also spans dots, so "*.b.c" takes "x.a.b.c", yet "b.c" itself lacks the
// leading dot.
TEST(RuleMatch, DomainKinds) {
  run_table({
      {"DOMAIN,b.c,T", "host=x.y sniff=b.c", true},
      {"DOMAIN,b.c,T", "host=B.C", false},
      {"DOMAIN,B.C,T", "host=b.c", true},  // the rule text is lower-cased
      {"DOMAIN-SUFFIX,b.c,T", "host=a.b.c", true},
      {"DOMAIN-SUFFIX,b.c,T", "host=ab.c", false},
      {"DOMAIN-KEYWORD,oog,T", "host=google.com", true},
      {"DOMAIN-KEYWORD,g,T", "host=google.com", true},
      {"DOMAIN-KEYWORD,google.com.x,T", "host=google.com", false},
      {"DOMAIN-KEYWORD,google.com,T", "host=google.com", true},
      {"DOMAIN-REGEX,^$,T", "", true},
      {"DOMAIN-REGEX,^a.*\\.com$,T", "host=ABC.COM", true},
      {"DOMAIN-REGEX,^a.*\\.com$,T", "host=x.abc.com", false},
      {"DOMAIN-REGEX,b\\.c,T", "sniff=a.b.c", true},
      {"DOMAIN-WILDCARD,*,T", "", true},
      {"DOMAIN-WILDCARD,*.b.c,T", "host=a.b.c", true},
      {"DOMAIN-WILDCARD,*.b.c,T", "host=x.a.b.c", true},
      {"DOMAIN-WILDCARD,*.b.c,T", "host=b.c", false},
      {"DOMAIN-WILDCARD,b.c,T", "host=x.y sniff=b.c", false},  // reads host only
  });
}

// A question mark takes exactly one character, a star takes a run that may be empty, and the
// pattern must use up the whole subject. For "a*b*c" on "aXbYbZc" the stars can take "X" and
// "YbZ"; "a*b" on "aXbY" fails because the final Y is left over.
TEST(RuleMatch, WildcardPatterns) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool matched;
  };
  const Case cases[] = {
      {"a?c", "abc", true},   {"a?c", "ac", false},    {"a**c", "abbc", true}, {"a*c", "ac", true},
      {"", "", true},         {"", "a", false},        {"*", "", true},        {"a*b*c", "aXbYbZc", true},
      {"a*b", "aXbY", false}, {"*.b.c", ".b.c", true}, {"?", "", false},       {"ab*", "ab", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcard_match(c.pattern, c.subject), c.matched) << c.pattern << " " << c.subject;
}

TEST(RuleMatch, AddressKinds) {
  run_table({
      {"IP-CIDR,10.0.0.0/8,T", "dst=10.1.2.3", true},
      {"IP-CIDR,10.0.0.0/8,T", "dst=::ffff:10.1.1.1", false},
      {"IP-CIDR,10.0.0.0/8,T", "host=a.b", false},
      {"IP-CIDR6,2001:db8::/32,T", "dst=2001:db8::1", true},
      {"IP-CIDR,10.0.0.0/8,T,src", "src=10.0.0.1 dst=1.1.1.1", true},
      {"SRC-IP-CIDR,10.0.0.0/8,T", "src=11.0.0.1 dst=10.0.0.1", false},
      {"IP-SUFFIX,0.0.0.255/8,T", "dst=10.1.2.255", true},
      {"IP-SUFFIX,0.0.0.255/8,T", "dst=10.1.2.254", false},
      {"IP-SUFFIX,0.0.0.255/8,T", "dst=::ff", false},
      {"IP-SUFFIX,0.0.0.5/4,T", "dst=1.1.1.5", true},
      {"IP-SUFFIX,0.0.0.5/4,T", "dst=1.1.1.21", true},
      {"IP-SUFFIX,0.0.0.5/4,T", "dst=1.1.1.6", false},
      {"IP-SUFFIX,1.2.3.4/32,T", "dst=1.2.3.4", true},
      {"IP-SUFFIX,1.2.3.4/32,T", "dst=1.2.3.5", false},
      {"IP-SUFFIX,0.0.1.0/12,T", "dst=9.9.17.0", true},
      {"IP-SUFFIX,0.0.1.0/12,T", "dst=9.9.18.0", false},
      {"IP-SUFFIX,::1:0/20,T", "dst=2001::11:0", true},
      {"SRC-IP-SUFFIX,0.0.0.1/8,T", "src=5.5.5.1", true},
      {"GEOIP,LAN,T", "dst=192.168.1.1", true},
  });
}

// The record has a name but no address, so no row can match and the hint is the sole difference.
// Either "src" or "no-resolve" silences it, as do the kinds that read the source from the start.
TEST(RuleMatch, ResolveHintOnlyWithoutSourceOrNoResolve) {
  struct Case {
    const char* line;
    bool hint;
  };
  const Case cases[] = {
      {"IP-CIDR,10.0.0.0/8,T", true},
      {"IP-CIDR,10.0.0.0/8,T,no-resolve", false},
      {"IP-CIDR,10.0.0.0/8,T,src", false},
      {"IP-SUFFIX,0.0.0.1/8,T", true},
      {"GEOIP,CN,T", true},
      {"GEOIP,CN,T,no-resolve", false},
      {"IP-ASN,1,T", true},
      {"SRC-IP-ASN,1,T", false},
      {"DOMAIN,a,T", false},
  };
  for (const auto& c : cases) {
    bool asked = false;
    // No src or dst in the spec is what puts an address rule in the position of needing a look-up.
    auto md = record("host=a.b");
    EXPECT_FALSE(rule(c.line)->match(md, MatchHelper(&asked)).matched) << c.line;
    EXPECT_EQ(asked, c.hint) << c.line;
  }
}

// The star differs by kind: for UID it does not match 0. The inbound type "socks" also covers
// SOCKS4. User names are trimmed around the slash and compared with case, whereas process names
// and paths ignore case in their plain, wildcard and regex forms.
TEST(RuleMatch, NumberAndInboundKinds) {
  run_table({
      {"DST-PORT,443,T", "dport=443", true},
      {"DST-PORT,8000-7000,T", "dport=7500", true},
      {"DST-PORT,80/443,T", "dport=81", false},
      {"SRC-PORT,53,T", "sport=53 dport=80", true},
      {"SRC-PORT,53,T", "dport=53", false},
      {"IN-PORT,7890,T", "inport=7890", true},
      {"DSCP,*,T", "dscp=12", true},
      {"DSCP,46,T", "dscp=46", true},
      {"DSCP,46,T", "dscp=45", false},
      {"UID,*,T", "uid=1000", true},
      {"UID,*,T", "uid=0", false},
      {"UID,1000-2000,T", "uid=1500", true},
      {"UID,1000-2000,T", "uid=999", false},
      {"NETWORK,UDP,T", "net=udp", true},
      {"NETWORK,UDP,T", "net=tcp", false},
      {"IN-TYPE,socks/tun,T", "type=SOCKS4", true},
      {"IN-TYPE,socks/tun,T", "type=TUN", true},
      {"IN-TYPE,socks/tun,T", "type=HTTP", false},
      {"IN-USER, alice / bob ,T", "user=bob", true},
      {"IN-USER,alice,T", "user=Alice", false},
      {"IN-NAME,in1/in2,T", "inname=in2", true},
      {"PROCESS-NAME,Curl,T", "process=curl", true},
      {"PROCESS-NAME,curl,T", "process=curl2", false},
      {"PROCESS-PATH,/usr/bin/Curl,T", "path=/USR/bin/curl", true},
      {"PROCESS-NAME-WILDCARD,C*,T", "process=curl", true},
      {"PROCESS-PATH-WILDCARD,/usr/*/curl,T", "path=/usr/bin/curl", true},
      {"PROCESS-NAME-REGEX,^CU,T", "process=curl", true},
      {"PROCESS-PATH-REGEX,^/opt,T", "path=/usr/bin/curl", false},
      {"MATCH,T", "", true},
  });
}

// Inner rules sit in the second level of brackets, so "(DOMAIN,a)" holds none. An AND over nothing
// is then true and an OR over nothing false, whatever the host is. The last row nests: host b
// satisfies the NOT, and port 2 satisfies the second branch of the OR.
TEST(RuleMatch, LogicKinds) {
  run_table({
      {"AND,((DOMAIN,a),(NETWORK,UDP)),X", "host=a net=udp", true},
      {"AND,((DOMAIN,a),(NETWORK,UDP)),X", "host=a net=tcp", false},
      {"AND,((DOMAIN,a),(NETWORK,UDP)),X", "host=b net=udp", false},
      {"AND,(DOMAIN,a),X", "host=zzz", true},  // no inner rules: always
      {"OR,(DOMAIN,a),X", "host=a", false},    // no inner rules: never
      {"OR,((DOMAIN,a),(DST-PORT,443)),X", "host=b dport=443", true},
      {"NOT,((DST-PORT,443)),X", "dport=80", true},
      {"NOT,((DST-PORT,443)),X", "dport=443", false},
      {"AND,((NOT,((DOMAIN,a))),(OR,((DST-PORT,1),(DST-PORT,2)))),X", "host=b dport=2", true},
  });
  // Short-circuit: the GEOIP rule after the deciding one is never asked.
  auto r = rule("OR,((DOMAIN,a),(GEOIP,CN)),X");
  auto md = record("host=a dst=1.2.3.4");
  EXPECT_TRUE(r->match(md, MatchHelper()).matched);
  EXPECT_FALSE(md.destination_geo_ip.has_value());
}

// The bracketed condition is checked first, and then the named set is walked in order until a line
// matches and supplies the target. For host b with port 22, "DOMAIN,a" misses, the nested SUB-RULE
// matches and leads to set t, and P3 comes back before "MATCH,P2" is reached. Without port 22 the
// nested line misses and P2 answers. A set that is missing or empty gives no match.
TEST(RuleMatch, SubRuleSetsRouteByTheirInnerRule) {
  auto table = std::make_shared<SubRuleTable>();
  // Inner lines are parsed with the same table, so a SUB-RULE inside a set can find its siblings.
  const auto list = [&](std::vector<const char*> lines) {
    auto rules = std::make_shared<RuleList>();
    for (const char* line : lines) rules->push_back(rule(line, table));
    return SharedRuleList(std::move(rules));
  };
  // This set names "t" before "t" is stored; that works because the name is looked up when
  // matching, not when parsing.
  table->store("s", list({"DOMAIN,a,P1", "SUB-RULE,(DST-PORT,22),t", "MATCH,P2"}));
  table->store("t", list({"MATCH,P3"}));
  table->store("empty", list({}));
  run_table(
      {
          {"SUB-RULE,(NETWORK,TCP),s", "host=a net=tcp", true, "P1"},
          {"SUB-RULE,(NETWORK,TCP),s", "host=b net=tcp", true, "P2"},
          {"SUB-RULE,(NETWORK,TCP),s", "host=b net=tcp dport=22", true, "P3"},
          {"SUB-RULE,(NETWORK,TCP),s", "host=a net=udp", false},
          {"SUB-RULE,(NETWORK,TCP),missing", "net=tcp", false},
          {"SUB-RULE,(NETWORK,TCP),empty", "net=tcp", false},
      },
      table);
  // The rule holds the table weakly: once the owner lets go it no longer
  // matches (and a table whose sets point back at it is still freed).
  auto sub = rule("SUB-RULE,(NETWORK,TCP),s", table);
  // Watches the table without owning it. Had one of the stored rules kept a strong pointer, table
  // and rule would hold each other and expired() would stay false after the reset.
  std::weak_ptr<SubRuleTable> weak = table;
  table.reset();
  EXPECT_TRUE(weak.expired());
  auto md = record("host=a net=tcp");
  // The same record reached P1 while the table was alive, so this miss comes from the table being
  // gone and not from the condition.
  EXPECT_FALSE(sub->match(md, MatchHelper()).matched);
}

// A provider made of one inner rule that it owns. Both calls forward to that rule; the behaviour
// is set independently of it, so a test can pair them freely.
class FakeProvider final : public RuleProvider {
 public:
  FakeProvider(RuleBehavior behavior, std::unique_ptr<Rule> inner) : behavior_(behavior), inner_(std::move(inner)) {}
  RuleBehavior behavior() const override { return behavior_; }
  // The default helper drops any wish for a look-up; the variant below passes the caller's helper
  // on, so the inner rule can raise the hint.
  bool match(Metadata& md) const override { return inner_->match(md, MatchHelper()).matched; }
  bool match_with_helper(Metadata& md, const MatchHelper& helper) const override {
    return inner_->match(md, helper).matched;
  }

 private:
  RuleBehavior behavior_;
  std::unique_ptr<Rule> inner_;
};

TEST(RuleMatch, RuleSetAsksItsProviderByName) {
  // The lines are split without a target, so the field after the payload is a parameter:
  // "no-resolve" below acts as a flag and not as a target.
  const auto provider = [](RuleBehavior b, const char* line) {
    return std::make_shared<FakeProvider>(b, parse_rule_line(split_rule_line(line, false), nullptr).value());
  };
  // Installed before any RULE-SET row runs; a name that is not in this map, like "nobody", simply
  // does not match.
  io::set_rule_providers({
      {"classical", provider(RuleBehavior::Classical, "SRC-PORT,53")},
      {"cidr", provider(RuleBehavior::IpCidr, "IP-CIDR,10.0.0.0/8,no-resolve")},
      {"domains", provider(RuleBehavior::Domain, "DOMAIN-SUFFIX,ads.com")},
  });
  run_table({
      {"RULE-SET,classical,T,src", "sport=1 dport=53", true},
      {"RULE-SET,classical,T", "sport=53 dport=1", true},
      {"RULE-SET,domains,T", "host=x.ads.com", true},
      {"RULE-SET,domains,T", "host=ads.org", false},
      {"RULE-SET,cidr,T", "dst=10.2.3.4", true},
      {"RULE-SET,cidr,T,src", "src=10.2.3.4 dst=1.1.1.1", true},
      {"RULE-SET,nobody,T", "host=x", false},
  });
  // The source swap puts everything back, ports and caches alike.
  auto md = record("sport=1 dport=53 src=1.1.1.1 dst=2.2.2.2");
  // Fills one cache by hand, so a swap that was undone only in part would show the list under the
  // source or lose it.
  md.destination_geo_ip = std::vector<std::string>{"de"};
  EXPECT_TRUE(rule("RULE-SET,classical,T,src")->match(md, MatchHelper()).matched);
  EXPECT_EQ(md.source_port, 1);
  EXPECT_EQ(md.destination_port, 53);
  EXPECT_EQ(md.destination_ip, base::IpAddr::parse("2.2.2.2"));
  EXPECT_EQ(md.destination_geo_ip, std::vector<std::string>{"de"});
  // The source side began without a list; finding "de" here would mean the caches had stayed
  // swapped.
  EXPECT_FALSE(md.source_geo_ip.has_value());
  // Address sets ask for a look-up unless told not to; domain sets never.
  for (const auto& [line, hint] : std::vector<std::pair<const char*, bool>>{
           {"RULE-SET,cidr,T", true}, {"RULE-SET,cidr,T,no-resolve", false}, {"RULE-SET,domains,T", false}}) {
    // The inner rule of "cidr" itself carries no-resolve and so cannot ask. The expected hint
    // therefore has to come from the RULE-SET rule, which decides by the provider's behaviour.
    bool asked = false;
    auto host_only = record("host=a.b");
    (void)rule(line)->match(host_only, MatchHelper(&asked));
    EXPECT_EQ(asked, hint) << line;
  }
  // Empties the global provider map so that later tests do not see these names.
  io::set_rule_providers({});
}

// Fixed answers for a handful of addresses, with a switch and a counter that the test reads
// through its own pointer. The return values keep two cases apart: nullopt means there is no
// database or no such code, an empty list means the address was looked up and has no country.
class FakeGeo final : public GeoSource {
 public:
  std::optional<std::vector<std::string>> country_codes(const base::IpAddr& ip) override {
    // Counted before the database check, so failed look-ups count as well.
    ++country_lookups;
    if (!has_country_db) return std::nullopt;
    if (ip == *base::IpAddr::parse("1.0.0.1")) return std::vector<std::string>{"cn"};
    return std::vector<std::string>{};
  }
  // Here "!cn" is answered as a code of its own; an unknown code gives nullopt, which the GEOIP,XX
  // row expects to end as a miss.
  std::optional<bool> geoip_dat_contains(const std::string& code, const base::IpAddr& ip) override {
    const bool cn = ip == *base::IpAddr::parse("1.0.0.1");
    if (code == "cn") return cn;
    if (code == "!cn") return !cn;
    return std::nullopt;
  }
  // An unlisted address gets number "0" with an empty name and not an absent record, which is what
  // lets "IP-ASN,0" match 1.1.1.2.
  std::optional<AsnRecord> asn(const base::IpAddr& ip) override {
    if (ip == *base::IpAddr::parse("1.1.1.1")) return AsnRecord{"13335", "Example Org"};
    return AsnRecord{"0", ""};
  }
  // An unknown list is an error, not a plain false.
  std::expected<bool, std::string> geosite_contains(const std::string& code, const std::string& host) override {
    if (code == "test") return host == "localhost";
    return std::unexpected("list " + code + " not found");
  }
  bool has_country_db = true;
  int country_lookups = 0;
};

TEST(RuleMatch, GeodataKindsCacheInTheRecord) {
  auto geo = std::make_shared<FakeGeo>();
  set_geo_source(geo);
  set_geodata_mode(false);
  run_table({
      {"GEOIP,CN,T", "dst=1.0.0.1", true},
      {"GEOIP,CN,T", "dst=1.0.0.2", false},
      {"GEOIP,!CN,T", "dst=1.0.0.2", false},  // no database code equals "!cn"
      {"SRC-GEOIP,cn,T", "src=1.0.0.1 dst=9.9.9.9", true},
      {"IP-ASN,13335,T", "dst=1.1.1.1", true},
      {"IP-ASN,0,T", "dst=1.1.1.2", true},
      {"GEOSITE,test,T", "host=localhost", true},
      {"GEOSITE,test,T", "host=other", false},
      {"GEOSITE,test,T", "dst=1.1.1.1", false},
  });
  // One record serves two rules on purpose: the CN rule fills its country list and the DE rule
  // must then manage without a further look-up.
  auto md = record("dst=1.0.0.1");
  EXPECT_TRUE(rule("GEOIP,CN,T")->match(md, MatchHelper()).matched);
  EXPECT_EQ(md.destination_geo_ip, std::vector<std::string>{"cn"});
  const int lookups = geo->country_lookups;
  EXPECT_FALSE(rule("GEOIP,DE,T")->match(md, MatchHelper()).matched);
  EXPECT_EQ(geo->country_lookups, lookups);  // the cached list is read

  auto asn = record("dst=1.1.1.2");
  EXPECT_FALSE(rule("IP-ASN,13335,T")->match(asn, MatchHelper()).matched);
  // The cached text is number, blank, name; the empty name leaves the trailing blank.
  EXPECT_EQ(asn.destination_ip_asn, "0 ");

  geo->has_country_db = false;
  auto none = record("dst=1.0.0.1");
  EXPECT_FALSE(rule("GEOIP,CN,T")->match(none, MatchHelper()).matched);
  // A missing database leaves the cache unset. An empty list here would wrongly record that the
  // address has no country.
  EXPECT_FALSE(none.destination_geo_ip.has_value());

  set_geodata_mode(true);
  run_table({
      {"GEOIP,CN,T", "dst=1.0.0.1", true},
      {"GEOIP,!CN,T", "dst=1.0.0.2", true},
      {"GEOIP,!CN,T", "dst=1.0.0.1", false},
      {"GEOIP,XX,T", "dst=1.0.0.1", false},
  });
  // Puts the mode and the source back for later tests. The LAN check below depends on this too: it
  // must succeed with no source installed, because it is decided from the address alone.
  set_geodata_mode(false);
  set_geo_source(nullptr);
  auto lan = record("dst=10.0.0.1");
  EXPECT_TRUE(rule("GEOIP,lan,T")->match(lan, MatchHelper()).matched);
}

TEST(RuleMatch, LanAddresses) {
  for (const char* ip : {"192.168.1.1", "172.31.0.1", "127.0.0.1", "169.254.0.1", "224.0.0.1", "0.0.0.0", "::1",
                         "fe80::1", "fd00::1", "ff02::1", "::"})
    EXPECT_TRUE(is_lan_address(*base::IpAddr::parse(ip))) << ip;
  for (const char* ip : {"172.32.0.1", "100.64.0.1", "255.255.255.255", "2001:db8::1"})
    EXPECT_FALSE(is_lan_address(*base::IpAddr::parse(ip))) << ip;
}

// A counted table of one line, packed or kept as an object: a hit, two
// misses, then switched off: not asked, nothing counted.
TEST(RuleMatch, TableLineCountsAndSwitchesOff) {
  struct Case {
    const char* line;
    const char* hit;
    const char* miss;
    RuleType type;
    const char* payload;
  };
  const Case cases[] = {
      {"DOMAIN,a,T", "host=a", "host=b", RuleType::Domain, "a"},
      {"DOMAIN-SUFFIX,B.c,T", "host=a.b.c", "host=ab.c", RuleType::DomainSuffix, "b.c"},
      {"IP-CIDR,10.0.0.0/8,T,no-resolve", "dst=10.1.2.3", "dst=11.1.2.3", RuleType::IPCIDR, "10.0.0.0/8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RuleTable table(1, true);
    table.add(rule(c.line));
    table.seal();
    const auto ask = [&](const char* spec) {
      auto md = record(spec);
      std::string_view target;
      const std::size_t got = table.first(md, MatchHelper(), [&](std::size_t, const RuleMatch& m) {
        target = m.adapter;
        return true;
      });
      if (got == 0) {
        EXPECT_EQ(target, "T");
      }
      return got == 0;
    };
    EXPECT_TRUE(ask(c.hit));
    EXPECT_FALSE(ask(c.miss));
    EXPECT_FALSE(ask(c.miss));
    EXPECT_EQ(table.hit_count(0), 1u);
    EXPECT_EQ(table.miss_count(0), 2u);
    EXPECT_GT(table.hit_at(0), 0);
    // Repeating the earlier hit with the line off must leave both figures untouched, while its
    // type, payload and target stay readable.
    table.set_disabled(0, true);
    EXPECT_FALSE(ask(c.hit));
    EXPECT_EQ(table.hit_count(0), 1u);
    EXPECT_EQ(table.miss_count(0), 2u);
    EXPECT_EQ(table.rule_type(0), c.type);
    EXPECT_EQ(table.payload(0), c.payload);
    EXPECT_EQ(table.target(0), "T");
  }
}

// Misses are kept per thread: more threads than there are own slabs, lines
// of one table, and every evaluation must still be in the sums, each line
// with its own figures.
TEST(RuleMatch, TableLinesCountEveryThreadsMisses) {
  // The second and third lines differ only in target, so once the third is switched off, an offer
  // for it could not pass as one for the second.
  RuleTable table(3, true);
  for (const char* line : {"DOMAIN,a,T", "DOMAIN,b,T", "DOMAIN,b,U"}) table.add(rule(line));
  table.seal();
  // Switched off: never asked, nothing counted.
  table.set_disabled(2, true);
  // The hit is offered and refused, so every pass runs to the end.
  const auto pass_over = [&](Metadata& md) {
    std::size_t offered = 0;
    const std::size_t got = table.first(md, MatchHelper(), [&](std::size_t index, const RuleMatch& m) {
      // The expected offer adds 1 and any other adds 100, so a total of exactly 1 shows that the
      // right line was offered once and nothing else was. A refused offer still counts as a hit,
      // which the sums below rely on.
      offered += index == 1 && m.adapter == "T" ? 1 : 100;
      return false;
    });
    // The table's size is the answer when no line was taken.
    EXPECT_EQ(got, table.size());
    EXPECT_EQ(offered, 1u);
  };
  constexpr int kThreads = static_cast<int>(MissTimes::kOwnSlabs) + 4;
  constexpr int kPasses = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      auto md = record("host=b");
      for (int i = 0; i < kPasses; ++i) {
        // Lives for one pass, so that the lines evaluated in it are stamped with the same time.
        const PassClock pass;
        pass_over(md);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Host b misses the first line and hits the second in each pass, so each of the two sums is
  // threads times passes and the opposite figure stays zero. A time of 0 on the second line means
  // that it has not missed.
  EXPECT_EQ(table.miss_count(0), std::uint64_t{kThreads} * kPasses);
  EXPECT_EQ(table.hit_count(0), 0u);
  EXPECT_EQ(table.hit_count(1), std::uint64_t{kThreads} * kPasses);
  EXPECT_EQ(table.miss_count(1), 0u);
  EXPECT_EQ(table.miss_at(1), 0);
  EXPECT_EQ(table.hit_count(2) + table.miss_count(2), 0u);
  // One pass, one instant: the miss before the hit carries the hit's time.
  EXPECT_GT(table.miss_at(0), 0);
  // One more pass after the threads have finished. It is the latest for both lines, so their times
  // can be compared for equality without another thread's pass in between.
  auto md = record("host=b");
  {
    const PassClock pass;
    pass_over(md);
  }
  EXPECT_EQ(table.miss_at(0), table.hit_at(1));
  // A hit taken ends the walk: the lines after it are not counted.
  table.set_disabled(2, false);
  const PassClock pass;
  // The third line is on again and would match host b, so its zero counts prove that the walk
  // stopped at index 1.
  EXPECT_EQ(table.first(md, MatchHelper(), [](std::size_t, const RuleMatch&) { return true; }), 1u);
  EXPECT_EQ(table.hit_count(2) + table.miss_count(2), 0u);
  // The extra 2 are the two passes made on this thread since the join, each missing the first
  // line.
  EXPECT_EQ(table.miss_count(0), std::uint64_t{kThreads} * kPasses + 2);
}

// Times are kept as offsets from a slab's base: a table of miss times on
// one thread, across moves of the base (a jump past its span, the clock set
// back, the last offset that fits), read back exactly.
TEST(RuleMatch, MissTimesStayExactAcrossBaseMoves) {
  constexpr std::int64_t kSpan = MissTimes::kSpan;
  constexpr std::int64_t t0 = 1'700'000'000'000'000'000;
  struct Step {
    std::size_t rule;
    std::int64_t at;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Index is the rule number; 0 stands for a rule without a recorded miss.
    std::vector<std::int64_t> latest;  // by rule
  };
  // The rows sit on both sides of the limit: kSpan - 1 is the largest offset from a base, and
  // kSpan forces a new one. After a move the times of the other rules must survive, as with rule 1
  // in "far jumps", whose t0 + 10 * kSpan is still read after the base has gone on to t0 + 20 *
  // kSpan. In "clock set back" rule 1 keeps t0 + 50 although t0 - 7 is written later.
  const std::vector<Case> cases = {
      {"one base", {{0, t0}, {1, t0 + 5}, {0, t0 + 9}}, {t0 + 9, t0 + 5, 0}},
      {"last offset that fits", {{0, t0}, {1, t0 + kSpan - 1}}, {t0, t0 + kSpan - 1, 0}},
      {"first offset past the span", {{0, t0}, {1, t0 + kSpan}, {2, t0 + kSpan + 1}}, {t0, t0 + kSpan, t0 + kSpan + 1}},
      {"far jumps",
       {{0, t0}, {1, t0 + 10 * kSpan}, {0, t0 + 20 * kSpan}, {2, t0 + 20 * kSpan + 3}},
       {t0 + 20 * kSpan, t0 + 10 * kSpan, t0 + 20 * kSpan + 3}},
      // Set back: the earlier, later times stay the latest.
      {"clock set back", {{0, t0 + 100}, {1, t0 + 50}, {2, t0}, {1, t0 - 7}}, {t0 + 100, t0 + 50, t0}},
      {"from zero", {{2, 0}, {2, 1}, {0, t0}}, {t0, 0, 1}},
  };
  for (const auto& c : cases) {
    // A fresh thread: its own slab, or the shared one once the test binary
    // has used up the own slabs; both keep the same figures.
    std::thread([&] {
      // A new store per row keeps the rows independent, and the join at once makes them run one
      // after another.
      MissTimes times(3);
      for (const auto& step : c.steps) times.record(step.rule, step.at);
      for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(times.last_at(r), c.latest[r]) << c.name << " rule " << r;
    }).join();
  }
}

// Writers move their bases every few counts while a reader polls: the time
// read never runs backwards and ends at the latest written.
TEST(RuleMatch, MissTimesReadWhileBasesMove) {
  constexpr std::int64_t t0 = 1'700'000'000'000'000'000;
  constexpr int kThreads = 4;
  constexpr int kCounts = 4000;
  MissTimes counters(64);
  std::atomic<bool> done{false};
  // Polls a single rule during the writes. Comparing with the previous value would catch a moment
  // in which a base has moved but the offset read with it has not.
  std::thread reader([&] {
    std::int64_t seen = 0;
    while (!done.load()) {
      const std::int64_t now = counters.last_at(7);
      EXPECT_GE(now, seen);
      seen = now;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int k = 0; k < kCounts; ++k) {
        // Steps of a third of the span use up a base within a few counts. Adding the thread number
        // gives each writer its own times, so the final maximum is known.
        const std::int64_t at = t0 + std::int64_t{k} * (MissTimes::kSpan / 3) + t;
        for (std::size_t r = 0; r < 64; ++r) counters.record(r, at);
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set after the writers have joined, so the reader keeps polling while they run.
  done = true;
  reader.join();
  // The last step, k = kCounts - 1, of the highest-numbered thread is the greatest time written to
  // each rule, whichever thread happened to finish last.
  const std::int64_t last = t0 + std::int64_t{kCounts - 1} * (MissTimes::kSpan / 3) + (kThreads - 1);
  for (std::size_t r = 0; r < 64; ++r) {
    EXPECT_EQ(counters.last_at(r), last) << r;
  }
}

}  // namespace
}  // namespace vexa::rules
