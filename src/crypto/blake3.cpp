/*
 * Hashes input as BLAKE3's binary tree of 1024-byte chunks, each a chain of 64-byte blocks. The
 * plain, keyed and derivation modes differ only in the starting key words and the flag bits, which
 * go into every compression. Input of one chunk or less is hashed directly; longer input goes
 * through the incremental hasher, which buffers the current chunk and keeps the finished subtrees
 * on a stack. Both paths end in a Blake3Node whose root_bytes produces the output.
 */
#include "crypto/blake3.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/wire.hpp"

namespace vexa::crypto {

namespace {

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

constexpr std::size_t kBlake3BlockLen = 64;
constexpr std::size_t kBlake3ChunkLen = 1024;

// Each flag is its own bit, so a block's roles combine by OR: a message of one block carries
// start, end and root together.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;
constexpr std::uint32_t kKeyedHash = 1u << 4;
constexpr std::uint32_t kDeriveKeyContext = 1u << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1u << 6;

constexpr Words8 kBlake3Iv{0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                           0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

// The message word each position takes in each of the seven rounds: the
// permutation of the definition applied round after round.
constexpr std::array<std::array<std::uint8_t, 16>, 7> kBlake3Schedule = [] {
  // Round 1 reads word permutation[i] at position i, and each later round permutes the one before
  // it. Position 0 takes word 0, then word 2, then word 3, since schedule[2][0] is schedule[1][2].
  constexpr std::array<std::uint8_t, 16> permutation{2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> schedule{};
  for (std::uint8_t i = 0; i < 16; ++i) {
    schedule[0][i] = i;
  }
  for (std::size_t r = 1; r < schedule.size(); ++r) {
    for (std::size_t i = 0; i < 16; ++i) {
      schedule[r][i] = schedule[r - 1][permutation[i]];
    }
  }
  return schedule;
}();

// `n` must lie between 1 and 31, as a shift by 32 is undefined; the callers pass 16, 12, 8 and 7.
constexpr std::uint32_t blake3_rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

std::uint32_t blake3_load_le(const std::uint8_t* p) { return base::wire::load_le32({p, 4}); }

Words16 blake3_block_words(const std::uint8_t* block) {
  Words16 words;
  for (std::size_t i = 0; i < 16; ++i) {
    words[i] = blake3_load_le(block + 4 * i);
  }
  return words;
}

inline void blake3_g(Words16& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::uint32_t mx,
                     std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = blake3_rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = blake3_rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = blake3_rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = blake3_rotr(s[b] ^ s[c], 7);
}

// One round with its message indices known when compiling: every index is a
// constant, so the state and the words stay in registers where they fit.
template <std::size_t R>
inline void blake3_round(Words16& s, const Words16& m) {
  constexpr auto& w = kBlake3Schedule[R];
  // The first four calls mix the columns of the 4x4 state and the last four its diagonals. The
  // calls within each group touch separate words, but the second group needs the results of the
  // first.
  blake3_g(s, 0, 4, 8, 12, m[w[0]], m[w[1]]);
  blake3_g(s, 1, 5, 9, 13, m[w[2]], m[w[3]]);
  blake3_g(s, 2, 6, 10, 14, m[w[4]], m[w[5]]);
  blake3_g(s, 3, 7, 11, 15, m[w[6]], m[w[7]]);
  blake3_g(s, 0, 5, 10, 15, m[w[8]], m[w[9]]);
  blake3_g(s, 1, 6, 11, 12, m[w[10]], m[w[11]]);
  blake3_g(s, 2, 7, 8, 13, m[w[12]], m[w[13]]);
  blake3_g(s, 3, 4, 9, 14, m[w[14]], m[w[15]]);
}

template <std::size_t... R>
inline void blake3_rounds(Words16& s, const Words16& m, std::index_sequence<R...>) {
  (blake3_round<R>(s, m), ...);
}

// The chaining value fills the upper half of the state; four IV words, the counter split into low
// and high halves, the block length and the flags fill the lower. The length keeps a short block
// apart from the same bytes with real zeros after them.
Words16 blake3_compress(const Words8& cv, const Words16& m, std::uint64_t counter, std::uint32_t block_len,
                        std::uint32_t flags) {
  Words16 s{cv[0],
            cv[1],
            cv[2],
            cv[3],
            cv[4],
            cv[5],
            cv[6],
            cv[7],
            kBlake3Iv[0],
            kBlake3Iv[1],
            kBlake3Iv[2],
            kBlake3Iv[3],
            static_cast<std::uint32_t>(counter),
            static_cast<std::uint32_t>(counter >> 32),
            block_len,
            flags};
  blake3_rounds(s, m, std::make_index_sequence<kBlake3Schedule.size()>());
  for (std::size_t i = 0; i < 8; ++i) {
    // The order matters: the lower word must go into the upper one before the old chaining value
    // is mixed into it. The first eight words are the next chaining value; all sixteen serve as
    // root output.
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words8 blake3_first8(const Words16& w) { return {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]}; }

// A node not yet compressed: its chaining value, or the root's output
// blocks when it turns out to be the root.
struct Blake3Node {
  // For a chunk's last block, `cv` is the chain so far and `counter` the chunk's index; for a
  // parent they are the key and 0.
  Words8 cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words8 chaining_value() const { return blake3_first8(blake3_compress(cv, block, counter, block_len, flags)); }

  void root_bytes(base::ByteSpan out) const {
    // The output block number takes the place of the node's counter, so the root is compressed
    // again for each 64 bytes. For 100 bytes, block 0 gives 64 and block 1 the other 36. An empty
    // `out` gets nothing.
    std::uint64_t output_block = 0;
    for (std::size_t at = 0; at < out.size(); at += kBlake3BlockLen, ++output_block) {
      Words16 words = blake3_compress(cv, block, output_block, block_len, flags | kRoot);
      std::uint8_t bytes[kBlake3BlockLen];
      for (std::size_t i = 0; i < 16; ++i) {
        base::wire::store_le32({bytes + 4 * i, 4}, words[i]);
      }
      std::memcpy(out.data() + at, bytes, std::min(kBlake3BlockLen, out.size() - at));
    }
  }
};

Blake3Node blake3_parent(const Words8& left, const Words8& right, const Words8& key, std::uint32_t flags) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  // A parent starts from the key words, not from a child's value, and its block is always full:
  // two chaining values of 32 bytes.
  return {key, block, 0, kBlake3BlockLen, flags | kParent};
}

Words8 blake3_key_words(base::ConstByteSpan key) {
  Words8 words;
  for (std::size_t i = 0; i < 8; ++i) {
    words[i] = blake3_load_le(key.data() + 4 * i);
  }
  return words;
}

// The whole tree when the input fits one chunk: its blocks in a row, the
// last one the root. The incremental hasher gives the same bytes.
void blake3_one_chunk(const Words8& key, std::uint32_t flags, base::ConstByteSpan input, base::ByteSpan out) {
  Words8 cv = key;
  std::uint32_t start = kChunkStart;
  // Strictly greater, so that the last block stays behind for the end and root flags even when it
  // is full: 128 bytes take one pass here and leave 64. Empty input still yields one block, of
  // length 0.
  while (input.size() > kBlake3BlockLen) {
    cv = blake3_first8(blake3_compress(cv, blake3_block_words(input.data()), 0, kBlake3BlockLen, flags | start));
    start = 0;
    input = input.subspan(kBlake3BlockLen);
  }
  std::array<std::uint8_t, kBlake3BlockLen> last{};
  if (!input.empty()) {
    std::memcpy(last.data(), input.data(), input.size());
  }
  // `start` is still set here when the loop never ran, so a single block is both first and last of
  // its chunk.
  const Blake3Node node{cv, blake3_block_words(last.data()), 0, static_cast<std::uint32_t>(input.size()),
                        flags | start | kChunkEnd};
  node.root_bytes(out);
}

}  // namespace

Blake3Hasher::Blake3Hasher(const std::array<std::uint32_t, 8>& key, std::uint32_t flags) : key_(key), flags_(flags) {
  // The chunk's chaining value must begin as the key; its default of zeros would give a different
  // hash.
  reset_chunk(0);
}

Blake3Hasher Blake3Hasher::hash() { return Blake3Hasher(kBlake3Iv, 0); }

Blake3Hasher Blake3Hasher::keyed(Blake3Key key) { return Blake3Hasher(blake3_key_words(key), kKeyedHash); }

Blake3Hasher Blake3Hasher::derive_key(base::ConstByteSpan context) {
  return Blake3Hasher(context_key(context), kDeriveKeyMaterial);
}

void Blake3Hasher::reset_chunk(std::uint64_t counter) {
  chunk_.cv = key_;
  chunk_.counter = counter;
  // The old block bytes may stay: `block_len` bounds what is read of them.
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
}

// `total_chunks` counts the chunk being pushed and must not be 0, or the loop would not end. With
// 4 chunks the stack holds the pair 0-1 and chunk 2: chunk 3 merges with 2, then the result with
// 0-1, leaving one entry. Afterwards the stack has one entry per set bit of the count.
void Blake3Hasher::push_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  // Each completed subtree (a trailing zero bit of the chunk count) merges
  // with its left sibling on the stack.
  while ((total_chunks & 1) == 0) {
    // The popped value covers earlier input, so it is the left child. The merge can take its
    // chaining value at once, since update pushes a chunk only when more input follows, and so it
    // cannot be the root.
    cv = blake3_parent(stack_[--stack_len_], cv, key_, flags_).chaining_value();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Blake3Hasher::update(base::ConstByteSpan input) {
  while (!input.empty()) {
    // A full chunk is 15 blocks compressed and 64 bytes still buffered: 64 * 15 + 64 = 1024. Its
    // last block therefore never needs the start flag.
    const std::size_t chunk_len = kBlake3BlockLen * chunk_.blocks_compressed + chunk_.block_len;
    if (chunk_len == kBlake3ChunkLen) {
      // The last block of a chunk waits until more input shows the chunk
      // is not the last one, which the root flag would need.
      Blake3Node node{chunk_.cv, blake3_block_words(chunk_.block.data()), chunk_.counter, chunk_.block_len,
                      flags_ | kChunkEnd};
      push_cv(node.chaining_value(), chunk_.counter + 1);
      reset_chunk(chunk_.counter + 1);
      continue;
    }
    // A full block is compressed only once more input has arrived, because until then it could be
    // the one that needs the chunk end flag.
    if (chunk_.block_len == kBlake3BlockLen) {
      const std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      chunk_.cv = blake3_first8(blake3_compress(chunk_.cv, blake3_block_words(chunk_.block.data()), chunk_.counter,
                                                kBlake3BlockLen, flags_ | start));
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
    }
    const std::size_t take = std::min<std::size_t>(kBlake3BlockLen - chunk_.block_len, input.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, input.data(), take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    input = input.subspan(take);
  }
}

void Blake3Hasher::finalize(base::ByteSpan out) const {
  // Works on a copy padded with zeros and leaves the hasher unchanged, so updates may go on
  // afterwards.
  std::array<std::uint8_t, kBlake3BlockLen> last{};
  std::memcpy(last.data(), chunk_.block.data(), chunk_.block_len);
  const std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
  Blake3Node node{chunk_.cv, blake3_block_words(last.data()), chunk_.counter, chunk_.block_len,
                  flags_ | start | kChunkEnd};
  // Joins the open chunk with the waiting subtrees from the top of the stack, the most recent,
  // down to the oldest. For 4 chunks, chunk 3 joins chunk 2, then that pair joins 0-1. Only the
  // last node made gets the root flag, in root_bytes; with an empty stack that is the chunk
  // itself.
  for (std::size_t i = stack_len_; i > 0; --i) {
    node = blake3_parent(stack_[i - 1], node.chaining_value(), key_, flags_);
  }
  node.root_bytes(out);
}

void Blake3Hasher::one_shot(const std::array<std::uint32_t, 8>& key, std::uint32_t flags, base::ConstByteSpan input,
                            base::ByteSpan out) {
  if (input.size() <= kBlake3ChunkLen) {
    blake3_one_chunk(key, flags, input, out);
    return;
  }
  Blake3Hasher hasher(key, flags);
  hasher.update(input);
  hasher.finalize(out);
}

// First stage of key derivation: the context is hashed under the IV with its own flag, and the 32
// bytes of output become the key words for hashing the material.
std::array<std::uint32_t, 8> Blake3Hasher::context_key(base::ConstByteSpan context) {
  std::array<std::uint8_t, kBlake3KeyLen> bytes;
  one_shot(kBlake3Iv, kDeriveKeyContext, context, bytes);
  return blake3_key_words(bytes);
}

Blake3KeyDerivation::Blake3KeyDerivation(base::ConstByteSpan context)
    : context_key_(Blake3Hasher::context_key(context)) {}

void Blake3KeyDerivation::derive(base::ConstByteSpan key_material, base::ByteSpan out) const {
  Blake3Hasher::one_shot(context_key_, kDeriveKeyMaterial, key_material, out);
}

void blake3_hash(base::ConstByteSpan input, base::ByteSpan out) { Blake3Hasher::one_shot(kBlake3Iv, 0, input, out); }

void blake3_keyed_hash(Blake3Key key, base::ConstByteSpan input, base::ByteSpan out) {
  Blake3Hasher::one_shot(blake3_key_words(key), kKeyedHash, input, out);
}

void blake3_derive_key(base::ConstByteSpan context, base::ConstByteSpan key_material, base::ByteSpan out) {
  Blake3Hasher::one_shot(Blake3Hasher::context_key(context), kDeriveKeyMaterial, key_material, out);
}

}  // namespace vexa::crypto
