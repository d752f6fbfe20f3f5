// The `smux` block any entry may carry: its streams multiplexed over few
// connections to the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "config/decode.hpp"

namespace vexa::outbound::options {

struct BrutalOptionDto {
  bool enabled = false;
  std::string up = {};
  std::string down = {};
};

// Only `protocol`, `padding` and `only-tcp` shape the multiplexer; the
// limits, `statistic` and the brutal rates are read for their kind alone.
struct SingMuxOptionDto {
  bool enabled = false;
  std::string protocol = {};
  std::int64_t max_connections = 0;
  std::int64_t min_streams = 0;
  std::int64_t max_streams = 0;
  bool padding = false;
  bool statistic = false;
  bool only_tcp = false;
  std::optional<BrutalOptionDto> brutal_opts = {};
};

enum class SingMuxProtocol : std::uint8_t { Smux = 0, Yamux = 1, H2mux = 2 };

// What the wrapper is built from once the block passed its checks.
struct SingMuxSettings {
  SingMuxProtocol protocol = SingMuxProtocol::H2mux;
  bool padding = false;
  bool only_tcp = false;
};

// The checks an enabled block passes before its wrapper is built: the
// protocol name ("unknown protocol: <name>"; empty is h2mux) and brutal
// congestion control, which this build does not carry.
base::Result<SingMuxSettings> check_singmux(const SingMuxOptionDto& block);

}  // namespace vexa::outbound::options

template <>
struct vexa::config::Decode<vexa::outbound::options::BrutalOptionDto> {
  static Decoded<vexa::outbound::options::BrutalOptionDto> read(const Node& n, const DecodeContext& c);
};
template <>
struct vexa::config::Decode<vexa::outbound::options::SingMuxOptionDto> {
  static Decoded<vexa::outbound::options::SingMuxOptionDto> read(const Node& n, const DecodeContext& c);
};
