// The operations every handshake state shares over the connection state:
// decoding a received handshake message, refusing one that does not belong,
// installing keys, sending a flight and letting application data flow.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>
#include <optional>

#include "base/buffer.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/error.hpp"
#include "tls/codec/messages.hpp"
#include "tls/keys/key_schedule.hpp"
#include "tls/keys/provider.hpp"
#include "tls/keys/secret_block.hpp"
#include "tls/keys/tls12_secrets.hpp"
#include "tls/keys/transcript.hpp"
#include "tls/record/chunk_queue.hpp"
#include "tls/record/common_state.hpp"
#include "tls/record/connection.hpp"

namespace vexa::tls::handshake {

// KeyUpdate requests a peer may send between two application-data records.
inline constexpr std::uint8_t kKeyUpdateAllowance = 32;

// The last 8 bytes of a TLS 1.2 server random from a server that also
// speaks TLS 1.3 (RFC 8446 section 4.1.3).
inline constexpr std::array<std::uint8_t, 8> kDowngradeToTls12 = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x01};

// The key-log label of a TLS 1.2 master secret.
inline constexpr std::string_view kClientRandomLabel = "CLIENT_RANDOM";

// The handshake message in `message` (its whole bytes, header included).
// A malformed one is answered with the decode error's alert.
codec::TlsResult<codec::HandshakeMessagePayload> decode_handshake(record::CommonState& common,
                                                                  const record::InboundMessage& message,
                                                                  codec::ProtocolVersion version);

// A handshake message of one of `types`, decoded in `version`'s forms; any
// other message is refused.
codec::TlsResult<codec::HandshakeMessagePayload> expect_handshake(record::CommonState& common,
                                                                  const record::InboundMessage& message,
                                                                  std::vector<codec::HandshakeType> types,
                                                                  codec::ProtocolVersion version);

// A fatal alert for a refused message, and the error to return with it.
std::unexpected<codec::TlsError> refuse(record::CommonState& common, codec::AlertDescription alert,
                                        codec::TlsError error);

// The refusal of a message the state does not take: the expected handshake
// types for a handshake message, the handshake content type otherwise.
codec::TlsError unexpected(const record::InboundMessage& message, std::vector<codec::HandshakeType> expected,
                           std::optional<codec::HandshakeType> got = std::nullopt);

void install_encrypter(record::CommonState& common, const keys::Tls13Suite& suite, const keys::SecretBlock& secret);
void install_decrypter(record::CommonState& common, const keys::Tls13Suite& suite, const keys::SecretBlock& secret);

// A finished TLS 1.3 flight, sent under the current keys.
void send_flight(record::CommonState& common, keys::HandshakeFlight::Finished flight);

// Application data may be sent from now on: what the application queued
// meanwhile goes out first, cut to the fragment size.
void start_outgoing_traffic(record::CommonState& common, record::ChunkQueue* queue);

// A received application-data record: every one (empty or not) renews
// the peer's KeyUpdate allowance; empty ones add nothing to read.
void take_received_plaintext(record::CommonState& common, base::ConstByteSpan payload);

// The compatibility ChangeCipherSpec (one byte 1, in the clear).
void send_fake_ccs(record::CommonState& common);

// Decodes a message of one of `types` (TLS 1.3 forms), or refuses it.
codec::TlsResult<codec::HandshakeMessagePayload> expect(record::CommonState& common,
                                                        const record::InboundMessage& message,
                                                        std::vector<codec::HandshakeType> types);

// A CertificateVerify's signed content: 64 spaces, the context text, a
// zero byte, the transcript hash.
base::Bytes signed_content(std::string_view context, const keys::SecretBlock& hash);

// A KeyUpdate from the peer in the traffic phase, `local` being this side:
// the allowance checked, our answer queued when asked for, the peer's next
// key installed.
codec::TlsResult<> handle_key_update(record::CommonState& common, const keys::Tls13Suite& suite,
                                     keys::TrafficSecretSchedule& schedule, keys::Side local,
                                     const codec::KeyUpdatePayload& update);
// Our keys at their write limit: a KeyUpdate that asks the peer to move
// too goes under the old key, what follows under the next one.
codec::TlsResult<> request_key_update(record::CommonState& common, const keys::Tls13Suite& suite,
                                      keys::TrafficSecretSchedule& schedule, keys::Side local);

// What a client does with the server's NewSessionTickets.
class TicketTaker {
 public:
  virtual ~TicketTaker() = default;
  virtual codec::TlsResult<> take(record::CommonState& common, const codec::NewSessionTicketTls13Payload& ticket) = 0;
};

// A TLS 1.3 connection after the handshake, on either side: application
// data, the peer's KeyUpdates, our own at the write limit, the exporter.
// With `tickets` (a client) NewSessionTickets go to it; without (a server)
// one is refused as a message the state does not take.
class Tls13Traffic final : public record::HandshakeState {
 public:
  Tls13Traffic(const keys::Tls13Suite& suite, keys::TrafficSecretSchedule schedule, keys::Side local,
               std::unique_ptr<TicketTaker> tickets = nullptr)
      : suite_(&suite), schedule_(std::move(schedule)), local_(local), tickets_(std::move(tickets)) {}

  codec::TlsResult<std::unique_ptr<record::HandshakeState>> handle(record::CommonState& common,
                                                                   const record::InboundMessage& message) override;
  codec::TlsResult<> export_keying_material(base::ByteSpan out, base::ConstByteSpan label,
                                            std::optional<base::ConstByteSpan> context) const override;
  codec::TlsResult<> refresh_traffic_keys(record::CommonState& common) override;

 private:
  const keys::Tls13Suite* suite_;
  keys::TrafficSecretSchedule schedule_;
  keys::Side local_;
  std::unique_ptr<TicketTaker> tickets_;
};

// A TLS 1.2 connection after the handshake, on either side: application
// data only, since renegotiation is never taken.
std::unique_ptr<record::HandshakeState> tls12_traffic(keys::Tls12Secrets secrets);

// Equal lengths and bytes, in time that depends on the length only.
bool constant_time_equal(base::ConstByteSpan a, base::ConstByteSpan b);

}  // namespace vexa::tls::handshake
