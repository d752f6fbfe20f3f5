// Rule lines to rule objects: "DOMAIN-SUFFIX,sample,PROXY,no-resolve" is
// split into type, payload, target and parameters, then the type picks the
// kind, which checks and converts its payload.
//
// Neither step checks that a target, rule provider or sub-rule set exists:
// the configuration apply does that with the whole document at hand.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rules/rule.hpp"
#include "rules/sub_rules.hpp"

namespace vexa::rules {

struct RuleLine {
  std::string rule_type;  // upper-cased
  std::string payload;
  std::string target;
  std::vector<std::string> params;
};

// `needs_target` for rule lists (the configuration's and the DNS filter's);
// rule-set lines and the groups of logic payloads have no target.
RuleLine split_rule_line(std::string_view line, bool needs_target);

struct RuleParseError {
  enum class Kind : std::uint8_t { MissingParams, Message, Unsupported };
  Kind kind = Kind::Message;
  std::string text;  // the type name, or the finished message

  // "missing subsequent parameters: {}", the message itself, or
  // "unsupported rule type: {}".
  std::string to_string() const;
};

using RuleResult = std::expected<std::unique_ptr<Rule>, RuleParseError>;

struct RuleParams {
  bool source = false;
  bool no_resolve = false;
};
// "src" sets both flags; "no-resolve" sets no_resolve; both case-sensitive.
RuleParams parse_rule_params(const std::vector<std::string>& params);

// Logic payloads nest: beyond this depth the rule is refused with
// "recursion limit exceeded" rather than exhausting the stack.
inline constexpr int kMaxLogicDepth = 32;

// `sub_rules` is given only for the configuration's rule lists; a SUB-RULE
// without it is refused.
RuleResult parse_rule(std::string_view rule_type, std::string_view payload, std::string_view target,
                      const std::vector<std::string>& params, const std::shared_ptr<const SubRuleTable>& sub_rules);

// Split, then parse.
RuleResult parse_rule_line(const RuleLine& line, const std::shared_ptr<const SubRuleTable>& sub_rules);

// The top-level groups of "((DOMAIN,a),(NETWORK,UDP))" parsed as rules
// without targets, or the message of the first failure. `depth` is the
// nesting depth of the logic rule that owns the payload.
std::expected<RuleList, std::string> parse_logic_payload(std::string_view payload, int depth = 1);

// Which geodata the rules built so far use. Only ever set.
struct GeodataUse {
  std::atomic<bool> geoip{false};
  std::atomic<bool> asn{false};
  std::atomic<bool> geosite{false};
};
GeodataUse& geodata_in_use();

}  // namespace vexa::rules
