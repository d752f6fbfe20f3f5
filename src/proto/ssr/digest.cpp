/*
 * Computes HMAC and plain digests through the crypto library, aborting the process if it fails,
 * and writes the padding header that the frame encoders and decoders must agree on.
 */
#include "proto/ssr/digest.hpp"

#include <cstdlib>

#include "crypto/hash.hpp"
#include "crypto/hmac.hpp"

namespace vexa::proto::ssr {

namespace {

// `N` must be the output length of `kind`, as the tag array is sized by it alone.
template <std::size_t N>
std::array<std::uint8_t, N> keyed(crypto::Digest kind, base::ConstByteSpan key, base::ConstByteSpan message) {
  std::array<std::uint8_t, N> tag{};
  // Only a library without MD5 or SHA-1 fails here; nothing could be sent
  // or checked without them.
  if (!crypto::hmac(kind, key, message, tag)) std::abort();
  return tag;
}

}  // namespace

std::array<std::uint8_t, 20> hmac_sha1(base::ConstByteSpan key, base::ConstByteSpan message) {
  return keyed<20>(crypto::Digest::Sha1, key, message);
}

std::array<std::uint8_t, 16> hmac_md5(base::ConstByteSpan key, base::ConstByteSpan message) {
  return keyed<16>(crypto::Digest::Md5, key, message);
}

base::Bytes digest(bool md5, base::ConstByteSpan data) {
  const crypto::Digest kind = md5 ? crypto::Digest::Md5 : crypto::Digest::Sha1;
  base::Bytes out(crypto::digest_len(kind));
  if (!crypto::hash(kind, data, out)) std::abort();
  return out;
}

void push_rand_len(base::Bytes& out, base::ConstByteSpan padding) {
  const std::size_t n = padding.size();
  // With 127 bytes the header is the single byte 128; with 128 the total is 131, written FF 00 83.
  // The short form never exceeds 128, so a leading FF always marks the long one.
  if (n < 128) {
    out.push_back(static_cast<std::uint8_t>(n + 1));
  } else {
    const std::size_t total = n + 3;
    out.push_back(0xFF);
    out.push_back(static_cast<std::uint8_t>(total >> 8));
    out.push_back(static_cast<std::uint8_t>(total));
  }
  out.insert(out.end(), padding.begin(), padding.end());
}

}  // namespace vexa::proto::ssr
