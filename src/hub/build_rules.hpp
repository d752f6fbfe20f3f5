// The apply step that turns the document's `sub-rules` and `rules` lists
// into rule objects, checking every target, every rule set a rule names and
// the references between sub-rule sets.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/raw_config.hpp"
#include "rules/rule.hpp"
#include "rules/rule_table.hpp"
#include "rules/sub_rules.hpp"

namespace vexa::hub {

using NameSet = std::set<std::string, std::less<>>;

// One list, in line order. Targets must be outbounds (a SUB-RULE may also
// name a sub-rule set), providers configured rule sets. Errors read
// "{list}[{i}] [{line}] error: ...".
base::Result<rules::RuleList> build_rules(const std::vector<std::string>& lines, const NameSet& proxies,
                                          const NameSet& providers,
                                          const std::shared_ptr<rules::SubRuleTable>& sub_rules,
                                          std::string_view list_name);
// The main list ("rules"), checked the same way, with hit statistics for
// every line.
base::Result<rules::RuleTable> build_main_rules(const config::TextLines& lines, const NameSet& proxies,
                                                const NameSet& providers,
                                                const std::shared_ptr<rules::SubRuleTable>& sub_rules);

// Depth-first from `name`: every SUB-RULE of a set must name a set, and no
// chain may lead back to a set on the path ("sub-rule error: circular
// references [A->B->A]"). Sets in `verified` were walked before without
// error and are not walked again, so shared subsets cost one walk.
base::Result<> check_sub_rule_cycles(std::string_view name, const rules::SubRuleTable& table,
                                     const std::vector<std::string>& path, NameSet& verified);

struct BuiltRules {
  rules::RuleTable rules;
  std::shared_ptr<rules::SubRuleTable> sub_rules;
};

// The sub-rule sets (each name registered first, so sets may name sets
// defined later), their loop check in name order, then the main list.
base::Result<BuiltRules> build_rule_lists(const config::RawConfig& raw, const NameSet& proxies,
                                          const NameSet& providers);

}  // namespace vexa::hub
