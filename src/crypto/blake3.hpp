// BLAKE3: the hash, the keyed hash and key derivation, with output of any
// length. Message and key words are read little-endian byte by byte, so a
// big-endian host gives the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/buffer.hpp"

namespace vexa::crypto {

inline constexpr std::size_t kBlake3KeyLen = 32;
inline constexpr std::size_t kBlake3OutLen = 32;  // the default output length

using Blake3Key = std::span<const std::uint8_t, kBlake3KeyLen>;

// Incremental form: finalize() gives the same bytes as the one-shot
// functions over everything updated, and may be called more than once.
class Blake3Hasher {
 public:
  static Blake3Hasher hash();
  static Blake3Hasher keyed(Blake3Key key);
  // The context is bytes, not only text: a protocol may bind binary ids.
  static Blake3Hasher derive_key(base::ConstByteSpan context);

  void update(base::ConstByteSpan input);
  // Fills `out` with the first out.size() bytes of the extendable output.
  void finalize(base::ByteSpan out) const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv{};
    std::array<std::uint8_t, 64> block{};
    std::uint64_t counter = 0;
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
  };

  friend class Blake3KeyDerivation;
  friend void blake3_hash(base::ConstByteSpan input, base::ByteSpan out);
  friend void blake3_keyed_hash(Blake3Key key, base::ConstByteSpan input, base::ByteSpan out);
  friend void blake3_derive_key(base::ConstByteSpan context, base::ConstByteSpan key_material, base::ByteSpan out);

  Blake3Hasher(const std::array<std::uint32_t, 8>& key, std::uint32_t flags);
  // The one-shot forms: one chunk or less is hashed without the tree.
  static void one_shot(const std::array<std::uint32_t, 8>& key, std::uint32_t flags, base::ConstByteSpan input,
                       base::ByteSpan out);
  static std::array<std::uint32_t, 8> context_key(base::ConstByteSpan context);
  void reset_chunk(std::uint64_t counter);
  void push_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  std::array<std::uint32_t, 8> key_{};
  std::uint32_t flags_ = 0;
  ChunkState chunk_;
  // One chaining value per level of the tree: 54 levels cover 2^64 bytes.
  std::array<std::array<std::uint32_t, 8>, 54> stack_{};
  std::uint8_t stack_len_ = 0;
};

// Key derivation under one context whose hash is taken once: a protocol that
// derives a key per session under a fixed context keeps one of these, and
// each derivation of up to 64 bytes of material is then one compression.
class Blake3KeyDerivation {
 public:
  explicit Blake3KeyDerivation(base::ConstByteSpan context);
  // The bytes blake3_derive_key gives for this context.
  void derive(base::ConstByteSpan key_material, base::ByteSpan out) const;

 private:
  std::array<std::uint32_t, 8> context_key_{};
};

void blake3_hash(base::ConstByteSpan input, base::ByteSpan out);
void blake3_keyed_hash(Blake3Key key, base::ConstByteSpan input, base::ByteSpan out);
void blake3_derive_key(base::ConstByteSpan context, base::ConstByteSpan key_material, base::ByteSpan out);

}  // namespace vexa::crypto
