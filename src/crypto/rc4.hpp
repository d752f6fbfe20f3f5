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
  // As `apply_beside_hmac_md5`, with `N` HMAC-MD5s (2, 4, or 8 where
  // `hmac_md5_lanes()` is 8, as eight need AVX2) of `N` messages of one
  // length, each under its own key, worked side by side with `apply(data)`:
  // independent MD5 chains fill the gaps each leaves, where one chain alone
  // waits on its own latency. No message may overlap `data`.
  template <std::size_t N>
  std::array<std::array<std::uint8_t, 16>, N> apply_beside_hmac_md5s(
      base::ByteSpan data, const std::array<base::ConstByteSpan, N>& keys,
      const std::array<base::ConstByteSpan, N>& messages);

  // The most messages `apply_beside_hmac_md5s` is worth giving at once on
  // this processor: eight on x86-64 with AVX2, four where a vector register
  // holds four MD5 chains' words, else two (the results are the same
  // whichever; only the speed differs).
  static std::size_t hmac_md5_lanes();
#if defined(__x86_64__)
  static constexpr std::size_t kHmacMd5MaxLanes = 8;
#elif defined(__SSE2__)
  static constexpr std::size_t kHmacMd5MaxLanes = 4;
#else
  static constexpr std::size_t kHmacMd5MaxLanes = 2;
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
#if defined(__x86_64__)
extern template std::array<std::array<std::uint8_t, 16>, 8> Rc4::apply_beside_hmac_md5s<8>(
    base::ByteSpan, const std::array<base::ConstByteSpan, 8>&, const std::array<base::ConstByteSpan, 8>&);
#endif

}  // namespace vexa::crypto
