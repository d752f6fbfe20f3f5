/*
 * Hands a non-empty span to OPENSSL_cleanse and skips an empty one.
 */
#include "crypto/wipe.hpp"

#include <openssl/crypto.h>

namespace vexa::crypto {

void secure_wipe(base::ByteSpan bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace vexa::crypto
