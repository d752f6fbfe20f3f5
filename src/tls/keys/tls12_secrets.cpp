/*
 * Derives what a TLS 1.2 connection needs from its 48-byte master secret, with the suite's PRF
 * doing each derivation. The secret is either computed from the key exchange or copied from a
 * resumed session, and from then on it is read without being changed until a move or destruction
 * wipes it. Record keys pass through a temporary key block that is cut into per-side pieces and
 * wiped, while Finished data and exported material come straight from the PRF under their own
 * labels.
 */
#include "tls/keys/tls12_secrets.hpp"

#include <cstdlib>
#include <utility>

#include "base/wire.hpp"
#include "crypto/wipe.hpp"

namespace vexa::tls::keys {

namespace {

constexpr std::string_view kMasterSecretLabel = "master secret";
constexpr std::string_view kExtendedMasterSecretLabel = "extended master secret";
constexpr std::string_view kKeyExpansionLabel = "key expansion";

// The view's length leaves out the literal's terminating zero, so that byte does not enter the PRF
// input.
base::ConstByteSpan label_bytes(std::string_view label) {
  return base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
}

// client random ‖ server random, or the other way round for the key block.
std::array<std::uint8_t, 64> joined(const codec::Random& first, const codec::Random& second) {
  // The second random goes in at offset 32, so each must be exactly 32 bytes to fill the seed.
  std::array<std::uint8_t, 64> out{};
  std::ranges::copy(first, out.begin());
  std::ranges::copy(second, out.begin() + 32);
  return out;
}

// The key block as RFC 5246 section 6.3 lays it out for an AEAD: both
// write keys, both fixed IVs, then the explicit-nonce bytes.
class KeyBlock {
 public:
  KeyBlock(const Tls12Secrets& secrets) : layout_(secrets.suite().aead->key_block_shape()) {
    if (layout_.key_len > TrafficKey::kCapacity) std::abort();
    // With a 16-byte key, 4-byte fixed IV and 8 explicit-nonce bytes this is 2 * (16 + 4) + 8 =
    // 48: keys at 0 and 16, IVs at 32 and 36, nonce at 40.
    bytes_.resize(2 * (layout_.key_len + layout_.fixed_iv_len) + layout_.explicit_nonce_len);
    // Server random first, the reverse of the master secret's seed; swapping them would give keys
    // the peer does not share.
    const auto seed = joined(secrets.randoms().server, secrets.randoms().client);
    secrets.suite().prf->for_secret(bytes_, secrets.master_secret(), label_bytes(kKeyExpansionLabel), seed);
  }
  KeyBlock(const KeyBlock&) = delete;
  KeyBlock& operator=(const KeyBlock&) = delete;
  ~KeyBlock() { crypto::secure_wipe(bytes_); }

  // The accessors return views into the block, valid only while it lives.
  base::ConstByteSpan write_key(Side side) const {
    return span().subspan(side == Side::Client ? 0 : layout_.key_len, layout_.key_len);
  }
  base::ConstByteSpan write_iv(Side side) const {
    const std::size_t at = 2 * layout_.key_len + (side == Side::Client ? 0 : layout_.fixed_iv_len);
    return span().subspan(at, layout_.fixed_iv_len);
  }
  // One run of bytes for the whole block, not one per side.
  base::ConstByteSpan explicit_nonce() const {
    return span().subspan(2 * (layout_.key_len + layout_.fixed_iv_len), layout_.explicit_nonce_len);
  }

 private:
  base::ConstByteSpan span() const { return bytes_; }

  KeyBlockLayout layout_;
  base::Bytes bytes_;
};

Side peer_of(Side side) { return side == Side::Client ? Side::Server : Side::Client; }

}  // namespace

codec::TlsResult<Tls12Secrets> Tls12Secrets::from_key_exchange(std::unique_ptr<KeyExchange> kx,
                                                               base::ConstByteSpan peer_share,
                                                               std::optional<base::ConstByteSpan> session_hash,
                                                               const Tls12Randoms& randoms, const Tls12Suite& suite) {
  // Made before the exchange so that the PRF writes straight into its master secret; on an early
  // error return its destructor wipes whatever was written.
  Tls12Secrets secrets(suite, randoms);
  const auto seed = joined(randoms.client, randoms.server);
  const base::ConstByteSpan label = label_bytes(session_hash ? kExtendedMasterSecretLabel : kMasterSecretLabel);
  auto made = suite.prf->for_key_exchange(secrets.master_secret_, std::move(kx), peer_share, label,
                                          session_hash ? *session_hash : base::ConstByteSpan(seed));
  if (!made) return std::unexpected(std::move(made.error()));
  return secrets;
}

Tls12Secrets Tls12Secrets::resume(const MasterSecret& master_secret, const Tls12Randoms& randoms,
                                  const Tls12Suite& suite) {
  Tls12Secrets secrets(suite, randoms);
  secrets.master_secret_ = master_secret;
  return secrets;
}

Tls12Secrets::Tls12Secrets(Tls12Secrets&& other) noexcept
    : suite_(other.suite_), randoms_(other.randoms_), master_secret_(other.master_secret_) {
  // The source keeps its suite and randoms but loses its secret, so nothing may be derived from it
  // after the move.
  crypto::secure_wipe(other.master_secret_);
}

Tls12Secrets& Tls12Secrets::operator=(Tls12Secrets&& other) noexcept {
  // Without this guard a self-move would wipe the only copy of the secret.
  if (this != &other) {
    suite_ = other.suite_;
    randoms_ = other.randoms_;
    master_secret_ = other.master_secret_;
    crypto::secure_wipe(other.master_secret_);
  }
  return *this;
}

Tls12Secrets::~Tls12Secrets() { crypto::secure_wipe(master_secret_); }

Tls12CipherPair Tls12Secrets::make_cipher_pair(Side side) const {
  // Derived anew on each call, yet from the same inputs, so a second call yields the same keys.
  // The block has to outlive both factory calls, which read views of it.
  const KeyBlock block(*this);
  const Tls12Aead& aead = *suite_->aead;
  return Tls12CipherPair{
      aead.encrypter(TrafficKey(block.write_key(side)), block.write_iv(side), block.explicit_nonce()),
      aead.decrypter(TrafficKey(block.write_key(peer_of(side))), block.write_iv(peer_of(side))),
  };
}

std::array<std::uint8_t, kTls12VerifyDataLen> Tls12Secrets::verify_data(Side sender,
                                                                        base::ConstByteSpan handshake_hash) const {
  std::array<std::uint8_t, kTls12VerifyDataLen> out{};
  // The label follows the side whose Finished message it is, so checking the peer's message takes
  // the peer's side, not the local one.
  const std::string_view label = sender == Side::Client ? "client finished" : "server finished";
  suite_->prf->for_secret(out, master_secret_, label_bytes(label), handshake_hash);
  return out;
}

codec::TlsResult<> Tls12Secrets::export_keying_material(base::ByteSpan out, base::ConstByteSpan label,
                                                        std::optional<base::ConstByteSpan> context) const {
  // The seed is client random, server random, then a two-byte length and the context if one is
  // given: 64 bytes without a context, 66 with an empty one, 71 with five bytes.
  base::Bytes seed(randoms_.client.begin(), randoms_.client.end());
  seed.insert(seed.end(), randoms_.server.begin(), randoms_.server.end());
  if (context) {
    // Checked before the narrowing cast, which would turn a length of 65536 into 0.
    if (context->size() > 0xFFFF) return std::unexpected(codec::TlsError::general("exporter context too long"));
    base::WireWriter(seed).be16(static_cast<std::uint16_t>(context->size()));
    seed.insert(seed.end(), context->begin(), context->end());
  }
  suite_->prf->for_secret(out, master_secret_, label, seed);
  return {};
}

}  // namespace vexa::tls::keys
