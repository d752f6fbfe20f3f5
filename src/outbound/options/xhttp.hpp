// The `xhttp-opts` block of VLESS entries and the two blocks inside it:
// the XHTTP carrier's request shaping, the settings of a separate download
// connection, and the connection-reuse limits of either side. The blocks
// keep what the entry wrote; the limits are written as ranges, which
// parse_xhttp_range reads and draw_from_range turns into one value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/decode.hpp"
#include "outbound/options/reality.hpp"
#include "outbound/options/text_map.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::options {

// Each a range text: two numbers joined by '-', or one number.
struct XhttpReuseSettingsDto {
  std::string max_connections = {};
  std::string max_concurrency = {};
  std::string c_max_reuse_times = {};
  std::string h_max_request_times = {};
  std::string h_max_reusable_secs = {};

  bool operator==(const XhttpReuseSettingsDto&) const = default;
};

// Every field unset unless written: the download side takes the main
// side's value for each one it leaves out. Of the TLS material only
// whether it was written is kept: overriding it is refused.
struct XhttpDownloadSettingsDto {
  std::optional<std::string> path = {};
  std::optional<std::string> host = {};
  std::optional<TextMap> headers = {};
  std::optional<bool> no_grpc_header = {};
  std::optional<std::string> x_padding_bytes = {};
  std::optional<std::int64_t> sc_max_each_post_bytes = {};
  std::optional<std::string> server = {};
  std::optional<std::uint16_t> port = {};
  std::optional<bool> tls = {};
  std::optional<std::vector<std::string>> alpn = {};  // read, never used: the download side speaks h2
  std::optional<RealityOptionsDto> reality_opts = {};
  std::optional<bool> skip_cert_verify = {};
  std::optional<std::string> servername = {};
  bool ech_opts = false;
  bool fingerprint = false;
  bool client_fingerprint = false;
  bool certificate = false;
  bool private_key = false;
  std::optional<XhttpReuseSettingsDto> reuse_settings = {};

  bool operator==(const XhttpDownloadSettingsDto&) const = default;
};

struct XhttpOptionsDto {
  std::string mode = {};  // empty is "auto"
  std::string path = {};
  std::string host = {};
  TextMap headers = {};
  bool no_grpc_header = false;
  std::string x_padding_bytes = {};  // a range text; the carrier's default when empty
  std::int64_t sc_max_each_post_bytes = 0;
  std::optional<XhttpReuseSettingsDto> reuse_settings = {};
  std::optional<XhttpDownloadSettingsDto> download_settings = {};

  bool operator==(const XhttpOptionsDto&) const = default;
};

// --- range texts ---------------------------------------------------------------

struct XhttpRange {
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool operator==(const XhttpRange&) const = default;
};

// The text, trimmed of white space, cut at every '-': two pieces (each
// trimmed) are from and to, one piece is both. Each piece is an optional
// sign and decimal digits within 64 bits. Since '-' cuts, a negative bound
// cannot be written: "-5" is no range.
std::optional<XhttpRange> parse_xhttp_range(std::string_view text);

enum class XhttpRangeError : std::uint8_t { Parse, Bounds };
std::string_view range_error_text(XhttpRangeError error);  // "Parse", "Bounds"

// One value of the range: Parse when there is none, Bounds when it starts
// below 0 or ends before it starts; equal bounds draw nothing, others a
// uniform value from `rand`, both ends included.
std::expected<std::int64_t, XhttpRangeError> draw_from_range(const std::optional<XhttpRange>& range,
                                                             rt::RuntimeRand& rand);

// What one side's reuse manager is given: each limit drawn once, when the
// outbound is built; 0 is no limit (an empty or blank text).
struct XhttpReuseLimits {
  std::int64_t max_connections = 0;
  std::int64_t max_concurrency = 0;
  std::int64_t c_max_reuse_times = 0;
  std::int64_t h_max_request_times = 0;
  std::int64_t h_max_reusable_secs = 0;
  bool operator==(const XhttpReuseLimits&) const = default;
};

// The three limits of one pooled connection, drawn anew for each (a blank
// text is 0, no limit, drawing nothing); the first bad text refuses them.
struct XhttpReuseEntryLimits {
  std::int64_t c_max_reuse_times = 0;
  std::int64_t h_max_request_times = 0;
  std::int64_t h_max_reusable_secs = 0;
  bool operator==(const XhttpReuseEntryLimits&) const = default;
};
std::expected<XhttpReuseEntryLimits, XhttpRangeError> resolve_xhttp_reuse_entry(const XhttpReuseSettingsDto& block,
                                                                                rt::RuntimeRand& rand);

// The limits in their order, the first bad text refusing them: "xhttp
// reuse-settings: xhttp reuse manager config: Bounds" for the manager's
// two, "... xhttp reuse entry config: Parse" for the three of an entry.
base::Result<XhttpReuseLimits> resolve_xhttp_reuse_limits(const XhttpReuseSettingsDto& block, rt::RuntimeRand& rand);

}  // namespace vexa::outbound::options

template <>
struct vexa::config::Decode<vexa::outbound::options::XhttpReuseSettingsDto> {
  static Decoded<vexa::outbound::options::XhttpReuseSettingsDto> read(const Node& n, const DecodeContext& c);
};
template <>
struct vexa::config::Decode<vexa::outbound::options::XhttpDownloadSettingsDto> {
  static Decoded<vexa::outbound::options::XhttpDownloadSettingsDto> read(const Node& n, const DecodeContext& c);
};
template <>
struct vexa::config::Decode<vexa::outbound::options::XhttpOptionsDto> {
  static Decoded<vexa::outbound::options::XhttpOptionsDto> read(const Node& n, const DecodeContext& c);
};
