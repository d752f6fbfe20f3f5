// Route and rule request bodies built from entries, the entry checks that
// refuse before anything is sent, and dump replies read back as entries.
#include "route/netlink.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.hpp"

namespace vexa::route {
namespace {

using testing::hex;
// The builders and readers take the byte order as an argument, so both orders are tested whatever
// the host uses.
constexpr rtnl::ByteOrder kLe = rtnl::ByteOrder::Little;
constexpr rtnl::ByteOrder kBe = rtnl::ByteOrder::Big;

// The gateway follows the family argument and not the destination, so a row can pair "::/0" with
// V4 to provoke the mismatch. Passing nullopt as the table makes an entry without one.
RouteEntry entry(std::string destination, Family family, std::optional<std::uint32_t> table = 2022) {
  RouteEntry e;
  e.destination = std::move(destination);
  e.family = family;
  e.linux_table = table;
  e.gateway = family == Family::V4 ? *base::IpAddr::parse("198.18.0.1") : *base::IpAddr::parse("fdfe:dcba:9876::1");
  return e;
}

// Success becomes the word "built", so one table of expected texts can hold accepted and refused
// entries alike.
std::string refusal(const RouteResult<std::vector<std::uint8_t>>& r) {
  return r ? std::string("built") : r.error()->message();
}

TEST(BuildRouteMessage, BodiesInEitherOrder) {
  // Table 300 does not fit the one-byte header field. It is 0x12c, so the table attribute ends in
  // 2c010000 in little-endian and 0000012c in big-endian.
  RouteEntry e = entry("10.0.0.0/8", Family::V4, 300);
  e.metric = 5;
  // rtm_table 0 for a table above 255 (the number rides in RTA_TABLE).
  EXPECT_EQ(*build_route_message(e, 7, kLe),
            hex("02080000 00040001 00000000  0800 0100 0a000000  0800 0500 c6120001  0800 0f00 2c010000"
                "0800 0400 07000000  0800 0600 05000000"));
  // Attribute lengths, types and numbers swap with the byte order; the address bytes stay in
  // network order and match the little-endian body.
  EXPECT_EQ(*build_route_message(e, 7, kBe),
            hex("02080000 00040001 00000000  0008 0001 0a000000  0008 0005 c6120001  0008 000f 0000012c"
                "0008 0004 00000007  0008 0006 00000005"));
  // No interface, no metric: no RTA_OIF, no RTA_PRIORITY; table 255 in both.
  EXPECT_EQ(*build_route_message(entry("::/0", Family::V6, 255), std::nullopt, kLe),
            hex("0a000000 ff040001 00000000  1400 0100 00000000000000000000000000000000"
                "1400 0500 fdfedcba987600000000000000000001  0800 0f00 ff000000"));
}

TEST(BuildRouteMessage, EntryChecksInOrder) {
  struct Row {
    RouteEntry e;
    const char* text;
  };
  // Each row breaks one rule, so its text shows which check refused it. 33 and 129 parse as
  // numbers and fail on the width of the family, while 256 is already too large for the number
  // type. A space before the digits is refused, but a plus sign is accepted.
  const Row rows[] = {
      {entry("10.0.0.0", Family::V4), "vexa-tun-route: invalid cidr 10.0.0.0"},
      {entry("10.0.0/8", Family::V4), "vexa-tun-route: invalid address 10.0.0: invalid IP address syntax"},
      {entry("10.0.0.0/", Family::V4), "vexa-tun-route: invalid prefix : cannot parse integer from empty string"},
      {entry("10.0.0.0/ 8", Family::V4), "vexa-tun-route: invalid prefix  8: invalid digit found in string"},
      {entry("10.0.0.0/-1", Family::V4), "vexa-tun-route: invalid prefix -1: invalid digit found in string"},
      {entry("10.0.0.0/256", Family::V4), "vexa-tun-route: invalid prefix 256: number too large to fit in target type"},
      {entry("10.0.0.0/33", Family::V4), "vexa-tun-route: 前缀长度 33 超出 32 位（family=V4）"},
      {entry("::/129", Family::V6), "vexa-tun-route: 前缀长度 129 超出 128 位（family=V6）"},
      {entry("::/0", Family::V4), "vexa-tun-route: 目的地址 ::/0 与条目声明的族 V4 不一致"},
      {entry("10.0.0.0/8", Family::V4, std::nullopt), "vexa-tun-route: 路由条目缺少 linux_table（无法装进指定表）"},
      {entry("10.0.0.0/+8", Family::V4), "built"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.e.destination);
    EXPECT_EQ(refusal(build_route_message(row.e, std::nullopt, kLe)), row.text);
  }
  // "built" proves success alone; byte 1 of the body is the destination prefix length, so this
  // shows that "+8" was read as 8.
  EXPECT_EQ((*build_route_message(entry("10.0.0.0/+8", Family::V4), std::nullopt, kLe))[1], 8);
}

TEST(BuildRuleMessage, CaptureAndBypassRules) {
  RouteEntry capture = entry("0.0.0.0/0", Family::V4);
  capture.rule_priority = 9000;
  capture.ifname = "tun0";  // the rule has no selector: the interface is the route's
  // 9000 is 0x2328 and 2022 is 0x7e6, which gives 28230000 and e6070000 in little-endian. tun0
  // appears nowhere in the body, because ifname is not a selector.
  EXPECT_EQ(*build_rule_message(capture, kLe),
            hex("02000000 00000001 00000000  0800 0600 28230000  0800 0f00 e6070000  0500 1500 04000000"));
  RouteEntry bypass = entry("::/0", Family::V6, 254);
  bypass.rule_priority = 8999;
  bypass.rule_iif = "tun0";
  // The name attribute is 4 bytes of header plus "tun0" and its NUL, so its length says 9, and
  // three zero bytes pad it to 12. Table 254 would fit the header byte, but a rule carries it in
  // the attribute and leaves the header at 0, unlike a route.
  EXPECT_EQ(*build_rule_message(bypass, kBe),
            hex("0a000000 00000001 00000000  0008 0006 00002327  0008 000f 000000fe  0005 0015 04000000"
                "0009 0003 74756e30 00000000"));

  // Both the table and the priority are missing here, and the table is reported first. Filling it
  // in below brings the priority check to light.
  RouteEntry neither = entry("0.0.0.0/0", Family::V4, std::nullopt);
  EXPECT_EQ(refusal(build_rule_message(neither, kLe)), "vexa-tun-route: 规则条目缺少目标表号（无法构造 RTM_NEWRULE）");
  neither.linux_table = 2022;
  EXPECT_EQ(refusal(build_rule_message(neither, kLe)), "vexa-tun-route: 规则条目缺少优先级（无法构造 RTM_NEWRULE）");
}

TEST(LinkIndexByName, NoInterfaceNeedsNoKernel) {
  // Without a name there is no link dump at all, so this runs anywhere.
  auto index = link_index_by_name(entry("0.0.0.0/0", Family::V4));
  ASSERT_TRUE(index.has_value());
  // Success with no index differs from an unknown name, which is an error. The route builder takes
  // this nullopt and leaves the interface out.
  EXPECT_EQ(*index, std::nullopt);
}

rtnl::Message reply(std::uint16_t type, rtnl::Body body) {
  rtnl::Message m;
  m.header.type = type;
  m.body = std::move(body);
  return m;
}

// Builds a whole attribute and drops its 4-byte header, which leaves the value in the wanted
// order: 3 becomes 03 00 00 00 in little-endian.
std::vector<std::uint8_t> u32(std::uint32_t v, rtnl::ByteOrder order) {
  std::vector<std::uint8_t> out;
  rtnl::append_attribute_u32(out, 0, v, order);
  return {out.begin() + 4, out.end()};
}

TEST(DumpReplies, RoutesWithAGatewayBecomeEntries) {
  for (const auto order : {kLe, kBe}) {
    rtnl::RouteBody def;
    def.family = rtnl::kAfInet;
    def.table = 254;
    def.protocol = 4;
    def.attrs = {{rtnl::kRtaGateway, {10, 231, 0, 2}}, {rtnl::kRtaOif, u32(3, order)}};
    // Copies def and then sets the header table to 0, so 2022 can come from nowhere but the
    // attribute.
    rtnl::RouteBody big_table = def;
    big_table.table = 0;
    big_table.dst_len = 8;
    big_table.attrs = {{rtnl::kRtaDst, {10, 0, 0, 0}},
                       {rtnl::kRtaGateway, {10, 231, 0, 2}},
                       {rtnl::kRtaTable, u32(2022, order)},
                       {rtnl::kRtaPriority, u32(100, order)},
                       {rtnl::kRtaOif, u32(99, order)}};
    // A route without a gateway, such as one to a directly connected subnet, is dropped from the
    // result.
    rtnl::RouteBody no_gateway = def;
    no_gateway.attrs = {{rtnl::kRtaOif, u32(3, order)}};
    rtnl::RouteBody v6;
    v6.family = rtnl::kAfInet6;
    v6.table = 254;
    v6.attrs = {{rtnl::kRtaGateway, std::vector<std::uint8_t>(16, 0xfe)}};
    rtnl::RouteBody other_family = def;
    // 7 is neither of the two families handled, so this reply is dropped although it has a
    // gateway.
    other_family.family = 7;
    const std::vector<rtnl::Message> replies = {reply(rtnl::kRtmNewRoute, def), reply(rtnl::kRtmNewRoute, big_table),
                                                reply(rtnl::kRtmNewRoute, no_gateway), reply(rtnl::kRtmNewRoute, v6),
                                                reply(rtnl::kRtmNewRoute, other_family)};
    const auto entries = routes_from_replies(replies, {{3, "eth0"}, {4, "eth1"}}, order);
    // Five replies go in and three come out in their old order. The check is fatal because the
    // lines below index the result.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].destination, "0.0.0.0/0");
    EXPECT_EQ(entries[0].ifname, "eth0");
    EXPECT_EQ(entries[0].linux_table, 254u);
    // A missing priority stays empty and does not turn into 0.
    EXPECT_EQ(entries[0].metric, std::nullopt);
    EXPECT_EQ(entries[0].protocol, 4);
    EXPECT_EQ(entries[0].gateway, *base::IpAddr::parse("10.231.0.2"));
    EXPECT_EQ(entries[1].destination, "10.0.0.0/8");
    EXPECT_EQ(entries[1].ifname, std::nullopt);  // index 99 names no link
    EXPECT_EQ(entries[1].linux_table, 2022u);
    EXPECT_EQ(entries[1].metric, 100u);
    EXPECT_EQ(entries[2].destination, "::/0");
    // With no destination in the reply, the family comes from the header, and it also decides that
    // the default is written as ::/0.
    EXPECT_EQ(entries[2].family, Family::V6);
  }
}

TEST(DumpReplies, RulesWithAPriorityAndLinksWithAName) {
  const auto o = kLe;
  rtnl::RuleBody capture;
  capture.family = rtnl::kAfInet6;
  // The protocol is a single byte, so it needs no byte order, unlike the two numbers before it.
  capture.attrs = {{rtnl::kFraPriority, u32(9000, o)}, {rtnl::kFraTable, u32(2022, o)}, {rtnl::kFraProtocol, {4}}};
  rtnl::RuleBody main_rule;
  main_rule.family = rtnl::kAfInet;
  main_rule.table = 254;
  // No table attribute here, so the reader falls back to the header's 254; the missing protocol
  // reads as 0. The name comes with its closing NUL, which must not end up in rule_iif.
  main_rule.attrs = {{rtnl::kFraPriority, u32(32766, o)}, {rtnl::kFraIifname, {'t', 'u', 'n', '0', 0}}};
  rtnl::RuleBody local_rule;  // priority 0 is sent without the attribute
  local_rule.family = rtnl::kAfInet;
  local_rule.table = 255;
  const auto rules = rules_from_replies(
      {reply(rtnl::kRtmNewRule, capture), reply(rtnl::kRtmNewRule, main_rule), reply(rtnl::kRtmNewRule, local_rule)},
      o);
  // local_rule is left out: without a priority attribute a rule does not become an entry.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].rule_priority, 9000u);
  EXPECT_EQ(rules[0].linux_table, 2022u);
  EXPECT_EQ(rules[0].protocol, 4);
  EXPECT_EQ(rules[0].destination, "::/0");
  EXPECT_EQ(rules[1].linux_table, 254u);
  EXPECT_EQ(rules[1].protocol, 0);
  EXPECT_EQ(rules[1].rule_iif, "tun0");

  rtnl::LinkBody named;
  named.index = 2;
  named.attrs = {{rtnl::kIflaIfname, {'v', 'r', '0', 0}}};
  rtnl::LinkBody unnamed;
  unnamed.index = 3;
  // The link without a name and the reply of another type are both skipped, so vr0 alone remains.
  EXPECT_EQ(links_from_replies({reply(rtnl::kRtmNewLink, named), reply(rtnl::kRtmNewLink, unnamed),
                                reply(rtnl::kRtmNewRoute, rtnl::RouteBody{})},
                               o),
            (std::vector<LinkRecord>{{2, "vr0"}}));
}

}  // namespace
}  // namespace vexa::route
