// What a VLESS entry on the XHTTP carrier hands the carrier: the mode and
// host of its main side, its request shaping, and the separate download
// connection's own settings, each taken from the main side unless the
// download block writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/reality.hpp"
#include "outbound/options/tls_options.hpp"
#include "outbound/options/xhttp.hpp"

namespace vexa::outbound::vless {

// How uploads and downloads share requests.
enum class XhttpMode : std::uint8_t { PacketUp, StreamUp, StreamOne };
std::string_view xhttp_mode_text(XhttpMode mode);  // "packet-up", "stream-up", "stream-one"

// Request headers in the order the carrier sends them.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct XhttpSettings {
  XhttpMode mode = XhttpMode::PacketUp;
  std::string path = {};
  std::string host = {};
  HeaderPairs headers = {};
  std::string x_padding_bytes = {};
  std::int64_t sc_max_each_post_bytes = 0;
  bool no_grpc_header = false;
  std::optional<options::XhttpReuseSettingsDto> reuse_settings = {};
  std::optional<options::XhttpReuseLimits> reuse = {};  // drawn once reuse_settings are given
};

struct XhttpDownloadSettings {
  std::string server = {};
  std::uint16_t port = 0;
  std::string addr = {};  // "host:port"
  std::string host = {};
  std::string path = {};
  XhttpMode mode = XhttpMode::PacketUp;  // always the main side's
  HeaderPairs headers = {};
  std::string x_padding_bytes = {};
  std::int64_t sc_max_each_post_bytes = 0;
  bool no_grpc_header = false;
  std::optional<options::XhttpReuseSettingsDto> reuse_settings = {};  // none unless the block writes its own
  std::optional<options::XhttpReuseLimits> reuse = {};
  std::optional<options::OutboundTlsSettings> tls = {};  // set when the download side speaks TLS
};

// "auto" (or nothing) is packet-up without REALITY, and with it stream-up
// when a download connection is set and stream-one when not; the three
// modes are taken as written, in this letter case only.
base::Result<XhttpMode> resolve_xhttp_mode(std::string_view mode, bool reality, bool download_given);

// The main side from the block (its empty value when none is written): the
// resolved mode, and the block's host, else `servername`, else `server`.
XhttpSettings xhttp_settings(const options::XhttpOptionsDto& block, XhttpMode mode, std::string_view servername,
                             std::string_view server);

// What the download side falls back to: the main connection's keys.
struct MainConnection {
  std::string_view name = {};
  std::string_view server = {};
  std::uint16_t port = 0;
  std::string_view servername = {};
  bool tls = false;
  bool skip_cert_verify = false;
  std::string_view certificate = {};
  std::string_view private_key = {};
  std::string_view fingerprint = {};
  std::string_view client_fingerprint = {};
  const std::optional<options::RealityOptions>* reality = nullptr;  // resolved
  const std::optional<base::Bytes>* ech_config = nullptr;           // resolved
};

// The refusals of what a download block may not override, then its server,
// TLS and request values. `main_host` is the `host` of `xhttp-opts` as
// written, not the main side's resolved one.
base::Result<XhttpDownloadSettings> resolve_xhttp_download(const options::XhttpDownloadSettingsDto& block,
                                                           const MainConnection& main, const XhttpSettings& main_side,
                                                           std::string_view main_host, const options::BuildContext& ctx,
                                                           const options::WarningSink& warn);

}  // namespace vexa::outbound::vless
