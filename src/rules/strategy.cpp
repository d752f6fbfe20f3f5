/*
 * Fills and queries the three kinds of rule set behind one interface. Domain entries gather as
 * keys that finish_insert bakes into the searchable set, address ranges go straight into a set
 * that answers once merged, and classical lines become rule objects asked in order until one
 * matches. Each strategy counts the entries it accepted and reports the others to the caller's
 * RefusalLog, whose finish() closes the load.
 */
#include "rules/strategy.hpp"

#include <algorithm>
#include <cstdio>

#include "rules/parse.hpp"

namespace vexa::rules {

namespace {

void write_line(const std::string& line) {
  // Text and newline go out in one call, so another thread's output cannot land between them.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

void RefusalLog::report(const std::string& line) {
  if (shown_ < kShown) {
    ++shown_;
    write_line(line);
  } else {
    ++hidden_;
  }
}

void RefusalLog::finish() {
  if (hidden_ > 0) write_line(std::to_string(hidden_) + " more refused rule-set entries not shown");
  // Zeroing both lets the log serve another load, and total() reads 0 from here on. With 130
  // refusals, 100 lines were shown and the tally said 30.
  shown_ = 0;
  hidden_ = 0;
}

std::unique_ptr<RuleStrategy> new_rule_strategy(RuleBehavior behavior) {
  switch (behavior) {
    case RuleBehavior::Domain: return std::make_unique<DomainStrategy>();
    case RuleBehavior::IpCidr: return std::make_unique<IpCidrStrategy>();
    // Leaving the switch lets a value outside the enumeration end up as a classical set too.
    case RuleBehavior::Classical: break;
  }
  return std::make_unique<ClassicalStrategy>();
}

bool DomainStrategy::match(const Metadata& metadata) const { return set_ && set_->contains(rule_host(metadata)); }

void DomainStrategy::reset() {
  keys_.emplace();
  set_.reset();
  count_ = 0;
}

void DomainStrategy::insert(std::string_view entry, RefusalLog& log) {
  const auto refuse = [&](std::string_view why) {
    log.report("invalid domain:[" + std::string(entry) + "]" + std::string(why));
  };
  if (entry.find('/') != std::string_view::npos) return refuse("");
  // The key list is gone after a bake, so entries are refused until reset() makes a new one.
  if (!keys_) return refuse(" (strategy already baked)");
  if (!keys_->add(entry)) return refuse("");
  ++count_;
}

void DomainStrategy::expect_entries(std::size_t entries, std::string_view text) {
  // The list is replaced below, which would drop keys already added; a late hint is therefore
  // ignored.
  if (!keys_ || keys_->size() != 0) return;
  keys_.emplace(text);
  // One key a line to start with; "+." patterns add a second one. Growing
  // past it moves pages rather than copying them, so the room taken ahead
  // stays small: a router's address space is not spent on a guess.
  keys_->expect(std::min<std::size_t>(entries, std::size_t{1} << 20));
}

void DomainStrategy::finish_insert() {
  if (!keys_) {
    set_.reset();
    return;
  }
  set_ = routing::DomainSet::from_key_list(*keys_);
  keys_.reset();
}

bool IpCidrStrategy::match(const Metadata& metadata) const {
  // Ranges are not searched before finish_insert merges them, and a record without a destination
  // address never matches.
  return finished_ && metadata.destination_ip && set_.contains(*metadata.destination_ip);
}

void IpCidrStrategy::reset() {
  set_ = routing::IpCidrSet();
  count_ = 0;
  finished_ = false;
}

void IpCidrStrategy::insert(std::string_view entry, RefusalLog& log) {
  if (!set_.add_cidr(entry)) return log.report("invalid Ipcidr:[" + std::string(entry) + "]");
  ++count_;
}

void IpCidrStrategy::finish_insert() {
  set_.merge();
  finished_ = true;
}

bool ClassicalStrategy::match(const Metadata& metadata) const {
  Metadata copy = metadata;
  const MatchHelper quiet;
  for (const auto& rule : rules_)
    if (rule->match(copy, quiet).matched) return true;
  return false;
}

bool ClassicalStrategy::match_with_helper(Metadata& metadata, const MatchHelper& helper) const {
  for (const auto& rule : rules_)
    if (rule->match(metadata, helper).matched) return true;
  return false;
}

void ClassicalStrategy::reset() {
  rules_.clear();
  count_ = 0;
}

void ClassicalStrategy::insert(std::string_view entry, RefusalLog& log) {
  const RuleLine line = split_rule_line(entry, false);
  // A MATCH line would make the set match everything, and a RULE-SET line would start another
  // provider lookup from inside a provider.
  if (line.rule_type == "RULE-SET" || line.rule_type == "SUB-RULE" || line.rule_type == "MATCH")
    return log.report("parse classical rule [" + std::string(entry) +
                      "] error: unsupported rule type on classical rule-set: " + line.rule_type);
  auto rule = parse_rule_line(line, nullptr);
  if (!rule) return log.report("parse classical rule [" + std::string(entry) + "] error: " + rule.error().to_string());
  rules_.push_back(std::move(*rule));
  ++count_;
}

}  // namespace vexa::rules
