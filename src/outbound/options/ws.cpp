/*
 * Reads the WebSocket block from its config node and finds the Host header in it. The lookup
 * returns a view into the block's own header text, so the block must outlive the view and its
 * headers must stay unchanged meanwhile.
 */
#include "outbound/options/ws.hpp"

#include "base/text.hpp"
#include "config/option_record.hpp"

namespace vexa::outbound::options {

std::optional<std::string_view> ws_host_header(const WsOptionsDto& block) {
  // The first match ends the search: with "HOST" holding an empty text ahead of "Host: a.example",
  // the result is the empty text.
  for (const auto& [name, value] : block.headers)
    if (base::ascii_iequals(name, "host")) return value;
  return std::nullopt;
}

}  // namespace vexa::outbound::options

namespace vexa::config {

using outbound::options::WsOptionsDto;

Decoded<WsOptionsDto> Decode<WsOptionsDto>::read(const Node& node, const DecodeContext& ctx) {
  static const OptionFields<WsOptionsDto> fields =
      OptionFields<WsOptionsDto>("WsOptionsDto")
          .field("path", &WsOptionsDto::path)
          .field("headers", &WsOptionsDto::headers, &outbound::options::read_text_map)
          .field("max-early-data", &WsOptionsDto::max_early_data)
          .field("early-data-header-name", &WsOptionsDto::early_data_header_name)
          .field("v2ray-http-upgrade", &WsOptionsDto::v2ray_http_upgrade)
          .field("v2ray-http-upgrade-fast-open", &WsOptionsDto::v2ray_http_upgrade_fast_open);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
