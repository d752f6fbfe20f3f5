/*
 * Builds strategies from configured lines or fetched content and answers matches from them.
 * Fetched content goes through the parser into a new strategy, which the fetcher's callback puts
 * in the slot; matching and counting read that slot under a shared lock, so they see the old
 * strategy or the new one, whole. An inline provider builds its strategy once, and its update
 * moves only the time.
 */
#include "rules/provider.hpp"

namespace vexa::rules {

std::unique_ptr<RuleStrategy> strategy_from_lines(RuleBehavior behavior, const std::vector<std::string>& lines) {
  auto strategy = new_rule_strategy(behavior);
  strategy->reset();
  RefusalLog log;
  for (const auto& line : lines)
    if (!line.empty()) strategy->insert(line, log);
  log.finish();
  strategy->finish_insert();
  return strategy;
}

// strategy_ is built from the member payload_, as the parameter has been moved from by then; this
// needs payload_ declared before strategy_.
InlineRuleProvider::InlineRuleProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                                       std::uint64_t now)
    : name_(std::move(name)),
      behavior_(behavior),
      payload_(std::move(payload)),
      strategy_(strategy_from_lines(behavior, payload_)),
      update_at_(now) {}

std::optional<std::string> InlineRuleProvider::update() {
  update_at_.store(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  return std::nullopt;
}

RuleSetFetcher::Parser rule_set_parser(RuleBehavior behavior, RuleFormat format) {
  return [behavior, format](std::span<const std::uint8_t> content,
                            bool downloaded) -> std::expected<RuleSetFetcher::Value, std::string> {
    RefusalLog log;
    auto parsed = parse_rule_set_payload(content, behavior, format, log);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // A text download with 40 refused lines and none accepted fails here; one of comments alone
    // has a total of 0 and passes as an empty set, as does a local file with those 40 lines.
    if (downloaded && !content.empty() && (*parsed)->count() == 0 && log.total() > 0)
      return std::unexpected("rule-set content yields no entry: all " + std::to_string(log.total()) +
                             " entries were refused");
    return RuleSetFetcher::Value(std::move(*parsed));
  };
}

RuleSetProvider::RuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format, VehiclePtr vehicle,
                                 Clock clock, std::unique_ptr<RuleStrategy> initial_content, Background background)
    : name_(std::move(name)),
      behavior_(behavior),
      format_(format),
      vehicle_(std::move(vehicle)),
      slot_(std::make_shared<StrategySlot>()) {
  slot_->strategy = std::move(initial_content);
  // The callback shares ownership of the slot and does not touch the provider, so the slot
  // outlives any load still holding the callback.
  fetcher_ = RuleSetFetcher::create({background.interval, vehicle_, rule_set_parser(behavior, format),
                                     [slot = slot_](StrategyPtr next) { slot->set(std::move(next)); },
                                     std::move(background.runtime), std::move(clock), std::move(background.gate)});
}

RuleSetProvider::~RuleSetProvider() { fetcher_->close(); }

bool RuleSetProvider::match(Metadata& metadata) const {
  // Held for the whole match: a load's swap waits until the strategy is no longer being read. An
  // empty slot matches nothing.
  std::shared_lock lock(slot_->mutex);
  return slot_->strategy && slot_->strategy->match(metadata);
}

bool RuleSetProvider::match_with_helper(Metadata& metadata, const MatchHelper& helper) const {
  std::shared_lock lock(slot_->mutex);
  return slot_->strategy && slot_->strategy->match_with_helper(metadata, helper);
}

std::uint32_t RuleSetProvider::rule_count() const {
  std::shared_lock lock(slot_->mutex);
  return slot_->strategy ? slot_->strategy->count() : 0;
}

std::optional<std::uint64_t> RuleSetProvider::updated_at() const {
  const std::uint64_t at = fetcher_->updated_at();
  return at == 0 ? std::nullopt : std::optional(at);
}

namespace {

std::optional<std::string> failure_of(fetch::ApplyOutcome outcome) {
  // Only a Failed outcome carries an error to the caller; every other kind counts as success.
  if (outcome.kind == fetch::ApplyKind::Failed) return std::move(outcome.error);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> RuleSetProvider::update() { return failure_of(fetcher_->pull()); }

io::Task<std::optional<std::string>> RuleSetProvider::refresh(io::Runtime& runtime, std::shared_ptr<void> hold) {
  auto outcome = co_await fetcher_->pull_task(runtime, std::move(hold));
  co_return failure_of(std::move(outcome));
}

}  // namespace vexa::rules
