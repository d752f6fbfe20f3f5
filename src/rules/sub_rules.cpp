/*
 * Looks sets up under a shared lock and swaps them in under an exclusive one.
 */
#include "rules/sub_rules.hpp"

#include <mutex>
#include <utility>

namespace vexa::rules {

SharedRuleList SubRuleTable::find(std::string_view name) const {
  std::shared_lock lock(mutex_);
  const auto it = sets_.find(name);
  return it == sets_.end() ? nullptr : it->second;
}

void SubRuleTable::store(std::string name, SharedRuleList set) {
  // Keeps the replaced list until after the unlock, so destroying it here does not hold up
  // readers.
  SharedRuleList old;
  std::unique_lock lock(mutex_);
  auto& slot = sets_[std::move(name)];
  old = std::exchange(slot, std::move(set));
  lock.unlock();
}

}  // namespace vexa::rules
