/*
 * Turns the ECDHE parts of a TLS 1.2 key exchange into typed values and back. The server's curve,
 * point and signature go both ways, while the client's point is only written here. Reading a whole
 * ServerKeyExchange runs the parameter and signature reads in turn on one Reader, so each starts
 * where the one before it stopped.
 */
#include "tls/codec/key_exchange_params.hpp"

#include "tls/codec/writer.hpp"

namespace vexa::tls::codec {

DecodeResult<EcdheServerParams> EcdheServerParams::read(Reader& r) {
  auto curve_type = read_enum<ECCurveType>(r);
  if (!curve_type) return std::unexpected(curve_type.error());
  // The curve type decides the layout of what follows, so another type stops the read before the
  // group.
  if (*curve_type != ECCurveType::NamedCurve) {
    return std::unexpected(InvalidMessage(InvalidMessage::Kind::UnsupportedCurveType));
  }
  auto group = read_enum<NamedGroup>(r);
  if (!group) return std::unexpected(group.error());
  auto point = read_non_empty_payload_u8(r);
  if (!point) return std::unexpected(point.error());
  return EcdheServerParams{*group, std::move(*point)};
}

// A 32-byte X25519 key gives 1 + 2 + 1 + 32 = 36 bytes: curve type, group, length, point.
void EcdheServerParams::encode(base::Bytes& out) const {
  write_enum(out, ECCurveType::NamedCurve);
  write_enum(out, named_group);
  LengthPrefixedWriter point(out, 1);
  out.insert(out.end(), public_key.begin(), public_key.end());
  point.finish();
}

DecodeResult<EcdheServerKeyExchange> EcdheServerKeyExchange::read(base::ConstByteSpan body) {
  Reader r(body);
  auto params = EcdheServerParams::read(r);
  if (!params) return std::unexpected(params.error());
  auto signature = DigitallySignedStruct::read(r);
  if (!signature) return std::unexpected(signature.error());
  // Neither read above checks for leftover bytes, so this is what rejects them.
  if (auto end = r.expect_end("ServerKeyExchange"); !end) return std::unexpected(end.error());
  return EcdheServerKeyExchange{std::move(*params), std::move(*signature)};
}

void EcdheServerKeyExchange::encode(base::Bytes& out) const {
  params.encode(out);
  signature.encode(out);
}

ClientKeyExchangePayload ecdhe_client_key_exchange(base::ConstByteSpan public_key) {
  ClientKeyExchangePayload payload;
  LengthPrefixedWriter point(payload.bytes, 1);
  payload.bytes.insert(payload.bytes.end(), public_key.begin(), public_key.end());
  point.finish();
  return payload;
}

}  // namespace vexa::tls::codec
