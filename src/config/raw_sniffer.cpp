/*
 * Turns the `sniffer` mapping and the per-protocol settings nested in it into plain structs. Each
 * reader owns a table that ties a written key to a struct member, and hands its node and context
 * to that table. RawSniffer::sniff is a map of RawSniffingConfig values, so the first reader
 * serves the entries found under the second one's `sniff` key.
 */
#include "config/raw_sniffer.hpp"

namespace vexa::config {

Decoded<RawSniffingConfig> Decode<RawSniffingConfig>::read(const Node& node, const DecodeContext& ctx) {
  // Built on the first call and shared by later ones; the language guarantees a single
  // construction even when threads race to it.
  static const Fields<RawSniffingConfig> fields =
      Fields<RawSniffingConfig>("RawSniffingConfig")
          .field("ports", &RawSniffingConfig::ports)
          .field("override-destination", &RawSniffingConfig::override_destination);
  return fields.read(node, ctx);
}

Decoded<RawSniffer> Decode<RawSniffer>::read(const Node& node, const DecodeContext& ctx) {
  // `override-destination` is a plain bool here but optional per protocol, so an entry can tell an
  // unwritten key from a written false.
  static const Fields<RawSniffer> fields = Fields<RawSniffer>("RawSniffer")
                                               .field("enable", &RawSniffer::enable)
                                               .field("override-destination", &RawSniffer::override_destination)
                                               .field("sniffing", &RawSniffer::sniffing)
                                               .field("force-domain", &RawSniffer::force_domain)
                                               .field("skip-src-address", &RawSniffer::skip_src_address)
                                               .field("skip-dst-address", &RawSniffer::skip_dst_address)
                                               .field("skip-domain", &RawSniffer::skip_domain)
                                               .field("port-whitelist", &RawSniffer::port_whitelist)
                                               .field("force-dns-mapping", &RawSniffer::force_dns_mapping)
                                               .field("parse-pure-ip", &RawSniffer::parse_pure_ip)
                                               .field("sniff", &RawSniffer::sniff);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
