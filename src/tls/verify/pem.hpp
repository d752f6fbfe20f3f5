// PEM texts (RFC 7468 framing, base64 bodies) turned into DER: certificate
// chains, private keys, and the sections of a CA bundle.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/buffer.hpp"
#include "tls/codec/error.hpp"

namespace vexa::tls::verify {

enum class PemKind : std::uint8_t { Certificate, RsaPrivateKey, PrivateKey, EcPrivateKey, Other };

struct PemSection {
  PemKind kind = PemKind::Other;
  base::Bytes der;
};

// The largest section body accepted, in decoded bytes.
inline constexpr std::size_t kMaxPemSection = 10 * 1024 * 1024;

// The sections of a text one by one, in order; text outside sections is
// skipped. A failure is the reader's message ("missing section end marker:
// ...", "illegal section start: ...", "base64 decode error: ...", "PEM
// section exceeds maximum allowed size of 10 MB"), and ends the walk.
class PemReader {
 public:
  explicit PemReader(std::string_view text) : text_(text) {}

  // The next section, or none at the end of the text.
  std::expected<std::optional<PemSection>, std::string> next();

 private:
  std::string_view text_;
};

// Every section, in order.
std::expected<std::vector<PemSection>, std::string> read_pem_sections(std::string_view text);

enum class PrivateKeyForm : std::uint8_t { Pkcs1, Sec1, Pkcs8 };

struct PrivateKeyDer {
  PrivateKeyForm form = PrivateKeyForm::Pkcs8;
  base::Bytes der;
};

// The CERTIFICATE sections' DER, in order; General "certificate PEM parse:
// ..." or "no certificates found in certificate PEM".
codec::TlsResult<std::vector<base::Bytes>> parse_certificate_pem(std::string_view text);

// The first RSA PRIVATE KEY, PRIVATE KEY or EC PRIVATE KEY section; General
// "private-key PEM parse: ..." (with "no items found" when there is none).
codec::TlsResult<PrivateKeyDer> parse_private_key_pem(std::string_view text);

struct CertifiedKeyDer {
  std::vector<base::Bytes> chain;
  PrivateKeyDer key;
};

// None when both texts are empty (no client certificate); otherwise both
// parsed, the certificate's error first.
codec::TlsResult<std::optional<CertifiedKeyDer>> parse_cert_and_key_pem(std::string_view cert_text,
                                                                        std::string_view key_text);

}  // namespace vexa::tls::verify
