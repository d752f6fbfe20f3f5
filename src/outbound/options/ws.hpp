// The `ws-opts` block of the stream protocols: the WebSocket transport's
// settings, and those of its HTTP-upgrade form, as written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/decode.hpp"
#include "outbound/options/text_map.hpp"

namespace vexa::outbound::options {

struct WsOptionsDto {
  std::string path = {};
  TextMap headers = {};
  std::int32_t max_early_data = 0;
  std::string early_data_header_name = {};
  bool v2ray_http_upgrade = false;
  bool v2ray_http_upgrade_fast_open = false;

  bool operator==(const WsOptionsDto&) const = default;
};

// The value of the first header named "host" in any letter case, an empty
// one too; none when there is no such header.
std::optional<std::string_view> ws_host_header(const WsOptionsDto& block);

}  // namespace vexa::outbound::options

template <>
struct vexa::config::Decode<vexa::outbound::options::WsOptionsDto> {
  static Decoded<vexa::outbound::options::WsOptionsDto> read(const Node& n, const DecodeContext& c);
};
