// The key a classic Shadowsocks or ShadowsocksR method derives from its
// password.
#pragma once

#include <cstddef>

#include "base/buffer.hpp"

namespace vexa::proto::shadowsocks {

// OpenSSL's EVP_BytesToKey with MD5, no salt and one round, key part only:
// D1 = MD5(password), Di = MD5(Di-1 || password), concatenated and cut to
// exactly `key_len` bytes. The password is taken as raw bytes; an empty one
// is allowed.
base::Bytes evp_bytes_to_key(base::ConstByteSpan password, std::size_t key_len);

}  // namespace vexa::proto::shadowsocks
