/*
 * Decodes the `profile`, `tls` and `external-controller-cors` sections, each through a static key
 * table that is built on first use and then shared.
 */
#include "config/raw_profile.hpp"

namespace vexa::config {

Decoded<RawProfile> Decode<RawProfile>::read(const Node& node, const DecodeContext& ctx) {
  static const Fields<RawProfile> fields = Fields<RawProfile>("RawProfile")
                                               .field("store-selected", &RawProfile::store_selected)
                                               .field("store-fake-ip", &RawProfile::store_fake_ip);
  return fields.read(node, ctx);
}

Decoded<RawTls> Decode<RawTls>::read(const Node& node, const DecodeContext& ctx) {
  // The odd spelling is what documents contain, so correcting it here would stop existing files
  // from being read.
  static const Fields<RawTls> fields =
      Fields<RawTls>("RawTls").field("custom-certifactes", &RawTls::custom_certifactes);
  return fields.read(node, ctx);
}

Decoded<RawCors> Decode<RawCors>::read(const Node& node, const DecodeContext& ctx) {
  // Both members are optional, so a key left out stays unset instead of becoming an empty list or
  // false.
  static const Fields<RawCors> fields = Fields<RawCors>("RawCors")
                                            .field("allow-origins", &RawCors::allow_origins)
                                            .field("allow-private-network", &RawCors::allow_private_network);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
