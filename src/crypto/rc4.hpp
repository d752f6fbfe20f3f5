// RC4, the keystream of the rc4-md5 method and of auth_chain's per-packet
// masks. OpenSSL 3 keeps it only in its legacy provider, which the router's
// static build does not carry, so it is written here.
#pragma once

#include <array>
#include <cstdint>

#include "base/buffer.hpp"

namespace vexa::crypto {

class Rc4 {
 public:
  // The standard key schedule over the key repeated to 256 bytes; no
  // output is discarded. The key must not be empty (1 to 256 bytes).
  explicit Rc4(base::ConstByteSpan key);
  Rc4(const Rc4&) = default;
  Rc4& operator=(const Rc4&) = default;
  ~Rc4();

  // XORs the next bytes of the keystream into `data`; calls may cut the
  // stream anywhere.
  void apply(base::ByteSpan data);

  // `apply(data)` and the HMAC-MD5 (RFC 2104) of `message` under `key`,
  // returned, worked in one pass: RC4 and MD5 are each a chain of
  // dependent steps, and a core runs two independent chains side by side in
  // little more than the time of one. `data` must not overlap `message`.
  std::array<std::uint8_t, 16> apply_beside_hmac_md5(base::ByteSpan data, base::ConstByteSpan key,
                                                     base::ConstByteSpan message);
  // As `apply_beside_hmac_md5`, with two HMAC-MD5s of two messages of one
  // length, each under its own key, worked side by side with `apply(data)`:
  // two independent MD5 chains fill the gaps each leaves, where one chain
  // alone waits on its own latency. No message may overlap `data`.
  std::array<std::array<std::uint8_t, 16>, 2> apply_beside_two_hmac_md5(
      base::ByteSpan data, const std::array<base::ConstByteSpan, 2>& keys,
      const std::array<base::ConstByteSpan, 2>& messages);

 private:
  std::array<std::uint8_t, 256> s_;
  std::uint8_t i_ = 0;
  std::uint8_t j_ = 0;
};

}  // namespace vexa::crypto
