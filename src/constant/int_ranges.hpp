// Lists of closed integer intervals as written in configuration: port lists,
// expected HTTP statuses. "80,443", "1000-2000/8080", "[ 1 - 3 ]" or "*".
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::constant {

namespace detail {
// The element-independent part of IntRanges::parse: the written items as
// (a, b) pairs in 64 bits, in written order, b == a for a single number.
std::expected<std::vector<std::pair<std::uint64_t, std::uint64_t>>, std::string> parse_int_range_items(
    std::string_view text);
}  // namespace detail

template <std::unsigned_integral T>
class IntRanges {
 public:
  struct Range {
    T first;
    T last;
    friend bool operator==(const Range&, const Range&) = default;
  };

  IntRanges() = default;

  // Ranges keep their written order; overlaps are kept as written. Numbers
  // wider than T keep their low bits, as the other readers of these lists
  // do, rather than failing. Errors are "intRanges error" or that text
  // followed by ", too many ranges to use, maximum support 28 ranges".
  static std::expected<IntRanges, std::string> parse(std::string_view text) {
    auto items = detail::parse_int_range_items(text);
    if (!items) return std::unexpected(std::move(items.error()));
    IntRanges out;
    out.ranges_.reserve(items->size());
    for (const auto& [a64, b64] : *items) {
      const T a = static_cast<T>(a64);
      const T b = static_cast<T>(b64);
      out.ranges_.push_back({std::min(a, b), std::max(a, b)});
    }
    return out;
  }

  // An empty list places no restriction.
  bool check(T value) const {
    return ranges_.empty() ||
           std::ranges::any_of(ranges_, [value](const Range& r) { return r.first <= value && value <= r.last; });
  }

  bool empty() const { return ranges_.empty(); }
  const std::vector<Range>& ranges() const { return ranges_; }

 private:
  std::vector<Range> ranges_;
};

}  // namespace vexa::constant
