// The TLS client connector the callers' tests run over, and a CA store
// that trusts the test CA alone (no system roots, none embedded), as an
// apply with `custom-certifactes` holding it leaves one.
#pragma once

#include <memory>
#include <string>

#include "tls/connector.hpp"
#include "tls/verify/ca_roots.hpp"

namespace vexa::testing {

// The engine's connector over `roots`.
tls::TlsStreamConnectorPtr make_tls_connector(std::shared_ptr<const tls::verify::CaRoots> roots);

// A default store with nothing in it.
std::shared_ptr<tls::verify::CaRoots> roots_without_defaults();

// `roots_without_defaults()` with the CA of the PEM file installed.
std::shared_ptr<tls::verify::CaRoots> roots_trusting(const std::string& ca_pem_file);

}  // namespace vexa::testing
