/*
 * Reads the `smux` block and checks it before a multiplexer is set up from it. The Decode
 * specializations at the end fill the records from the config node, and check_singmux then maps
 * the protocol name through a table and returns just the settings the wrapper needs. It does not
 * look at the block's own `enabled`, so that test belongs to the caller.
 */
#include "outbound/options/smux.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "config/option_record.hpp"

namespace vexa::outbound::options {

namespace {

// The default protocol comes from the row with the empty name, not from the enum's zero value,
// which is Smux. Changing the default means changing that row, and the initializer in
// SingMuxSettings to keep the two alike.
constexpr std::array<std::pair<std::string_view, SingMuxProtocol>, 4> kProtocols = {{
    {"", SingMuxProtocol::H2mux},
    {"h2mux", SingMuxProtocol::H2mux},
    {"yamux", SingMuxProtocol::Yamux},
    {"smux", SingMuxProtocol::Smux},
}};

}  // namespace

base::Result<SingMuxSettings> check_singmux(const SingMuxOptionDto& block) {
  // The names are compared exactly, so "H2mux" is unknown while "h2mux" is found.
  const auto* row = std::ranges::find(kProtocols, block.protocol, &std::pair<std::string_view, SingMuxProtocol>::first);
  if (row == kProtocols.end()) return base::fail(base::BaseError::message("unknown protocol: " + block.protocol));
  // A `brutal-opts` block that is present but not enabled passes, whatever its rates say.
  if (block.brutal_opts && block.brutal_opts->enabled) {
    return base::fail(base::BaseError::message(
        "singmux: brutal congestion control not implemented (Linux-only) [L-SINGMUX-BRUTAL-DEFERRED]"));
  }
  // An empty protocol with padding on gives H2mux, padding true and only_tcp false.
  return SingMuxSettings{.protocol = row->second, .padding = block.padding, .only_tcp = block.only_tcp};
}

}  // namespace vexa::outbound::options

namespace vexa::config {

using outbound::options::BrutalOptionDto;
using outbound::options::SingMuxOptionDto;

Decoded<BrutalOptionDto> Decode<BrutalOptionDto>::read(const Node& node, const DecodeContext& ctx) {
  // The table is static, so it is built on the first call and reused by later ones.
  static const OptionFields<BrutalOptionDto> fields = OptionFields<BrutalOptionDto>("BrutalOptionDto")
                                                          .field("enabled", &BrutalOptionDto::enabled)
                                                          .field("up", &BrutalOptionDto::up)
                                                          .field("down", &BrutalOptionDto::down);
  return fields.read(node, ctx);
}

Decoded<SingMuxOptionDto> Decode<SingMuxOptionDto>::read(const Node& node, const DecodeContext& ctx) {
  // Each row ties a key as written in the config to the member that receives it. A new option
  // needs both the member in the record and a row here.
  static const OptionFields<SingMuxOptionDto> fields = OptionFields<SingMuxOptionDto>("SingMuxOptionDto")
                                                           .field("enabled", &SingMuxOptionDto::enabled)
                                                           .field("protocol", &SingMuxOptionDto::protocol)
                                                           .field("max-connections", &SingMuxOptionDto::max_connections)
                                                           .field("min-streams", &SingMuxOptionDto::min_streams)
                                                           .field("max-streams", &SingMuxOptionDto::max_streams)
                                                           .field("padding", &SingMuxOptionDto::padding)
                                                           .field("statistic", &SingMuxOptionDto::statistic)
                                                           .field("only-tcp", &SingMuxOptionDto::only_tcp)
                                                           .field("brutal-opts", &SingMuxOptionDto::brutal_opts);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
