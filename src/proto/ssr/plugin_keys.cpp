/*
 * Derives short keys and does the block, counter and tag steps needed around packet framing. Both
 * evp16 overloads end in the one that takes a text salt. counter_key builds a fresh buffer for
 * each call, while CounterKey gives the same bytes from a buffer it reuses.
 */
#include "proto/ssr/plugin_keys.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/base64.hpp"
#include "base/wire.hpp"
#include "crypto/aes_block.hpp"
#include "proto/shadowsocks/evp_bytes_to_key.hpp"

namespace vexa::proto::ssr {

namespace {

std::string b64(base::ConstByteSpan bytes) {
  return base::base64_encode(bytes, base::Base64Alphabet::Standard, base::Base64Padding::Padded);
}

}  // namespace

base::Bytes evp16(base::ConstByteSpan first, std::string_view salt) {
  const std::string text = b64(first) + std::string(salt);
  return shadowsocks::evp_bytes_to_key(base::text_bytes(text), 16);
}

base::Bytes evp16(base::ConstByteSpan first, base::ConstByteSpan second) { return evp16(first, b64(second)); }

std::array<std::uint8_t, 16> aes128_encrypt_block(base::ConstByteSpan key, base::ConstByteSpan block) {
  std::array<std::uint8_t, 16> in{};
  // A shorter block is padded with zeros, and bytes past the sixteenth are ignored.
  std::copy_n(block.begin(), std::min<std::size_t>(16, block.size()), in.begin());
  std::array<std::uint8_t, 16> out{};
  auto aes = crypto::AesBlock::create_encrypt_only(key);
  if (!aes || !aes->encrypt(in, out)) {
    std::fputs("ssr: AES-128 of a header block failed\n", stderr);
    std::abort();
  }
  return out;
}

base::Bytes counter_key(base::ConstByteSpan user_key, std::uint32_t counter) {
  base::Bytes key(user_key.begin(), user_key.end());
  base::WireWriter(key).le32(counter);
  return key;
}

StreamDecode pass_through(base::ByteSpan out, base::ConstByteSpan in, std::size_t& placed) {
  const std::size_t n = std::min(out.size(), in.size());
  std::copy_n(in.begin(), n, out.begin());
  placed += n;
  return StreamDecode{n, n < in.size()};
}

base::ConstByteSpan CounterKey::at(base::ConstByteSpan user_key, std::uint32_t counter) {
  // Only the size is compared, so one CounterKey must serve a single user key: another of equal
  // length would not replace the old bytes. The returned view shows the latest counter only.
  if (key_.size() != user_key.size() + 4) key_ = counter_key(user_key, counter);
  base::wire::store_le32(base::ByteSpan(key_).last(4), counter);
  return key_;
}

bool tag_matches(base::ConstByteSpan tag, base::ConstByteSpan expected) {
  // The size test must come first, as this form of std::equal does not check the end of `tag`.
  return tag.size() >= expected.size() && std::equal(expected.begin(), expected.end(), tag.begin());
}

}  // namespace vexa::proto::ssr
