// ChaCha20-Poly1305 (RFC 8439) for x86-64 processors with AVX2 but not the
// AVX-512 road (see chacha_poly_wide.hpp): eight keystream blocks per pass,
// one 32-bit word of each in a lane of a 256-bit register, and Poly1305 in
// 64-bit limbs on the general-purpose multiplier, its blocks woven between
// the quarter rounds of the pass over the same 512 bytes. The keystream
// keeps the vector units busy and Poly1305 the integer ones, so the hash
// runs in the keystream's shadow instead of after it as the library's
// two passes over each message do. A whole message's last blocks take one
// more such pass, or, up to four, one block per 128-bit register; a whole
// seal's key block may ride in its first pass.
//
// Internal to this library: `AeadContext` is the one user.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/buffer.hpp"
#include "crypto/aead.hpp"

#if defined(__x86_64__)
#define VEXA_AVX2_CHACHA 1
#else
#define VEXA_AVX2_CHACHA 0
#endif

#if VEXA_AVX2_CHACHA

namespace vexa::crypto::detail {

// True when this processor (and its operating system) runs the code
// below; asked once per process.
bool avx2_chacha_supported();

// Poly1305 in 64-bit limbs: a 130-bit accumulator in three words.
class Poly1305Words {
 public:
  // A message under its one-time key (r, then s).
  void start(const std::uint8_t* key);
  // Bytes of the message, in any pieces.
  void update(const std::uint8_t* data, std::size_t n);
  // Zeros up to a 16-byte boundary, as the AEAD pads each part.
  void pad();
  // The tag of what was given, 16 bytes.
  void finish(std::uint8_t* tag);
  // `count` whole 16-byte blocks, each with its 2^128 bit; only while no
  // block is cut.
  void blocks(const std::uint8_t* data, std::size_t count);
  bool between_blocks() const { return partial_len_ == 0; }

  // r (s1 = 5/4 of its high word) and the accumulator: what a block
  // touches, copied out where a pass weaves blocks in, so that they stay
  // in registers there.
  struct Words {
    std::uint64_t r0 = 0, r1 = 0, s1 = 0;
    std::uint64_t h0 = 0, h1 = 0, h2 = 0;
  };
  // One whole block, with its 2^128 bit.
  [[gnu::always_inline]] static inline void absorb(Words& w, const std::uint8_t* m);
  // A block under a key read from memory: the message's own r with the
  // 2^128 bit, or `kIdle`, which leaves the accumulator as it was (a zero
  // block, no 2^128 bit, r = 1). A pass's fixed slots that outnumber the
  // blocks left to hash take idle ones.
  struct Key {
    std::uint64_t r0, r1, s1, top;
  };
  static constexpr Key kIdle{1, 0, 0, 0};
  [[gnu::always_inline]] static inline void absorb_keyed(Words& w, const std::uint8_t* m, const Key& key);
  Words& words() { return w_; }

 private:
  Words w_;
  std::uint64_t pad_[2] = {};
  std::uint8_t partial_[16] = {};
  unsigned partial_len_ = 0;
};

class Avx2ChachaPoly {
 public:
  // Null for a key of another length than 32 bytes or a processor without
  // AVX2.
  static Avx2ChachaPoly* create(base::ConstByteSpan key);
  // Wipes the key material, then frees.
  static void destroy(Avx2ChachaPoly* aead) noexcept;

  // A whole message in one call: `in` into `out` (as long; the same bytes
  // or apart), the tag written (seal) or checked in constant time (open).
  // An open decrypts as it hashes: on false `out` holds unauthenticated
  // bytes, which the caller drops. False also past the 32-bit block
  // counter's limit.
  bool seal(AeadNonce nonce, base::ConstByteSpan aad, const std::uint8_t* in, std::uint8_t* out, std::size_t n,
            std::uint8_t* tag);
  bool open(AeadNonce nonce, base::ConstByteSpan aad, const std::uint8_t* in, std::uint8_t* out, std::size_t n,
            const std::uint8_t* tag);
  // The same into two places: the first `split` bytes of plaintext into
  // `out`, the other n - split into `tail`; the tag is checked before a
  // byte is written.
  bool open_split(AeadNonce nonce, base::ConstByteSpan aad, const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                  std::size_t split, std::uint8_t* tail, const std::uint8_t* tag);

  // A message in steps: start, updates of any length (false past the
  // counter's limit), then finish (seal) or check (open). An update that
  // opens hashes its ciphertext before it decrypts, so `out` may be `in`.
  void start(AeadNonce nonce, base::ConstByteSpan aad);
  bool update(const std::uint8_t* in, std::uint8_t* out, std::size_t n, bool decrypt);
  void finish(std::uint8_t* tag);
  bool check(const std::uint8_t* tag);

 private:
  Avx2ChachaPoly() = default;
  // The nonce into the state, Poly1305 keyed from block 0, the associated
  // data hashed and padded; the counter at the first data block.
  void begin(AeadNonce nonce, base::ConstByteSpan aad);
  void set_nonce(AeadNonce nonce);
  // Poly1305 keyed from `key_block`, the associated data hashed and padded,
  // the counter at `counter`.
  void key_poly(const std::uint8_t* key_block, std::uint32_t counter, base::ConstByteSpan aad);
  // What a step hashes: the ciphertext read (open), the ciphertext
  // written (seal), or nothing (the second go of a split open).
  enum class Hash : std::uint8_t { Input, Output, None };
  // n bytes of text from where the message stands, `in` into `out`.
  void step(const std::uint8_t* in, std::uint8_t* out, std::size_t n, Hash what);
  // `count` passes of the text from counter_ on, hashed on the way but a
  // seal's last: that one's ciphertext is returned, to be hashed by the
  // caller (null when none is left).
  const std::uint8_t* passes(const std::uint8_t* in, std::uint8_t* out, std::size_t count, Hash what);
  // Whole blocks of the text from counter_ on, hashed on the way.
  void crypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, Hash what);
  void hash(const std::uint8_t* in, const std::uint8_t* out, std::size_t n, Hash what);
  // The last n (257 .. 511) bytes of a whole open in one pass that also
  // hashes them, their padding and the lengths; the tag into `tag`.
  void open_last_pass(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint8_t* tag);
  // The last n (below a pass) bytes of a whole message in one keystream
  // call, hashed apart.
  void crypt_rest(const std::uint8_t* in, std::uint8_t* out, std::size_t n, Hash what);
  // The last n (257 .. 511) bytes of a whole seal after its passes: the
  // pass `behind` hashed under their keystream, then their ciphertext.
  void seal_last_pass(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const std::uint8_t* behind);
  // A whole message of up to seven blocks, the key block made in the same
  // keystream call as its blocks; hashed apart.
  void short_message(AeadNonce nonce, base::ConstByteSpan aad, const std::uint8_t* in, std::uint8_t* out,
                     std::size_t n, Hash what);
  // A whole seal with block 0 (the Poly1305 key) made in its first
  // keystream call, beside the first seven data blocks, not in a call of
  // its own.
  void seal_key_in_first_pass(AeadNonce nonce, base::ConstByteSpan aad, const std::uint8_t* in, std::uint8_t* out,
                              std::size_t n, std::uint8_t* tag);
  // The two lengths as Poly1305 closes the message with them.
  void lengths_block(std::uint8_t* block) const;
  void tag_of(std::uint8_t* tag);

  // Constants, key, block counter, nonce: ChaCha's sixteen input words.
  alignas(32) std::uint32_t state_[16];
  // The stepped message: the rest of the block a cut update began.
  alignas(32) std::uint8_t keystream_[64];
  unsigned keystream_at_ = 0;
  unsigned keystream_len_ = 0;
  std::uint32_t counter_ = 0;
  std::uint64_t aad_len_ = 0;
  std::uint64_t text_len_ = 0;
  Poly1305Words poly_;
};

}  // namespace vexa::crypto::detail

#endif
