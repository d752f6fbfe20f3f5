/*
 * Checks the rule type enum and the table of rule kinds against lists written out by hand. The
 * first test fixes the numeric value and display name of the types, so reordering the enum or
 * forgetting a name fails. The second sends one config line per spelling through split_rule_line
 * and parse_rule_line, counts the types that come out, then walks the kinds by number and demands
 * that lookup by value and lookup by name meet at the same row. Both lean on kRuleTypeCount as the
 * end of a gapless range that starts at 0.
 */
#include "rules/rule_type.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "rules/parse.hpp"
#include "rules/sub_rules.hpp"

namespace vexa::rules {
namespace {

TEST(RuleTypeName, EveryValueHasItsDisplayName) {
  using T = RuleType;
  // The order of the rows is part of the test: a row's position must equal the enum value, so
  // Domain is 0, SrcIPCIDR 11, Match 31 and Not 34. A new type has to be added here at the
  // position its value gives it.
  const std::pair<RuleType, std::string_view> cases[] = {
      {T::Domain, "Domain"},
      {T::DomainSuffix, "DomainSuffix"},
      {T::DomainKeyword, "DomainKeyword"},
      {T::DomainRegex, "DomainRegex"},
      {T::DomainWildcard, "DomainWildcard"},
      {T::GeoSite, "GeoSite"},
      {T::GeoIP, "GeoIP"},
      {T::SrcGeoIP, "SrcGeoIP"},
      {T::IPASN, "IPASN"},
      {T::SrcIPASN, "SrcIPASN"},
      {T::IPCIDR, "IPCIDR"},
      {T::SrcIPCIDR, "SrcIPCIDR"},
      {T::IPSuffix, "IPSuffix"},
      {T::SrcIPSuffix, "SrcIPSuffix"},
      {T::SrcPort, "SrcPort"},
      {T::DstPort, "DstPort"},
      {T::InPort, "InPort"},
      {T::DSCP, "DSCP"},
      {T::InUser, "InUser"},
      {T::InName, "InName"},
      {T::InType, "InType"},
      {T::ProcessName, "ProcessName"},
      {T::ProcessPath, "ProcessPath"},
      {T::ProcessNameRegex, "ProcessNameRegex"},
      {T::ProcessPathRegex, "ProcessPathRegex"},
      {T::ProcessNameWildcard, "ProcessNameWildcard"},
      {T::ProcessPathWildcard, "ProcessPathWildcard"},
      {T::RuleSet, "RuleSet"},
      {T::Network, "Network"},
      {T::Uid, "Uid"},
      {T::SubRules, "SubRules"},
      {T::Match, "Match"},
      {T::And, "AND"},
      {T::Or, "OR"},
      {T::Not, "NOT"},
  };
  // Counts up once per row in the loop, so it ends as the number of rows, 35, which must equal
  // kRuleTypeCount. A type added to the enum and the count but not to this list fails there.
  int expected_value = 0;
  for (const auto& [type, name] : cases) {
    EXPECT_EQ(static_cast<int>(type), expected_value++) << name;
    EXPECT_EQ(rule_type_name(type), name);
  }
  EXPECT_EQ(expected_value, kRuleTypeCount);
  EXPECT_EQ(rule_type_name(static_cast<RuleType>(11)), "SrcIPCIDR");
  EXPECT_EQ(rule_type_name(static_cast<RuleType>(31)), "Match");
  // 35 is the first value after Not, so it has no name. Values outside the enum must give an empty
  // name instead of reading past the names.
  EXPECT_EQ(rule_type_name(static_cast<RuleType>(35)), "");
  EXPECT_EQ(rule_type_name(static_cast<RuleType>(255)), "");
}

// Every type has one row, found again by each of its names, and its line
// builds a rule of that very type with the target in place: a row wired to
// another kind's factory, or whose payload form cuts a pattern's comma
// off, shows here.
TEST(RuleKinds, EveryTypeHasOneRowThatBuildsItsOwnKind) {
  // IPCIDR stands here twice, since IP-CIDR and IP-CIDR6 build the same type. The regex lines
  // carry a comma inside {1,2}: split there, the pattern would lose its end and "T" would not come
  // out as the adapter.
  const std::pair<RuleType, std::string_view> lines[] = {
      {RuleType::Domain, "DOMAIN,a.com,T"},
      {RuleType::DomainSuffix, "DOMAIN-SUFFIX,a.com,T"},
      {RuleType::DomainKeyword, "DOMAIN-KEYWORD,a,T"},
      {RuleType::DomainRegex, "DOMAIN-REGEX,^a{1,2}$,T"},
      {RuleType::DomainWildcard, "DOMAIN-WILDCARD,*.a.com,T"},
      {RuleType::GeoSite, "GEOSITE,cn,T"},
      {RuleType::GeoIP, "GEOIP,cn,T"},
      {RuleType::SrcGeoIP, "SRC-GEOIP,cn,T"},
      {RuleType::IPASN, "IP-ASN,13335,T"},
      {RuleType::SrcIPASN, "SRC-IP-ASN,13335,T"},
      {RuleType::IPCIDR, "IP-CIDR,10.0.0.0/8,T"},
      {RuleType::IPCIDR, "IP-CIDR6,::1/128,T"},
      {RuleType::SrcIPCIDR, "SRC-IP-CIDR,10.0.0.0/8,T"},
      {RuleType::IPSuffix, "IP-SUFFIX,0.0.0.1/8,T"},
      {RuleType::SrcIPSuffix, "SRC-IP-SUFFIX,0.0.0.1/8,T"},
      {RuleType::SrcPort, "SRC-PORT,80,T"},
      {RuleType::DstPort, "DST-PORT,80,T"},
      {RuleType::InPort, "IN-PORT,80,T"},
      {RuleType::DSCP, "DSCP,4,T"},
      {RuleType::InUser, "IN-USER,u,T"},
      {RuleType::InName, "IN-NAME,n,T"},
      {RuleType::InType, "IN-TYPE,HTTP,T"},
      {RuleType::ProcessName, "PROCESS-NAME,curl,T"},
      {RuleType::ProcessPath, "PROCESS-PATH,/usr/bin/curl,T"},
      {RuleType::ProcessNameRegex, "PROCESS-NAME-REGEX,^c{1,2}$,T"},
      {RuleType::ProcessPathRegex, "PROCESS-PATH-REGEX,^/a{1,2}$,T"},
      {RuleType::ProcessNameWildcard, "PROCESS-NAME-WILDCARD,cu*,T"},
      {RuleType::ProcessPathWildcard, "PROCESS-PATH-WILDCARD,/usr/*,T"},
      {RuleType::RuleSet, "RULE-SET,r,T"},
      {RuleType::Network, "NETWORK,tcp,T"},
      {RuleType::Uid, "UID,1000,T"},
      {RuleType::SubRules, "SUB-RULE,(NETWORK,TCP),T"},
      {RuleType::Match, "MATCH,T"},
      {RuleType::And, "AND,((DOMAIN,a),(NETWORK,TCP)),T"},
      {RuleType::Or, "OR,((DOMAIN,a),(NETWORK,TCP)),T"},
      {RuleType::Not, "NOT,((DOMAIN,a)),T"},
  };
  // Nothing is put into the table, so the SUB-RULE line has to parse although no sub-rule named T
  // exists in it.
  const auto sub_rules = std::make_shared<SubRuleTable>();
  std::map<int, int> built;
  for (const auto& [type, line] : lines) {
    SCOPED_TRACE(std::string(line));
    const auto rule = parse_rule_line(split_rule_line(line, true), sub_rules);
    // An ASSERT, because the lines after it dereference the result.
    ASSERT_TRUE(rule.has_value()) << rule.error().to_string();
    EXPECT_EQ((*rule)->rule_type(), type);
    EXPECT_EQ((*rule)->adapter(), "T");
    ++built[static_cast<int>(type)];
  }
  for (int value = 0; value < kRuleTypeCount; ++value) {
    const auto type = static_cast<RuleType>(value);
    const RuleKind* kind = rule_kind(type);
    ASSERT_NE(kind, nullptr) << value;
    EXPECT_EQ(kind->type, type);
    // Compares pointers, not contents: the name must lead back to the very row that the value led
    // to, so a second row with the same name is noticed.
    EXPECT_EQ(find_rule_kind(kind->config_name), kind) << kind->config_name;
    if (!kind->config_alias.empty()) {
      EXPECT_EQ(find_rule_kind(kind->config_alias), kind) << kind->config_alias;
    }
    EXPECT_EQ(rule_type_name(type), kind->display_name);
    // A type that no line built is missing from the map, and operator[] then yields 0. The bound
    // is "at least 1" because IPCIDR is built twice.
    EXPECT_GE(built[value], 1) << kind->config_name << " has no line above";
  }
  EXPECT_EQ(rule_kind(static_cast<RuleType>(kRuleTypeCount)), nullptr);
  // Names are matched as a split line holds them: upper case, exactly.
  for (std::string_view name : {"domain", "Domain", "DOMAIN ", "IP-CIDR4", "", "FOO"})
    EXPECT_EQ(find_rule_kind(name), nullptr) << name;
  // The type is written in lower case but reported as FOO, which shows that splitting has already
  // raised it to upper case. A null sub-rule table does for a line whose type is unknown.
  const auto unknown = parse_rule_line(split_rule_line("foo,x,T", true), nullptr);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(), "unsupported rule type: FOO");
}

}  // namespace
}  // namespace vexa::rules
