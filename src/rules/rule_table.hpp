// The main rule list in the form a router can afford at hundreds of
// thousands of lines.
//
// Most lines of a big list are plain domain lines (DOMAIN, DOMAIN-SUFFIX,
// DOMAIN-KEYWORD) and a MATCH: for those no rule object is kept, only the
// line's kind, its payload text in one packed arena and its target as an
// index into the list's few distinct targets. Every other kind keeps its
// rule object. Statistics live in arrays beside the lines, so a line costs a
// few dozen bytes plus its payload text, and four bytes more for each
// thread that walks the list.
//
// Lines are asked in order and the first that matches and is accepted wins,
// whatever its kind, as a list of rule objects would answer.
//
// Misses are not counted where they happen. A pass asks every enabled line
// before the one it stops at (or all of them), so a line was asked by every
// pass that did not stop before it, less the passes that found it switched
// off; each asking was a hit or a miss. The list therefore keeps, by line,
// its hits and how many passes stopped there; the passes themselves are
// counted per thread; a switch waits for a moment when no pass runs and
// notes how many had reached the line by then. The miss time alone is
// still written by the miss, per thread (tracked.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "rules/rule.hpp"
#include "rules/tracked.hpp"

namespace vexa::rules {

class RuleTable {
 public:
  // An empty list without statistics.
  RuleTable();
  // A list a caller made, without statistics of the table's own (a rule
  // that keeps its own stays an object and answers for itself).
  RuleTable(RuleList list);  // NOLINT: a rule list is a table of its lines
  // A list to be filled by add(); `counted` keeps hit and miss statistics
  // for every line. `expected` lines are reserved for.
  RuleTable(std::size_t expected, bool counted);
  RuleTable(RuleTable&&) noexcept;
  RuleTable& operator=(RuleTable&&) noexcept;
  ~RuleTable();

  // Appends the next line. Plain domain lines and MATCH give up their
  // object here, unless it keeps statistics of its own.
  void add(std::unique_ptr<Rule> rule);
  // Ends the filling: the arena is trimmed and the counters are made.
  void seal();

  std::size_t size() const { return kinds_.size(); }
  RuleType rule_type(std::size_t index) const;
  std::string payload(std::size_t index) const;
  std::string_view target(std::size_t index) const;
  // Whether the table keeps statistics; when not, a line's rule object may
  // keep its own (extra()).
  bool counted() const { return stats_ != nullptr; }
  // The line's own rule object; null for a packed line.
  const Rule* object(std::size_t index) const;

  // Statistics of a counted table. A switch waits for the passes under
  // way to end; never switch from inside a walk (accept()).
  void set_disabled(std::size_t index, bool disabled);
  bool is_disabled(std::size_t index) const;
  struct LineStats {
    bool disabled = false;
    std::uint64_t hit_count = 0;
    std::int64_t hit_at = 0;
    std::uint64_t miss_count = 0;
    std::int64_t miss_at = 0;
  };
  // Every line's figures, read in one sweep.
  std::vector<LineStats> statistics() const;
  // One line's; the miss count sums over the lines before it.
  LineStats statistics(std::size_t index) const;
  std::uint64_t hit_count(std::size_t index) const { return statistics(index).hit_count; }
  std::int64_t hit_at(std::size_t index) const { return statistics(index).hit_at; }
  std::uint64_t miss_count(std::size_t index) const { return statistics(index).miss_count; }
  std::int64_t miss_at(std::size_t index) const { return statistics(index).miss_at; }

  // Asks the enabled lines in order, counting hits and misses when
  // counted; each line that matches is offered to accept(index, answer),
  // and the first one it takes ends the walk. Returns that line's index,
  // or the size. Never suspends.
  template <class Accept>
  std::size_t first(Metadata& metadata, const MatchHelper& helper, Accept&& accept) const {
    void* context = const_cast<void*>(static_cast<const void*>(&accept));
    return first_of(metadata, helper, context, [](void* a, std::size_t index, const RuleMatch& answer) {
      return (*static_cast<std::remove_reference_t<Accept>*>(a))(index, answer);
    });
  }

  // Bytes the table holds now, counters included.
  std::size_t memory_bytes() const;

 private:
  using AcceptFn = bool (*)(void*, std::size_t, const RuleMatch&);
  std::size_t first_of(Metadata& metadata, const MatchHelper& helper, void* context, AcceptFn accept) const;
  std::string_view packed_text(std::size_t index) const {
    return std::string_view(arena_.data() + offsets_[index], offsets_[index + 1] - offsets_[index]);
  }

  // The statistics of a counted table (rule_table.cpp).
  struct Stats;
  void sweep(std::size_t count, std::vector<LineStats>& out) const;

  // By line: the kind (0 for a line that keeps its object), the
  // start of its packed text (a line's text ends where the next begins),
  // and its target index or, for an object line, the object's index.
  std::vector<std::uint8_t> kinds_;
  std::vector<std::uint32_t> offsets_{0};
  std::vector<std::uint32_t> slots_;
  std::string arena_;
  std::vector<std::string> targets_;
  std::vector<std::unique_ptr<Rule>> objects_;
  // Only while filling: the index of each target seen.
  std::unordered_map<std::string, std::uint32_t> target_index_;
  bool count_ = false;
  std::unique_ptr<Stats> stats_;
};

}  // namespace vexa::rules
