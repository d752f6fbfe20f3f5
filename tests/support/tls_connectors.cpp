/*
 * Builds TLS connectors and CA stores whose default roots are switched off, so that a test decides
 * alone which CAs count.
 */
#include "support/tls_connectors.hpp"

#include <cstring>
#include <optional>

#include "support/process.hpp"
#include "tls/keys/provider.hpp"
#include "tls/stream/client_connect.hpp"
#include "tls/verify/pem.hpp"

namespace vexa::testing {

tls::TlsStreamConnectorPtr make_tls_connector(std::shared_ptr<const tls::verify::CaRoots> roots) {
  return std::make_shared<tls::stream::TlsConnector>(tls::keys::aws_lc_provider(), std::move(roots));
}

std::shared_ptr<tls::verify::CaRoots> roots_without_defaults() {
  // Answers for the real environment: both switches read as set and any other variable as unset,
  // whatever the process has.
  const auto env = [](const char* name) -> std::optional<std::string> {
    if (std::strcmp(name, "DISABLE_SYSTEM_CA") == 0 || std::strcmp(name, "DISABLE_EMBED_CA") == 0) return "1";
    return std::nullopt;
  };
  return std::make_shared<tls::verify::CaRoots>(tls::verify::DefaultRootSources{env});
}

std::shared_ptr<tls::verify::CaRoots> roots_trusting(const std::string& ca_pem_file) {
  auto roots = roots_without_defaults();
  // Adds to a copy, leaving the default store itself unchanged. A PEM that does not parse adds
  // nothing.
  auto store = std::make_shared<tls::verify::RootCertStore>(*roots->default_store());
  auto chain = tls::verify::parse_certificate_pem(read_file(ca_pem_file));
  if (chain)
    for (const auto& der : *chain) (void)store->add(der);
  roots->set(std::move(store));
  return roots;
}

}  // namespace vexa::testing
