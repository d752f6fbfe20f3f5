// The default trust anchors: the system's CA certificates and the roots
// compiled into the program, each switched off by an environment flag.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/buffer.hpp"
#include "tls/verify/root_store.hpp"

namespace vexa::tls::verify {

// True only for "1", "t", "T", "TRUE", "true", "True"; false when unset.
bool env_flag(const std::optional<std::string>& value);

// The roots compiled into the program (DER, in a fixed order).
std::span<const base::ConstByteSpan> embedded_roots();

// Where the system keeps its CA certificates, in the order they are tried.
inline constexpr std::string_view kSystemCaFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/ssl/cert.pem",
    "/opt/etc/ssl/certs/ca-certificates.crt",
    "/etc/ssl/certs/cacert.pem",
};
inline constexpr std::string_view kSystemCaDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs",
                                                     "/etc/security/certificates"};

struct DefaultRootSources {
  // The environment: DISABLE_SYSTEM_CA, DISABLE_EMBED_CA, SSL_CERT_FILE,
  // SSL_CERT_DIR are read through this.
  std::function<std::optional<std::string>(const char* name)> env;
  std::span<const std::string_view> system_files = kSystemCaFiles;
  std::span<const std::string_view> system_dirs = kSystemCaDirs;
  std::span<const base::ConstByteSpan> embedded = embedded_roots();
};

// The system roots (SSL_CERT_FILE / SSL_CERT_DIR when set, else the files
// and directories above that exist), sorted by their DER and without
// duplicates, then the embedded roots. Nothing that cannot be read or
// parsed stops it; the store may be empty.
RootCertStore load_default_root_store(const DefaultRootSources& sources);

// What an apply logs when it ends up with no anchor at all.
inline constexpr std::string_view kEmptyRootStoreWarning =
    "no CA root certificates loaded: every certificate check will fail";

}  // namespace vexa::tls::verify
