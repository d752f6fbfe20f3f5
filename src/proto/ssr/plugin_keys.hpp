// The key steps auth_aes128 and auth_chain share: a 16-byte key from base64
// texts through EVP_BytesToKey, one AES-128 block, and the frame checks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/buffer.hpp"
#include "proto/ssr/protocol.hpp"

namespace vexa::proto::ssr {

// EVP_BytesToKey (MD5, 16 bytes) of base64(`first`) followed by `salt`.
base::Bytes evp16(base::ConstByteSpan first, std::string_view salt);
// The same with base64(`second`) as the salt.
base::Bytes evp16(base::ConstByteSpan first, base::ConstByteSpan second);

// One AES-128 block under a 16-byte key (AES-128-CBC with a zero IV over
// one block).
std::array<std::uint8_t, 16> aes128_encrypt_block(base::ConstByteSpan key, base::ConstByteSpan block);

// `user_key` followed by the packet counter, little-endian.
base::Bytes counter_key(base::ConstByteSpan user_key, std::uint32_t counter);

// The same kept in one buffer for every packet of a connection: the user
// key stays, the counter behind it changes.
class CounterKey {
 public:
  base::ConstByteSpan at(base::ConstByteSpan user_key, std::uint32_t counter);

 private:
  base::Bytes key_;
};

// Whether the first `n` bytes of `tag` are `expected`.
bool tag_matches(base::ConstByteSpan tag, base::ConstByteSpan expected);

inline std::unexpected<ProtocolError> refuse(std::string message) {
  return std::unexpected(ProtocolError{std::move(message)});
}

inline void append(base::Bytes& out, base::ConstByteSpan data) { out.insert(out.end(), data.begin(), data.end()); }

// A stream decode past a refusal: the bytes as they came, as far as `out`
// has room.
StreamDecode pass_through(base::ByteSpan out, base::ConstByteSpan in, std::size_t& placed);

inline base::Bytes random_bytes(rt::RuntimeRand& rand, std::size_t n) {
  base::Bytes out(n);
  rand.fill_bytes(out);
  return out;
}

// A framed plugin's connection-free decode: its stream decode on a copy,
// so the plugin itself never changes.
template <class Plugin>
ProtocolResult<> decode_on_copy(const Plugin& plugin, base::Bytes& out, base::ConstByteSpan data) {
  Plugin copy = plugin;
  auto used = copy.decode_stream(out, data);
  if (!used) return std::unexpected(std::move(used.error()));
  return {};
}

}  // namespace vexa::proto::ssr
