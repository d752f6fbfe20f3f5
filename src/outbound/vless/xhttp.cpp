/*
 * Resolves the XHTTP options of an entry into plain settings for its main side and for an optional
 * separate download connection; nothing is dialled here. The mode has to be settled first, because
 * the main settings carry it and the download side copies it. The finished main settings then
 * serve as the fallback for the download block's request values, while MainConnection supplies the
 * server and TLS fallbacks. A refusal comes back as an error with its text, so the caller gets
 * either a complete settings value or none.
 */
#include "outbound/vless/xhttp.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace vexa::outbound::vless {

namespace {

using base::message;

struct ModeRow {
  std::string_view text;
  XhttpMode mode;
};
// The rows stand in the order of the XhttpMode enumerators, because xhttp_mode_text uses the
// enum's number as the index. A reordered enum or table would print the wrong name while the
// lookup by text went on working.
constexpr std::array<ModeRow, 3> kModes = {{
    {"packet-up", XhttpMode::PacketUp},
    {"stream-up", XhttpMode::StreamUp},
    {"stream-one", XhttpMode::StreamOne},
}};

HeaderPairs header_pairs(const options::TextMap& headers) { return {headers.begin(), headers.end()}; }

// What the download block may not set, in the order they are refused: the
// main side's material is used, and an override of it is not carried.
constexpr std::string_view kCertificateOverride =
    "vless: xhttp download-settings explicit certificate/private-key override not yet supported (deferred "
    "[L-VLESS-XHTTP-DOWNLOAD-TLS-INHERIT]; 继承主 mTLS 已 wire，显式覆盖须 DTO 带值)";
// Pairs a member pointer to one presence flag with its refusal, so a single loop can test
// differently named fields.
struct Override {
  bool options::XhttpDownloadSettingsDto::*given;
  std::string_view refusal;
};
constexpr std::array<Override, 5> kOverrides = {{
    {&options::XhttpDownloadSettingsDto::ech_opts,
     "vless: xhttp download-settings explicit ech-opts override not yet supported (deferred "
     "[L-VLESS-XHTTP-DOWNLOAD-TLS-INHERIT]; 继承主 ECH 已 wire，显式覆盖须 DTO 带值)"},
    {&options::XhttpDownloadSettingsDto::fingerprint,
     "vless: xhttp download-settings explicit fingerprint override not yet supported (deferred "
     "[L-VLESS-XHTTP-DOWNLOAD-TLS-INHERIT]; 继承主 pin 已 wire，显式覆盖须 DTO 带值)"},
    {&options::XhttpDownloadSettingsDto::client_fingerprint,
     "vless: xhttp download-settings client-fingerprint (uTLS ja3) not supported (deferred [L-VLESS-UTLS])"},
    {&options::XhttpDownloadSettingsDto::certificate, kCertificateOverride},
    {&options::XhttpDownloadSettingsDto::private_key, kCertificateOverride},
}};

// Stops at the first flag set in table order: a block that gives both ech_opts and certificate is
// refused for ech_opts.
base::Result<void> refuse_overrides(const options::XhttpDownloadSettingsDto& block) {
  for (const Override& o : kOverrides)
    if (block.*o.given) return base::fail(message(std::string(o.refusal)));
  return {};
}

}  // namespace

// The index is not range-checked, so `mode` must be one of the three enumerators.
std::string_view xhttp_mode_text(XhttpMode mode) { return kModes[static_cast<std::size_t>(mode)].text; }

// `reality` and `download_given` count only for "auto" or an empty mode. An explicit "stream-one"
// is accepted here even with a download block; resolve_xhttp_download refuses that pair later.
base::Result<XhttpMode> resolve_xhttp_mode(std::string_view mode, bool reality, bool download_given) {
  if (mode.empty() || mode == "auto") {
    if (!reality) return XhttpMode::PacketUp;
    // Stream-one is not picked beside a download connection, since resolve_xhttp_download would
    // then refuse the entry.
    return download_given ? XhttpMode::StreamUp : XhttpMode::StreamOne;
  }
  const auto* row = std::ranges::find(kModes, mode, &ModeRow::text);
  if (row == kModes.end()) {
    return base::fail(message("vless: xhttp mode " + std::string(mode) +
                              " not supported (only ''/auto/stream-one/packet-up/stream-up)"));
  }
  return row->mode;
}

XhttpSettings xhttp_settings(const options::XhttpOptionsDto& block, XhttpMode mode, std::string_view servername,
                             std::string_view server) {
  std::string_view host = block.host;
  // With no host and no servername, a server of "a.example" gives the host "a.example"; the port
  // is not added.
  if (host.empty()) host = servername.empty() ? server : servername;
  return XhttpSettings{.mode = mode,
                       .path = block.path,
                       .host = std::string(host),
                       .headers = header_pairs(block.headers),
                       .x_padding_bytes = block.x_padding_bytes,
                       .sc_max_each_post_bytes = block.sc_max_each_post_bytes,
                       .no_grpc_header = block.no_grpc_header,
                       .reuse_settings = block.reuse_settings,
                       .reuse = std::nullopt};
}

base::Result<XhttpDownloadSettings> resolve_xhttp_download(const options::XhttpDownloadSettingsDto& block,
                                                           const MainConnection& main, const XhttpSettings& main_side,
                                                           std::string_view main_host, const options::BuildContext& ctx,
                                                           const options::WarningSink& warn) {
  // Also covers a mode that "auto" resolved, since only the final value is looked at.
  if (main_side.mode == XhttpMode::StreamOne)
    return base::fail(message("vless: xhttp mode \"stream-one\" cannot be used with download-settings"));
  if (auto refused = refuse_overrides(block); !refused) return base::fail(std::move(refused.error()));

  XhttpDownloadSettings out;
  // An option counts as written once it is present, even when empty: a block servername of ""
  // stays "" and does not bring back the main one.
  out.server = block.server.value_or(std::string(main.server));
  const bool tls = block.tls.value_or(main.tls);
  const bool skip_cert_verify = block.skip_cert_verify.value_or(main.skip_cert_verify);
  out.port = block.port.value_or(main.port);
  const std::string servername = block.servername.value_or(std::string(main.servername));
  out.addr = base::join_host_port(out.server, std::to_string(out.port));

  // A block host of "" skips `main_host` and falls to this side's own servername, then its server.
  // With no host written on either side, a main servername of "a.example" and a block servername
  // of "b.example", the host is "b.example".
  std::string_view host = block.host ? std::string_view(*block.host) : main_host;
  if (host.empty()) host = servername.empty() ? std::string_view(out.server) : std::string_view(servername);
  out.host = std::string(host);

  // A block of its own decides, an empty key turning REALITY off for this
  // side; checked even where this side speaks no TLS.
  std::optional<options::RealityOptions> reality;
  if (block.reality_opts) {
    auto resolved = options::resolve_reality_options(*block.reality_opts);
    if (!resolved) return base::fail(std::move(resolved.error()));
    reality = std::move(*resolved);
  } else {
    // `main.reality` must point at a value here, though that value may be an empty optional; the
    // copy leaves the main side's untouched.
    reality = *main.reality;
  }

  // Without TLS `out.tls` stays empty, and an inherited certificate, ECH config or REALITY setting
  // has no effect on this side.
  if (tls) {
    // Under REALITY the side is handed none of what REALITY would drop.
    options::OutboundTlsInput in{.name = main.name,
                                 .server = out.server,
                                 .sni = servername,
                                 .network = options::StreamNetwork::Xhttp,
                                 .skip_cert_verify = skip_cert_verify};
    if (reality) {
      in.client_fingerprint = main.client_fingerprint;
    } else {
      in.certificate = main.certificate;
      in.private_key = main.private_key;
      // This pointer is followed only for TLS without REALITY, and must not be null then.
      in.ech_config = *main.ech_config;
      in.fingerprint = main.fingerprint;
    }
    in.reality = std::move(reality);
    auto settings = options::assemble_outbound_tls(options::TlsOwner::VlessDownload, std::move(in), ctx, warn);
    if (!settings) return base::fail(std::move(settings.error()));
    out.tls = std::move(*settings);
  }

  out.path = block.path.value_or(main_side.path);
  // Headers are replaced as a whole, not merged: a block that writes one header drops all of the
  // main side's.
  out.headers = block.headers ? header_pairs(*block.headers) : main_side.headers;
  out.x_padding_bytes = block.x_padding_bytes.value_or(main_side.x_padding_bytes);
  out.sc_max_each_post_bytes = block.sc_max_each_post_bytes.value_or(main_side.sc_max_each_post_bytes);
  out.no_grpc_header = block.no_grpc_header.value_or(main_side.no_grpc_header);
  out.mode = main_side.mode;
  out.reuse_settings = block.reuse_settings;
  return out;
}

}  // namespace vexa::outbound::vless
