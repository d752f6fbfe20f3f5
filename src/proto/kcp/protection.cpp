#include "proto/kcp/protection.hpp"

#include <cstring>

#include "crypto/hkdf.hpp"
#include "crypto/random.hpp"
#include "crypto/wipe.hpp"
#include "proto/markers.hpp"

namespace vexa::proto::kcp {
namespace {

base::ConstByteSpan bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

constexpr std::size_t kClearLen = 4;
constexpr std::size_t kBodyAt = kClearLen + crypto::kAeadNonceLen;

}  // namespace

struct PacketProtection::Private {};

std::array<std::uint8_t, 32> derive_packet_key(std::string_view key) {
  std::array<std::uint8_t, 32> out{};
  crypto::hkdf(crypto::Digest::Sha256, bytes_of(markers::kKcpKeySalt), bytes_of(key), bytes_of(markers::kKcpKeyInfo),
               out);
  return out;
}

std::shared_ptr<PacketProtection> PacketProtection::plain() { return std::make_shared<PacketProtection>(Private{}); }

std::shared_ptr<PacketProtection> PacketProtection::keyed(std::string_view key) {
  auto k = derive_packet_key(key);
  auto seal = crypto::AeadContext::create(crypto::AeadAlgorithm::ChaCha20Poly1305, k);
  auto open = crypto::AeadContext::create(crypto::AeadAlgorithm::ChaCha20Poly1305, k);
  crypto::secure_wipe(k);
  if (!seal || !open) return nullptr;
  auto p = std::make_shared<PacketProtection>(Private{});
  p->seal_ctx_ = std::move(seal);
  p->open_ctx_ = std::move(open);
  return p;
}

// Under the seal lock. Each nonce of a batch is handed out once; a failed
// draw leaves the batch empty, so the next seal draws again.
bool PacketProtection::next_nonce(base::ByteSpan out) {
  if (nonces_used_ == kNonceBatch) {
    if (!crypto::random_fill(nonces_)) return false;
    nonces_used_ = 0;
  }
  std::memcpy(out.data(), nonces_.data() + nonces_used_ * crypto::kAeadNonceLen, crypto::kAeadNonceLen);
  ++nonces_used_;
  return true;
}

std::optional<base::Bytes> PacketProtection::seal(base::ConstByteSpan p) {
  const base::ConstByteSpan one[] = {p};
  return seal(one, 0);
}

std::optional<base::Bytes> PacketProtection::seal(std::span<const base::ConstByteSpan> pieces, std::size_t zeros) {
  std::size_t size = zeros;
  for (const auto& piece : pieces) size += piece.size();
  base::Bytes out(sealed_size(size));
  if (!seal_into(pieces, zeros, out)) return std::nullopt;
  return out;
}

bool PacketProtection::seal_into(std::span<const base::ConstByteSpan> pieces, std::size_t zeros, base::ByteSpan out) {
  std::size_t size = zeros;
  for (const auto& piece : pieces) size += piece.size();
  if (out.size() != sealed_size(size)) return false;
  if (seal_ctx_ && pieces.size() == 1 && zeros == 0) return seal_one(pieces[0], out);
  const std::size_t body_at = seal_ctx_ ? kBodyAt : 0;
  std::size_t at = body_at;
  for (const auto& piece : pieces) {
    if (!piece.empty()) std::memcpy(out.data() + at, piece.data(), piece.size());
    at += piece.size();
  }
  // Only the padding is zeroed: the caller's buffer may hold old bytes.
  if (zeros != 0) std::memset(out.data() + at, 0, zeros);
  if (!seal_ctx_) return true;
  if (size < kClearLen) return false;
  std::memcpy(out.data(), out.data() + kBodyAt, kClearLen);
  std::lock_guard lock(seal_lock_);
  if (!next_nonce(out.subspan(kClearLen, crypto::kAeadNonceLen))) return false;
  const crypto::AeadNonce nonce(out.data() + kClearLen, crypto::kAeadNonceLen);
  // In one run over the joined bytes: sealed in steps, piece by piece, the
  // cipher cost twice as much as the copy saved.
  return seal_ctx_->seal_in_place(nonce, out.subspan(kBodyAt));
}

// One piece (a data segment) is copied and sealed in one pass over it.
bool PacketProtection::seal_one(base::ConstByteSpan plain, base::ByteSpan out) {
  if (plain.size() < kClearLen) return false;
  std::memcpy(out.data(), plain.data(), kClearLen);
  std::lock_guard lock(seal_lock_);
  if (!next_nonce(out.subspan(kClearLen, crypto::kAeadNonceLen))) return false;
  const crypto::AeadNonce nonce(out.data() + kClearLen, crypto::kAeadNonceLen);
  const crypto::AeadTag tag(out.data() + kBodyAt + plain.size(), crypto::kAeadTagLen);
  return seal_ctx_->seal_to(nonce, plain, out.subspan(kBodyAt, plain.size()), tag);
}

std::optional<base::Bytes> PacketProtection::open(base::ConstByteSpan d) {
  base::Bytes copy(d.begin(), d.end());
  auto plain = open_in_place(copy);
  if (!plain) return std::nullopt;
  // The plaintext is a part of the copy: it keeps just that.
  const auto from = plain->data() - copy.data();
  const std::size_t len = plain->size();
  copy.erase(copy.begin(), copy.begin() + from);
  copy.resize(len);
  return copy;
}

std::optional<base::ByteSpan> PacketProtection::open_in_place(base::ByteSpan d) {
  if (!open_ctx_) return d;
  if (d.size() < kProtectionOverhead) return std::nullopt;
  const crypto::AeadNonce nonce(d.data() + kClearLen, crypto::kAeadNonceLen);
  const base::ByteSpan body = d.subspan(kBodyAt);
  std::lock_guard lock(open_lock_);
  if (!open_ctx_->open_in_place(nonce, body)) return std::nullopt;
  return body.first(body.size() - crypto::kAeadTagLen);
}

}  // namespace vexa::proto::kcp
