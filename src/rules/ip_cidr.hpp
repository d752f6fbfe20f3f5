// IP-CIDR, IP-CIDR6 and SRC-IP-CIDR: whether the destination (or source)
// address lies in one network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/ip.hpp"
#include "rules/rule.hpp"

namespace vexa::rules {

// An address and a prefix length of its family. Host bits beyond the prefix
// are kept as written; containment ignores them.
class IpNetwork {
 public:
  // None when the length exceeds the family's width (32 or 128).
  static std::optional<IpNetwork> make(base::IpAddr address, std::uint8_t prefix_len);

  const base::IpAddr& address() const { return address_; }
  std::uint8_t prefix_len() const { return prefix_len_; }
  // Same family and equal leading prefix_len bits. An IPv4 network never
  // contains an IPv6 address, IPv4-mapped ones included, and the other way
  // round: the rules of each family are written for that family.
  bool contains(const base::IpAddr& ip) const;
  // "10.1.2.3/8", "2001:db8::/32".
  std::string to_string() const;

 private:
  IpNetwork(base::IpAddr address, std::uint8_t prefix_len) : address_(address), prefix_len_(prefix_len) {}
  base::IpAddr address_;
  std::uint8_t prefix_len_;
};

class IpCidrRule final : public TargetedRule {
 public:
  // `source` tests the source address (SrcIPCIDR); `no_resolve` keeps a
  // connection that has only a host from being resolved for this rule.
  IpCidrRule(IpNetwork network, std::string target, bool source, bool no_resolve);
  RuleType rule_type() const override { return source_ ? RuleType::SrcIPCIDR : RuleType::IPCIDR; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  std::string payload() const override { return network_.to_string(); }

 private:
  IpNetwork network_;
  bool source_;
  bool no_resolve_;
};

}  // namespace vexa::rules
