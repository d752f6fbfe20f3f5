/*
 * Stretches a password into a key of the requested length by chaining MD5 digests.
 */
#include "proto/shadowsocks/evp_bytes_to_key.hpp"

#include <algorithm>

#include "base/md5.hpp"

namespace vexa::proto::shadowsocks {

base::Bytes evp_bytes_to_key(base::ConstByteSpan password, std::size_t key_len) {
  base::Bytes key;
  key.reserve(key_len);
  base::Bytes input;
  base::Md5Digest digest{};
  while (key.size() < key_len) {
    input.clear();
    // The first round has no digest to chain, so it hashes the password alone.
    if (!key.empty()) input.insert(input.end(), digest.begin(), digest.end());
    input.insert(input.end(), password.begin(), password.end());
    digest = base::md5_digest(input);
    // A 24-byte key takes 16 bytes, then 8.
    const std::size_t take = std::min(digest.size(), key_len - key.size());
    key.insert(key.end(), digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return key;
}

}  // namespace vexa::proto::shadowsocks
