// The bodies of TLS 1.2's key-exchange messages for ECDHE (RFC 8422):
// what a ServerKeyExchange carries (the curve, the server's point, the
// signature over them) and what a ClientKeyExchange answers with.
#pragma once

#include <cstdint>

#include "base/buffer.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/messages.hpp"
#include "tls/codec/reader.hpp"

namespace vexa::tls::codec {

// A named curve and a public point of 1 to 255 bytes.
struct EcdheServerParams {
  NamedGroup named_group{};
  base::Bytes public_key;

  // End of input inside the curve type is MissingData("ECCurveType"); a
  // curve type other than named_curve is UnsupportedCurveType.
  static DecodeResult<EcdheServerParams> read(Reader& r);
  // The bytes a ServerKeyExchange signature covers.
  void encode(base::Bytes& out) const;
  friend bool operator==(const EcdheServerParams&, const EcdheServerParams&) = default;
};

struct EcdheServerKeyExchange {
  EcdheServerParams params;
  DigitallySignedStruct signature;

  // The whole body: parameters, then the signature, then nothing.
  static DecodeResult<EcdheServerKeyExchange> read(base::ConstByteSpan body);
  void encode(base::Bytes& out) const;
  friend bool operator==(const EcdheServerKeyExchange&, const EcdheServerKeyExchange&) = default;
};

// The client's point with its one-byte length.
ClientKeyExchangePayload ecdhe_client_key_exchange(base::ConstByteSpan public_key);

}  // namespace vexa::tls::codec
