// Fuzz target of the rtnetlink walk, which reads what the kernel (or
// anything that reaches a netlink socket) sends. Whatever the bytes, in
// either byte order: the walk ends; every message it accepts lies inside
// the datagram, one after the other; a body it decoded reads back the same
// after being written again; and the two exchanges' readers take any
// accepted list.
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "proto/rtnetlink/message.hpp"

namespace {

namespace rtnl = vexa::proto::rtnetlink;
using vexa::fuzz::check;

template <class BodyT>
void check_round_trip(const BodyT& body, std::vector<std::uint8_t> (*encode)(const BodyT&, rtnl::ByteOrder),
                      std::uint16_t type, rtnl::ByteOrder order) {
  const auto bytes = encode(body, order);
  auto again = rtnl::decode_body(type, bytes, order);
  check(again.has_value());
  check(std::get<BodyT>(*again) == body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto order = (data[0] & 1) != 0 ? rtnl::ByteOrder::Big : rtnl::ByteOrder::Little;
  const vexa::base::ConstByteSpan datagram(data + 1, size - 1);
  auto messages = rtnl::parse_datagram(datagram, order);
  if (!messages) {
    check(!messages.error().text.empty());
    return 0;
  }
  std::size_t offset = 0;
  for (const auto& m : *messages) {
    check(m.header.len >= rtnl::kHeaderSize);
    check(offset + m.header.len <= datagram.size());
    offset += (m.header.len + 3) & ~std::size_t{3};
    if (const auto* route = std::get_if<rtnl::RouteBody>(&m.body)) {
      check_round_trip(*route, rtnl::encode_route_body, m.header.type, order);
    } else if (const auto* rule = std::get_if<rtnl::RuleBody>(&m.body)) {
      check_round_trip(*rule, rtnl::encode_rule_body, m.header.type, order);
    } else if (const auto* link = std::get_if<rtnl::LinkBody>(&m.body)) {
      check_round_trip(*link, rtnl::encode_link_body, m.header.type, order);
    }
  }
  check(offset >= datagram.size() && offset < datagram.size() + 4);
  const std::uint32_t seq = messages->empty() ? 0 : messages->front().header.seq;
  (void)rtnl::ack_step(*messages, seq);
  rtnl::DumpCollector dump(seq);
  dump.feed(std::move(*messages));
  check(dump.state() == rtnl::DumpCollector::State::Collecting || dump.replies().empty() ||
        dump.state() == rtnl::DumpCollector::State::Done);
  return 0;
}
