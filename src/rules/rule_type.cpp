/*
 * Turns a rule type into its display name by using the enum's number as an index into a fixed
 * table.
 */
#include "rules/rule_type.hpp"

#include <array>

namespace vexa::rules {

namespace {

// Position is the only link to RuleType, so the order must follow the enum's values: SubRules is
// 30, Match 31.
constexpr std::array<std::string_view, kRuleTypeCount> kNames = {
    "Domain",           "DomainSuffix",     "DomainKeyword",       "DomainRegex",         "DomainWildcard",
    "GeoSite",          "GeoIP",            "SrcGeoIP",            "IPASN",               "SrcIPASN",
    "IPCIDR",           "SrcIPCIDR",        "IPSuffix",            "SrcIPSuffix",         "SrcPort",
    "DstPort",          "InPort",           "DSCP",                "InUser",              "InName",
    "InType",           "ProcessName",      "ProcessPath",         "ProcessNameRegex",    "ProcessPathRegex",
    "ProcessNameWildcard", "ProcessPathWildcard", "RuleSet",       "Network",             "Uid",
    "SubRules",         "Match",            "AND",                 "OR",                  "NOT",
};

}  // namespace

std::string_view rule_type_name(RuleType type) {
  const auto index = static_cast<std::size_t>(type);
  // The bound check keeps a stray value such as 35 from reading past the table.
  return index < kNames.size() ? kNames[index] : std::string_view{};
}

}  // namespace vexa::rules
