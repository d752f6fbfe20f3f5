// The set behind a rule set: domain patterns (baked into a DomainSet),
// address ranges (an IpCidrSet) or whole rule lines. Filled once by one
// thread (reset, insert..., finish_insert), then only read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "routing/domain_keys.hpp"
#include "routing/domain_set.hpp"
#include "routing/ip_cidr_set.hpp"
#include "rules/rule.hpp"
#include "rules/rule_set.hpp"

namespace vexa::rules {

// Lines about refused entries, written straight to standard error: the
// first 100 of one load, then one line with the number not shown.
class RefusalLog {
 public:
  static constexpr std::size_t kShown = 100;
  void report(const std::string& line);
  // "{n} more refused rule-set entries not shown", when there are any.
  void finish();
  std::size_t total() const { return shown_ + hidden_; }

 private:
  std::size_t shown_ = 0;
  std::size_t hidden_ = 0;
};

class RuleStrategy {
 public:
  virtual ~RuleStrategy() = default;
  virtual RuleBehavior behavior() const = 0;
  virtual bool match(const Metadata& metadata) const = 0;
  virtual bool match_with_helper(Metadata& metadata, const MatchHelper& helper) const = 0;
  virtual std::uint32_t count() const = 0;
  virtual void reset() = 0;
  // A refused entry leaves one line in `log` and nothing else.
  virtual void insert(std::string_view entry, RefusalLog& log) = 0;
  virtual void finish_insert() = 0;
  // Before the inserts: at most `entries` entries, all from `text`, which
  // stays unchanged until finish_insert. An entry passed as a view into it
  // may be kept there instead of copied; buffers can be sized once.
  virtual void expect_entries(std::size_t entries, std::string_view text) {
    (void)entries;
    (void)text;
  }
};

std::unique_ptr<RuleStrategy> new_rule_strategy(RuleBehavior behavior);

class DomainStrategy final : public RuleStrategy {
 public:
  DomainStrategy() : keys_(std::in_place) {}
  // Baked from stored vectors: further inserts are refused.
  DomainStrategy(routing::DomainSet set, std::uint32_t count) : set_(std::move(set)), count_(count) {}
  RuleBehavior behavior() const override { return RuleBehavior::Domain; }
  bool match(const Metadata& metadata) const override;
  bool match_with_helper(Metadata& metadata, const MatchHelper&) const override { return match(metadata); }
  std::uint32_t count() const override { return count_; }
  void reset() override;
  void insert(std::string_view entry, RefusalLog& log) override;
  void finish_insert() override;
  void expect_entries(std::size_t entries, std::string_view text) override;
  const std::optional<routing::DomainSet>& set() const { return set_; }

 private:
  std::optional<routing::DomainSet> set_;
  // The entries' keys until the bake: the set a trie of them would bake to,
  // in a small part of the trie's memory.
  std::optional<routing::DomainKeyList> keys_;
  std::uint32_t count_ = 0;
};

class IpCidrStrategy final : public RuleStrategy {
 public:
  IpCidrStrategy() = default;
  // Ranges as stored: already sorted and merged.
  IpCidrStrategy(routing::IpCidrSet set, std::uint32_t count) : set_(std::move(set)), count_(count), finished_(true) {}
  RuleBehavior behavior() const override { return RuleBehavior::IpCidr; }
  bool match(const Metadata& metadata) const override;
  bool match_with_helper(Metadata& metadata, const MatchHelper&) const override { return match(metadata); }
  std::uint32_t count() const override { return count_; }
  void reset() override;
  void insert(std::string_view entry, RefusalLog& log) override;
  void finish_insert() override;

 private:
  routing::IpCidrSet set_;
  std::uint32_t count_ = 0;
  bool finished_ = false;
};

class ClassicalStrategy final : public RuleStrategy {
 public:
  RuleBehavior behavior() const override { return RuleBehavior::Classical; }
  // On a copy of the record with a helper that asks for nothing.
  bool match(const Metadata& metadata) const override;
  // On the caller's record with the caller's helper.
  bool match_with_helper(Metadata& metadata, const MatchHelper& helper) const override;
  std::uint32_t count() const override { return count_; }
  void reset() override;
  void insert(std::string_view entry, RefusalLog& log) override;
  void finish_insert() override {}

 private:
  RuleList rules_;
  std::uint32_t count_ = 0;
};

}  // namespace vexa::rules
