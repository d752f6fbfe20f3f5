// The options VLESS and VMess links carry in their query: identity and
// address, TLS and REALITY, the UDP packet encoding, the network and the
// option block of that network, written as the keys a hand-written entry
// of the same proxy has.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/names.hpp"
#include "convert/url.hpp"
#include "convert/value.hpp"

namespace vexa::convert {

// The User-Agent value a WebSocket entry carries for the transport to
// replace with a browser's, written as this text.
inline constexpr std::string_view kRandomUserAgent = "__RAND_USER_AGENT__";

// A signed 64-bit decimal: an optional '+' or '-', then digits only, no
// overflow. Early-data sizes and mieru ports are read this way.
std::optional<std::int64_t> decimal_i64(std::string_view text);

// Fills `out` with the keys common to VLESS and VMess links; `type` is the
// entry's type text. Fails with the reason the link is skipped ("url.Port()
// is empty" ...); the name is counted before anything is checked, so a
// skipped link still takes its name.
std::expected<void, std::string> apply_v2ray_share_link(const ParsedUrl& url, std::string_view type, NameCounter& names,
                                                        ProxyMapping& out);

// A WebSocket path that carries its own early-data query (/p?ed=2048): the
// path to write and the ws-opts entries it gives, in order (a later one of
// a key replaces an earlier one). Never fails: a path whose ed is not a
// number is kept as written.
struct WsEarlyData {
  std::string path;
  std::vector<std::pair<std::string, ConvValue>> entries;
};
WsEarlyData ws_early_data_options(std::string_view path, std::string_view network);

}  // namespace vexa::convert
