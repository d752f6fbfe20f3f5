// The TLS client options of the outbounds that speak TLS over their stream
// (VMess, Trojan, and HTTP and SOCKS5 with `tls`): the checks of the
// certificate, pin and fingerprint options and the choice of server name
// and ALPN list, in one sequence that each constructor runs with its own
// texts and rules.
//
// The REALITY and ECH blocks are resolved by the constructor itself, at its
// own place in its checks (resolve_reality_options, resolve_ech_config),
// and so is the client fingerprint (check_client_fingerprint); what they
// give is handed to assemble_outbound_tls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/reality.hpp"
#include "outbound/options/stream_network.hpp"
#include "tls/keys/certified_key.hpp"
#include "tls/pin/fingerprint_pin.hpp"

namespace vexa::outbound::options {

// Whose texts and rules a TLS step uses. VLESS has two: its main
// connection, and the separate download connection of its XHTTP carrier,
// which loads the main side's client certificate again under its own text.
enum class TlsOwner : std::uint8_t { Vmess, Trojan, Http, Socks5, Vless, VlessDownload };

// Receives each warning as the step that gives it is reached; the caller
// logs it at the warning level.
using WarningSink = std::function<void(std::string)>;

// `client-fingerprint` picks the ClientHello of the REALITY handshake and
// nothing else: without REALITY a non-empty one is refused, never dropped.
base::Result<void> check_client_fingerprint(TlsOwner owner, std::string_view client_fingerprint,
                                            bool reality_in_effect);

struct OutboundTlsInput {
  std::string_view name = {};    // the proxy's, for the warnings
  std::string_view server = {};  // the server name when nothing else gives one
  std::string_view sni = {};     // `servername` (VMess) or `sni`; empty when not set
  // VMess: the value of the first Host header of `ws-opts` (ws_host_header),
  // the server name of a WebSocket stream without `servername`.
  std::optional<std::string_view> ws_host = {};
  StreamNetwork network = StreamNetwork::Tcp;
  const std::vector<std::string>* alpn = nullptr;  // the `alpn` option, null when not written
  std::optional<RealityOptions> reality = {};
  std::optional<base::Bytes> ech_config = {};
  std::string_view client_fingerprint = {};
  std::string_view certificate = {};
  std::string_view private_key = {};
  std::string_view fingerprint = {};
  bool skip_cert_verify = false;
};

// What the TLS client is built from. Under REALITY only the key, short id
// and client fingerprint count: pin and ECH list are dropped.
struct OutboundTlsSettings {
  std::string server_name = {};
  std::vector<std::string> alpn = {};
  bool skip_cert_verify = false;
  std::optional<tls::pin::FingerprintPin> pin = {};
  std::optional<RealityOptions> reality = {};
  std::string client_fingerprint = {};
  std::optional<base::Bytes> ech_config = {};
  tls::keys::CertifiedKeyPtr client_certificate = {};
};

// The client certificate (a path refused from a downloaded provider), the
// pin, the warnings for what REALITY does not use, then the client of
// REALITY, ECH or plain TLS, in that precedence, and the server name. The
// first failure ends it with the owner's text.
//
// The REALITY and ECH clients, and the client certificate of owners other
// than HTTP and SOCKS5, are not in this build: their steps refuse with the
// temporary texts, except under the
// settings-keeping hook of `ctx`, where they are passed and the settings
// come back for the constructor to keep. Plain TLS passes.
base::Result<OutboundTlsSettings> assemble_outbound_tls(TlsOwner owner, OutboundTlsInput in, const BuildContext& ctx,
                                                        const WarningSink& warn);

}  // namespace vexa::outbound::options
