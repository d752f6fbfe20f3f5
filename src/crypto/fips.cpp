/*
 * Asks OpenSSL's default library context once, even under concurrent first calls.
 */
#include "crypto/fips.hpp"

#include <openssl/evp.h>

namespace vexa::crypto {

bool fips_mode() {
  static const bool enabled = EVP_default_properties_is_fips_enabled(nullptr) == 1;
  return enabled;
}

}  // namespace vexa::crypto
