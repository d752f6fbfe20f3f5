// RC4, the keystream of the rc4-md5 method and of auth_chain's per-packet
// masks. OpenSSL 3 keeps it only in its legacy provider, which the router's
// static build does not carry, so it is written here.
#pragma once

#include <array>
#include <cstddef>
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
  // As `apply_beside_hmac_md5`, with `N` HMAC-MD5s (2 or 4) of `N` messages
  // of one length, each under its own key, worked side by side with
  // `apply(data)`: independent MD5 chains fill the gaps each leaves, where
  // one chain alone waits on its own latency. No message may overlap
  // `data`.
  template <std::size_t N>
  std::array<std::array<std::uint8_t, 16>, N> apply_beside_hmac_md5s(
      base::ByteSpan data, const std::array<base::ConstByteSpan, N>& keys,
      const std::array<base::ConstByteSpan, N>& messages);

  // The most messages `apply_beside_hmac_md5s` is worth giving at once on
  // this host: four where a vector register holds four MD5 chains' words,
  // else two (the code is the same either way; only the speed differs).
#if defined(__SSE2__)
  static constexpr std::size_t kHmacMd5Lanes = 4;
#else
  static constexpr std::size_t kHmacMd5Lanes = 2;
#endif

 private:
  std::array<std::uint8_t, 256> s_;
  std::uint8_t i_ = 0;
  std::uint8_t j_ = 0;
};

extern template std::array<std::array<std::uint8_t, 16>, 2> Rc4::apply_beside_hmac_md5s<2>(
    base::ByteSpan, const std::array<base::ConstByteSpan, 2>&, const std::array<base::ConstByteSpan, 2>&);
extern template std::array<std::array<std::uint8_t, 16>, 4> Rc4::apply_beside_hmac_md5s<4>(
    base::ByteSpan, const std::array<base::ConstByteSpan, 4>&, const std::array<base::ConstByteSpan, 4>&);

}  // namespace vexa::crypto
