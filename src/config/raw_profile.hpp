// Three small sections: `profile` (what the cache file keeps), `tls` (extra
// certificates) and `external-controller-cors` (the controller's
// cross-origin policy).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/decode.hpp"

namespace vexa::config {

struct RawProfile {
  bool store_selected = true;
  bool store_fake_ip = false;
};

struct RawTls {
  std::vector<std::string> custom_certifactes;  // the key is spelled so in the file format
};

// Absent members are "not set", which the controller tells apart from empty
// and from false.
struct RawCors {
  std::optional<std::vector<std::string>> allow_origins;
  std::optional<bool> allow_private_network;
};

template <>
struct Decode<RawProfile> {
  static Decoded<RawProfile> read(const Node& node, const DecodeContext& ctx);
};
template <>
struct Decode<RawTls> {
  static Decoded<RawTls> read(const Node& node, const DecodeContext& ctx);
};
template <>
struct Decode<RawCors> {
  static Decoded<RawCors> read(const Node& node, const DecodeContext& ctx);
};

}  // namespace vexa::config
