/*
 * Makes the sealed block and finds its sender by trial: make_auth_id and open_auth_id mirror each
 * other, and AuthIdChecker::accept opens the block with one key after another until a checksum
 * holds. The checker's seen_ set is shared by all its keys and has to outlive single requests for
 * replays to be noticed.
 */
#include "proto/vmess/auth_id.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/wire.hpp"
#include "crypto/aes_block.hpp"
#include "proto/vmess/kdf.hpp"

namespace vexa::proto::vmess {

namespace {

crypto::AesBlock auth_id_block(const CommandKey& key) {
  const Key16 aes_key = kdf16(key, {base::text_bytes(label::kAuthIdEncryption)});
  auto block = crypto::AesBlock::create(aes_key);
  if (!block) std::abort();  // a 16-byte key always makes an AES block
  return std::move(*block);
}

}  // namespace

std::uint32_t crc32(base::ConstByteSpan bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const std::uint8_t b : bytes) {
    crc ^= b;
    // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

AuthId make_auth_id(const CommandKey& key, std::uint64_t unix_seconds, std::span<const std::uint8_t, 4> random) {
  AuthId plain{};
  base::wire::store_be64(plain, unix_seconds);
  std::copy(random.begin(), random.end(), plain.begin() + 8);
  base::wire::store_be32(base::ByteSpan(plain).subspan(12), crc32(base::ConstByteSpan(plain).first(12)));
  AuthId sealed{};
  if (!auth_id_block(key).encrypt(plain, sealed)) std::abort();
  return sealed;
}

std::optional<AuthId> open_auth_id(const CommandKey& key, const AuthId& sealed) {
  AuthId plain{};
  if (!auth_id_block(key).decrypt(sealed, plain)) return std::nullopt;
  if (crc32(base::ConstByteSpan(plain).first(12)) != base::wire::load_be32(base::ConstByteSpan(plain).subspan(12)))
    return std::nullopt;
  return plain;
}

std::optional<std::size_t> AuthIdChecker::accept(const AuthId& sealed, std::uint64_t now) {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    auto plain = open_auth_id(keys_[i], sealed);
    if (!plain) continue;
    const std::uint64_t sent = base::wire::load_be64(*plain);
    // The times are unsigned, so the smaller is taken from the larger. A skew of 120 passes, 121
    // does not.
    const std::uint64_t skew = sent > now ? sent - now : now - sent;
    if (skew > kAuthIdWindow) return std::nullopt;
    // Recorded only after the window test, so stale blocks do not enter the set. Once a key
    // matches, a failure ends the search without trying later keys.
    if (!seen_.insert(*plain).second) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

}  // namespace vexa::proto::vmess
