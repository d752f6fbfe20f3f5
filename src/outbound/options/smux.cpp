#include "outbound/options/smux.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "config/weak.hpp"

namespace vexa::outbound::options {

namespace {

constexpr std::array<std::pair<std::string_view, SingMuxProtocol>, 4> kProtocols = {{
    {"", SingMuxProtocol::H2mux},
    {"h2mux", SingMuxProtocol::H2mux},
    {"yamux", SingMuxProtocol::Yamux},
    {"smux", SingMuxProtocol::Smux},
}};

}  // namespace

base::Result<SingMuxSettings> check_singmux(const SingMuxOptionDto& block) {
  const auto* row = std::ranges::find(kProtocols, block.protocol, &std::pair<std::string_view, SingMuxProtocol>::first);
  if (row == kProtocols.end()) return base::fail(base::BaseError::message("unknown protocol: " + block.protocol));
  if (block.brutal_opts && block.brutal_opts->enabled) {
    return base::fail(base::BaseError::message(
        "singmux: brutal congestion control not implemented (Linux-only) [L-SINGMUX-BRUTAL-DEFERRED]"));
  }
  return SingMuxSettings{.protocol = row->second, .padding = block.padding, .only_tcp = block.only_tcp};
}

}  // namespace vexa::outbound::options

namespace vexa::config {

using outbound::options::BrutalOptionDto;
using outbound::options::SingMuxOptionDto;

Decoded<BrutalOptionDto> Decode<BrutalOptionDto>::read(const Node& node, const DecodeContext& ctx) {
  static const Fields<BrutalOptionDto> fields = Fields<BrutalOptionDto>("BrutalOptionDto")
                                                    .field("enabled", &BrutalOptionDto::enabled, &weak::decode_bool)
                                                    .field("up", &BrutalOptionDto::up, &weak::decode_text)
                                                    .field("down", &BrutalOptionDto::down, &weak::decode_text);
  return fields.read(node, ctx);
}

Decoded<SingMuxOptionDto> Decode<SingMuxOptionDto>::read(const Node& node, const DecodeContext& ctx) {
  static const Fields<SingMuxOptionDto> fields =
      Fields<SingMuxOptionDto>("SingMuxOptionDto")
          .field("enabled", &SingMuxOptionDto::enabled, &weak::decode_bool)
          .field("protocol", &SingMuxOptionDto::protocol, &weak::decode_text)
          .field("max-connections", &SingMuxOptionDto::max_connections, &weak::decode_i64)
          .field("min-streams", &SingMuxOptionDto::min_streams, &weak::decode_i64)
          .field("max-streams", &SingMuxOptionDto::max_streams, &weak::decode_i64)
          .field("padding", &SingMuxOptionDto::padding, &weak::decode_bool)
          .field("statistic", &SingMuxOptionDto::statistic, &weak::decode_bool)
          .field("only-tcp", &SingMuxOptionDto::only_tcp, &weak::decode_bool)
          .field("brutal-opts", &SingMuxOptionDto::brutal_opts);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
