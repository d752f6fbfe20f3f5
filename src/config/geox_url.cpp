/*
 * Maps four keys to the members of GeoXUrl through a field table built on the first call, once
 * even between threads, and reused by later reads.
 */
#include "config/geox_url.hpp"

namespace vexa::config {

Decoded<GeoXUrl> Decode<GeoXUrl>::read(const Node& node, const DecodeContext& ctx) {
  static const Fields<GeoXUrl> fields = Fields<GeoXUrl>("GeoXUrl")
                                            .field("geoip", &GeoXUrl::geoip)
                                            .field("mmdb", &GeoXUrl::mmdb)
                                            .field("asn", &GeoXUrl::asn)
                                            .field("geosite", &GeoXUrl::geosite);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
