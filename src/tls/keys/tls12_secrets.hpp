// The secrets of one TLS 1.2 connection (RFC 5246 sections 6.3 and 8.1,
// RFC 7627, RFC 5705): the master secret made from the key exchange or
// taken from a resumed session, the record protection cut from its key
// block, the Finished verify data and the keying-material exporter. Both
// handshake sides use it; the master secret is wiped when it goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/buffer.hpp"
#include "tls/codec/error.hpp"
#include "tls/codec/reader.hpp"
#include "tls/keys/key_schedule.hpp"
#include "tls/keys/kx.hpp"
#include "tls/keys/provider.hpp"
#include "tls/keys/record.hpp"

namespace vexa::tls::keys {

inline constexpr std::size_t kTls12MasterSecretLen = 48;
inline constexpr std::size_t kTls12VerifyDataLen = 12;

using MasterSecret = std::array<std::uint8_t, kTls12MasterSecretLen>;

struct Tls12Randoms {
  codec::Random client{};
  codec::Random server{};
};

struct Tls12CipherPair {
  std::unique_ptr<RecordEncrypter> encrypter;
  std::unique_ptr<RecordDecrypter> decrypter;
};

class Tls12Secrets {
 public:
  // Completes the exchange with the peer's share; the master secret comes
  // from the session hash when one is given (extended master secret),
  // else from the randoms.
  static codec::TlsResult<Tls12Secrets> from_key_exchange(std::unique_ptr<KeyExchange> kx,
                                                          base::ConstByteSpan peer_share,
                                                          std::optional<base::ConstByteSpan> session_hash,
                                                          const Tls12Randoms& randoms, const Tls12Suite& suite);
  // A resumed session's master secret under new randoms.
  static Tls12Secrets resume(const MasterSecret& master_secret, const Tls12Randoms& randoms, const Tls12Suite& suite);

  Tls12Secrets(const Tls12Secrets&) = delete;
  Tls12Secrets& operator=(const Tls12Secrets&) = delete;
  Tls12Secrets(Tls12Secrets&& other) noexcept;
  Tls12Secrets& operator=(Tls12Secrets&& other) noexcept;
  ~Tls12Secrets();

  // Both directions' protection from a fresh key block: `side` encrypts
  // with its own write key and decrypts with the peer's.
  Tls12CipherPair make_cipher_pair(Side side) const;
  // PRF(master secret, "client finished" or "server finished", hash).
  std::array<std::uint8_t, kTls12VerifyDataLen> verify_data(Side sender, base::ConstByteSpan handshake_hash) const;
  // RFC 5705 into all of `out`: a missing context and an empty one give
  // different bytes. A context longer than its 16-bit length can say is
  // refused.
  codec::TlsResult<> export_keying_material(base::ByteSpan out, base::ConstByteSpan label,
                                            std::optional<base::ConstByteSpan> context) const;

  const Tls12Suite& suite() const { return *suite_; }
  const Tls12Randoms& randoms() const { return randoms_; }
  base::ConstByteSpan master_secret() const { return master_secret_; }

 private:
  Tls12Secrets(const Tls12Suite& suite, const Tls12Randoms& randoms) : suite_(&suite), randoms_(randoms) {}

  const Tls12Suite* suite_;
  Tls12Randoms randoms_;
  MasterSecret master_secret_{};
};

}  // namespace vexa::tls::keys
