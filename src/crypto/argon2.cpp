/*
 * Computes an Argon2id tag with one libsodium call and wipes the output if any step fails.
 */
#include "crypto/argon2.hpp"

#include <sodium.h>

#include "crypto/sodium.hpp"
#include "crypto/wipe.hpp"

namespace vexa::crypto {

static_assert(crypto_pwhash_argon2id_SALTBYTES == kArgon2SaltLen);

bool argon2id(base::ConstByteSpan password, base::ConstByteSpan salt, const Argon2Cost& cost, base::ByteSpan tag) {
  // The salt length is tested before the call because libsodium takes the salt as a bare pointer
  // and reads 16 bytes. Its memory limit is in bytes: 8 KiB becomes 8192.
  const bool ok = detail::sodium_ready() && salt.size() == kArgon2SaltLen &&
                  crypto_pwhash_argon2id(tag.data(), tag.size(), reinterpret_cast<const char*>(password.data()),
                                         password.size(), salt.data(), cost.passes, std::size_t{cost.memory_kib} * 1024,
                                         crypto_pwhash_argon2id_ALG_ARGON2ID13) == 0;
  if (!ok) secure_wipe(tag);
  return ok;
}

}  // namespace vexa::crypto
