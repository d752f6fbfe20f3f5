#include "outbound/options/smux.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "config/raw_proxy.hpp"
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
                                                    .field("enabled", &BrutalOptionDto::enabled, &read_weak_flag)
                                                    .field("up", &BrutalOptionDto::up, &read_weak_text)
                                                    .field("down", &BrutalOptionDto::down, &read_weak_text)
                                                    .fold_case();
  return fields.read(node, ctx);
}

Decoded<SingMuxOptionDto> Decode<SingMuxOptionDto>::read(const Node& node, const DecodeContext& ctx) {
  static const Fields<SingMuxOptionDto> fields =
      Fields<SingMuxOptionDto>("SingMuxOptionDto")
          .field("enabled", &SingMuxOptionDto::enabled, &read_weak_flag)
          .field("protocol", &SingMuxOptionDto::protocol, &read_weak_text)
          .field("max-connections", &SingMuxOptionDto::max_connections)
          .field("min-streams", &SingMuxOptionDto::min_streams)
          .field("max-streams", &SingMuxOptionDto::max_streams)
          .field("padding", &SingMuxOptionDto::padding, &read_weak_flag)
          .field("statistic", &SingMuxOptionDto::statistic, &read_weak_flag)
          .field("only-tcp", &SingMuxOptionDto::only_tcp, &read_weak_flag)
          .field("brutal-opts", &SingMuxOptionDto::brutal_opts)
          .fold_case();
  return fields.read(node, ctx);
}

}  // namespace vexa::config
