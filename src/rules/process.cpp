/*
 * Compares the record's process name or path with the rule's payload or pattern, by equality,
 * regex or wildcard as the type says.
 */
#include "rules/process.hpp"

#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "rules/wildcard.hpp"

namespace vexa::rules {

ProcessRule::ProcessRule(RuleType type, std::string payload, std::optional<regex::Regex> pattern, std::string target)
    : TargetedRule(std::move(target)), type_(type), payload_(std::move(payload)), pattern_(std::move(pattern)) {}

RuleMatch ProcessRule::match(Metadata& metadata, const MatchHelper& helper) const {
  helper.process_hint(metadata);
  const bool by_name =
      type_ == RuleType::ProcessName || type_ == RuleType::ProcessNameRegex || type_ == RuleType::ProcessNameWildcard;
  // A type not named above also lands on the path here, but the default case refuses it without
  // reading the subject.
  const std::string& subject = by_name ? metadata.process : metadata.process_path;
  switch (type_) {
    case RuleType::ProcessName:
    case RuleType::ProcessPath: return answer(base::ascii_iequals(subject, payload_));
    case RuleType::ProcessNameRegex:
    case RuleType::ProcessPathRegex: return answer(pattern_ && pattern_->search(subject));
    case RuleType::ProcessNameWildcard:
    case RuleType::ProcessPathWildcard:
      // Both sides are lowered on each match, so payload() still shows the text as written; the
      // equality case above folds ASCII letters only.
      return answer(wildcard_match(base::unicode_lower(payload_), base::unicode_lower(subject)));
    default: return answer(false);
  }
}

}  // namespace vexa::rules
