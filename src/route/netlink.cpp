/*
 * Exchanges rtnetlink messages with the kernel and translates between RouteEntry and their bytes.
 * A request or a dump takes a new sequence number, encodes its message, opens a socket of its own
 * and reads datagrams until the replies, matched against that number, settle the outcome. The
 * builders check an entry before encoding it; the functions that read replies go the other way and
 * skip what an entry cannot represent. A refusal by the kernel becomes a NetlinkAckError and a
 * failed socket call an OS error, so callers can tell the two apart.
 */
#include "route/netlink.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/text.hpp"

namespace vexa::route {
namespace {

// Closes the exchange's socket on every way out.
class SocketCloser {
 public:
  explicit SocketCloser(int fd) : fd_(fd) {}
  // The object owns the descriptor. A copy would close the same number a second time, when it may
  // already belong to another open file.
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;
  ~SocketCloser() { ::close(fd_); }

 private:
  int fd_;
};

constexpr std::size_t kReceiveBufferSize = 65536;

RouteResult<> send_request(int fd, const std::vector<std::uint8_t>& bytes) {
  if (::send(fd, bytes.data(), bytes.size(), 0) < 0) return route_fail(route_os_error(errno));
  return {};
}

// One datagram into `buffer`, split into messages.
RouteResult<std::vector<rtnl::Message>> receive_messages(int fd, std::vector<std::uint8_t>& buffer) {
  // On a datagram socket recv discards the part that does not fit, so the buffer must be large
  // enough for a whole reply.
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (n < 0) return route_fail(route_os_error(errno));
  if (n == 0) return route_fail(route_text_error("vexa-tun-route: rtnetlink 收到零长度数据报"));
  return parse_netlink_datagram(base::ConstByteSpan(buffer.data(), static_cast<std::size_t>(n)));
}

// The text's IP address: dotted quad first, then IPv6.
std::optional<base::IpAddr> parse_any_address(std::string_view text) {
  if (auto v4 = base::IpAddr::parse_v4(text)) return v4;
  return base::IpAddr::parse_v6(text);
}

Family family_of(const base::IpAddr& ip) { return ip.is_v4() ? Family::V4 : Family::V6; }

std::vector<std::uint8_t> address_bytes(const base::IpAddr& ip) {
  if (ip.is_v4()) {
    const auto b = ip.v4_bytes();
    return {b.begin(), b.end()};
  }
  return {ip.v6_bytes().begin(), ip.v6_bytes().end()};
}

std::optional<base::IpAddr> address_from(const std::vector<std::uint8_t>& value, std::uint8_t family) {
  // The length must agree with the family, 4 bytes or 16; anything else gives none rather than a
  // cut or padded address.
  if (family == rtnl::kAfInet && value.size() == 4) return base::IpAddr::v4({value[0], value[1], value[2], value[3]});
  if (family == rtnl::kAfInet6 && value.size() == 16) {
    base::IpAddr::V6Bytes b{};
    std::copy(value.begin(), value.end(), b.begin());
    return base::IpAddr::v6(b);
  }
  return std::nullopt;
}

}  // namespace

RouteResult<int> open_netlink_socket() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return route_fail(route_os_error(errno));
  sockaddr_nl local{};
  // nl_pid stays 0 in the zeroed struct, which asks the kernel to choose the port id at bind, so
  // several sockets of one process do not collide.
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // errno is saved first because close() may overwrite it.
    const int code = errno;
    ::close(fd);
    return route_fail(route_os_error(code));
  }
  return fd;
}

RouteResult<int> open_route_socket() {
  auto opened = open_netlink_socket();
  if (!opened) return opened;
  const int fd = *opened;
  // Has to run directly after the failing call, while errno is still the one that call set.
  auto fail_closing = [fd]() {
    const int code = errno;
    ::close(fd);
    return route_fail(route_os_error(code));
  };
  sockaddr_nl local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return fail_closing();
  if (len != sizeof local) {
    ::close(fd);
    return route_fail(route_os_error(EINVAL));
  }
  sockaddr_nl kernel{};
  // Port id 0 is the kernel. Connecting to it lets send_request use plain send() without giving an
  // address each time.
  kernel.nl_family = AF_NETLINK;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != 0) return fail_closing();
  return fd;
}

RouteResult<std::vector<rtnl::Message>> parse_netlink_datagram(base::ConstByteSpan datagram, rtnl::ByteOrder order) {
  auto messages = rtnl::parse_datagram(datagram, order);
  if (!messages) return route_fail(route_text_error(std::move(messages.error().text)));
  return std::move(*messages);
}

RouteResult<> netlink_request_ack(std::atomic<std::uint32_t>& seq_counter, std::uint16_t type,
                                  const std::vector<std::uint8_t>& body, std::uint16_t extra_flags) {
  // fetch_add returns the old value, so a counter at 0 gives sequence 1. Callers sharing the
  // counter get different numbers even when they run at once.
  const std::uint32_t seq = seq_counter.fetch_add(1) + 1;
  // The ack flag makes the kernel answer a success as well as a refusal; without it the loop below
  // would wait for a reply that does not come.
  const auto request =
      rtnl::encode_message(type, static_cast<std::uint16_t>(extra_flags | rtnl::kFlagRequest | rtnl::kFlagAck), seq,
                           body, rtnl::native_order());
  auto fd = open_route_socket();
  if (!fd) return route_fail(std::move(fd.error()));
  SocketCloser closer(*fd);
  if (auto sent = send_request(*fd, request); !sent) return sent;
  std::vector<std::uint8_t> buffer(kReceiveBufferSize);
  for (;;) {
    auto messages = receive_messages(*fd, buffer);
    if (!messages) return route_fail(std::move(messages.error()));
    const auto outcome = rtnl::ack_step(*messages, seq);
    switch (outcome.kind) {
      case rtnl::AckOutcome::Kind::Acked: return {};
      case rtnl::AckOutcome::Kind::Refused: return route_fail(std::make_shared<NetlinkAckError>(outcome.code));
      case rtnl::AckOutcome::Kind::Overrun:
        return route_fail(route_text_error("vexa-tun-route: rtnetlink OVERRUN（缓冲不足/内核丢数据）"));
      // Nothing in this datagram settled the request. The break leaves only the switch, so the
      // loop goes on to read the next one.
      case rtnl::AckOutcome::Kind::Pending: break;
    }
  }
}

RouteResult<std::vector<rtnl::Message>> netlink_dump(std::atomic<std::uint32_t>& seq_counter, std::uint16_t type,
                                                     const std::vector<std::uint8_t>& body) {
  const std::uint32_t seq = seq_counter.fetch_add(1) + 1;
  const auto request =
      rtnl::encode_message(type, rtnl::kFlagRequest | rtnl::kFlagDump, seq, body, rtnl::native_order());
  auto fd = open_route_socket();
  if (!fd) return route_fail(std::move(fd.error()));
  SocketCloser closer(*fd);
  if (auto sent = send_request(*fd, request); !sent) return route_fail(std::move(sent.error()));
  std::vector<std::uint8_t> buffer(kReceiveBufferSize);
  // The replies to a dump may span several datagrams, so the collector lives outside the loop and
  // keeps what it has gathered between reads.
  rtnl::DumpCollector collector(seq);
  for (;;) {
    auto messages = receive_messages(*fd, buffer);
    if (!messages) return route_fail(std::move(messages.error()));
    switch (collector.feed(std::move(*messages))) {
      case rtnl::DumpCollector::State::Done: return std::move(collector.replies());
      case rtnl::DumpCollector::State::Refused: return route_fail(std::make_shared<NetlinkAckError>(collector.code()));
      case rtnl::DumpCollector::State::Overrun:
        return route_fail(route_text_error("vexa-tun-route: rtnetlink dump OVERRUN（缓冲不足）"));
      case rtnl::DumpCollector::State::Collecting: break;
    }
  }
}

RouteResult<std::vector<std::uint8_t>> build_route_message(const RouteEntry& entry, std::optional<std::uint32_t> oif,
                                                           rtnl::ByteOrder order) {
  const std::string& dest = entry.destination;
  const auto slash = dest.find('/');
  if (slash == std::string::npos) return route_fail(route_text_error("vexa-tun-route: invalid cidr " + dest));
  const std::string_view address_text = std::string_view(dest).substr(0, slash);
  const std::string_view prefix_text = std::string_view(dest).substr(slash + 1);
  const auto address = parse_any_address(address_text);
  if (!address) {
    return route_fail(route_text_error(
        ("vexa-tun-route: invalid address " + std::string(address_text) + ": invalid IP address syntax")));
  }
  const auto prefix = base::parse_prefix_length(prefix_text);
  if (!prefix) {
    return route_fail(route_text_error(
        ("vexa-tun-route: invalid prefix " + std::string(prefix_text) + ": " + std::string(prefix.error()))));
  }
  const unsigned limit = address->is_v4() ? 32 : 128;
  if (*prefix > limit) {
    return route_fail(
        route_text_error(("vexa-tun-route: 前缀长度 " + std::to_string(*prefix) + " 超出 " + std::to_string(limit) +
                          " 位（family=" + std::string(family_name(entry.family)) + "）")));
  }
  if (family_of(*address) != entry.family) {
    return route_fail(route_text_error(("vexa-tun-route: 目的地址 " + std::string(dest) + " 与条目声明的族 " +
                                        std::string(family_name(entry.family)) + " 不一致")));
  }
  if (!entry.linux_table) {
    return route_fail(route_text_error("vexa-tun-route: 路由条目缺少 linux_table（无法装进指定表）"));
  }
  rtnl::RouteBody body;
  body.family = address->is_v4() ? rtnl::kAfInet : rtnl::kAfInet6;
  body.dst_len = *prefix;
  // The header field is one byte wide, so a table such as 2022 does not fit and is sent as 0
  // there. The full number goes into the table attribute below, which is appended for small tables
  // as well.
  body.table = *entry.linux_table < 256 ? static_cast<std::uint8_t>(*entry.linux_table) : 0;
  body.protocol = rtnl::kRtprotStatic;
  body.scope = rtnl::kRtScopeUniverse;
  body.type = rtnl::kRtnUnicast;
  auto out = rtnl::encode_route_body(body, order);
  rtnl::append_attribute(out, rtnl::kRtaDst, address_bytes(*address), order);
  rtnl::append_attribute(out, rtnl::kRtaGateway, address_bytes(entry.gateway), order);
  rtnl::append_attribute_u32(out, rtnl::kRtaTable, *entry.linux_table, order);
  if (oif) rtnl::append_attribute_u32(out, rtnl::kRtaOif, *oif, order);
  if (entry.metric) rtnl::append_attribute_u32(out, rtnl::kRtaPriority, *entry.metric, order);
  return out;
}

// The entry gives the rule its family, priority, table and input interface; its destination and
// gateway are not used. Without rule_iif no input interface is named, so the rule is not tied to
// one device, as the capture rule requires.
RouteResult<std::vector<std::uint8_t>> build_rule_message(const RouteEntry& entry, rtnl::ByteOrder order) {
  if (!entry.linux_table) {
    return route_fail(route_text_error("vexa-tun-route: 规则条目缺少目标表号（无法构造 RTM_NEWRULE）"));
  }
  if (!entry.rule_priority) {
    return route_fail(route_text_error("vexa-tun-route: 规则条目缺少优先级（无法构造 RTM_NEWRULE）"));
  }
  rtnl::RuleBody body;
  body.family = entry.family == Family::V4 ? rtnl::kAfInet : rtnl::kAfInet6;
  body.action = rtnl::kFrActToTbl;
  auto out = rtnl::encode_rule_body(body, order);
  rtnl::append_attribute_u32(out, rtnl::kFraPriority, *entry.rule_priority, order);
  rtnl::append_attribute_u32(out, rtnl::kFraTable, *entry.linux_table, order);
  rtnl::append_attribute_u8(out, rtnl::kFraProtocol, rtnl::kRtprotStatic, order);
  if (entry.rule_iif) rtnl::append_attribute_text(out, rtnl::kFraIifname, *entry.rule_iif, order);
  return out;
}

std::vector<LinkRecord> links_from_replies(const std::vector<rtnl::Message>& replies, rtnl::ByteOrder order) {
  std::vector<LinkRecord> links;
  for (const auto& m : replies) {
    if (m.header.type != rtnl::kRtmNewLink) continue;
    const auto* link = std::get_if<rtnl::LinkBody>(&m.body);
    if (link == nullptr) continue;
    auto name = rtnl::attribute_text(link->attrs, rtnl::kIflaIfname);
    // A link without a name is dropped, since the names are what lookups compare and what listed
    // routes are given.
    if (!name) continue;
    links.push_back(LinkRecord{static_cast<std::uint32_t>(link->index), std::move(*name)});
  }
  return links;
}

RouteResult<std::vector<LinkRecord>> list_links() {
  // A counter of its own is enough: each exchange has its own socket, and the number only has to
  // match replies arriving there.
  std::atomic<std::uint32_t> own_counter{0};
  const auto body = rtnl::encode_link_body(rtnl::LinkBody{}, rtnl::native_order());
  auto replies = netlink_dump(own_counter, rtnl::kRtmGetLink, body);
  if (!replies) return route_fail(std::move(replies.error()));
  return links_from_replies(*replies);
}

// Gives an empty value when the entry names no interface, the index when the name is found, and an
// error when it is not. The links are listed afresh on each call, because an interface that is
// recreated can get another index.
RouteResult<std::optional<std::uint32_t>> link_index_by_name(const RouteEntry& entry) {
  if (!entry.ifname) return std::optional<std::uint32_t>();
  auto links = list_links();
  if (!links) return route_fail(std::move(links.error()));
  for (const auto& link : *links) {
    if (link.name == *entry.ifname) return std::optional<std::uint32_t>(link.index);
  }
  return route_fail(
      route_text_error(("vexa-tun-route: 出接口 " + std::string(*entry.ifname) + " 不存在（无法解析 ifindex）")));
}

RouteEntries routes_from_replies(const std::vector<rtnl::Message>& replies, const std::vector<LinkRecord>& links,
                                 rtnl::ByteOrder order) {
  RouteEntries out;
  for (const auto& m : replies) {
    if (m.header.type != rtnl::kRtmNewRoute) continue;
    const auto* route = std::get_if<rtnl::RouteBody>(&m.body);
    if (route == nullptr) continue;
    if (route->family != rtnl::kAfInet && route->family != rtnl::kAfInet6) continue;
    const auto* gateway_attr = rtnl::find_attribute(route->attrs, rtnl::kRtaGateway);
    // Routes without a gateway, such as directly connected ones, are skipped because an entry must
    // have one.
    if (gateway_attr == nullptr) continue;
    const auto gateway = address_from(gateway_attr->value, route->family);
    if (!gateway) continue;
    RouteEntry e;
    e.family = route->family == rtnl::kAfInet ? Family::V4 : Family::V6;
    base::IpAddr dst = e.family == Family::V4 ? base::IpAddr::v4_unspecified() : base::IpAddr::v6_unspecified();
    if (const auto* dst_attr = rtnl::find_attribute(route->attrs, rtnl::kRtaDst)) {
      if (auto parsed = address_from(dst_attr->value, route->family)) dst = *parsed;
    }
    e.destination = dst.to_string() + "/" + std::to_string(route->dst_len);
    e.gateway = *gateway;
    if (auto oif = rtnl::attribute_u32(route->attrs, rtnl::kRtaOif, order)) {
      for (const auto& link : links) {
        if (link.index == *oif) {
          e.ifname = link.name;
          break;
        }
      }
    }
    // The attribute wins over the header byte, which cannot hold a number like 2022; the byte
    // serves only when the attribute is absent.
    e.linux_table = rtnl::attribute_u32(route->attrs, rtnl::kRtaTable, order).value_or(route->table);
    e.metric = rtnl::attribute_u32(route->attrs, rtnl::kRtaPriority, order);
    e.protocol = route->protocol;
    out.push_back(std::move(e));
  }
  return out;
}

RouteEntries rules_from_replies(const std::vector<rtnl::Message>& replies, rtnl::ByteOrder order) {
  RouteEntries out;
  for (const auto& m : replies) {
    if (m.header.type != rtnl::kRtmNewRule) continue;
    const auto* rule = std::get_if<rtnl::RuleBody>(&m.body);
    if (rule == nullptr) continue;
    if (rule->family != rtnl::kAfInet && rule->family != rtnl::kAfInet6) continue;
    const auto priority = rtnl::attribute_u32(rule->attrs, rtnl::kFraPriority, order);
    // The kernel leaves this attribute out for priority 0, so the built-in rule for the local
    // table is passed over here.
    if (!priority) continue;
    RouteEntry e;
    e.family = rule->family == rtnl::kAfInet ? Family::V4 : Family::V6;
    e.rule_priority = priority;
    e.linux_table = rtnl::attribute_u32(rule->attrs, rtnl::kFraTable, order).value_or(rule->table);
    // The destination and the gateway are fillers, not read from the reply: a rule entry carries
    // the default destination of its family, as the installed ones do, and an unspecified gateway.
    e.destination = e.family == Family::V4 ? kDefaultDestinationV4 : kDefaultDestinationV6;
    e.gateway = e.family == Family::V4 ? base::IpAddr::v4_unspecified() : base::IpAddr::v6_unspecified();
    const auto* proto = rtnl::find_attribute(rule->attrs, rtnl::kFraProtocol);
    e.protocol = proto != nullptr && proto->value.size() == 1 ? proto->value[0] : 0;
    e.rule_iif = rtnl::attribute_text(rule->attrs, rtnl::kFraIifname);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vexa::route
