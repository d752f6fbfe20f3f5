// The named sub-rule sets of one configuration, shared by the matcher (which
// picks a set by a connection's specialRules) and by SUB-RULE rules.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "rules/rule.hpp"

namespace vexa::rules {

class SubRuleTable {
 public:
  SubRuleTable() = default;
  explicit SubRuleTable(std::map<std::string, SharedRuleList, std::less<>> sets) : sets_(std::move(sets)) {}

  // The set of that exact name, or null. The read lock covers only the
  // look-up; the caller keeps the list alive through the returned handle.
  SharedRuleList find(std::string_view name) const;
  // Puts a set under its name, replacing the one there. The configuration
  // apply registers every name with an empty set first, so that sets may
  // name sets defined after them, then stores each built set.
  void store(std::string name, SharedRuleList set);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, SharedRuleList, std::less<>> sets_;
};

}  // namespace vexa::rules
