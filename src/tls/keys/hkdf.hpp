// HKDF (RFC 5869) as the TLS 1.3 suites use it: extract into an expander
// over the pseudo-random key, expand as often as the schedule needs, and
// HKDF-Expand-Label (RFC 8446 section 7.1) on top.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/buffer.hpp"
#include "crypto/digest.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/error.hpp"
#include "tls/keys/kx.hpp"
#include "tls/keys/secret_block.hpp"

namespace vexa::tls::keys {

// More output asked of an expander than 255 hash lengths.
struct OutputLengthError {};

using InfoPieces = std::span<const base::ConstByteSpan>;

class HkdfExpander {
 public:
  virtual ~HkdfExpander() = default;
  // HKDF-Expand of the concatenated pieces into all of `out`; over 255
  // hash lengths nothing is written.
  virtual std::expected<void, OutputLengthError> expand_slice(InfoPieces info, base::ByteSpan out) const = 0;
  // Exactly one hash length.
  virtual SecretBlock expand_block(InfoPieces info) const = 0;
  virtual std::size_t hash_len() const = 0;
};

class Hkdf {
 public:
  virtual ~Hkdf() = default;
  // An absent salt is one of hash-length zero bytes.
  virtual std::unique_ptr<HkdfExpander> extract_from_zero_ikm(std::optional<base::ConstByteSpan> salt) const = 0;
  virtual std::unique_ptr<HkdfExpander> extract_from_secret(std::optional<base::ConstByteSpan> salt,
                                                            base::ConstByteSpan secret) const = 0;
  // Completes the exchange for TLS 1.3 and extracts from its secret, which
  // is wiped after; a refused share is returned as it came.
  codec::TlsResult<std::unique_ptr<HkdfExpander>> extract_from_kx_shared_secret(std::optional<base::ConstByteSpan> salt,
                                                                                std::unique_ptr<KeyExchange> kx,
                                                                                base::ConstByteSpan peer_share) const;
  // The block itself as the pseudo-random key, no extraction.
  virtual std::unique_ptr<HkdfExpander> expander_for_okm(const SecretBlock& okm) const = 0;
  // HMAC with the suite's hash, keyed with the block's used bytes.
  virtual HmacTag hmac_sign(const SecretBlock& key, base::ConstByteSpan message) const = 0;
  virtual bool fips() const = 0;
};

const Hkdf& hkdf_sha256();
const Hkdf& hkdf_sha384();

// The longest label behind "tls13 " and the longest context.
inline constexpr std::size_t kMaxLabelLen = 249;
inline constexpr std::size_t kMaxLabelContextLen = 255;

// HKDF-Expand-Label(secret, label, context, out.size()): the info is the
// output length, the label behind "tls13 " and the context, each with its
// length. Over 255 hash lengths nothing is written. A longer label or
// context is a fault of the engine's own code.
std::expected<void, OutputLengthError> expand_label(const HkdfExpander& secret, std::string_view label,
                                                    base::ConstByteSpan context, base::ByteSpan out);
// The same for one hash length.
SecretBlock expand_label_block(const HkdfExpander& secret, std::string_view label, base::ConstByteSpan context);

}  // namespace vexa::tls::keys
