#include "crypto/argon2.hpp"

#include <argon2.h>

#include "crypto/wipe.hpp"

namespace vexa::crypto {

bool argon2id(base::ConstByteSpan password, base::ConstByteSpan salt, const Argon2Cost& cost, base::ByteSpan tag) {
  const int rc = argon2id_hash_raw(cost.passes, cost.memory_kib, cost.lanes, password.data(), password.size(),
                                   salt.data(), salt.size(), tag.data(), tag.size());
  if (rc == ARGON2_OK) return true;
  secure_wipe(tag);
  return false;
}

}  // namespace vexa::crypto
