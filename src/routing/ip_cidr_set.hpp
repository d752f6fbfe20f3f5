// IpCidrSet: sets of IP networks as sorted, coalesced address ranges per
// family, searched by binary search.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ip.hpp"

namespace vexa::routing {

// "address/length" of either family, the whole text and nothing else.
struct IpPrefix {
  base::IpAddr address;
  std::uint8_t length = 0;
};
std::optional<IpPrefix> parse_ip_prefix(std::string_view text);

// A 128-bit unsigned number as two halves: the platform may have no wider
// integer than 64 bits.
struct U128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  friend auto operator<=>(const U128&, const U128&) = default;
};

std::uint32_t v4_number(const base::IpAddr& ip);
U128 v6_number(const base::IpAddr& ip);

class IpCidrSet {
 public:
  template <class N>
  struct Range {
    N start;
    N end;  // inclusive
    friend bool operator==(const Range&, const Range&) = default;
  };
  using V4Range = Range<std::uint32_t>;
  using V6Range = Range<U128>;

  // Fails with a copy of the text when it is not an "address/length".
  std::expected<void, std::string> add_cidr(std::string_view text);
  void add(const IpPrefix& prefix);
  void add_v4_range(std::uint32_t start, std::uint32_t end) { v4_.push_back({start, end}); }
  void add_v6_range(U128 start, U128 end) { v6_.push_back({start, end}); }
  // Sorts and joins overlapping or adjacent ranges; lookups need it.
  void merge();
  // An IPv6 address is never looked up among the IPv4 ranges, IPv4-mapped
  // ones included.
  bool contains(const base::IpAddr& ip) const;

  bool empty() const { return v4_.empty() && v6_.empty(); }
  const std::vector<V4Range>& v4() const { return v4_; }
  const std::vector<V6Range>& v6() const { return v6_; }

 private:
  std::vector<V4Range> v4_;
  std::vector<V6Range> v6_;
};

}  // namespace vexa::routing
