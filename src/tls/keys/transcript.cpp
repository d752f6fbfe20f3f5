/*
 * Keeps a running hash and, when client authentication is on, a byte copy in step with it: add
 * feeds both, and rollup_for_hrr goes through add so that both gain the synthetic message.
 */
#include "tls/keys/transcript.hpp"

#include <array>

#include "base/wire.hpp"

namespace vexa::tls::keys {

TranscriptHash TranscriptHash::start(const Hash& hash, base::ConstByteSpan buffered, bool client_auth_enabled) {
  auto ctx = hash.start();
  ctx->update(buffered);
  std::optional<base::Bytes> client_auth;
  if (client_auth_enabled) client_auth.emplace(buffered.begin(), buffered.end());
  return TranscriptHash(hash, std::move(ctx), std::move(client_auth));
}

TranscriptHash& TranscriptHash::add(base::ConstByteSpan encoded) {
  ctx_->update(encoded);
  if (client_auth_) client_auth_->insert(client_auth_->end(), encoded.begin(), encoded.end());
  return *this;
}

void TranscriptHash::rollup_for_hrr() {
  auto old = std::exchange(ctx_, hash_->start());
  const SecretBlock first_hello = old->finish();
  // Type, then a 24-bit length whose high byte a hash never needs.
  std::array<std::uint8_t, 4 + SecretBlock::kCapacity> message{kMessageHashType, 0};
  // For a 32-byte hash the header reads FE 00 00 20 and 36 bytes are added; the rest of the array
  // is left out.
  base::wire::store_be16(base::ByteSpan(message).subspan(2), static_cast<std::uint16_t>(first_hello.size()));
  std::copy(first_hello.bytes().begin(), first_hello.bytes().end(), message.begin() + 4);
  add(base::ConstByteSpan(message).first(4 + first_hello.size()));
}

}  // namespace vexa::tls::keys
