#include "outbound/options/tls_stream_client.hpp"

#include <utility>

#include "base/ip.hpp"
#include "base/text.hpp"
#include "outbound/options/facility_step.hpp"

namespace vexa::outbound::options {

base::Result<TlsClientSettings> check_tls_material(std::string_view prefix, QuicTlsInput in, const BuildContext& ctx) {
  TlsClientSettings out;
  for (const auto& [key, value] : {std::pair<std::string_view, std::string_view>{"certificate", in.certificate},
                                   std::pair<std::string_view, std::string_view>{"private-key", in.private_key}}) {
    if (auto refused = ctx.refuse_downloaded_path(key, value, KeyMaterial::Pem); !refused)
      return base::fail(std::move(refused.error()));
  }
  if (!in.certificate.empty() || !in.private_key.empty()) {
    if (auto stub = unbuilt_facility(ctx, Facility::ClientCertificate)) return base::fail(std::move(*stub));
    out.certificate = std::move(in.certificate);
    out.private_key = std::move(in.private_key);
  }
  if (!in.fingerprint.empty()) {
    auto pin = tls::pin::parse_fingerprint_pin(in.fingerprint);
    if (!pin) {
      return base::fail(
          base::BaseError::message(std::string(prefix) + ": " + tls::pin::general_error_display(pin.error())));
    }
    out.pin = *pin;
  }
  if (in.ech) {
    auto list = resolve_ech_config(*in.ech);
    if (!list) return base::fail(std::move(list.error()));
    out.ech_config = std::move(*list);
  }
  return out;
}

base::Result<void> build_tls_client(const TlsClientSettings& settings, const BuildContext& ctx) {
  if (auto stub = unbuilt_facility(ctx, settings.ech_config ? Facility::Ech : Facility::Tls))
    return base::fail(std::move(*stub));
  return {};
}

bool is_tls_server_name(std::string_view text) {
  return base::is_valid_domain(text) || base::IpAddr::parse(text).has_value();
}

}  // namespace vexa::outbound::options
