// The record of a `type: snell` entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/decode.hpp"
#include "outbound/options/basic_option.hpp"

namespace vexa::outbound::snell {

// `obfs-opts`: the simple obfuscation around the stream.
struct ObfsOpts {
  std::string mode = {};
  // A YAML string only: a number here is refused, not turned into text.
  std::optional<std::string> host = {};

  bool operator==(const ObfsOpts&) const = default;
};

struct SnellOption {
  std::string name = {};
  std::string server = {};
  std::uint16_t port = 0;
  std::string psk = {};
  bool udp = false;
  std::int32_t version = 0;  // 0 is version 1
  std::optional<ObfsOpts> obfs_opts = {};
  options::BasicOption basic = {};

  bool operator==(const SnellOption&) const = default;
};

}  // namespace vexa::outbound::snell

template <>
struct vexa::config::Decode<vexa::outbound::snell::ObfsOpts> {
  static Decoded<vexa::outbound::snell::ObfsOpts> read(const Node& n, const DecodeContext& c);
};
template <>
struct vexa::config::Decode<vexa::outbound::snell::SnellOption> {
  static Decoded<vexa::outbound::snell::SnellOption> read(const Node& n, const DecodeContext& c);
};
