/*
 * Implements extract and expand over the crypto library, with the TLS 1.3 label encoding on top.
 * An extract call yields an expander that keeps its own copy of the pseudo-random key, so it
 * outlives the Hkdf call and its inputs. Label expansion builds the info as separate pieces, which
 * the expander joins into one run of bytes for the library. Asking for too much output is returned
 * as an error, while a failure inside the library aborts.
 */
#include "tls/keys/hkdf.hpp"

#include <array>
#include <cstdlib>

#include "base/wire.hpp"
#include "crypto/fips.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/hmac.hpp"
#include "crypto/wipe.hpp"

namespace vexa::tls::keys {

namespace {

// The info pieces joined: TLS's labels fit the stack; a longer info (no
// caller of the engine makes one) takes the heap.
class JoinedInfo {
 public:
  explicit JoinedInfo(InfoPieces pieces) {
    std::size_t n = 0;
    for (auto piece : pieces) n += piece.size();
    std::uint8_t* out = stack_.data();
    if (n > stack_.size()) {
      heap_.resize(n);
      out = heap_.data();
    }
    // The view is taken before the loop below moves `out` past the copied bytes. It points into
    // this object's own storage, so a copied JoinedInfo would still refer to the source's buffer.
    view_ = base::ConstByteSpan(out, n);
    for (auto piece : pieces) out = std::copy(piece.begin(), piece.end(), out);
  }
  base::ConstByteSpan bytes() const { return view_; }

 private:
  std::array<std::uint8_t, 600> stack_;  // only the joined bytes are written and read
  base::Bytes heap_;
  base::ConstByteSpan view_;
};

class LibExpander final : public HkdfExpander {
 public:
  LibExpander(crypto::Digest digest, const SecretBlock& prk) : digest_(digest), prk_(prk) {}

  std::expected<void, OutputLengthError> expand_slice(InfoPieces info, base::ByteSpan out) const override {
    // HKDF numbers its output blocks with a single byte starting at 1, hence at most 255 of them:
    // 8160 bytes with a 32-byte key block, 12240 with a 48-byte one.
    if (out.size() > 255 * hash_len()) return std::unexpected(OutputLengthError{});
    // An empty request succeeds without calling the library.
    if (out.empty()) return {};
    const JoinedInfo joined(info);
    if (!crypto::hkdf_expand(digest_, prk_.bytes(), joined.bytes(), out)) std::abort();
    return {};
  }
  SecretBlock expand_block(InfoPieces info) const override {
    SecretBlock out(hash_len());
    if (!expand_slice(info, out.bytes())) std::abort();
    return out;
  }
  // The length comes from the key block, not the digest, so a block given to expander_for_okm has
  // to be exactly one digest long for the limit and expand_block to be right.
  std::size_t hash_len() const override { return prk_.size(); }

 private:
  crypto::Digest digest_;
  SecretBlock prk_;
};

class LibHkdf final : public Hkdf {
 public:
  constexpr explicit LibHkdf(crypto::Digest digest) : digest_(digest) {}

  std::unique_ptr<HkdfExpander> extract_from_zero_ikm(std::optional<base::ConstByteSpan> salt) const override {
    const std::array<std::uint8_t, SecretBlock::kCapacity> zeros{};
    // The array has room for the largest block, but only one digest length of zeros goes in as key
    // material; a different count would change what callers pass on as input.
    return extract_from_secret(salt, base::ConstByteSpan(zeros).first(crypto::digest_len(digest_)));
  }
  std::unique_ptr<HkdfExpander> extract_from_secret(std::optional<base::ConstByteSpan> salt,
                                                    base::ConstByteSpan secret) const override {
    // An absent salt and an empty one are both hash-length zeros to HMAC.
    SecretBlock prk(crypto::digest_len(digest_));
    if (!crypto::hkdf_extract(digest_, salt.value_or(base::ConstByteSpan{}), secret, prk.bytes())) std::abort();
    return std::make_unique<LibExpander>(digest_, prk);
  }
  std::unique_ptr<HkdfExpander> expander_for_okm(const SecretBlock& okm) const override {
    return std::make_unique<LibExpander>(digest_, okm);
  }
  HmacTag hmac_sign(const SecretBlock& key, base::ConstByteSpan message) const override {
    HmacTag tag(crypto::digest_len(digest_));
    if (!crypto::hmac(digest_, key.bytes(), message, tag.bytes())) std::abort();
    return tag;
  }
  bool fips() const override { return crypto::fips_mode(); }

 private:
  crypto::Digest digest_;
};

const LibHkdf kHkdfSha256(crypto::Digest::Sha256);
const LibHkdf kHkdfSha384(crypto::Digest::Sha384);

constexpr std::string_view kLabelPrefix = "tls13 ";

}  // namespace

codec::TlsResult<std::unique_ptr<HkdfExpander>> Hkdf::extract_from_kx_shared_secret(
    std::optional<base::ConstByteSpan> salt, std::unique_ptr<KeyExchange> kx, base::ConstByteSpan peer_share) const {
  auto secret = complete_for_tls_version(*kx, peer_share, codec::ProtocolVersion::TLSv1_3);
  // The exchange is dropped before the result is looked at, so it is gone on failure as well as
  // success. It must not be null, since it is dereferenced above.
  kx.reset();
  if (!secret) return std::unexpected(secret.error());
  return extract_from_secret(salt, secret->secret());
}

const Hkdf& hkdf_sha256() { return kHkdfSha256; }
const Hkdf& hkdf_sha384() { return kHkdfSha384; }

std::expected<void, OutputLengthError> expand_label(const HkdfExpander& secret, std::string_view label,
                                                    base::ConstByteSpan context, base::ByteSpan out) {
  // Past 255 hash lengths the expander refuses; before that the length
  // always fits its two bytes.
  if (out.size() > 255 * secret.hash_len()) return std::unexpected(OutputLengthError{});
  // Both lengths are sent as one byte. The six-byte prefix plus 249 gives 255, the largest value
  // that fits; anything longer would be cut off by the casts below.
  if (label.size() > kMaxLabelLen || context.size() > kMaxLabelContextLen) std::abort();
  std::array<std::uint8_t, 2> length{};
  base::wire::store_be16(length, static_cast<std::uint16_t>(out.size()));
  const std::array<std::uint8_t, 1> label_len{static_cast<std::uint8_t>(kLabelPrefix.size() + label.size())};
  const std::array<std::uint8_t, 1> context_len{static_cast<std::uint8_t>(context.size())};
  // For label "key", no context and 16 bytes of output this is 00 10, 09, "tls13 key", 00, or 13
  // bytes. The largest info is 2 + 1 + 255 + 1 + 255 = 514 bytes, within JoinedInfo's stack
  // buffer. The pieces are views of the locals above, which live until the call returns.
  const base::ConstByteSpan info[] = {length,      label_len, base::text_bytes(kLabelPrefix), base::text_bytes(label),
                                      context_len, context};
  return secret.expand_slice(info, out);
}

SecretBlock expand_label_block(const HkdfExpander& secret, std::string_view label, base::ConstByteSpan context) {
  SecretBlock out(secret.hash_len());
  // One hash length is always under the limit, so an error here cannot come from the requested
  // size.
  if (!expand_label(secret, label, context, out.bytes())) std::abort();
  return out;
}

}  // namespace vexa::tls::keys
