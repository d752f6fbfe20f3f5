/*
 * Decodes the `tun` mapping into RawTun through one table that pairs each written key with a
 * member. The member's type picks how a value is read, except for `stack`, which goes through
 * parse_tun_stack and so accepts a fixed set of words. Values are carried over as written: ranges,
 * addresses and the relations between keys are not looked at, so a RawTun that decoded well may
 * still be refused by whoever converts it.
 */
#include "config/raw_tun.hpp"

namespace vexa::config {

// The table holds lower-case spellings only, so a new stack needs its entry here in lower case as
// well as an enumerator in TunStack.
std::optional<TunStack> parse_tun_stack(std::string_view text) {
  static constexpr std::pair<std::string_view, TunStack> kStacks[] = {
      {"gvisor", TunStack::Gvisor}, {"system", TunStack::System}, {"mixed", TunStack::Mixed}};
  // An unknown word comes back as an empty optional rather than an error; the message for it is
  // attached where `stack` is registered.
  return match_keyword(text, kStacks);
}

// Adding an option takes two edits that must agree: a member in RawTun and a row in this table. A
// member without a row can't be filled from the document by this reader.
Decoded<RawTun> Decode<RawTun>::read(const Node& node, const DecodeContext& ctx) {
  // One table is built on first use and kept for the whole run, since its rows don't depend on the
  // node or the context.
  static const Fields<RawTun> fields =
      Fields<RawTun>("RawTun")
          .field("enable", &RawTun::enable)
          .field("device", &RawTun::device)
          .field("stack", &RawTun::stack, keyword_of(&parse_tun_stack, "invalid tun stack"))
          .field("dns-hijack", &RawTun::dns_hijack)
          .field("auto-route", &RawTun::auto_route)
          .field("auto-detect-interface", &RawTun::auto_detect_interface)
          .field("mtu", &RawTun::mtu)
          .field("gso", &RawTun::gso)
          .field("gso-max-size", &RawTun::gso_max_size)
          .field("inet6-address", &RawTun::inet6_address)
          .field("iproute2-table-index", &RawTun::iproute2_table_index)
          .field("iproute2-rule-index", &RawTun::iproute2_rule_index)
          .field("auto-redirect", &RawTun::auto_redirect)
          .field("auto-redirect-input-mark", &RawTun::auto_redirect_input_mark)
          .field("auto-redirect-output-mark", &RawTun::auto_redirect_output_mark)
          .field("auto-redirect-iproute2-fallback-rule-index", &RawTun::auto_redirect_iproute2_fallback_rule_index)
          .field("loopback-address", &RawTun::loopback_address)
          .field("strict-route", &RawTun::strict_route)
          .field("route-address", &RawTun::route_address)
          .field("route-address-set", &RawTun::route_address_set)
          .field("route-exclude-address", &RawTun::route_exclude_address)
          .field("route-exclude-address-set", &RawTun::route_exclude_address_set)
          .field("include-interface", &RawTun::include_interface)
          .field("exclude-interface", &RawTun::exclude_interface)
          .field("include-uid", &RawTun::include_uid)
          .field("include-uid-range", &RawTun::include_uid_range)
          .field("exclude-uid", &RawTun::exclude_uid)
          .field("exclude-uid-range", &RawTun::exclude_uid_range)
          .field("exclude-src-port", &RawTun::exclude_src_port)
          .field("exclude-src-port-range", &RawTun::exclude_src_port_range)
          .field("exclude-dst-port", &RawTun::exclude_dst_port)
          .field("exclude-dst-port-range", &RawTun::exclude_dst_port_range)
          .field("include-android-user", &RawTun::include_android_user)
          .field("include-package", &RawTun::include_package)
          .field("exclude-package", &RawTun::exclude_package)
          .field("include-mac-address", &RawTun::include_mac_address)
          .field("exclude-mac-address", &RawTun::exclude_mac_address)
          .field("endpoint-independent-nat", &RawTun::endpoint_independent_nat)
          .field("udp-timeout", &RawTun::udp_timeout)
          .field("disable-icmp-forwarding", &RawTun::disable_icmp_forwarding)
          .field("file-descriptor", &RawTun::file_descriptor)
          .field("inet4-route-address", &RawTun::inet4_route_address)
          .field("inet6-route-address", &RawTun::inet6_route_address)
          .field("inet4-route-exclude-address", &RawTun::inet4_route_exclude_address)
          .field("inet6-route-exclude-address", &RawTun::inet6_route_exclude_address)
          .field("recvmsgx", &RawTun::recvmsgx)
          .field("sendmsgx", &RawTun::sendmsgx);
  // The context travels along so that errors can be reported against the place in the document
  // being read.
  return fields.read(node, ctx);
}

}  // namespace vexa::config
