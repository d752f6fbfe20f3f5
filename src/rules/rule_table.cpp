#include "rules/rule_table.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>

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
    case packed_code(RuleType::Domain): return domain_matches(host, text);
    case packed_code(RuleType::DomainSuffix): return suffix_matches(host, text);
    case packed_code(RuleType::DomainKeyword): return keyword_matches(host, text);
    default:  // MATCH
      return true;
  }
}

}  // namespace

struct RuleTable::Stats {
  explicit Stats(std::size_t lines) : hits(make_hits(lines)), disabled(new std::atomic<bool>[lines]()), times(lines) {}

  // A line's hits and the passes that stopped there (taking its hit), as
  // 32-bit counts that move into `carried` before they could wrap: one
  // word each where 64-bit atomics are library calls (32-bit MIPS).
  struct Hits {
    std::atomic<std::uint32_t> count;
    std::atomic<std::uint32_t> stops;
    std::atomic<std::int64_t> at;
  };
  // A cache line to spare after the last line's counters: the list's
  // catch-all at the end is hit by every worker, and whatever the heap
  // puts next would otherwise share its line.
  static constexpr std::size_t kPad = 64 / sizeof(Hits) + 1;
  static constexpr std::uint32_t kCarryAt = std::uint32_t{1} << 31;

  static std::unique_ptr<Hits[]> make_hits(std::size_t lines) {
    constexpr std::size_t kMost = static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(Hits) - kPad;
    if (lines > kMost) throw std::bad_alloc();
    return std::unique_ptr<Hits[]>(new Hits[lines + kPad]());
  }

  void bump(std::atomic<std::uint32_t>& counter, std::size_t key) {
    if (counter.load(std::memory_order_relaxed) >= kCarryAt) [[unlikely]]
      carry(counter, key);
    counter.fetch_add(1, std::memory_order_relaxed);
  }
  [[gnu::noinline]] void carry(std::atomic<std::uint32_t>& counter, std::size_t key) {
    const std::lock_guard lock(rare_mutex);
    carried[key] += counter.exchange(0, std::memory_order_relaxed);
  }
  static std::size_t hits_key(std::size_t index) { return index * 2; }
  static std::size_t stops_key(std::size_t index) { return index * 2 + 1; }
  // A counter with what it carried; under rare_mutex.
  std::uint64_t full(const std::atomic<std::uint32_t>& counter, std::size_t key) const {
    std::uint64_t n = counter.load(std::memory_order_relaxed);
    if (!carried.empty())
      if (const auto it = carried.find(key); it != carried.end()) n += it->second;
    return n;
  }
  std::uint64_t found(const std::unordered_map<std::size_t, std::uint64_t>& map, std::size_t index) const {
    if (map.empty()) return 0;
    const auto it = map.find(index);
    return it == map.end() ? 0 : it->second;
  }
  // Passes that have got as far as the line, asking it or finding it off;
  // under rare_mutex.
  std::uint64_t reached(std::size_t index) const {
    std::uint64_t stopped = 0;
    for (std::size_t i = 0; i < index; ++i) stopped += full(hits[i].stops, stops_key(i));
    std::atomic_thread_fence(std::memory_order_acquire);
    return times.passes() - stopped;
  }

  std::unique_ptr<Hits[]> hits;
  std::unique_ptr<std::atomic<bool>[]> disabled;
  MissTimes times;

  // Lines ever switched off: the passes that reached them while off in
  // spells now over, and how many passes had reached them when the present
  // spell began. Under switch_mutex, held by switches and readers.
  struct Switched {
    std::uint64_t skipped = 0;
    std::uint64_t reached_when_off = 0;
  };
  mutable std::mutex switch_mutex;
  std::unordered_map<std::size_t, Switched> switched;
  // Rare writes from inside passes: carried counts, and passes ended by an
  // exception at a line before it answered.
  mutable std::mutex rare_mutex;
  std::unordered_map<std::size_t, std::uint64_t> carried;
  std::unordered_map<std::size_t, std::uint64_t> cut;
};

RuleTable::RuleTable(RuleList list) : RuleTable(list.size(), false) {
  for (auto& rule : list) add(std::move(rule));
  seal();
}

RuleTable::RuleTable(std::size_t expected, bool counted) : count_(counted) {
  kinds_.reserve(expected);
  offsets_.reserve(expected + 1);
  slots_.reserve(expected);
}

RuleTable::RuleTable() = default;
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
  if (count_) stats_ = std::make_unique<Stats>(size());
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
  Stats& stats = *stats_;
  const std::int64_t now = PassClock::now();
  const MissTimes::Pass pass = stats.times.enter(now);
  const std::atomic<bool>* disabled = stats.disabled.get();
  Stats::Hits* hits = stats.hits.get();
  std::size_t i = 0;
  bool hit = false;
  try {
    for (; i < n; ++i) {
      if (disabled[i].load(std::memory_order_relaxed)) continue;
      const std::uint8_t kind = kinds[i];
      RuleMatch got;
      if (kind == kObject) {
        got = objects_[slots_[i]]->match(metadata, helper);
      } else if (packed_matches(kind, host, packed_text(i))) {
        got = RuleMatch{true, targets_[slots_[i]]};
      }
      if (!got.matched) {
        stats.times.record(pass, i);
        continue;
      }
      hit = true;
      stats.bump(hits[i].count, Stats::hits_key(i));
      hits[i].at.store(now, std::memory_order_relaxed);
      if (accept(context, i, got)) {
        stats.bump(hits[i].stops, Stats::stops_key(i));
        stats.times.leave(pass);
        return i;
      }
      hit = false;
    }
  } catch (...) {
    // The pass ends at the line it was asking: the lines after it were not
    // reached, and the line itself answered nothing unless its hit was in.
    stats.bump(hits[i].stops, Stats::stops_key(i));
    if (!hit) {
      const std::lock_guard lock(stats.rare_mutex);
      ++stats.cut[i];
    }
    stats.times.leave(pass);
    throw;
  }
  stats.times.leave(pass);
  return n;
}

bool RuleTable::is_disabled(std::size_t index) const { return stats_->disabled[index].load(std::memory_order_relaxed); }

void RuleTable::set_disabled(std::size_t index, bool disabled) {
  Stats& stats = *stats_;
  const std::lock_guard lock(stats.switch_mutex);
  if (stats.disabled[index].load(std::memory_order_relaxed) == disabled) return;
  // No pass runs until the switch is in: each one found the line as it
  // was or as it is now, never half, and the count of passes that reached
  // it marks the edge of the spell.
  stats.times.hold();
  std::uint64_t reached = 0;
  {
    const std::lock_guard rare(stats.rare_mutex);
    reached = stats.reached(index);
  }
  Stats::Switched& spell = stats.switched[index];
  if (disabled) {
    spell.reached_when_off = reached;
  } else {
    spell.skipped += reached - spell.reached_when_off;
  }
  stats.disabled[index].store(disabled, std::memory_order_relaxed);
  stats.times.release();
}

// Counts first, then the passes: a pass is counted before it writes any of
// its line's counts, so whatever count is seen, its pass is too, and a
// pass under way shows at worst as misses it is about to make.
void RuleTable::sweep(std::size_t count, std::vector<LineStats>& out) const {
  const Stats& stats = *stats_;
  out.assign(count, LineStats{});
  const std::lock_guard lock(stats.switch_mutex);
  const std::lock_guard rare(stats.rare_mutex);
  std::vector<std::uint64_t> stopped_before(count + 1, 0);
  for (std::size_t i = 0; i < count; ++i) {
    out[i].hit_count = stats.full(stats.hits[i].count, Stats::hits_key(i));
    stopped_before[i + 1] = stopped_before[i] + stats.full(stats.hits[i].stops, Stats::stops_key(i));
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  const std::uint64_t passes = stats.times.passes();
  for (std::size_t i = 0; i < count; ++i) {
    LineStats& line = out[i];
    line.disabled = stats.disabled[i].load(std::memory_order_relaxed);
    line.hit_at = stats.hits[i].at.load(std::memory_order_relaxed);
    line.miss_at = stats.times.last_at(i);
    const std::uint64_t reached = passes - stopped_before[i];
    std::uint64_t unasked = stats.found(stats.cut, i);
    if (const auto it = stats.switched.find(i); it != stats.switched.end()) {
      unasked += it->second.skipped;
      if (line.disabled) unasked += reached - it->second.reached_when_off;
    }
    const std::uint64_t asked = reached - std::min(reached, unasked);
    line.miss_count = asked - std::min(asked, line.hit_count);
  }
}

std::vector<RuleTable::LineStats> RuleTable::statistics() const {
  std::vector<LineStats> out;
  sweep(size(), out);
  return out;
}

RuleTable::LineStats RuleTable::statistics(std::size_t index) const {
  std::vector<LineStats> out;
  sweep(index + 1, out);
  return out[index];
}

std::size_t RuleTable::memory_bytes() const {
  std::size_t bytes = kinds_.capacity() + offsets_.capacity() * sizeof(std::uint32_t) +
                      slots_.capacity() * sizeof(std::uint32_t) + arena_.capacity() +
                      objects_.capacity() * sizeof(std::unique_ptr<Rule>);
  for (const auto& target : targets_) bytes += sizeof target + target.capacity();
  if (stats_) {
    bytes += (size() + Stats::kPad) * sizeof(Stats::Hits) + size() * sizeof(std::atomic<bool>);
    bytes += stats_->times.memory_bytes();
  }
  return bytes;
}

}  // namespace vexa::rules
