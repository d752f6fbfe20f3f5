// Fuzz target of the TLS message decoders. The input is a plaintext record
// (content type, version, a length the target ignores, the payload): any
// payload decodes or fails with an error, never more. A decoded handshake
// message keeps exactly the bytes it was read from, and writing it gives
// bytes that read back as the same message, apart from what the typed form
// deliberately does not keep: extensions a server's set has no field for,
// and lists the typed form reduces to flags or to nothing (a ClientHello's
// name that is no DNS name is written as an empty list). A ServerKeyExchange
// body that reads as ECDHE parameters and a signature writes back as the
// same bytes.
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "base/wire.hpp"
#include "fuzz_check.hpp"
#include "tls/codec/key_exchange_params.hpp"
#include "tls/codec/messages.hpp"

namespace {

using namespace vexa::tls::codec;
using vexa::fuzz::check;

void forget_unwritten(HandshakeBody& body) {
  if (auto* hello = std::get_if<ServerHelloPayload>(&body)) hello->extensions.other_extensions.clear();
  if (auto* ee = std::get_if<EncryptedExtensionsPayload>(&body)) ee->extensions.other_extensions.clear();
}

// The typed forms keep flags where the wire has lists: a list that sets no
// flag (no uncompressed point format, no version or PSK mode the engine
// knows) is written as an empty list, which no reader takes.
bool keeps_a_flag(const std::optional<bool>& uncompressed) { return !uncompressed || *uncompressed; }

bool rewritable(const HandshakeBody& body) {
  if (const auto* hello = std::get_if<ClientHelloPayload>(&body)) {
    const auto& e = hello->extensions;
    if (e.server_name && e.server_name->kind != ServerNamePayload::Kind::DnsName) return false;
    if (e.supported_versions && !e.supported_versions->tls13 && !e.supported_versions->tls12) return false;
    if (e.psk_key_exchange_modes && !e.psk_key_exchange_modes->psk_dhe_ke && !e.psk_key_exchange_modes->psk_ke) {
      return false;
    }
    return keeps_a_flag(e.ec_point_formats);
  }
  if (const auto* hello = std::get_if<ServerHelloPayload>(&body))
    return keeps_a_flag(hello->extensions.ec_point_formats);
  if (const auto* ee = std::get_if<EncryptedExtensionsPayload>(&body))
    return keeps_a_flag(ee->extensions.ec_point_formats);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const auto type = from_code<ContentType>(data[0]);
  const auto version = from_code<ProtocolVersion>(vexa::base::wire::load_be16({data + 1, 2}));
  const vexa::base::ConstByteSpan payload(data + 5, size - 5);
  auto decoded = read_message_payload(type, version, payload);
  if (!decoded) return 0;
  auto* message = std::get_if<HandshakeMessage>(&*decoded);
  if (!message) return 0;
  check(message->encoded.size() <= payload.size() &&
        std::equal(message->encoded.begin(), message->encoded.end(), payload.begin()));
  if (const auto* kx = std::get_if<ServerKeyExchangePayload>(&message->payload.body)) {
    if (auto params = EcdheServerKeyExchange::read(kx->bytes)) {
      vexa::base::Bytes body;
      params->encode(body);
      check(body == kx->bytes);
    }
  }
  if (!rewritable(message->payload.body)) return 0;

  vexa::base::Bytes written;
  message->payload.encode(written);
  Reader r(written);
  auto again = HandshakeMessagePayload::read(r, version);
  check(again.has_value() && !r.has_more());
  auto expected = message->payload;
  forget_unwritten(expected.body);
  check(*again == expected);
  return 0;
}
