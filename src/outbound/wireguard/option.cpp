/*
 * Reads a configuration node into the WireGuard option records by tables that pair each key with a
 * member. The entry's table takes in the AmneziaWG block as an optional field of its own, and keys
 * without a field are left to the basic options. Mostly shapes are judged here: key lengths, value
 * ranges and unsupported features are refused later, when the outbound's settings are prepared.
 */
#include "outbound/wireguard/option.hpp"

#include "config/option_record.hpp"

namespace vexa::config {

using outbound::wireguard::AmneziaWgOption;
using outbound::wireguard::WireGuardOption;

namespace {

// A sequence (tags looked through, null as none) whose items the `item`
// reader takes; any other value is "invalid type: ..., expected a sequence".
template <class Fn>
auto sequence_or_null(Fn item) {
  // The list reader is built once and kept in the returned closure, which is called for each node.
  return [read = list_of(std::move(item))](const Node& node, const DecodeContext& ctx) {
    const Node& v = option_detail::untagged(node);
    // The tag has to come off before this test, or a tagged null would not count as null. decltype
    // only names the reader's result type without running it, so the value returned is a
    // default-made one.
    if (v.is_null()) return decltype(read(v, ctx))();
    return read(v, ctx);
  };
}

// Accepts any node, so a peer entry of whatever shape does not fail here. prepare_wireguard then
// refuses a non-empty list with its own message, while an empty or null one passes.
Decoded<Node> keep_as_written(const Node& node, const DecodeContext&) { return node; }

}  // namespace

Decoded<AmneziaWgOption> Decode<AmneziaWgOption>::read(const Node& node, const DecodeContext& ctx) {
  // The table is static: built on the first call, thread-safely, and shared by later ones. No key
  // is required. Settings the tunnel cannot carry, such as s3 or itime, are read all the same,
  // because amnezia_config_from_option can only refuse what it is shown.
  static const OptionFields<AmneziaWgOption> fields = OptionFields<AmneziaWgOption>("AmneziaWgOption")
                                                          .field("jc", &AmneziaWgOption::jc)
                                                          .field("jmin", &AmneziaWgOption::jmin)
                                                          .field("jmax", &AmneziaWgOption::jmax)
                                                          .field("s1", &AmneziaWgOption::s1)
                                                          .field("s2", &AmneziaWgOption::s2)
                                                          .field("s3", &AmneziaWgOption::s3)
                                                          .field("s4", &AmneziaWgOption::s4)
                                                          .field("h1", &AmneziaWgOption::h1)
                                                          .field("h2", &AmneziaWgOption::h2)
                                                          .field("h3", &AmneziaWgOption::h3)
                                                          .field("h4", &AmneziaWgOption::h4)
                                                          .field("i1", &AmneziaWgOption::i1)
                                                          .field("i2", &AmneziaWgOption::i2)
                                                          .field("i3", &AmneziaWgOption::i3)
                                                          .field("i4", &AmneziaWgOption::i4)
                                                          .field("i5", &AmneziaWgOption::i5)
                                                          .field("j1", &AmneziaWgOption::j1)
                                                          .field("j2", &AmneziaWgOption::j2)
                                                          .field("j3", &AmneziaWgOption::j3)
                                                          .field("itime", &AmneziaWgOption::itime);
  return fields.read(node, ctx);
}

Decoded<WireGuardOption> Decode<WireGuardOption>::read(const Node& node, const DecodeContext& ctx) {
  // required() applies to the field just before it, so moving a field means moving its mark too.
  // The two keys are not marked; a missing one stays empty and is refused by parse_wireguard_key.
  static const OptionFields<WireGuardOption> fields =
      OptionFields<WireGuardOption>("WireGuardOption")
          .field("name", &WireGuardOption::name)
          .required()
          .field("server", &WireGuardOption::server)
          .required()
          .field("port", &WireGuardOption::port)
          .required()
          .field("private-key", &WireGuardOption::private_key)
          .field("public-key", &WireGuardOption::public_key)
          .field("pre-shared-key", &WireGuardOption::pre_shared_key)
          .field("reserved", &WireGuardOption::reserved, sequence_or_null(&StrictShape<std::uint8_t>::read))
          .field("ip", &WireGuardOption::ip)
          .field("ipv6", &WireGuardOption::ipv6)
          .field("mtu", &WireGuardOption::mtu)
          .field("udp", &WireGuardOption::udp)
          .field("persistent-keepalive", &WireGuardOption::persistent_keepalive)
          .field("remote-dns-resolve", &WireGuardOption::remote_dns_resolve)
          .field("dns", &WireGuardOption::dns)
          .field("amnezia-wg-option", &WireGuardOption::amnezia_wg_option)
          .field("peers", &WireGuardOption::peers, sequence_or_null(&keep_as_written))
          .leftover(&WireGuardOption::basic, &outbound::options::BasicOption::deserialize);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
