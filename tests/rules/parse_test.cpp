/*
 * Checks the way from text to rule in its two steps: split_rule_line cuts a line into type,
 * payload, target and parameters, and parse_rule_line turns those into a rule or an error. Tables
 * cover the cutting, the refusals and the finished rules, followed by tests for flags, nesting
 * depth and sub-rules. Lines expected to parse mostly go through testing::rule, while refusals
 * call both steps so that the error can be read. The geodata flags are global, so the test that
 * reads them clears them first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules/parse.hpp"
#include "rules/sub_rules.hpp"
#include "rule_test_support.hpp"

namespace vexa::rules {
namespace {

// The type is upper-cased and the payload keeps its case. Blanks around a field are trimmed but a
// tab is not, so it stays in the payload. MATCH has no payload: its second field is the target and
// the rest is dropped.
TEST(SplitRuleLine, CutsFieldsByTypeAndForm) {
  struct Case {
    const char* line;
    // When false, as for lines inside a rule set, the target stays empty and the fields after the
    // payload become parameters; a regex then keeps the whole rest as its pattern.
    bool needs_target;
    const char* type;
    const char* payload;
    const char* target;
    std::vector<std::string> params;
  };
  // Regex and logic lines take what follows the last comma as the target, because their payload
  // may hold commas itself. Hence "no-resolve" after a regex becomes the target and "PROXY" part
  // of the pattern, and a logic line without a target is cut in the middle of its brackets.
  const Case cases[] = {
      {"domain-suffix,ExAmple,Proxy", true, "DOMAIN-SUFFIX", "ExAmple", "Proxy", {}},
      {"DOMAIN, sample ,PROXY", true, "DOMAIN", "sample", "PROXY", {}},
      {"DOMAIN,\tsample,PROXY", true, "DOMAIN", "\tsample", "PROXY", {}},
      {"FOO", true, "FOO", "", "", {}},
      {"MATCH,PROXY,extra,fields", true, "MATCH", "", "PROXY", {}},
      {"MATCH", true, "MATCH", "", "", {}},
      {"DOMAIN-REGEX,^(a|b),c$,PROXY", true, "DOMAIN-REGEX", "^(a|b),c$", "PROXY", {}},
      {"DOMAIN-REGEX,^a$,PROXY,no-resolve", true, "DOMAIN-REGEX", "^a$,PROXY", "no-resolve", {}},
      {"DOMAIN-REGEX,^a$", true, "DOMAIN-REGEX", "", "^a$", {}},
      {"AND,((DOMAIN,sample),(NETWORK,UDP)),PROXY", true, "AND", "((DOMAIN,sample),(NETWORK,UDP))", "PROXY", {}},
      {"AND,((DOMAIN,sample))", true, "AND", "((DOMAIN", "sample))", {}},
      {"IP-CIDR,10.0.0.0/8,no-resolve", false, "IP-CIDR", "10.0.0.0/8", "", {"no-resolve"}},
      {"IP-CIDR,10.0.0.0/8,DIRECT,src,x", true, "IP-CIDR", "10.0.0.0/8", "DIRECT", {"src", "x"}},
      {"DOMAIN,sample", true, "DOMAIN", "sample", "", {}},
      {"DOMAIN-REGEX,^a,b$", false, "DOMAIN-REGEX", "^a,b$", "", {}},
      {"doma\u0131n,x,DIRECT", true, "DOMAIN", "x", "DIRECT", {}},  // dotless i upper-cases to I
      {",a", true, "", "a", "", {}},
  };
  for (const auto& c : cases) {
    const RuleLine got = split_rule_line(c.line, c.needs_target);
    EXPECT_EQ(got.rule_type, c.type) << c.line;
    EXPECT_EQ(got.payload, c.payload) << c.line;
    EXPECT_EQ(got.target, c.target) << c.line;
    EXPECT_EQ(got.params, c.params) << c.line;
  }
}

// Lines of a rule list (target expected) and the refusal text, in the order
// the checks run.
TEST(ParseRule, RefusesWithTheFirstFailingCheck) {
  struct Case {
    const char* line;
    // Compared in full, so the wording is part of what is tested.
    const char* error;
  };
  // Several rows would fail more than one check and pin which comes first: "FOO" alone is reported
  // for its missing fields, not for its unknown type. The long port row has 28 numbers and a
  // closing slash, which makes a 29th, empty piece and passes the limit of 28. GEOSITE names are
  // lower-cased before they are quoted, so "@Ads" appears as "@ads".
  const Case cases[] = {
      {"FOO", "missing subsequent parameters: FOO"},
      {"FOO,x,DIRECT", "unsupported rule type: FOO"},
      {"DOMAIN\t,x,DIRECT", "unsupported rule type: DOMAIN\t"},
      {"DOMAIN,,DIRECT", "missing subsequent parameters: DOMAIN"},
      {"DOMAIN-REGEX,^a$", "missing subsequent parameters: DOMAIN-REGEX"},
      {"AND,((DOMAIN,sample))", "payload format error"},
      {"DST-PORT,*,DIRECT", "payloadRule error"},
      {"DST-PORT,abc,DIRECT", "payloadRule error, intRanges error"},
      {"DST-PORT,70000,DIRECT", "payloadRule error, intRanges error"},
      {"DST-PORT,1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28/,DIRECT",
       "payloadRule error, intRanges error, too many ranges to use, maximum support 28 ranges"},
      {"UID,-5,DIRECT", "intRanges error"},
      {"DSCP,0-64,DIRECT", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,300,DIRECT", "DSCP couldn't be negative or exceed 63"},
      {"IN-TYPE,foo,DIRECT", "unknown type: FOO"},
      {"IN-TYPE,TUN/,DIRECT", "in type couldn't be empty"},
      {"IN-USER,a//b,DIRECT", "in user couldn't be empty"},
      {"IN-NAME,/a,DIRECT", "in name couldn't be empty"},
      {"NETWORK,tcp/udp,DIRECT", "unsupported network type, only TCP/UDP"},
      {"NETWORK,\ttcp,DIRECT", "unsupported network type, only TCP/UDP"},
      {"IP-CIDR,10.0.0.1,DIRECT", "payloadRule error"},
      {"IP-CIDR,10.0.0.0/33,DIRECT", "payloadRule error"},
      {"IP-CIDR,10.0.0.0/ 8,DIRECT", "payloadRule error"},
      {"IP-SUFFIX,::1/129,DIRECT", "payloadRule error"},
      {"GEOSITE,!,DIRECT", "country code could not be empty"},
      {"GEOSITE,@Ads,DIRECT", "empty listname in rule: @ads"},
      {"GEOSITE,! @x,DIRECT", "empty listname in rule:  @x"},
      {"SUB-RULE,(NETWORK,TCP),sub1", "SUB-RULE requires sub-rule context"},
      {"NOT,((DOMAIN,a),(DOMAIN,b)),DIRECT", "not rule must contain one rule"},
      {"NOT,(DOMAIN,a),DIRECT", "not rule must contain one rule"},
      {"AND,((MATCH)),DIRECT", "unsupported rule type [MATCH] on logic rule"},
      {"AND,((SUB-RULE,x)),DIRECT", "unsupported rule type [SUB-RULE] on logic rule"},
      {"AND,((DOMAIN,a)))),DIRECT", "missing '('"},
      {"AND,((DOMAIN,a),DIRECT", "format error is missing )"},
      {"AND,DOMAIN,a,DIRECT", "payload format error"},
      {"AND,((,a)),DIRECT", "[,a] format is error"},
      {"AND,((FOO,x)),DIRECT", "unsupported rule type: FOO"},
      {"OR,((DOMAIN,a),(DST-PORT,x)),DIRECT", "payloadRule error, intRanges error"},
      {"AND,((FOO,x)),(DOMAIN,a)),DIRECT", "missing '('"},  // brackets checked before any group
  };
  for (const auto& c : cases) {
    const RuleLine line = split_rule_line(c.line, true);
    // Without a table even a well-formed SUB-RULE line is refused, which one of the rows expects.
    const auto got = parse_rule_line(line, nullptr);
    // Must stop the test on failure, since reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(got.has_value()) << c.line;
    EXPECT_EQ(got.error().to_string(), c.error) << c.line;
  }
  const auto regex = parse_rule_line(split_rule_line("DOMAIN-REGEX,(,DIRECT", true), nullptr);
  ASSERT_FALSE(regex.has_value());
  // Searching backwards from position 0 can find the text only at the start, so this is a prefix
  // check; the rest of the message is left open.
  EXPECT_EQ(regex.error().to_string().rfind("Parsing error at position ", 0), 0u) << regex.error().to_string();
}

// The payload is what the rule reports, not always what was written. Domain text is lower-cased,
// beyond ASCII too, and networks are rendered in standard form, while regexes, process names and
// IP-SUFFIX keep their text. Logic rules build theirs from the inner rules, joined by && or ||, so
// stray text between two groups disappears.
TEST(ParseRule, BuildsEveryKindWithItsTypeAndPayload) {
  struct Case {
    const char* line;
    const char* type;
    const char* payload;
    const char* target;
  };
  // Commas split port lines before ranges are read: in "80/443,1000-2000,P" the payload is
  // "80/443", the target becomes "1000-2000" and P is left as a parameter.
  const Case cases[] = {
      {"MATCH,DIRECT", "Match", "", "DIRECT"},
      {"MATCH", "Match", "", ""},
      {"domain-suffix,ExAmple,Proxy", "DomainSuffix", "example", "Proxy"},
      {"DOMAIN,\u00c9x.COM,P", "Domain", "\u00e9x.com", "P"},
      {"DOMAIN-KEYWORD,GooGle,P", "DomainKeyword", "google", "P"},
      {"DOMAIN-WILDCARD,*.B.c,P", "DomainWildcard", "*.b.c", "P"},
      {"DOMAIN-REGEX,^AB+$,P", "DomainRegex", "^AB+$", "P"},
      {"GEOSITE,!CN@ads,P", "GeoSite", "!CN@ads", "P"},
      {"GEOIP,CN,P", "GeoIP", "cn", "P"},
      {"GEOIP,cn,P,src", "SrcGeoIP", "cn", "P"},
      {"SRC-GEOIP,CN,P", "SrcGeoIP", "cn", "P"},
      {"IP-ASN,AS13335,P", "IPASN", "AS13335", "P"},
      {"SRC-IP-ASN,13335,P", "SrcIPASN", "13335", "P"},
      {"IP-CIDR,10.1.2.3/8,P", "IPCIDR", "10.1.2.3/8", "P"},
      {"IP-CIDR6,10.0.0.0/8,P", "IPCIDR", "10.0.0.0/8", "P"},
      {"IP-CIDR,2001:DB8:0::/32,P", "IPCIDR", "2001:db8::/32", "P"},
      {"IP-CIDR,10.0.0.0/8,P,src", "SrcIPCIDR", "10.0.0.0/8", "P"},
      {"SRC-IP-CIDR,10.0.0.0/8,P", "SrcIPCIDR", "10.0.0.0/8", "P"},
      {"IP-SUFFIX,0.0.0.255/8,P", "IPSuffix", "0.0.0.255/8", "P"},
      {"SRC-IP-SUFFIX,::FF/8,P", "SrcIPSuffix", "::FF/8", "P"},
      {"SRC-PORT,53,P", "SrcPort", "53", "P"},
      {"DST-PORT,80/443,1000-2000,P", "DstPort", "80/443", "1000-2000"},
      {"IN-PORT,7890,P", "InPort", "7890", "P"},
      {"DSCP,46,P", "DSCP", "46", "P"},
      {"DSCP,*,P", "DSCP", "*", "P"},
      {"UID,*,P", "Uid", "*", "P"},
      {"NETWORK,UDP,P", "Network", "udp", "P"},
      {"NETWORK,tcp,P", "Network", "tcp", "P"},
      {"PROCESS-NAME,Curl,P", "ProcessName", "Curl", "P"},
      {"PROCESS-PATH,/usr/bin/curl,P", "ProcessPath", "/usr/bin/curl", "P"},
      {"PROCESS-NAME-REGEX,^cu,rl$,P", "ProcessNameRegex", "^cu,rl$", "P"},
      {"PROCESS-PATH-REGEX,bin,P", "ProcessPathRegex", "bin", "P"},
      {"PROCESS-NAME-WILDCARD,C*,P", "ProcessNameWildcard", "C*", "P"},
      {"PROCESS-PATH-WILDCARD,/usr/*,P", "ProcessPathWildcard", "/usr/*", "P"},
      {"IN-TYPE,socks/tun,P", "InType", "SOCKS/TUN", "P"},
      {"IN-USER, alice / bob ,P", "InUser", "alice / bob", "P"},
      {"IN-NAME,in1,P", "InName", "in1", "P"},
      {"RULE-SET,unknown-provider,P", "RuleSet", "unknown-provider", "P"},
      {"AND,((DOMAIN,a),(NETWORK,UDP)),P", "AND", "((Domain,a) && (Network,udp))", "P"},
      {"OR,((DOMAIN,a),(NETWORK,UDP)),P", "OR", "((Domain,a) || (Network,udp))", "P"},
      {"NOT,((DOMAIN,a)),P", "NOT", "(!(Domain,a))", "P"},
      {"AND,(DOMAIN,a),P", "AND", "()", "P"},
      {"AND,(DOMAIN,a)(DOMAIN,b),P", "AND", "((Domain,a) && (Domain,b))", "P"},
      {"AND,((DOMAIN,a)junk(DOMAIN,b)),P", "AND", "((Domain,a) && (Domain,b))", "P"},
      {"AND,((AND,((DOMAIN,a),(DOMAIN,b))),(NETWORK,TCP)),P", "AND",
       "((AND,((Domain,a) && (Domain,b))) && (Network,tcp))", "P"},
      {"AND,((DOMAIN-REGEX,^a,b$)),P", "AND", "((DomainRegex,^a,b$))", "P"},
  };
  for (const auto& c : cases) {
    const auto r = testing::rule(c.line);
    // Stops here if the line did not parse, as the checks below dereference the rule.
    ASSERT_NE(r, nullptr) << c.line;
    EXPECT_EQ(rule_type_name(r->rule_type()), c.type) << c.line;
    EXPECT_EQ(r->payload(), c.payload) << c.line;
    EXPECT_EQ(r->adapter(), c.target) << c.line;
    EXPECT_EQ(r->extra(), nullptr) << c.line;
  }
}

// Parameters are found at any position but must be in lower case. "src" also turns off resolution,
// while "no-resolve" does not imply "src".
TEST(ParseRule, ParamsAndFlags) {
  EXPECT_TRUE(parse_rule_params({"x", "src"}).source);
  EXPECT_TRUE(parse_rule_params({"src"}).no_resolve);
  EXPECT_FALSE(parse_rule_params({"no-resolve"}).source);
  EXPECT_TRUE(parse_rule_params({"no-resolve"}).no_resolve);
  EXPECT_FALSE(parse_rule_params({"NO-RESOLVE", "SRC"}).no_resolve);

  // A reference to the global flags. They are cleared because any geodata rule parsed earlier in
  // the same process may have set them.
  auto& use = geodata_in_use();
  use.geoip = false;
  use.geosite = false;
  use.asn = false;
  (void)testing::rule("GEOIP,LAN,DIRECT");
  // LAN needs no database, so it must not mark one as used; the CN line that follows must.
  EXPECT_FALSE(use.geoip);
  (void)testing::rule("GEOIP,CN,DIRECT");
  EXPECT_TRUE(use.geoip);
  EXPECT_FALSE(parse_rule_line(split_rule_line("GEOSITE,!,DIRECT", true), nullptr).has_value());
  EXPECT_TRUE(use.geosite);  // set before the code is checked
  (void)testing::rule("IP-ASN,1,DIRECT");
  EXPECT_TRUE(use.asn);
}

TEST(ParseRule, LogicNestingIsBounded) {
  // Builds the given number of ANDs around one DOMAIN rule; depth 2 gives
  // "AND,((AND,((DOMAIN,a)))),DIRECT".
  const auto nested = [](int depth) {
    std::string line = "AND,(";
    for (int i = 1; i < depth; ++i) line += "(AND,(";
    line += "(DOMAIN,a)";
    for (int i = 1; i < depth; ++i) line += "))";
    return line + "),DIRECT";
  };
  // Exactly the limit is accepted and one level more is refused, which fixes the border on both
  // sides.
  const auto ok = parse_rule_line(split_rule_line(nested(kMaxLogicDepth), true), nullptr);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  const auto deep = parse_rule_line(split_rule_line(nested(kMaxLogicDepth + 1), true), nullptr);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded");
  // Far deeper input stops at the same limit without exhausting the stack.
  const auto huge = parse_rule_line(split_rule_line(nested(20000), true), nullptr);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().to_string(), "recursion limit exceeded");
}

// Unlike the logic kinds, the payload here is the condition as written, and the adapter is the
// name of the set. That set is not in the table, yet the line parses, so a missing set is no parse
// error.
TEST(ParseRule, SubRuleTakesOneConditionAndTheTable) {
  auto table = std::make_shared<SubRuleTable>();
  const auto sub = parse_rule_line(split_rule_line("SUB-RULE,(NETWORK,TCP),s", true), table);
  ASSERT_TRUE(sub.has_value()) << sub.error().to_string();
  EXPECT_EQ((*sub)->payload(), "(NETWORK,TCP)");
  EXPECT_EQ((*sub)->adapter(), "s");
  EXPECT_EQ((*sub)->rule_type(), RuleType::SubRules);
  // The first line lacks the brackets around its condition and the second has two conditions; both
  // end in the same error.
  for (const char* line : {"SUB-RULE,NETWORK,TCP,s", "SUB-RULE,(NETWORK,TCP),(DOMAIN,a),s"}) {
    const auto bad = parse_rule_line(split_rule_line(line, true), table);
    ASSERT_FALSE(bad.has_value()) << line;
    EXPECT_EQ(bad.error().to_string(), "Sub-Rule rule must contain one rule") << line;
  }
  // Provider names are gathered from the inner rules. They come in order and duplicates are kept,
  // so a caller that needs distinct names must remove them.
  const auto names = testing::rule("SUB-RULE,(RULE-SET,r),s", table);
  EXPECT_EQ(names->provider_names(), std::vector<std::string>{"r"});
  EXPECT_EQ(testing::rule("AND,((RULE-SET,a),(RULE-SET,a)),X")->provider_names(), (std::vector<std::string>{"a", "a"}));
}

}  // namespace
}  // namespace vexa::rules
