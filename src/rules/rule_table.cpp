#include "rules/rule_table.hpp"

#include <algorithm>
#include <optional>

#include "rules/domain.hpp"

namespace vexa::rules {

namespace {

// The kind byte of a line that keeps its rule object; a packed line's is
// one more than its place in kPackedKinds.
constexpr std::uint8_t kObject = 0;

// The kinds whose whole line is its kind, its payload and its target.
constexpr RuleType kPackedKinds[] = {RuleType::Domain, RuleType::DomainSuffix, RuleType::DomainKeyword,
                                     RuleType::Match};

// A packed kind's byte; kObject for any other kind.
constexpr std::uint8_t packed_code(RuleType type) {
  const auto* at = std::ranges::find(kPackedKinds, type);
  return at == std::end(kPackedKinds) ? kObject : static_cast<std::uint8_t>(at - std::begin(kPackedKinds) + 1);
}

// A rule that keeps statistics of its own stays itself, so that they go on.
std::uint8_t kind_of(const Rule& rule) {
  if (rule.extra() != nullptr || !rule.provider_names().empty()) return kObject;
  return packed_code(rule.rule_type());
}

// The packed kinds' comparisons, by kind byte; the text is the lowered
// payload.
[[gnu::always_inline]] inline bool packed_matches(std::uint8_t kind, std::string_view host, std::string_view text) {
  switch (kind) {
    case packed_code(RuleType::Domain):
      return domain_matches(host, text);
    case packed_code(RuleType::DomainSuffix):
      return suffix_matches(host, text);
    case packed_code(RuleType::DomainKeyword):
      return keyword_matches(host, text);
    default:  // MATCH
      return true;
  }
}

}  // namespace

RuleTable::RuleTable(RuleList list) : RuleTable(list.size(), false) {
  for (auto& rule : list) add(std::move(rule));
  seal();
}

RuleTable::RuleTable(std::size_t expected, bool counted) : count_(counted) {
  kinds_.reserve(expected);
  offsets_.reserve(expected + 1);
  slots_.reserve(expected);
}

RuleTable::RuleTable(RuleTable&&) noexcept = default;
RuleTable& RuleTable::operator=(RuleTable&&) noexcept = default;
RuleTable::~RuleTable() = default;

void RuleTable::add(std::unique_ptr<Rule> rule) {
  const std::uint8_t kind = kind_of(*rule);
  if (kind == kObject) {
    kinds_.push_back(kObject);
    offsets_.push_back(offsets_.back());
    slots_.push_back(static_cast<std::uint32_t>(objects_.size()));
    objects_.push_back(std::move(rule));
    return;
  }
  const std::string text = rule->payload();
  arena_ += text;
  kinds_.push_back(kind);
  offsets_.push_back(static_cast<std::uint32_t>(arena_.size()));
  const auto [at, made] = target_index_.try_emplace(rule->adapter(), static_cast<std::uint32_t>(targets_.size()));
  if (made) targets_.push_back(rule->adapter());
  slots_.push_back(at->second);
}

void RuleTable::seal() {
  arena_.shrink_to_fit();
  kinds_.shrink_to_fit();
  offsets_.shrink_to_fit();
  slots_.shrink_to_fit();
  objects_.shrink_to_fit();
  target_index_ = {};
  if (count_) {
    misses_ = std::make_unique<MissCounters>(size());
    // A cache line to spare after the last line's counters: the list's
    // catch-all at the end is hit by every worker, and whatever the heap
    // puts next would otherwise share its line.
    constexpr std::size_t kPad = 64 / sizeof(Hits) + 1;
    hits_.reset(new Hits[size() + kPad]());
  }
}

RuleType RuleTable::rule_type(std::size_t index) const {
  const std::uint8_t kind = kinds_[index];
  return kind == kObject ? objects_[slots_[index]]->rule_type() : kPackedKinds[kind - 1];
}

std::string RuleTable::payload(std::size_t index) const {
  if (kinds_[index] == kObject) return objects_[slots_[index]]->payload();
  return std::string(packed_text(index));
}

std::string_view RuleTable::target(std::size_t index) const {
  if (kinds_[index] == kObject) return objects_[slots_[index]]->adapter();
  return targets_[slots_[index]];
}

const Rule* RuleTable::object(std::size_t index) const {
  return kinds_[index] == kObject ? objects_[slots_[index]].get() : nullptr;
}

std::size_t RuleTable::first_of(Metadata& metadata, const MatchHelper& helper, void* context, AcceptFn accept) const {
  const std::size_t n = size();
  const std::uint8_t* const kinds = kinds_.data();
  // No rule writes the record while it is asked: the host is read once.
  const std::string_view host = rule_host(metadata);
  if (!counted()) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t kind = kinds[i];
      if (kind == kObject) {
        const RuleMatch got = objects_[slots_[i]]->match(metadata, helper);
        if (got.matched && accept(context, i, got)) return i;
      } else if (packed_matches(kind, host, packed_text(i))) {
        if (accept(context, i, RuleMatch{true, targets_[slots_[i]]})) return i;
      }
    }
    return n;
  }
  const std::int64_t now = PassClock::now();
  MissCounters& counters = *misses_;
  // Settled at the first miss: a slab is made only for a thread that
  // misses. Past the own slabs every miss takes the shared slab's path.
  std::optional<MissCounters::Place> place;
  MissCounters::Entry* entries = nullptr;
  std::uint32_t offset = 0;
  const std::atomic<bool>* disabled = counters.disabled_.get();
  for (std::size_t i = 0; i < n; ++i) {
    if (disabled[i].load(std::memory_order_relaxed)) continue;
    const std::uint8_t kind = kinds[i];
    if (kind == kObject) {
      const RuleMatch got = objects_[slots_[i]]->match(metadata, helper);
      if (got.matched) {
        hits_[i].count.fetch_add(1, std::memory_order_relaxed);
        hits_[i].at.store(now, std::memory_order_relaxed);
        if (accept(context, i, got)) return i;
        continue;
      }
    } else if (packed_matches(kind, host, packed_text(i))) {
      hits_[i].count.fetch_add(1, std::memory_order_relaxed);
      hits_[i].at.store(now, std::memory_order_relaxed);
      if (accept(context, i, RuleMatch{true, targets_[slots_[i]]})) return i;
      continue;
    }
    if (entries == nullptr) [[unlikely]] {
      if (!place) place = counters.place(now);
      if (place->slab == nullptr) {
        counters.count_at(*place, i, now);
        continue;
      }
      entries = MissCounters::entries_of(*place->slab);
      offset = place->offset;
    }
    counters.bump(*place->slab, entries[i], i, offset);
  }
  return n;
}

std::size_t RuleTable::memory_bytes() const {
  std::size_t bytes = kinds_.capacity() + offsets_.capacity() * sizeof(std::uint32_t) +
                      slots_.capacity() * sizeof(std::uint32_t) + arena_.capacity() +
                      objects_.capacity() * sizeof(std::unique_ptr<Rule>);
  for (const auto& target : targets_) bytes += sizeof target + target.capacity();
  if (hits_) bytes += size() * sizeof(Hits) + size() * sizeof(std::atomic<bool>);
  if (misses_) bytes += misses_->memory_bytes();
  return bytes;
}

}  // namespace vexa::rules
