#include "rules/rule_type.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace vexa::rules {
namespace {

TEST(RuleTypeName, EveryValueHasItsDisplayName) {
  using T = RuleType;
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
  int expected_value = 0;
  for (const auto& [type, name] : cases) {
    EXPECT_EQ(static_cast<int>(type), expected_value++) << name;
    EXPECT_EQ(rule_type_name(type), name);
  }
  EXPECT_EQ(expected_value, kRuleTypeCount);
  EXPECT_EQ(rule_type_name(static_cast<RuleType>(11)), "SrcIPCIDR");
  EXPECT_EQ(rule_type_name(static_cast<RuleType>(31)), "Match");
  EXPECT_EQ(rule_type_name(static_cast<RuleType>(35)), "");
  EXPECT_EQ(rule_type_name(static_cast<RuleType>(255)), "");
}

}  // namespace
}  // namespace vexa::rules
