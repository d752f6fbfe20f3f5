/*
 * Builds single rules straight from their constructors, without the line parser, and checks what
 * each answers for a hand-filled metadata record. The larger tests walk a table: a row gives the
 * rule's arguments, the record's fields and the expected answer, and the loop builds a fresh rule
 * and record before calling match. Where a rule could ask for a name look-up, a bool is handed in
 * through MatchHelper and read back afterwards. The tests share no state, so they may run in any
 * order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ip.hpp"
#include "rules/domain.hpp"
#include "rules/ip_cidr.hpp"
#include "rules/match.hpp"
#include "rules/network.hpp"
#include "rules/port.hpp"

namespace vexa::rules {
namespace {

using base::IpAddr;
using constant::NetworkKind;

// A null text stands for an absent address, which lets a table row tell "no address in the record"
// apart from a real one.
std::optional<IpAddr> ip(const char* text) { return text == nullptr ? std::nullopt : IpAddr::parse(text); }

// Both the dereference and value() presuppose a valid address and length, so refused lengths are
// tested by calling IpNetwork::make directly instead.
IpNetwork net(const char* addr, std::uint8_t len) { return IpNetwork::make(*IpAddr::parse(addr), len).value(); }

struct DomainCase {
  const char* kind;  // "domain" or "suffix"
  const char* rule;
  const char* host;
  // When not empty, this is the name compared and the plain host is ignored: with host "b.c" and
  // sniffed "x.y", the exact rule for "b.c" misses.
  const char* sniff_host;
  bool matched;
};

// The comparison is case-sensitive because these constructors take the text as given; "B.C" misses
// a rule for "b.c". A suffix must start at a label border: "a.b.c" ends in ".b.c" and matches,
// "ab.c" does not, and ".b.c" matches with an empty label in front.
TEST(DomainRules, CompareTheRuleHostExactly) {
  const DomainCase cases[] = {
      {"suffix", "b.c", "b.c", "", true},     {"suffix", "b.c", "a.b.c", "", true},
      {"suffix", "b.c", "x.a.b.c", "", true}, {"suffix", "b.c", "ab.c", "", false},
      {"suffix", "b.c", "B.C", "", false},    {"suffix", "b.c", "a.B.C", "", false},
      {"suffix", "b.c", "c", "", false},      {"suffix", "b.c", ".b.c", "", true},
      {"suffix", "b.c", "", "", false},       {"suffix", "b.c", "x.y", "a.b.c", true},  // the sniffed host wins
      {"domain", "b.c", "b.c", "", true},     {"domain", "b.c", "B.C", "", false},
      {"domain", "b.c", "a.b.c", "", false},  {"domain", "b.c", "x.y", "b.c", true},
      {"domain", "b.c", "b.c", "x.y", false}, {"domain", "", "", "", true},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Rule> rule;
    // The string_view makes this a comparison of characters; == on two const char* would compare
    // pointers. A kind other than "domain" builds a suffix rule.
    if (std::string_view(c.kind) == "domain") {
      rule = std::make_unique<DomainRule>(c.rule, "T");
    } else {
      rule = std::make_unique<DomainSuffixRule>(c.rule, "T");
    }
    constant::Metadata md;
    md.host = c.host;
    md.sniff_host = c.sniff_host;
    const auto got = rule->match(md, MatchHelper());
    EXPECT_EQ(got.matched, c.matched) << c.kind << " " << c.rule << " host=" << c.host << " sniff=" << c.sniff_host;
    // The adapter is part of the contract on a hit; on a miss it is left unchecked.
    if (got.matched) {
      EXPECT_EQ(got.adapter, "T");
    }
  }
}

struct CidrCase {
  const char* network;
  std::uint8_t len;
  // True makes the rule read source_ip instead of destination_ip, so the other address may hold a
  // matching value without effect.
  bool source;
  bool no_resolve;
  const char* host;
  const char* destination;  // null: absent
  const char* src;          // null: absent
  bool matched;
  // The hint is expected in just one situation: a host is known, the destination is absent, and
  // neither source nor no_resolve is set.
  bool resolve_hint;
};

TEST(IpCidrRule, SelectsTheAddressAndAsksForResolutionOnlyWhenItMay) {
  const CidrCase cases[] = {
      {"10.0.0.0", 8, false, false, "", "10.1.2.3", nullptr, true, false},
      {"10.0.0.0", 8, false, false, "", "11.0.0.1", nullptr, false, false},
      {"10.0.0.0", 8, false, false, "", "::ffff:10.1.1.1", nullptr, false, false},
      {"10.0.0.0", 8, false, false, "", "::1", nullptr, false, false},
      {"::ffff:0:0", 96, false, false, "", "10.1.1.1", nullptr, false, false},
      {"2001:db8::", 32, false, false, "", "2001:db8:1::5", nullptr, true, false},
      {"2001:db8::", 33, false, false, "", "2001:db8:8000::", nullptr, false, false},
      {"10.1.2.3", 8, false, false, "", "10.200.0.0", nullptr, true, false},  // host bits ignored
      {"192.168.1.128", 25, false, false, "", "192.168.1.200", nullptr, true, false},
      {"192.168.1.128", 25, false, false, "", "192.168.1.127", nullptr, false, false},
      {"0.0.0.0", 0, false, false, "", "255.1.2.3", nullptr, true, false},
      {"1.2.3.4", 32, false, false, "", "1.2.3.4", nullptr, true, false},
      {"1.2.3.4", 32, false, false, "", "1.2.3.5", nullptr, false, false},
      // A host without an address: the rule asks for one and does not match yet.
      {"10.0.0.0", 8, false, false, "a.b", nullptr, nullptr, false, true},
      {"10.0.0.0", 8, false, true, "a.b", nullptr, nullptr, false, false},
      // No host: nothing to resolve.
      {"10.0.0.0", 8, false, false, "", nullptr, nullptr, false, false},
      // The source flag reads sourceIP and never asks for resolution.
      {"10.0.0.0", 8, true, false, "a.b", nullptr, "10.9.9.9", true, false},
      {"10.0.0.0", 8, true, false, "", "10.9.9.9", "127.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    const IpCidrRule rule(net(c.network, c.len), "T", c.source, c.no_resolve);
    constant::Metadata md;
    md.host = c.host;
    md.destination_ip = ip(c.destination);
    md.source_ip = ip(c.src);
    // Starts false for each row, so a true value afterwards can come only from this row's match
    // call.
    bool hinted = false;
    const auto got = rule.match(md, MatchHelper(&hinted));
    // Absent addresses are written as "-", since appending a null const char* to a std::string is
    // undefined.
    const std::string label = std::string(c.network) + "/" + std::to_string(c.len) +
                              " dst=" + (c.destination ? c.destination : "-") + " src=" + (c.src ? c.src : "-");
    EXPECT_EQ(got.matched, c.matched) << label;
    EXPECT_EQ(hinted, c.resolve_hint) << label;
    // The source flag also changes the reported type, so one class serves both kinds.
    EXPECT_EQ(rule.rule_type(), c.source ? RuleType::SrcIPCIDR : RuleType::IPCIDR) << label;
  }
}

TEST(IpNetwork, RefusesLengthsBeyondTheFamilyAndRendersTheStandardText) {
  EXPECT_FALSE(IpNetwork::make(*IpAddr::parse("10.0.0.0"), 33));
  EXPECT_FALSE(IpNetwork::make(*IpAddr::parse("::"), 129));
  EXPECT_TRUE(IpNetwork::make(*IpAddr::parse("::"), 128));
  EXPECT_EQ(net("2001:DB8:0::", 32).to_string(), "2001:db8::/32");
  EXPECT_EQ(net("10.1.2.3", 8).to_string(), "10.1.2.3/8");
}

TEST(RuleKinds, TypesPayloadsAndTargets) {
  // The unique_ptr makes this struct move-only, so the vector is filled with push_back; an
  // initializer list would have to copy its elements.
  struct Case {
    std::unique_ptr<Rule> rule;
    RuleType type;
    std::string payload;
  };
  std::vector<Case> cases;
  cases.push_back({std::make_unique<DomainRule>("b.c", "T"), RuleType::Domain, "b.c"});
  // The payload keeps its capital because the constructor does not fold case.
  cases.push_back({std::make_unique<DomainSuffixRule>("B.c", "T"), RuleType::DomainSuffix, "B.c"});
  cases.push_back(
      {std::make_unique<IpCidrRule>(net("2001:DB8::", 32), "T", false, true), RuleType::IPCIDR, "2001:db8::/32"});
  // The leading blank in the payload shows that the text is kept as handed in and not rendered
  // again from the parsed ranges.
  cases.push_back(
      {std::make_unique<PortRule>(RuleType::DstPort, *constant::IntRanges<std::uint16_t>::parse("443"), " 443", "T"),
       RuleType::DstPort, " 443"});
  cases.push_back({std::make_unique<NetworkRule>(NetworkKind::Udp, "T"), RuleType::Network, "udp"});
  cases.push_back({std::make_unique<NetworkRule>(NetworkKind::Tcp, "T"), RuleType::Network, "tcp"});
  cases.push_back({std::make_unique<MatchRule>("T"), RuleType::Match, ""});
  for (const auto& c : cases) {
    EXPECT_EQ(c.rule->rule_type(), c.type);
    EXPECT_EQ(c.rule->payload(), c.payload);
    EXPECT_EQ(c.rule->adapter(), "T");
    EXPECT_TRUE(c.rule->provider_names().empty());
    EXPECT_EQ(c.rule->extra(), nullptr);
  }
}

// Rows place the wanted number in the wrong fields as well, so reading another port would show up:
// a source rule for 53 must miss when only the destination and inbound ports are 53. Slash and
// comma both separate ranges, and a reversed range such as 8000-7000 still covers 7000.
TEST(PortRule, ReadsThePortOfItsType) {
  struct Case {
    RuleType type;
    const char* ranges;
    std::uint16_t src, dst, in;
    bool matched;
  };
  const Case cases[] = {
      {RuleType::DstPort, "80/443,1000-2000", 1, 443, 2, true},
      {RuleType::DstPort, "80/443,1000-2000", 443, 1500, 443, true},
      {RuleType::DstPort, "80/443,1000-2000", 443, 2001, 443, false},
      {RuleType::DstPort, "8000-7000", 0, 7000, 0, true},
      {RuleType::SrcPort, "53", 53, 80, 80, true},
      {RuleType::SrcPort, "53", 54, 53, 53, false},
      {RuleType::InPort, "7890", 1, 2, 7890, true},
      {RuleType::InPort, "7890", 7890, 7890, 1, false},
      {RuleType::Domain, "53", 53, 53, 53, false},  // not a port type
  };
  for (const auto& c : cases) {
    // The same text goes in twice, parsed for matching and plain as the payload.
    const PortRule rule(c.type, *constant::IntRanges<std::uint16_t>::parse(c.ranges), c.ranges, "T");
    constant::Metadata md;
    md.source_port = c.src;
    md.destination_port = c.dst;
    md.inbound_port = c.in;
    EXPECT_EQ(rule.match(md, MatchHelper()).matched, c.matched) << rule_type_name(c.type) << " " << c.ranges;
  }
}

TEST(NetworkAndMatchRules, Match) {
  constant::Metadata tcp;
  tcp.network = NetworkKind::Tcp;
  constant::Metadata udp;
  udp.network = NetworkKind::Udp;
  const NetworkRule udp_rule(NetworkKind::Udp, "T");
  EXPECT_TRUE(udp_rule.match(udp, MatchHelper()).matched);
  EXPECT_FALSE(udp_rule.match(tcp, MatchHelper()).matched);
  const MatchRule match("T");
  // The catch-all rule gets a real flag so the test can prove that it matches without asking for a
  // look-up.
  bool hinted = false;
  const auto got = match.match(tcp, MatchHelper(&hinted));
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(got.adapter, "T");
  EXPECT_FALSE(hinted);
}

}  // namespace
}  // namespace vexa::rules
