// A client or server certificate and its key as the configuration gives
// them: each option holds the PEM text itself or the path of a PEM file.
// Both options are taken inline or both as paths, and the files are read
// once, when the owner is built, never per connection.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "constant/path.hpp"
#include "tls/verify/pem.hpp"

namespace vexa::tls {

struct CertAndKeyPem {
  std::string certificate;
  std::string private_key;
};

// Texts known to parse: the options themselves when they parse as PEM,
// else the contents of the two files they name (resolved against the home
// directory, refused outside it and the safe roots). Both empty give two
// empty texts. The failure reads "parse certificate failed, maybe format
// error:{inline error}, or path error: {path error}", the certificate's
// path error before the key's.
std::expected<CertAndKeyPem, std::string> load_cert_and_key(std::string_view certificate, std::string_view private_key,
                                                            const constant::Path& paths);

// The same, parsed: the chain and key, or none when both options are empty.
std::expected<std::optional<verify::CertifiedKeyDer>, std::string> load_client_cert(std::string_view certificate,
                                                                                    std::string_view private_key,
                                                                                    const constant::Path& paths);

}  // namespace vexa::tls
