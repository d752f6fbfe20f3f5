// What the constructors of the outbounds that carry everything inside one
// TLS client of their own (AnyTLS, TrustTunnel) share: the client
// certificate, the certificate pin and the ECH list, checked in that order,
// then the client itself and its server name. Each constructor picks its
// server name and ALPN list between those steps, by its own rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/ech.hpp"
#include "outbound/options/quic.hpp"

namespace vexa::outbound::options {

// What the outbound builds its TLS client from: the same as for the QUIC
// outbounds, whose checks run in another order.
using TlsClientSettings = QuicTlsSettings;

// The client certificate (a path refused from a downloaded provider), the
// pin ("<prefix>: <why>" for a bad one), then the ECH list (the block's own
// refusals unchanged). Loading a client certificate needs a facility this
// build lacks: it refuses with the temporary text, except under the
// settings-keeping hook of `ctx`.
base::Result<TlsClientSettings> check_tls_material(std::string_view prefix, QuicTlsInput in, const BuildContext& ctx);

// The same for a record with the five keys; its certificate texts move into
// the settings, and `skip-cert-verify` is copied.
template <class Option>
base::Result<TlsClientSettings> check_tls_material(std::string_view prefix, Option& option, const BuildContext& ctx) {
  auto out = check_tls_material(prefix,
                                QuicTlsInput{.ech = option.ech_opts,
                                             .fingerprint = option.fingerprint,
                                             .certificate = std::move(option.certificate),
                                             .private_key = std::move(option.private_key)},
                                ctx);
  if (out) out->skip_cert_verify = option.skip_cert_verify;
  return out;
}

// Building the TLS client, with the ECH list when there is one: the ECH
// client is not in this build, so it refuses with its temporary text unless
// `ctx` keeps the settings; plain TLS passes.
base::Result<void> build_tls_client(const TlsClientSettings& settings, const BuildContext& ctx);

}  // namespace vexa::outbound::options
