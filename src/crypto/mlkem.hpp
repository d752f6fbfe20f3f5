// ML-KEM-768, the module-lattice key encapsulation of FIPS 203, in
// constant time: no branch and no memory index depends on a secret byte,
// and decapsulation compares the re-encrypted ciphertext with a
// constant-time compare before it picks the real or the rejection secret.
// Keys and ciphertexts are the standard's byte encodings.
#pragma once

#include <cstddef>

#include "base/buffer.hpp"

namespace vexa::crypto {

inline constexpr std::size_t kMlKem768EncapsKeyLen = 1184;
inline constexpr std::size_t kMlKem768DecapsKeyLen = 2400;
inline constexpr std::size_t kMlKem768CiphertextLen = 1088;
inline constexpr std::size_t kMlKemSharedSecretLen = 32;
inline constexpr std::size_t kMlKemSeedLen = 32;

// The key pair of the two 32-byte seeds d and z into `ek` (1184 bytes)
// and `dk` (2400 bytes); other sizes are a fault of the caller's code.
void mlkem768_keygen(base::ConstByteSpan d, base::ConstByteSpan z, base::ByteSpan ek, base::ByteSpan dk);
// A key pair from the library's generator; false when it cannot deliver.
bool mlkem768_generate(base::ByteSpan ek, base::ByteSpan dk);

// Whether `ek` is an encapsulation key: 1184 bytes whose every 12-bit
// coefficient is below the modulus.
bool mlkem768_encaps_key_valid(base::ConstByteSpan ek);

// The ciphertext (1088 bytes) and the 32-byte secret for the 32-byte
// message `m`; false, writing nothing, when `ek` is not valid (or a
// buffer has another size).
bool mlkem768_encaps(base::ConstByteSpan ek, base::ConstByteSpan m, base::ByteSpan ciphertext, base::ByteSpan secret);
// The same with a message from the library's generator.
bool mlkem768_encaps_random(base::ConstByteSpan ek, base::ByteSpan ciphertext, base::ByteSpan secret);

// The 32-byte secret of `ciphertext`; a ciphertext made for another key
// gives the key's pseudorandom rejection secret, not an error. False only
// for a key, ciphertext or output of the wrong length and for a key whose embedded
// hash does not match its encapsulation key.
bool mlkem768_decaps(base::ConstByteSpan dk, base::ConstByteSpan ciphertext, base::ByteSpan secret);

}  // namespace vexa::crypto
