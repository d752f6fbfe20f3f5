/*
 * Maps the keys of a masque config node onto a MasqueOption through one table. Name, server and
 * port are required. Neither key is, and the values are not interpreted here: base64 and address
 * errors surface in prepare_masque.
 */
#include "outbound/masque/option.hpp"

#include "config/option_record.hpp"

namespace vexa::config {

using outbound::masque::MasqueOption;

Decoded<MasqueOption> Decode<MasqueOption>::read(const Node& node, const DecodeContext& ctx) {
  // Built once, on the first read, and shared by later ones. A new member of the record needs its
  // own row here, or its key is not bound to it.
  static const OptionFields<MasqueOption> fields =
      OptionFields<MasqueOption>("MasqueOption")
          .field("name", &MasqueOption::name)
          .required()
          .field("server", &MasqueOption::server)
          .required()
          .field("port", &MasqueOption::port)
          .required()
          .field("private-key", &MasqueOption::private_key)
          .field("public-key", &MasqueOption::public_key)
          .field("ip", &MasqueOption::ip)
          .field("ipv6", &MasqueOption::ipv6)
          .field("uri", &MasqueOption::uri)
          .field("sni", &MasqueOption::sni)
          .field("mtu", &MasqueOption::mtu)
          .field("udp", &MasqueOption::udp)
          .field("congestion-controller", &MasqueOption::congestion_controller)
          .field("cwnd", &MasqueOption::cwnd)
          .field("remote-dns-resolve", &MasqueOption::remote_dns_resolve)
          .field("dns", &MasqueOption::dns)
          .leftover(&MasqueOption::basic, &outbound::options::BasicOption::deserialize);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
