#include "rules/sub_rules.hpp"

#include <mutex>

namespace vexa::rules {

SharedRuleList SubRuleTable::find(std::string_view name) const {
  std::shared_lock lock(mutex_);
  const auto it = sets_.find(name);
  return it == sets_.end() ? nullptr : it->second;
}

}  // namespace vexa::rules
