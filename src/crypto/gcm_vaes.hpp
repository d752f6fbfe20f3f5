// AES-GCM of our own for x86-64 processors with the wide AES and carry-less
// multiply instructions (VAES, VPCLMULQDQ): four blocks per instruction with
// AVX-512, two without, sixteen in flight, GHASH over precomputed powers of H
// with one reduction per sixteen blocks. Where the processor lacks them
// (and on every other architecture, which builds none of this) the AEAD
// contexts keep OpenSSL's EVP.
//
// Internal to this library: `AeadContext` is the one user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/buffer.hpp"
#include "crypto/aead.hpp"

#if defined(__x86_64__)
#define VEXA_VAES_GCM 1
#else
#define VEXA_VAES_GCM 0
#endif

#if VEXA_VAES_GCM

namespace vexa::crypto::detail {

// The register width a batch works in: 256 bits (AVX2), or 512 (AVX-512).
enum class GcmWidth { Ymm, Zmm };

// The widest this processor (and its operating system, for the wide
// registers) runs the code below in, none when it runs none; asked once
// per process.
std::optional<GcmWidth> widest_gcm();
bool vaes_gcm_supported();

// One key's round keys and powers of H, and the message under way. Made
// only on a processor that runs it; wiped when it goes.
class VaesGcm {
 public:
  // Null for a key of neither 16 nor 32 bytes or a processor without the
  // instructions.
  static VaesGcm* create(base::ConstByteSpan key);
  // The same in a given width (the tests hold each against the library);
  // null for one wider than the processor runs.
  static VaesGcm* create(base::ConstByteSpan key, GcmWidth width);
  // Wipes the key material, then frees.
  static void destroy(VaesGcm* gcm) noexcept;

  // A whole message in one call: `in` into `out` (as long; the same bytes
  // or apart), the tag written (seal) or checked in constant time (open).
  // False past GCM's message limit, or (open) for a tag that does not
  // match; `out` then holds unauthenticated bytes the caller drops.
  bool seal(AeadNonce nonce, base::ConstByteSpan aad, const std::uint8_t* in, std::uint8_t* out, std::size_t n,
            std::uint8_t* tag);
  bool open(AeadNonce nonce, base::ConstByteSpan aad, const std::uint8_t* in, std::uint8_t* out, std::size_t n,
            const std::uint8_t* tag);
  // The same into two places: the first `split` bytes of plaintext into
  // `out`, the other n - split into `tail`.
  bool open_split(AeadNonce nonce, base::ConstByteSpan aad, const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                  std::size_t split, std::uint8_t* tail, const std::uint8_t* tag);

  // A message in steps: start, updates of any length (false past GCM's
  // message limit), then finish (seal) or check (open).
  void start(AeadNonce nonce, base::ConstByteSpan aad);
  bool update(const std::uint8_t* in, std::uint8_t* out, std::size_t n, bool decrypt);
  void finish(std::uint8_t* tag);
  bool check(const std::uint8_t* tag);

 private:
  VaesGcm() = default;
  void set_key(const std::uint8_t* key, std::size_t len);
  // Whole blocks, or a message's last bytes: keystream and hash.
  void crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t n, bool decrypt);
  void tag_of(std::uint8_t* tag);

  // Round keys, then H^16 .. H^1 in the form the multiply takes (each
  // block byte-reversed and times x, see the .cpp), highest first so the
  // last k blocks of a batch take the last k entries.
  alignas(64) std::uint8_t round_keys_[15][16];
  alignas(64) std::uint8_t powers_[16][16];
  // The message under way: the GHASH accumulator (byte-reversed), the
  // next counter block (byte-reversed, so its 32-bit counter is a lane's
  // low word), E(K, J0) for the tag, and a block cut short by an update:
  // its keystream and the ciphertext bytes not yet hashed.
  alignas(16) std::uint8_t hash_[16];
  alignas(16) std::uint8_t counter_[16];
  alignas(16) std::uint8_t tag_mask_[16];
  alignas(16) std::uint8_t keystream_[16];
  alignas(16) std::uint8_t pending_[16];
  std::uint64_t aad_len_ = 0;
  std::uint64_t text_len_ = 0;
  unsigned rounds_ = 0;
  unsigned pending_len_ = 0;
  bool zmm_ = false;
};

}  // namespace vexa::crypto::detail

#endif
