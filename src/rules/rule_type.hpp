// The kinds of rule the controller, the tracker and logic payloads name, and
// what the rule parser, the DNS filter and the display read of each.
#pragma once

#include <cstdint>
#include <string_view>

namespace vexa::rules {

// Values are fixed: the controller and saved statistics use the numbers.
enum class RuleType : std::uint8_t {
  Domain = 0,
  DomainSuffix = 1,
  DomainKeyword = 2,
  DomainRegex = 3,
  DomainWildcard = 4,
  GeoSite = 5,
  GeoIP = 6,
  SrcGeoIP = 7,
  IPASN = 8,
  SrcIPASN = 9,
  IPCIDR = 10,
  SrcIPCIDR = 11,
  IPSuffix = 12,
  SrcIPSuffix = 13,
  SrcPort = 14,
  DstPort = 15,
  InPort = 16,
  DSCP = 17,
  InUser = 18,
  InName = 19,
  InType = 20,
  ProcessName = 21,
  ProcessPath = 22,
  ProcessNameRegex = 23,
  ProcessPathRegex = 24,
  ProcessNameWildcard = 25,
  ProcessPathWildcard = 26,
  RuleSet = 27,
  Network = 28,
  Uid = 29,
  SubRules = 30,
  Match = 31,
  And = 32,
  Or = 33,
  Not = 34,
};

inline constexpr int kRuleTypeCount = 35;

// How a rule line carries its payload.
enum class PayloadForm : std::uint8_t {
  None,    // no payload: the field after the type is the target
  Field,   // one field; the fields after the target are parameters
  Rest,    // every field up to the target, commas kept (patterns)
  Nested,  // like Rest, holding parenthesised rules (logic, sub-rules)
};

// One row of the rule table (in rules/parse.cpp, beside each kind's
// factory; a type without its row does not compile).
struct RuleKind {
  RuleType type;
  std::string_view config_name;   // "DOMAIN-SUFFIX"
  std::string_view config_alias;  // a second accepted name, or ""
  std::string_view display_name;  // "DomainSuffix"
  PayloadForm payload;
  bool domain_based;  // decides on the host name alone (the DNS filter's rules)
};

// The row of `type`; null for a value outside the enumeration.
const RuleKind* rule_kind(RuleType type);
// The row whose config name or alias is `config_name` exactly (upper case,
// as a split line holds it); null for an unknown type.
const RuleKind* find_rule_kind(std::string_view config_name);

// The display name ("DomainSuffix", "SrcIPCIDR", "Match", ...). A value
// outside the enumeration, which only a corrupted cast can produce, gives "".
std::string_view rule_type_name(RuleType type);

}  // namespace vexa::rules
