/*
 * Tests whether an address lies in a network by comparing whole prefix bytes, then the leftover
 * bits. IpNetwork::make bounds the prefix length, which contains relies on to stay inside the
 * address bytes.
 */
#include "rules/ip_cidr.hpp"

#include <span>

#include "rules/address.hpp"

namespace vexa::rules {

namespace {

// For IPv4 the span views the caller's array, so that array must outlive it.
std::span<const std::uint8_t> address_bytes(const base::IpAddr& ip, const base::IpAddr::V4Bytes& v4) {
  if (ip.is_v6()) return ip.v6_bytes();
  return v4;
}

}  // namespace

std::optional<IpNetwork> IpNetwork::make(base::IpAddr address, std::uint8_t prefix_len) {
  if (prefix_len > (address.is_v4() ? 32 : 128)) return std::nullopt;
  return IpNetwork(address, prefix_len);
}

bool IpNetwork::contains(const base::IpAddr& ip) const {
  if (ip.is_v4() != address_.is_v4()) return false;
  const auto net_v4 = address_.v4_bytes();
  const auto ip_v4 = ip.v4_bytes();
  const auto net = address_bytes(address_, net_v4);
  const auto other = address_bytes(ip, ip_v4);
  const std::size_t whole = prefix_len_ / 8;
  for (std::size_t i = 0; i < whole; ++i) {
    if (net[i] != other[i]) return false;
  }
  const unsigned rest = prefix_len_ % 8;
  // With /32 `whole` is 4, one past the last IPv4 byte, so returning here avoids that read.
  if (rest == 0) return true;
  // For a /20, `rest` is 4 and the mask 0xF0: third bytes 16 and 31 agree, 32 does not.
  const auto mask = static_cast<std::uint8_t>(0xFFu << (8 - rest));
  return (net[whole] & mask) == (other[whole] & mask);
}

std::string IpNetwork::to_string() const { return address_.to_string() + "/" + std::to_string(prefix_len_); }

IpCidrRule::IpCidrRule(IpNetwork network, std::string target, bool source, bool no_resolve)
    : TargetedRule(std::move(target)), network_(network), source_(source), no_resolve_(no_resolve) {}

RuleMatch IpCidrRule::match(Metadata& metadata, const MatchHelper& helper) const {
  const auto& ip = rule_address(metadata, helper, source_, no_resolve_);
  return answer(ip && network_.contains(*ip));
}

}  // namespace vexa::rules
