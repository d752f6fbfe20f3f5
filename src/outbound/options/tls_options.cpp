#include "outbound/options/tls_options.hpp"

#include <array>
#include <initializer_list>
#include <span>
#include <utility>

#include "base/text.hpp"
#include "constant/path.hpp"
#include "tls/cert_files.hpp"
#include "outbound/options/facility_step.hpp"
#include "tls/codec/server_name.hpp"

namespace vexa::outbound::options {

namespace {

// The ALPN list of one carrier: a fixed list, or the `alpn` option when it
// is written (an empty one too) and `fallback` when it is not.
struct AlpnRule {
  bool option_replaces = false;
  std::span<const std::string_view> fallback = {};
};

constexpr std::array<std::string_view, 1> kH2 = {"h2"};
constexpr std::array<std::string_view, 1> kHttp11 = {"http/1.1"};
constexpr std::array<std::string_view, 2> kH2Http11 = {"h2", "http/1.1"};

constexpr std::size_t kNetworkCount = 5;  // StreamNetwork's values, in order
static_assert(kNetworkCount == static_cast<std::size_t>(StreamNetwork::Xhttp) + 1);

// The `alpn` option over plain TCP (none when not written), a fixed list
// over each other carrier.
constexpr std::array<AlpnRule, kNetworkCount> kAlpnOptionOnTcp = {
    {{.option_replaces = true}, {.fallback = kHttp11}, {.fallback = kH2}, {.fallback = kH2}, {.fallback = kH2}}};

// Each owner's texts ("{}" filled in order) and rules. An empty text marks
// a step the owner never reaches: HTTP and SOCKS5 carry no REALITY, ECH or
// client fingerprint.
struct TlsProfile {
  std::string_view client_fingerprint = {};
  std::string_view certificate = {};  // {} the loader's error
  std::string_view pin = {};          // {} the TLS error as displayed
  std::string_view pin_ignored = {};  // {} the proxy's name, and so on below
  std::string_view certificate_ignored = {};
  std::string_view ech_ignored = {};
  std::string_view build_reality = {};  // {} the builder's error
  std::string_view build_ech = {};
  std::string_view build_plain = {};
  std::string_view sni = {};  // {} the server name text, {} why it is refused
  bool uses_sni = true;
  bool uses_ws_host = false;
  // Trojan drops each option as it meets it; VMess speaks once the pin is
  // read, in the order pin, certificate, ECH.
  bool warns_at_each_step = false;
  // The owner's TLS presents a client certificate; the others' refuse one
  // as not built yet.
  bool presents_client_certificate = false;
  std::array<AlpnRule, kNetworkCount> alpn{};
};

constexpr std::array<TlsProfile, 6> kProfiles = {{
    // VMess
    {
        .client_fingerprint = "vmess: client-fingerprint (uTLS ja3) not supported (deferred [L-VMESS-UTLS]; silent "
                              "drop = wire-fingerprint fork)",
        .certificate = "vmess: certificate/private-key parse error: {}",
        .pin = "vmess: {}",
        .pin_ignored = "vmess {}: fingerprint (ca cert-pin) ignored under REALITY (REALITY session-seal replaces cert "
                       "verification, no server cert to pin; [L-VMESS-REALITY-CAFP-IGNORED])",
        .certificate_ignored = "vmess {}: certificate/private-key (mTLS) ignored under REALITY (the REALITY seal "
                               "authenticates the client in place of a TLS client certificate; "
                               "[L-VMESS-REALITY-MTLS-IGNORED])",
        .ech_ignored = "vmess {}: ech-opts ignored under REALITY (REALITY crafts its own ClientHello, which carries "
                       "no ECH extension; [L-VMESS-REALITY-ECH-IGNORED])",
        .build_reality = "vmess: build REALITY TLS config error: {}",
        .build_ech = "vmess: build ECH TLS config error: {}",
        .build_plain = "vmess: build TLS config error: {}",
        .sni = "vmess: invalid SNI/ServerName {}: {}",
        .uses_ws_host = true,
        .alpn = kAlpnOptionOnTcp,
    },
    // Trojan
    {
        .client_fingerprint = "trojan: client-fingerprint (uTLS ja3) not supported (deferred [L-TROJAN-UTLS]; silent "
                              "drop = wire-fingerprint fork)",
        .certificate = "trojan: certificate/private-key parse error: {}",
        .pin = "trojan: {}",
        .pin_ignored = "trojan {}: fingerprint (ca cert-pin) ignored under REALITY (REALITY session-seal replaces "
                       "cert verification, no server cert to pin; [L-TROJAN-REALITY-CAFP-IGNORED])",
        .certificate_ignored = "trojan {}: certificate/private-key (mTLS) ignored under REALITY (the REALITY seal "
                               "authenticates the client in place of a TLS client certificate; "
                               "[L-TROJAN-REALITY-MTLS-IGNORED])",
        .ech_ignored = "trojan {}: ech-opts ignored under REALITY (REALITY crafts its own ClientHello, which carries "
                       "no ECH extension; [L-TROJAN-REALITY-ECH-IGNORED])",
        .build_reality = "trojan: build REALITY TLS config error: {}",
        .build_ech = "trojan: build ECH TLS config error: {}",
        .build_plain = "trojan: build TLS config error: {}",
        .sni = "trojan: invalid SNI/ServerName {}: {}",
        .warns_at_each_step = true,
        .alpn = {{{.option_replaces = true, .fallback = kH2Http11},
                  {.option_replaces = true, .fallback = kHttp11},
                  {.fallback = kH2},
                  {.fallback = kH2},
                  {.fallback = kH2}}},
    },
    // HTTP
    {
        .certificate = "http outbound: certificate/private-key parse error: {}",
        .pin = "http outbound: {}",
        .build_plain = "http outbound: build TLS config error: {}",
        .sni = "http outbound: invalid SNI/ServerName {}: {}",
        .presents_client_certificate = true,
    },
    // SOCKS5
    {
        .certificate = "socks5: certificate/private-key parse error: {}",
        .pin = "socks5: {}",
        .build_plain = "socks5: build TLS config error: {}",
        .sni = "socks5: invalid SNI/ServerName {}: {}",
        .uses_sni = false,
        .presents_client_certificate = true,
    },
    // VLESS. Its certificate and ECH warnings name no proxy.
    {
        .client_fingerprint = "vless: client-fingerprint (uTLS ja3) not supported (deferred [L-VLESS-UTLS]; silent "
                              "drop = wire-fingerprint fork)",
        .certificate = "vless: certificate/private-key parse error: {}",
        .pin = "vless: {}",
        .pin_ignored = "vless {}: fingerprint (ca cert-pin) ignored under REALITY (REALITY session-seal replaces cert "
                       "verification, no server cert to pin; [L-VLESS-REALITY-CAFP-IGNORED])",
        .certificate_ignored = "vless: certificate/private-key (mTLS) ignored under REALITY (the REALITY seal "
                               "authenticates the client in place of a TLS client certificate, which is discarded; "
                               "[L-VLESS-REALITY-MTLS-IGNORED])",
        .ech_ignored = "vless: ech-opts ignored under REALITY (REALITY builds its own ClientHello, so the ECH "
                       "configuration is discarded; [L-VLESS-REALITY-ECH-IGNORED])",
        .build_reality = "vless: build REALITY TLS config error: {}",
        .build_ech = "vless: build ECH TLS config error: {}",
        .build_plain = "vless: build TLS config error: {}",
        .sni = "vless: invalid SNI/ServerName {}: {}",
        .uses_ws_host = true,
        .alpn = kAlpnOptionOnTcp,
    },
    // The VLESS download side. It rides on XHTTP alone, and under REALITY it
    // is handed no certificate, pin or ECH list, so nothing is dropped.
    {
        .certificate = "vless: download certificate/private-key parse error: {}",
        .pin = "vless: {}",
        .build_reality = "vless: build REALITY TLS config error: {}",
        .build_ech = "vless: build ECH TLS config error: {}",
        .build_plain = "vless: build TLS config error: {}",
        .sni = "vless: invalid SNI/ServerName {}: {}",
        .alpn = {{{.fallback = kH2}, {.fallback = kH2}, {.fallback = kH2}, {.fallback = kH2}, {.fallback = kH2}}},
    },
}};

static_assert(kProfiles.size() == static_cast<std::size_t>(TlsOwner::VlessDownload) + 1, "a row per owner");

const TlsProfile& profile_of(TlsOwner owner) { return kProfiles[static_cast<std::size_t>(owner)]; }

// `pattern` with each "{}" replaced by the next of `args`.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  auto arg = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

using base::message;

std::string_view sni_text(const TlsProfile& profile, const OutboundTlsInput& in) {
  if (profile.uses_sni && !in.sni.empty()) return in.sni;
  if (profile.uses_ws_host && in.network == StreamNetwork::Ws && in.ws_host) return *in.ws_host;
  return in.server;
}

std::vector<std::string> alpn_list(const TlsProfile& profile, const OutboundTlsInput& in) {
  const AlpnRule& rule = profile.alpn[static_cast<std::size_t>(in.network)];
  if (rule.option_replaces && in.alpn != nullptr) return *in.alpn;
  return {rule.fallback.begin(), rule.fallback.end()};
}

// The texts or the files they name, read once, and the key matched to
// the end-entity certificate.
std::expected<tls::keys::CertifiedKeyPtr, std::string> load_client_certificate(const OutboundTlsInput& in,
                                                                               const BuildContext& ctx) {
  std::expected<std::optional<tls::verify::CertifiedKeyDer>, std::string> loaded;
  if (ctx.downloaded) {
    // A downloaded entry's texts are the material itself: nothing it names
    // is ever read, even when the text does not parse.
    auto parsed = tls::verify::parse_cert_and_key_pem(in.certificate, in.private_key);
    if (!parsed) return std::unexpected(parsed.error().message());
    loaded = std::move(*parsed);
  } else {
    loaded = tls::load_client_cert(in.certificate, in.private_key,
                                   ctx.paths != nullptr ? *ctx.paths : constant::Path::global());
  }
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return nullptr;
  auto certified =
      tls::keys::CertifiedKey::from_der(std::move((*loaded)->chain), (*loaded)->key, tls::keys::library_key_provider());
  if (!certified) return std::unexpected(certified.error().message());
  return std::make_shared<const tls::keys::CertifiedKey>(std::move(*certified));
}

}  // namespace

base::Result<void> check_client_fingerprint(TlsOwner owner, std::string_view client_fingerprint,
                                            bool reality_in_effect) {
  if (client_fingerprint.empty() || reality_in_effect) return {};
  return base::fail(message(std::string(profile_of(owner).client_fingerprint)));
}

base::Result<OutboundTlsSettings> assemble_outbound_tls(TlsOwner owner, OutboundTlsInput in, const BuildContext& ctx,
                                                        const WarningSink& warn) {
  const TlsProfile& profile = profile_of(owner);
  const bool reality = in.reality.has_value();
  auto warn_about = [&](std::string_view pattern) { warn(fill(pattern, {in.name})); };

  OutboundTlsSettings out;
  // Made at its size: a text assigned into an empty one reserves 30 bytes,
  // and every TLS entry of a big list keeps its server name.
  out.server_name = std::string(sni_text(profile, in));
  out.alpn = alpn_list(profile, in);
  out.skip_cert_verify = in.skip_cert_verify;

  for (const auto& [key, value] : {std::pair{std::string_view("certificate"), in.certificate},
                                   std::pair{std::string_view("private-key"), in.private_key}}) {
    if (auto refused = ctx.refuse_downloaded_path(key, value, KeyMaterial::Pem); !refused)
      return base::fail(std::move(refused.error()));
  }
  const bool certificate_given = !in.certificate.empty() || !in.private_key.empty();
  if (certificate_given && profile.presents_client_certificate) {
    auto certified = load_client_certificate(in, ctx);
    if (!certified) return base::fail(message(fill(profile.certificate, {certified.error()})));
    out.client_certificate = std::move(*certified);
  } else if (certificate_given) {
    if (auto stub = unbuilt_facility(ctx, Facility::ClientCertificate)) return base::fail(std::move(*stub));
  }
  if (reality && certificate_given && profile.warns_at_each_step) warn_about(profile.certificate_ignored);

  if (!in.fingerprint.empty()) {
    auto pin = tls::pin::parse_fingerprint_pin(in.fingerprint);
    if (!pin) return base::fail(message(fill(profile.pin, {tls::pin::general_error_display(pin.error())})));
    if (reality) {
      warn_about(profile.pin_ignored);
    } else {
      out.pin = *pin;
    }
  }
  if (reality && certificate_given && !profile.warns_at_each_step) warn_about(profile.certificate_ignored);
  if (reality && in.ech_config) {
    warn_about(profile.ech_ignored);
    in.ech_config.reset();
  }

  if (reality || in.ech_config) {
    if (auto stub = unbuilt_facility(ctx, reality ? Facility::Reality : Facility::Ech))
      return base::fail(std::move(*stub));
  }
  if (reality) out.client_fingerprint = in.client_fingerprint;
  out.reality = std::move(in.reality);
  out.ech_config = std::move(in.ech_config);

  if (!tls::codec::parse_server_name(out.server_name))
    return base::fail(message(fill(profile.sni, {out.server_name, tls::codec::kInvalidServerName})));
  return out;
}

}  // namespace vexa::outbound::options
