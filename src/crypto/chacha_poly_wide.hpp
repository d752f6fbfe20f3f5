// ChaCha20-Poly1305 (RFC 8439) with a keystream of our own for x86-64
// processors with AVX-512: sixteen blocks per pass, one 32-bit word of each
// in a lane (and up to four more beside them, one per 128-bit lane), and
// the message's first pass producing the Poly1305 key block together with
// the first data blocks. The library's ChaCha20-Poly1305
// makes three keystream calls per message (the key block, the whole
// blocks, the cut last block), which for the ~2 KiB chunks of the chunked
// protocols costs as much as the bulk. Poly1305 is ours too, on the 52-bit
// multiply instructions (see poly1305_ifma.hpp). Where the processor lacks
// AVX-512 with them (and on every other architecture, which builds none of
// this) the AEAD contexts keep OpenSSL's EVP.
//
// Internal to this library: `AeadContext` is the one user.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/buffer.hpp"
#include "crypto/aead.hpp"
#include "crypto/poly1305_ifma.hpp"

#if defined(__x86_64__)
#define VEXA_WIDE_CHACHA 1
#else
#define VEXA_WIDE_CHACHA 0
#endif

#if VEXA_WIDE_CHACHA

namespace vexa::crypto::detail {

// True when this processor (and its operating system, for the wide
// registers) runs the keystream below; asked once per process.
bool wide_chacha_supported();

// One key's state and the message under way. Made only on a processor
// that runs it; the key wiped when it goes.
class WideChachaPoly {
 public:
  // Null for a key of another length than 32 bytes or a processor without
  // the instructions.
  static WideChachaPoly* create(base::ConstByteSpan key);
  // Wipes the key material, then frees.
  static void destroy(WideChachaPoly* aead) noexcept;

  // A whole message in one call: `in` into `out` (as long; the same bytes
  // or apart), the tag written (seal) or checked in constant time (open).
  // An open checks the tag before it writes a byte: on false `out` is
  // untouched. False also past the 32-bit block counter's limit.
  bool seal(AeadNonce nonce, base::ConstByteSpan aad, const std::uint8_t* in, std::uint8_t* out, std::size_t n,
            std::uint8_t* tag);
  bool open(AeadNonce nonce, base::ConstByteSpan aad, const std::uint8_t* in, std::uint8_t* out, std::size_t n,
            const std::uint8_t* tag);
  // The same into two places: the first `split` bytes of plaintext into
  // `out`, the other n - split into `tail`.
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
  WideChachaPoly() = default;
  // The nonce into the state, the key block made and Poly1305 keyed with
  // it, the associated data hashed; the first data blocks' keystream
  // (`blocks` of them, up to 19) left in `ks` behind the key block.
  void begin(AeadNonce nonce, base::ConstByteSpan aad, unsigned blocks, std::uint8_t* ks);
  // The same short of the associated data, for a message whose Poly1305
  // input goes through one run.
  void begin_key(AeadNonce nonce, unsigned blocks, std::uint8_t* ks);
  // The text's length padded, the lengths block, the tag.
  void tag_of(std::uint8_t* tag);
  // The tag of associated data and text in one run (Poly1305 keyed by
  // begin_key, nothing hashed yet).
  void tag_of_run(base::ConstByteSpan aad, const std::uint8_t* text, std::size_t n, std::uint8_t* tag);

  // Constants, key, block counter, nonce: ChaCha's sixteen input words.
  alignas(64) std::uint32_t state_[16];
  // The stepped message: the rest of the block a cut update began, the
  // next block's counter, the lengths for the tag.
  alignas(64) std::uint8_t keystream_[64];
  unsigned keystream_at_ = 0;
  unsigned keystream_len_ = 0;
  std::uint32_t counter_ = 0;
  std::uint64_t aad_len_ = 0;
  std::uint64_t text_len_ = 0;
  Poly1305Ifma poly_;
};

}  // namespace vexa::crypto::detail

#endif
