/*
 * Makes key shares and agrees secrets for ML-KEM-768 alone and for ML-KEM-768 joined with X25519.
 * A client calls start(), sends pub_key() and passes the server's share to complete(); a server
 * does both steps at once in start_and_complete(). The hybrid classes do no cryptography
 * themselves: they cut the peer's share in two, hand each half to a component, and join the
 * results in the order HybridLayout gives. A failure in either half fails the whole exchange.
 */
#include "tls/keys/hybrid_kx.hpp"

#include <array>
#include <string>

#include "crypto/mlkem.hpp"
#include "crypto/wipe.hpp"

namespace vexa::tls::keys {

namespace {

using codec::NamedGroup;
using codec::PeerMisbehaved;
using codec::ProtocolVersion;
using codec::TlsError;

TlsError invalid_share() { return TlsError(PeerMisbehaved::InvalidKeyShare); }

// Holds the ML-KEM key pair between sending the encapsulation key and receiving the ciphertext.
// The constructor only sizes the public buffer, so generate() has to succeed before pub_key() or
// complete() is used.
class MlKemExchange final : public KeyExchange {
 public:
  explicit MlKemExchange(NamedGroup group) : group_(group), encaps_key_(crypto::kMlKem768EncapsKeyLen) {}
  ~MlKemExchange() override { crypto::secure_wipe(decaps_key_); }

  bool generate() { return crypto::mlkem768_generate(encaps_key_, decaps_key_); }

  // The server's share here is a ciphertext, not a public key; decapsulating it yields the secret.
  // A failure is reported as the peer's invalid key share.
  codec::TlsResult<SharedSecret> complete(base::ConstByteSpan ciphertext) override {
    base::Bytes secret(crypto::kMlKemSharedSecretLen);
    if (!crypto::mlkem768_decaps(decaps_key_, ciphertext, secret)) return std::unexpected(invalid_share());
    return SharedSecret(std::move(secret));
  }
  base::ConstByteSpan pub_key() const override { return encaps_key_; }
  NamedGroup group() const override { return group_; }

 private:
  NamedGroup group_;
  base::Bytes encaps_key_;
  std::array<std::uint8_t, crypto::kMlKem768DecapsKeyLen> decaps_key_{};
};

class MlKemGroup final : public KxGroup {
 public:
  std::string_view debug_name() const override { return "MlKem { alg: MlKem768, group: MLKEM768 }"; }
  codec::TlsResult<std::unique_ptr<KeyExchange>> start() const override {
    auto kx = std::make_unique<MlKemExchange>(NamedGroup::MLKEM768);
    if (!kx->generate()) return std::unexpected(TlsError::general("key generation failed"));
    return kx;
  }
  // Overrides the base version because a KEM server makes no key pair: it encapsulates to the
  // client's key. The ciphertext takes the pub_key place in the result, since it is what goes back
  // to the client.
  codec::TlsResult<CompletedKeyExchange> start_and_complete(base::ConstByteSpan encaps_key) const override {
    base::Bytes ciphertext(crypto::kMlKem768CiphertextLen), secret(crypto::kMlKemSharedSecretLen);
    if (!crypto::mlkem768_encaps_random(encaps_key, ciphertext, secret)) return std::unexpected(invalid_share());
    return CompletedKeyExchange{NamedGroup::MLKEM768, std::move(ciphertext), SharedSecret(std::move(secret))};
  }
  NamedGroup name() const override { return NamedGroup::MLKEM768; }
  // Not a validated module's ML-KEM.
  bool fips() const override { return false; }
  bool usable_for_version(ProtocolVersion version) const override { return version == ProtocolVersion::TLSv1_3; }
};

// The two halves of a share or a secret in layout order.
base::Bytes join(const HybridLayout& layout, base::ConstByteSpan classical, base::ConstByteSpan post_quantum) {
  base::Bytes out;
  out.reserve(classical.size() + post_quantum.size());
  // With post_quantum_first, a 1184-byte encapsulation key and a 32-byte X25519 key give 1216
  // bytes, the X25519 key starting at offset 1184.
  const base::ConstByteSpan first = layout.post_quantum_first ? post_quantum : classical;
  const base::ConstByteSpan second = layout.post_quantum_first ? classical : post_quantum;
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

// Views into the share handed to split(), so they must not outlive it.
struct Halves {
  base::ConstByteSpan classical, post_quantum;
};

// None when the share is not exactly the layout's two lengths.
std::optional<Halves> split(const HybridLayout& layout, base::ConstByteSpan share, std::size_t post_quantum_len) {
  // The exact match keeps the subspan and first calls below in range: a server share of 1088 + 32
  // = 1120 bytes passes, 1119 or 1121 does not.
  if (share.size() != layout.classical_share_len + post_quantum_len) return std::nullopt;
  if (layout.post_quantum_first) return Halves{share.subspan(post_quantum_len), share.first(post_quantum_len)};
  return Halves{share.first(layout.classical_share_len), share.subspan(layout.classical_share_len)};
}

SharedSecret joined_secret(const HybridLayout& layout, const SharedSecret& classical,
                           const SharedSecret& post_quantum) {
  return SharedSecret(join(layout, classical.secret(), post_quantum.secret()));
}

class HybridExchange final : public KeyExchange {
 public:
  // Members are initialised in declaration order, so share_ is joined from both public keys before
  // the pointers are moved into classical_ and post_quantum_. Declaring share_ after them would
  // read through moved-from pointers.
  HybridExchange(NamedGroup name, const HybridLayout& layout, std::unique_ptr<KeyExchange> classical,
                 std::unique_ptr<KeyExchange> post_quantum)
      : share_(join(layout, classical->pub_key(), post_quantum->pub_key())),
        name_(name),
        layout_(layout),
        classical_(std::move(classical)),
        post_quantum_(std::move(post_quantum)) {}

  codec::TlsResult<SharedSecret> complete(base::ConstByteSpan server_share) override {
    const auto halves = split(layout_, server_share, layout_.post_quantum_server_share_len);
    if (!halves) return std::unexpected(invalid_share());
    auto classical = classical_->complete(halves->classical);
    if (!classical) return std::unexpected(classical.error());
    auto post_quantum = post_quantum_->complete(halves->post_quantum);
    if (!post_quantum) return std::unexpected(post_quantum.error());
    return joined_secret(layout_, *classical, *post_quantum);
  }
  // Offers the classical half as a share of its own, using the key already made. The span points
  // into classical_ and lives no longer than it.
  std::optional<std::pair<NamedGroup, base::ConstByteSpan>> hybrid_component() const override {
    return std::pair{classical_->group(), classical_->pub_key()};
  }
  // Finishes with the classical half alone. The post-quantum exchange is destroyed first, so
  // complete() must not be called on this object afterwards.
  codec::TlsResult<SharedSecret> complete_hybrid_component(base::ConstByteSpan peer_share) override {
    post_quantum_.reset();
    return classical_->complete(peer_share);
  }
  base::ConstByteSpan pub_key() const override { return share_; }
  NamedGroup group() const override { return name_; }

 private:
  base::Bytes share_;
  NamedGroup name_;
  HybridLayout layout_;
  std::unique_ptr<KeyExchange> classical_;
  std::unique_ptr<KeyExchange> post_quantum_;
};

class HybridGroup final : public KxGroup {
 public:
  // Keeps references to the component groups and a view of the debug name, so all three must
  // outlive this object; those passed in x25519_mlkem768_group() have static lifetime.
  HybridGroup(const KxGroup& classical, const KxGroup& post_quantum, NamedGroup name, HybridLayout layout,
              std::string_view debug_name)
      : classical_(classical), post_quantum_(post_quantum), name_(name), layout_(layout), debug_name_(debug_name) {}

  std::string_view debug_name() const override { return debug_name_; }
  codec::TlsResult<std::unique_ptr<KeyExchange>> start() const override {
    auto classical = classical_.start();
    if (!classical) return std::unexpected(classical.error());
    auto post_quantum = post_quantum_.start();
    if (!post_quantum) return std::unexpected(post_quantum.error());
    return std::make_unique<HybridExchange>(name_, layout_, std::move(*classical), std::move(*post_quantum));
  }
  // Each half goes to its component's own start_and_complete(): for X25519 a fresh key pair, for
  // ML-KEM an encapsulation.
  codec::TlsResult<CompletedKeyExchange> start_and_complete(base::ConstByteSpan client_share) const override {
    const auto halves = split(layout_, client_share, layout_.post_quantum_client_share_len);
    if (!halves) return std::unexpected(invalid_share());
    auto classical = classical_.start_and_complete(halves->classical);
    if (!classical) return std::unexpected(classical.error());
    auto post_quantum = post_quantum_.start_and_complete(halves->post_quantum);
    if (!post_quantum) return std::unexpected(post_quantum.error());
    return CompletedKeyExchange{name_, join(layout_, classical->pub_key, post_quantum->pub_key),
                                joined_secret(layout_, classical->secret, post_quantum->secret)};
  }
  NamedGroup name() const override { return name_; }
  // The component laid out first decides; for X25519MLKEM768 that is ML-KEM, so the answer is
  // false.
  bool fips() const override { return layout_.post_quantum_first ? post_quantum_.fips() : classical_.fips(); }
  bool usable_for_version(ProtocolVersion version) const override { return version == ProtocolVersion::TLSv1_3; }

 private:
  const KxGroup& classical_;
  const KxGroup& post_quantum_;
  NamedGroup name_;
  HybridLayout layout_;
  std::string_view debug_name_;
};

const MlKemGroup kMlKem768Group{};

}  // namespace

const KxGroup& mlkem768_group() { return kMlKem768Group; }

const KxGroup& x25519_mlkem768_group() {
  // Built once, on the first call. The debug text spells the layout's lengths out by hand, so a
  // change to the layout needs the same change there.
  static const HybridGroup group(
      x25519_group(), mlkem768_group(), NamedGroup::X25519MLKEM768,
      HybridLayout{.classical_share_len = 32,
                   .post_quantum_client_share_len = crypto::kMlKem768EncapsKeyLen,
                   .post_quantum_server_share_len = crypto::kMlKem768CiphertextLen,
                   .post_quantum_first = true},
      "Hybrid { classical: X25519, post_quantum: MlKem { alg: MlKem768, group: MLKEM768 }, name: X25519MLKEM768, "
      "layout: Layout { classical_share_len: 32, post_quantum_client_share_len: 1184, "
      "post_quantum_server_share_len: 1088, post_quantum_first: true } }");
  return group;
}

}  // namespace vexa::tls::keys
