/*
 * Fills one settings object step by step and hands it back once each step has passed, so a caller
 * never receives a half-filled one; build_tls_client later looks at the ECH list alone.
 */
#include "outbound/options/tls_stream_client.hpp"

#include <utility>

#include "outbound/options/facility_step.hpp"

namespace vexa::outbound::options {

base::Result<TlsClientSettings> check_tls_material(std::string_view prefix, QuicTlsInput in, const BuildContext& ctx) {
  TlsClientSettings out;
  if (auto cert = take_client_certificate(in, out, ctx); !cert) return base::fail(std::move(cert.error()));
  if (auto pin = take_fingerprint_pin(prefix, in.fingerprint, out); !pin) return base::fail(std::move(pin.error()));
  if (in.ech) {
    auto list = resolve_ech_config(*in.ech);
    if (!list) return base::fail(std::move(list.error()));
    out.ech_config = std::move(*list);
  }
  return out;
}

base::Result<void> build_tls_client(const TlsClientSettings& settings, const BuildContext& ctx) {
  if (!settings.ech_config) return {};
  // An empty result from unbuilt_facility means `ctx` lets the step pass, and the call then
  // succeeds as for plain TLS.
  if (auto stub = unbuilt_facility(ctx, Facility::Ech)) return base::fail(std::move(*stub));
  return {};
}

}  // namespace vexa::outbound::options
