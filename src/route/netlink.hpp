// rtnetlink exchanges with the kernel: one NETLINK_ROUTE socket per
// exchange, a request answered by its acknowledgement or a dump answered by
// a stream of messages, and the request bodies built from route entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/rtnetlink/message.hpp"
#include "route/entry.hpp"

namespace vexa::route {

namespace rtnl = vexa::proto::rtnetlink;

// A NETLINK_ROUTE socket bound to a kernel-chosen port, or the OS error.
RouteResult<int> open_netlink_socket();

// A NETLINK_ROUTE socket bound to a kernel-chosen port and connected to the
// kernel, or the OS error. The caller closes it.
RouteResult<int> open_route_socket();

// Sends one request (type, body) with NLM_F_REQUEST|NLM_F_ACK and the extra
// flags, and waits for its acknowledgement.
RouteResult<> netlink_request_ack(std::atomic<std::uint32_t>& seq, std::uint16_t type,
                                  const std::vector<std::uint8_t>& body, std::uint16_t extra_flags);

// Sends one dump request and collects every reply up to NLMSG_DONE.
RouteResult<std::vector<rtnl::Message>> netlink_dump(std::atomic<std::uint32_t>& seq, std::uint16_t type,
                                                     const std::vector<std::uint8_t>& body);

// The walk over one received datagram, with the route code's texts.
RouteResult<std::vector<rtnl::Message>> parse_netlink_datagram(base::ConstByteSpan datagram,
                                                               rtnl::ByteOrder order = rtnl::native_order());

// The route body of an entry, with RTA_OIF when an index is given.
RouteResult<std::vector<std::uint8_t>> build_route_message(const RouteEntry& entry, std::optional<std::uint32_t> oif,
                                                           rtnl::ByteOrder order = rtnl::native_order());
// The rule body of an entry (the same for RTM_NEWRULE and RTM_DELRULE).
RouteResult<std::vector<std::uint8_t>> build_rule_message(const RouteEntry& entry,
                                                          rtnl::ByteOrder order = rtnl::native_order());

struct LinkRecord {
  std::uint32_t index = 0;
  std::string name;
  friend bool operator==(const LinkRecord&, const LinkRecord&) = default;
};

// Every link with a name, in the kernel's order.
RouteResult<std::vector<LinkRecord>> list_links();
// The index of the entry's output interface; none when it names none (no
// kernel exchange then).
RouteResult<std::optional<std::uint32_t>> link_index_by_name(const RouteEntry& entry);

// Dump replies as entries (pure: the dumps are done by the caller).
// Route replies with a gateway, in order; links name the output interfaces.
RouteEntries routes_from_replies(const std::vector<rtnl::Message>& replies, const std::vector<LinkRecord>& links,
                                 rtnl::ByteOrder order = rtnl::native_order());
// Rule replies of either family that carry a priority.
RouteEntries rules_from_replies(const std::vector<rtnl::Message>& replies,
                                rtnl::ByteOrder order = rtnl::native_order());
// Link replies with a name.
std::vector<LinkRecord> links_from_replies(const std::vector<rtnl::Message>& replies,
                                           rtnl::ByteOrder order = rtnl::native_order());

}  // namespace vexa::route
