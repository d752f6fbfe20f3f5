/*
 * Matches an address by its trailing bits: the address comes from rule_address, and match compares
 * it with the rule's own, whole bytes at the end first and then a partial byte.
 */
#include "rules/ip_suffix.hpp"

#include <span>

#include "rules/address.hpp"

namespace vexa::rules {

IpSuffixRule::IpSuffixRule(base::IpAddr address, std::uint8_t bits, std::string payload, std::string target,
                           bool source, bool no_resolve)
    : TargetedRule(std::move(target)),
      address_(address),
      bits_(bits),
      payload_(std::move(payload)),
      source_(source),
      no_resolve_(no_resolve) {}

RuleMatch IpSuffixRule::match(Metadata& metadata, const MatchHelper& helper) const {
  const auto& ip = rule_address(metadata, helper, source_, no_resolve_);
  // A missing address or one of the other family never matches, so both spans below have the same
  // length.
  if (!ip || ip->is_v4() != address_.is_v4()) return answer(false);
  const auto ip4 = ip->v4_bytes();
  const auto rule4 = address_.v4_bytes();
  const std::span<const std::uint8_t> a = ip->is_v4() ? std::span<const std::uint8_t>(ip4) : ip->v6_bytes();
  const std::span<const std::uint8_t> r = address_.is_v4() ? std::span<const std::uint8_t>(rule4) : address_.v6_bytes();
  const std::size_t len = a.size();
  // With 12 bits, whole is 1 and rest is 4: the last byte must be equal, then mask 0x0F compares
  // the low half of the byte before it.
  const std::size_t whole = bits_ / 8;
  const unsigned rest = bits_ % 8;
  for (std::size_t i = len - whole; i < len; ++i)
    if (a[i] != r[i]) return answer(false);
  if (rest != 0 && whole < len) {
    const auto mask = static_cast<std::uint8_t>((1u << rest) - 1);
    const std::size_t i = len - whole - 1;
    if ((a[i] & mask) != (r[i] & mask)) return answer(false);
  }
  return answer(true);
}

}  // namespace vexa::rules
