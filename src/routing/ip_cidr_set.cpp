/*
 * Turns "address/length" texts into inclusive numeric ranges, one list per family, and tells
 * whether an address lies in one. Adding only appends, so merge() has to run between the last
 * addition and the first lookup. It sorts each list by start and joins what overlaps or touches;
 * the binary search relies on the ordered, disjoint ranges this leaves.
 */
#include "routing/ip_cidr_set.hpp"

#include <algorithm>
#include <limits>

#include "base/wire.hpp"

namespace vexa::routing {

namespace {

template <class N>
bool is_max(const N& n) {
  if constexpr (std::is_same_v<N, U128>) {
    return n.hi == std::numeric_limits<std::uint64_t>::max() && n.lo == std::numeric_limits<std::uint64_t>::max();
  } else {
    return n == std::numeric_limits<N>::max();
  }
}

// The largest value wraps to zero, so merge_list asks is_max first.
template <class N>
N plus_one(const N& n) {
  if constexpr (std::is_same_v<N, U128>) {
    return n.lo == std::numeric_limits<std::uint64_t>::max() ? U128{n.hi + 1, 0} : U128{n.hi, n.lo + 1};
  } else {
    return n + 1;
  }
}

// IPv4 ranges by start in three counting passes of 11, 11 and 10 bits, low
// bits first: far cheaper than comparison sorting a hundred thousand ranges.
// Ties keep no particular order, which the join below does not need.
void sort_by_start(std::vector<IpCidrSet::V4Range>& list) {
  std::vector<IpCidrSet::V4Range> other(list.size());
  std::vector<std::uint32_t> count(2049);
  for (unsigned shift = 0; shift < 32; shift += 11) {
    std::fill(count.begin(), count.end(), 0);
    // Counting one slot up makes count[b] the start of bucket b after the running sum: 3 ranges in
    // bucket 0 and 2 in bucket 1 put bucket 2 at 5.
    for (const auto& r : list) ++count[((r.start >> shift) & 0x7FF) + 1];
    for (std::size_t b = 1; b < count.size(); ++b) count[b] += count[b - 1];
    // Filling buckets in list order keeps the order the lower bits were given by earlier passes.
    for (const auto& r : list) other[count[(r.start >> shift) & 0x7FF]++] = r;
    list.swap(other);
  }
}

void sort_by_start(std::vector<IpCidrSet::V6Range>& list) {
  std::sort(list.begin(), list.end(), [](const IpCidrSet::V6Range& a, const IpCidrSet::V6Range& b) {
    return a.start.hi != b.start.hi ? a.start.hi < b.start.hi : a.start.lo < b.start.lo;
  });
}

// Joins in place: ranges with the same start may come in any order, the
// joined end is their maximum either way.
template <class R>
void merge_list(std::vector<R>& list) {
  // An empty list must leave here, or the resize below would give it a zero range.
  if (list.size() < 2) return;
  sort_by_start(list);
  std::size_t last = 0;
  for (std::size_t i = 1; i < list.size(); ++i) {
    const R& r = list[i];
    // 10-20 and 21-30 join, as 21 <= 20 + 1. An end at the maximum takes in whatever follows,
    // since no later start is smaller.
    if (is_max(list[last].end) || r.start <= plus_one(list[last].end)) {
      if (list[last].end < r.end) list[last].end = r.end;
    } else {
      list[++last] = r;
    }
  }
  list.resize(last + 1);
  list.shrink_to_fit();
}

template <class R, class N>
bool search(const std::vector<R>& list, const N& value) {
  // Only the last range starting at or before value can hold it, given a merged list.
  const auto it = std::upper_bound(list.begin(), list.end(), value, [](const N& v, const R& r) { return v < r.start; });
  return it != list.begin() && !(std::prev(it)->end < value);
}

}  // namespace

std::optional<IpPrefix> parse_ip_prefix(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto addr = base::IpAddr::parse(text.substr(0, slash));
  const std::string_view len_text = text.substr(slash + 1);
  // Three digits at most keep len from overflowing; leading zeros pass, so "/08" is 8.
  if (!addr || len_text.empty() || len_text.size() > 3) return std::nullopt;
  unsigned len = 0;
  for (char c : len_text) {
    if (c < '0' || c > '9') return std::nullopt;
    len = len * 10 + static_cast<unsigned>(c - '0');
  }
  if (len > (addr->is_v4() ? 32u : 128u)) return std::nullopt;
  return IpPrefix{*addr, static_cast<std::uint8_t>(len)};
}

std::uint32_t v4_number(const base::IpAddr& ip) { return base::wire::load_be32(ip.v4_bytes()); }

U128 v6_number(const base::IpAddr& ip) {
  const auto& b = ip.v6_bytes();
  return {base::wire::load_be64(b), base::wire::load_be64(base::ConstByteSpan(b).subspan(8))};
}

void IpCidrSet::add(const IpPrefix& prefix) {
  if (prefix.address.is_v4()) {
    const std::uint32_t a = v4_number(prefix.address);
    const std::uint32_t mask = prefix.length == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix.length);
    v4_.push_back({a & mask, a | ~mask});
    return;
  }
  const U128 a = v6_number(prefix.address);
  const auto half_mask = [](unsigned bits) -> std::uint64_t {
    return bits == 0 ? 0 : bits >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - bits);
  };
  const unsigned len = prefix.length;
  // A /80 fills mhi and sets the top 16 bits of mlo; a /48 leaves mlo zero.
  const std::uint64_t mhi = half_mask(std::min(len, 64u));
  const std::uint64_t mlo = half_mask(len > 64 ? len - 64 : 0);
  v6_.push_back({{a.hi & mhi, a.lo & mlo}, {a.hi | ~mhi, a.lo | ~mlo}});
}

std::expected<void, std::string> IpCidrSet::add_cidr(std::string_view text) {
  const auto prefix = parse_ip_prefix(text);
  if (!prefix) return std::unexpected(std::string(text));
  add(*prefix);
  return {};
}

void IpCidrSet::merge() {
  merge_list(v4_);
  merge_list(v6_);
}

bool IpCidrSet::contains(const base::IpAddr& ip) const {
  return ip.is_v4() ? search(v4_, v4_number(ip)) : search(v6_, v6_number(ip));
}

}  // namespace vexa::routing
