// The optional pre-shared-key layer of every KCP datagram. Keyed, a
// datagram is the plaintext's first 4 bytes in clear (the conversation
// id), a fresh 12-byte nonce, and the whole plaintext sealed with
// ChaCha20-Poly1305 (empty associated data) with its 16-byte tag: 32 bytes
// more than the plaintext. Without a key datagrams are the plaintext.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/buffer.hpp"
#include "crypto/aead.hpp"

namespace vexa::proto::kcp {

inline constexpr std::size_t kProtectionOverhead = 32;

// HKDF-SHA256 of the key text under the transport's fixed labels.
std::array<std::uint8_t, 32> derive_packet_key(std::string_view key);

class PacketProtection {
 public:
  // Datagrams pass unchanged.
  static std::shared_ptr<PacketProtection> plain();
  // Keyed with derive_packet_key(key); an empty key still keys the cipher.
  // None only when the library cannot make the context.
  static std::shared_ptr<PacketProtection> keyed(std::string_view key);

  bool enabled() const { return seal_ctx_.has_value(); }

  // None when the plaintext is shorter than 4 bytes (keyed) or no fresh
  // nonce can be drawn: nothing leaves without one.
  std::optional<base::Bytes> seal(base::ConstByteSpan plaintext);
  // The plaintext given as its pieces and then `zeros` zero bytes, put
  // together in the datagram itself: no copy of it is made first.
  std::optional<base::Bytes> seal(std::span<const base::ConstByteSpan> pieces, std::size_t zeros);
  // The datagram a plaintext of `plain` bytes becomes.
  std::size_t sealed_size(std::size_t plain) const { return plain + (enabled() ? kProtectionOverhead : 0); }
  // The same into `out`, which holds exactly sealed_size of the pieces and
  // the zeros: for a sender that lays its datagrams out in buffers of its
  // own. False as seal's none; `out` then holds no datagram.
  bool seal_into(std::span<const base::ConstByteSpan> pieces, std::size_t zeros, base::ByteSpan out);
  // None for a keyed datagram shorter than 32 bytes or one whose tag does
  // not verify.
  std::optional<base::Bytes> open(base::ConstByteSpan datagram);
  // The same in the datagram's own bytes, for a receiver that holds them in
  // its buffer: the plaintext is then a part of them (all of them without
  // a key). On none the datagram may hold unauthenticated bytes.
  std::optional<base::ByteSpan> open_in_place(base::ByteSpan datagram);

  struct Private;
  explicit PacketProtection(const Private&) {}

 private:
  // Fresh nonces from the system's source, drawn a batch at a time: one
  // draw per datagram cost the sender as much as the cipher did.
  static constexpr std::size_t kNonceBatch = 32;
  bool next_nonce(base::ByteSpan out);
  // seal_into of one piece and no zeros, keyed.
  bool seal_one(base::ConstByteSpan plain, base::ByteSpan out);

  // One context each way: the sending and the receiving side may run at
  // once on different threads.
  std::mutex seal_lock_;
  std::optional<crypto::AeadContext> seal_ctx_;
  std::array<std::uint8_t, kNonceBatch * crypto::kAeadNonceLen> nonces_{};
  std::size_t nonces_used_ = kNonceBatch;
  std::mutex open_lock_;
  std::optional<crypto::AeadContext> open_ctx_;
};

}  // namespace vexa::proto::kcp
