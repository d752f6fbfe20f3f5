/*
 * Turns a decoded entry into a working outbound in two steps. prepare_anytls runs the checks and
 * gathers the settings, and build_anytls makes from them the TLS configuration, the dialer, the
 * session pool and the outbound. The dialer and the pool share one padding holder and one random
 * source, so a padding scheme that a session receives from the server also shapes the prologue of
 * the next carrier.
 */
#include "outbound/anytls/construct.hpp"

#include <openssl/evp.h>

#include <string>
#include <utility>

#include "base/text.hpp"
#include "outbound/anytls/outbound.hpp"
#include "outbound/configured_base.hpp"
#include "outbound/options/server_tls.hpp"
#include "outbound/options/quic.hpp"
#include "tls/codec/server_name.hpp"

namespace vexa::outbound::anytls {

namespace {

using base::message;

// EVP_Digest returns 1 on success; the length must also be the full 32 bytes, so a partial digest
// is never returned.
base::Result<std::array<std::uint8_t, 32>> sha256_of(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != digest.size())
    return base::fail(message("anytls: sha256 of the password failed"));
  return digest;
}

}  // namespace

// The record is taken by value and emptied along the way, so a field must not be read after the
// line that moves it.
base::Result<AnyTlsSettings> prepare_anytls(AnyTlsOption option, const options::BuildContext& ctx) {
  if (!option.client_fingerprint.empty()) {
    return base::fail(
        message("anytls: client-fingerprint (uTLS ja3) not supported (deferred [L-ANYTLS-UTLS]; silent drop = "
                "wire-fingerprint fork)"));
  }
  auto tls = options::check_tls_material("anytls", option, ctx);
  if (!tls) return base::fail(std::move(tls.error()));
  AnyTlsSettings out;
  out.tls = std::move(*tls);
  // The server is copied, not moved, since the address below still needs it. For server
  // "a.example" and no sni, the name is "a.example".
  out.tls.server_name = option.sni.empty() ? option.server : std::move(option.sni);
  // Offered as written: an empty list offers no ALPN at all.
  if (option.alpn) out.tls.alpn = std::move(*option.alpn);
  // The client built here is discarded; building it brings a bad setting to light now instead of
  // at the first dial.
  if (auto built = options::build_tls_client(out.tls, ctx); !built) return base::fail(std::move(built.error()));
  if (!tls::codec::parse_server_name(out.tls.server_name))
    return base::fail(message("anytls: invalid SNI/ServerName " + out.tls.server_name + ": " +
                              std::string(tls::codec::kInvalidServerName)));

  std::string addr = base::join_host_port(option.server, std::to_string(option.port));
  auto digest = sha256_of(option.password);
  if (!digest) return base::fail(std::move(digest.error()));
  out.password_sha256 = *digest;
  // `basic` is passed without a move because its ip_version is read next.
  out.base =
      configured_base(AdapterType::AnyTLS, option.basic, ctx, std::move(option.name), std::move(addr), option.udp);
  out.ip_version = option.basic.ip_version;
  out.rand = ctx.deps.rand;
  return out;
}

base::Result<OutboundAdapterPtr> build_anytls(AnyTlsOption option, const options::BuildContext& ctx) {
  auto prepared = prepare_anytls(std::move(option), ctx);
  if (!prepared) return base::fail(std::move(prepared.error()));
  auto& s = *prepared;
  auto server_tls = options::build_server_tls(
      options::OutboundTlsSettings{
          .server_name = s.tls.server_name, .skip_cert_verify = s.tls.skip_cert_verify, .pin = s.tls.pin},
      ctx);
  if (!server_tls) return base::fail(message("anytls: build TLS config error: " + server_tls.error().message()));
  // The ALPN list was not part of the settings passed above, so it is added to a copy of the
  // configuration, which then replaces the original pointer. Each name becomes its raw bytes: "h2"
  // gives two.
  auto config = std::make_shared<tls::handshake::ClientConfig>(*server_tls->config);
  for (const auto& p : s.tls.alpn) config->alpn_protocols.emplace_back(p.begin(), p.end());
  server_tls->config = std::move(config);
  auto padding = proto::anytls::PaddingHolder::make_default();
  if (!padding) return base::fail(message("默认方案必合法"));
  auto rand = s.rand ? s.rand : std::make_shared<rt::SystemRand>();
  // The base is copied here because the pool still reads its runtime and the outbound finally
  // takes it whole.
  auto dialer = std::make_shared<TlsSessionDialer>(s.base, std::move(*server_tls), s.password_sha256, padding, rand);
  auto client = std::make_shared<AnyTlsClient>(std::move(dialer), s.base.runtime, rand, std::move(padding));
  return std::make_shared<AnyTlsOutbound>(std::move(s.base), std::move(client));
}

}  // namespace vexa::outbound::anytls
