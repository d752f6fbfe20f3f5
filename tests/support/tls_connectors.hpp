// The TLS client connectors the callers' tests run over, and a CA store
// that trusts the test CA alone (no system roots, none embedded), as an
// apply with `custom-certifactes` holding it leaves one.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tls/connector.hpp"
#include "tls/verify/ca_roots.hpp"

namespace vexa::testing {

// A connector kind: its index into the per-kind columns of a case table.
enum class TlsConnectorKind : std::size_t { Openssl = 0, Engine = 1 };
inline constexpr std::array kTlsConnectorKinds = {TlsConnectorKind::Openssl, TlsConnectorKind::Engine};

// What a case expects of each kind (an error text, a part of one).
template <class T>
using PerConnector = std::array<T, 2>;

template <class T>
const T& of(const PerConnector<T>& values, TlsConnectorKind kind) {
  return values[static_cast<std::size_t>(kind)];
}

// "Openssl", "Engine": the suffix of a parameterised test's name.
std::string tls_connector_name(TlsConnectorKind kind);
inline std::string tls_connector_param_name(const ::testing::TestParamInfo<TlsConnectorKind>& info) {
  return tls_connector_name(info.param);
}

// A connector of the kind over `roots`.
tls::TlsStreamConnectorPtr make_tls_connector(TlsConnectorKind kind, std::shared_ptr<const tls::verify::CaRoots> roots);

// A default store with nothing in it.
std::shared_ptr<tls::verify::CaRoots> roots_without_defaults();

// `roots_without_defaults()` with the CA of the PEM file installed.
std::shared_ptr<tls::verify::CaRoots> roots_trusting(const std::string& ca_pem_file);

}  // namespace vexa::testing
