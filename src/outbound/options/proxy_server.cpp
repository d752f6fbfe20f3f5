#include "outbound/options/proxy_server.hpp"

#include "base/text.hpp"
#include "tls/pin/fingerprint_pin.hpp"

namespace vexa::outbound::options {

base::Result<void> check_proxy_tls(const ProxyServerOption& option, std::string_view prefix, const BuildContext& ctx) {
  if (!option.tls) return {};
  for (const auto& [key, value] : {std::pair<std::string_view, std::string_view>{"certificate", option.certificate},
                                   std::pair<std::string_view, std::string_view>{"private-key", option.private_key}}) {
    if (auto refused = ctx.refuse_downloaded_path(key, value, KeyMaterial::Pem); !refused) return refused;
  }
  if (!option.certificate.empty() || !option.private_key.empty())
    return base::fail(not_built_yet(ctx.type_text, Facility::ClientCertificate));
  if (!option.fingerprint.empty()) {
    if (auto pin = tls::pin::parse_fingerprint_pin(option.fingerprint); !pin) {
      return base::fail(
          base::BaseError::message(std::string(prefix) + ": " + tls::pin::general_error_display(pin.error())));
    }
  }
  return base::fail(not_built_yet(ctx.type_text, Facility::Tls));
}

std::string proxy_server_addr(const ProxyServerOption& option) {
  return base::join_host_port(option.server, std::to_string(option.port));
}

}  // namespace vexa::outbound::options
