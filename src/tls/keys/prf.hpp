// The TLS 1.2 PRF as the TLS 1.2 suites carry it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "base/buffer.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/error.hpp"
#include "tls/keys/kx.hpp"

namespace vexa::tls::keys {

class Tls12Prf {
 public:
  virtual ~Tls12Prf() = default;
  // The master secret: completes the exchange for TLS 1.2 and fills the 48
  // bytes with PRF(shared secret, label, seed); a refused share leaves them
  // unwritten.
  codec::TlsResult<void> for_key_exchange(std::span<std::uint8_t, 48> out, std::unique_ptr<KeyExchange> kx,
                                          base::ConstByteSpan peer_share, base::ConstByteSpan label,
                                          base::ConstByteSpan seed) const;
  virtual void for_secret(base::ByteSpan out, base::ConstByteSpan secret, base::ConstByteSpan label,
                          base::ConstByteSpan seed) const = 0;
  virtual bool fips() const = 0;
};

const Tls12Prf& tls12_prf_sha256();
const Tls12Prf& tls12_prf_sha384();

}  // namespace vexa::tls::keys
