#include "proto/vmess/kdf.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "crypto/hash.hpp"

namespace vexa::proto::vmess {

namespace {

constexpr std::string_view kRootLabel = "VMess AEAD KDF";
constexpr std::size_t kBlock = 64;

using KeyBlock = std::array<std::uint8_t, kBlock>;

// The hash of layer `level` over the concatenation of `message`: plain
// SHA-256 at level 0, else HMAC keyed with keys[level - 1] over the layer
// below. Every inner and outer pass starts afresh from the bottom.
KdfOutput layer_hash(const std::vector<KeyBlock>& keys, std::size_t level,
                     std::span<const base::ConstByteSpan> message) {
  KdfOutput out{};
  if (level == 0) {
    auto ctx = crypto::HashContext::create(crypto::Digest::Sha256);
    if (!ctx) std::abort();  // SHA-256 is in every build of the library
    for (const auto part : message) ctx->update(part);
    ctx->finish(out);
    return out;
  }
  const KeyBlock& key = keys[level - 1];
  KeyBlock pad{};
  std::transform(key.begin(), key.end(), pad.begin(), [](std::uint8_t b) { return b ^ 0x36; });
  std::vector<base::ConstByteSpan> inner_parts{pad};
  inner_parts.insert(inner_parts.end(), message.begin(), message.end());
  const KdfOutput inner = layer_hash(keys, level - 1, inner_parts);
  std::transform(key.begin(), key.end(), pad.begin(), [](std::uint8_t b) { return b ^ 0x5c; });
  const base::ConstByteSpan outer_parts[] = {pad, inner};
  return layer_hash(keys, level - 1, outer_parts);
}

// A key longer than a block is first hashed with the layer it keys over.
KeyBlock key_block(const std::vector<KeyBlock>& keys, base::ConstByteSpan key) {
  KeyBlock block{};
  if (key.size() <= kBlock) {
    std::copy(key.begin(), key.end(), block.begin());
  } else {
    const base::ConstByteSpan parts[] = {key};
    const KdfOutput digest = layer_hash(keys, keys.size(), parts);
    std::copy(digest.begin(), digest.end(), block.begin());
  }
  return block;
}

}  // namespace

KdfOutput kdf(std::span<const std::uint8_t, 16> key, std::span<const base::ConstByteSpan> path) {
  std::vector<KeyBlock> keys;
  keys.reserve(path.size() + 1);
  keys.push_back(key_block(keys, base::text_bytes(kRootLabel)));
  for (const auto element : path) keys.push_back(key_block(keys, element));
  const base::ConstByteSpan message[] = {key};
  return layer_hash(keys, keys.size(), message);
}

Key16 kdf16(std::span<const std::uint8_t, 16> key, std::initializer_list<base::ConstByteSpan> path) {
  const KdfOutput full = kdf(key, std::span(path.begin(), path.size()));
  Key16 out{};
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

std::array<std::uint8_t, 12> kdf12(std::span<const std::uint8_t, 16> key,
                                   std::initializer_list<base::ConstByteSpan> path) {
  const KdfOutput full = kdf(key, std::span(path.begin(), path.size()));
  std::array<std::uint8_t, 12> out{};
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

}  // namespace vexa::proto::vmess
