// The `geox-url` section: where the four geodata files are downloaded from.
// The texts are kept exactly as written; nothing here parses a URL.
#pragma once

#include <string>

#include "config/decode.hpp"

namespace vexa::config {

// Latest-release downloads of the default geodata repository.
inline constexpr const char* kGeodataReleaseUrl = "https://github.com/vexa-proxy/geodata/releases/latest/download/";

struct GeoXUrl {
  std::string geoip = std::string(kGeodataReleaseUrl) + "geoip.dat";
  std::string mmdb = std::string(kGeodataReleaseUrl) + "geoip.nuvodb";
  std::string asn = std::string(kGeodataReleaseUrl) + "GeoLite2-ASN.mmdb";
  std::string geosite = std::string(kGeodataReleaseUrl) + "geosite.dat";
};

template <>
struct Decode<GeoXUrl> {
  static Decoded<GeoXUrl> read(const Node& node, const DecodeContext& ctx);
};

}  // namespace vexa::config
