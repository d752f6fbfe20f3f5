/*
 * Turns received messages into decoded payloads or errors, switches traffic keys, and runs the
 * connection once the handshake is over. Tls13Traffic passes application data to
 * take_received_plaintext and KeyUpdates to handle_key_update, which moves the read key and, when
 * the peer asks, the write key too. Refreshing our own keys goes through request_key_update
 * instead. The KeyUpdate allowance and the queued answer live in the CommonState passed in, while
 * the secrets advance in the traffic state's schedule, so the order of sealing, sending and
 * installing decides which key a message goes under.
 */
#include "tls/handshake/handshake_ops.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "tls/keys/key_schedule.hpp"

namespace vexa::tls::handshake {

using codec::ContentType;
using codec::ProtocolVersion;
using codec::TlsError;

codec::TlsResult<codec::HandshakeMessagePayload> decode_handshake(record::CommonState& common,
                                                                  const record::InboundMessage& message,
                                                                  ProtocolVersion version) {
  codec::Reader r(message.payload);
  auto decoded = codec::HandshakeMessagePayload::read(r, version);
  // The message must fill the payload exactly: bytes left after a good decode turn it into an
  // error, which then takes the same alert path as a malformed one.
  if (decoded && r.has_more()) decoded = std::unexpected(codec::InvalidMessage::trailing_data("HandshakeMessage"));
  if (!decoded) return std::unexpected(common.send_fatal_alert(codec::alert_for(decoded.error()), decoded.error()));
  return decoded;
}

codec::TlsResult<codec::HandshakeMessagePayload> expect_handshake(record::CommonState& common,
                                                                  const record::InboundMessage& message,
                                                                  std::vector<codec::HandshakeType> types,
                                                                  ProtocolVersion version) {
  // The content type is tested first, so a handshake type is looked up only in a handshake
  // message. A mismatch returns the error without sending an alert here, unlike a decode failure.
  if (message.typ != ContentType::Handshake || std::ranges::find(types, message.handshake_type()) == types.end()) {
    return std::unexpected(unexpected(message, std::move(types)));
  }
  return decode_handshake(common, message, version);
}

std::unexpected<TlsError> refuse(record::CommonState& common, codec::AlertDescription alert, TlsError error) {
  return std::unexpected(common.send_fatal_alert(alert, std::move(error)));
}

// Only builds the error and sends nothing. `got`, when given, is reported in place of the type
// read from the message.
TlsError unexpected(const record::InboundMessage& message, std::vector<codec::HandshakeType> expected,
                    std::optional<codec::HandshakeType> got) {
  if (message.typ != ContentType::Handshake) {
    return TlsError::inappropriate_message({ContentType::Handshake}, message.typ);
  }
  return TlsError::inappropriate_handshake_message(std::move(expected), got.value_or(message.handshake_type()));
}

// The sealing key carries the suite's confidentiality limit, which the opening key in
// install_decrypter does not. Anything that must go under the old key has to be sealed before this
// call.
void install_encrypter(record::CommonState& common, const keys::Tls13Suite& suite, const keys::SecretBlock& secret) {
  common.record_layer.prepare_encrypter(keys::make_encrypter(suite, secret), suite.confidentiality_limit);
  common.record_layer.start_encrypting();
}

void install_decrypter(record::CommonState& common, const keys::Tls13Suite& suite, const keys::SecretBlock& secret) {
  common.record_layer.prepare_decrypter(keys::make_decrypter(suite, secret));
  common.record_layer.start_decrypting();
}

void send_flight(record::CommonState& common, keys::HandshakeFlight::Finished flight) {
  common.send_msg(record::PlainMessage{ContentType::Handshake, ProtocolVersion::TLSv1_3, flight.body}, true);
}

// A null queue means there is nothing to flush.
void start_outgoing_traffic(record::CommonState& common, record::ChunkQueue* queue) {
  if (!queue) return;
  // Every chunk of the queue fits the sendable limit: the queue itself is
  // no larger than that limit.
  while (!queue->empty()) {
    const base::ConstByteSpan front = queue->fill();
    // With a fragment size of 16,384, a chunk of 40,000 bytes goes out as pieces of 16,384, 16,384
    // and 7,232.
    for (std::size_t at = 0; at < front.size(); at += common.max_fragment_size) {
      const std::size_t n = std::min(common.max_fragment_size, front.size() - at);
      common.send_single_fragment(
          record::PlainMessage{ContentType::ApplicationData, ProtocolVersion::TLSv1_2, front.subspan(at, n)});
    }
    // Consumed only after the last piece is sent, because `front` is a view of the queue's bytes
    // and not a copy.
    queue->consume(front.size());
  }
}

void take_received_plaintext(record::CommonState& common, base::ConstByteSpan payload) {
  // Renewed before the empty check, so an empty record counts as well.
  common.key_update_requests_left = kKeyUpdateAllowance;
  if (!payload.empty()) common.take_received_plaintext(payload);
}

void send_fake_ccs(record::CommonState& common) {
  static constexpr std::array<std::uint8_t, 1> kCcs = {0x01};
  common.send_msg(record::PlainMessage{ContentType::ChangeCipherSpec, ProtocolVersion::TLSv1_2, kCcs}, false);
}

codec::TlsResult<codec::HandshakeMessagePayload> expect(record::CommonState& common,
                                                        const record::InboundMessage& message,
                                                        std::vector<codec::HandshakeType> types) {
  return expect_handshake(common, message, std::move(types), ProtocolVersion::TLSv1_3);
}

base::Bytes signed_content(std::string_view context, const keys::SecretBlock& hash) {
  // Filling the whole buffer with 0x20 supplies the 64 leading spaces; the rest is overwritten. A
  // 33-byte context and a 32-byte hash give 130 bytes, with the zero at index 97 and the hash from
  // 98.
  base::Bytes out(64 + context.size() + 1 + hash.size(), 0x20);
  const auto after_context = std::ranges::copy(context, out.begin() + 64).out;
  *after_context = 0;
  std::ranges::copy(hash.bytes(), after_context + 1);
  return out;
}

namespace {

keys::Side peer_of(keys::Side local) { return local == keys::Side::Client ? keys::Side::Server : keys::Side::Client; }

base::Bytes key_update_message(codec::KeyUpdateRequest request) {
  base::Bytes message;
  codec::HandshakeMessagePayload(codec::HandshakeType::KeyUpdate, codec::KeyUpdatePayload{request}).encode(message);
  return message;
}

// Our KeyUpdate goes under the old key, held until the next write; what
// follows it goes under the new one.
codec::TlsResult<> update_encrypter_and_notify(record::CommonState& common, const keys::Tls13Suite& suite,
                                               keys::TrafficSecretSchedule& schedule, keys::Side local) {
  // The answer itself asks for nothing back; otherwise two peers would keep answering each other.
  const base::Bytes message = key_update_message(codec::KeyUpdateRequest::UpdateNotRequested);
  const base::ConstByteSpan pieces[] = {message};
  // Sealed now, while the old key is still installed, and kept as finished record bytes. If
  // sealing fails, neither the queue nor the write key has changed.
  auto sealed =
      common.record_layer.encrypt_outgoing(keys::PlainRecord{ContentType::Handshake, ProtocolVersion::TLSv1_2, pieces});
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  common.queued_key_update_message = std::move(*sealed);
  install_encrypter(common, suite, schedule.next_application_traffic_secret(local));
  return {};
}

}  // namespace

codec::TlsResult<> handle_key_update(record::CommonState& common, const keys::Tls13Suite& suite,
                                     keys::TrafficSecretSchedule& schedule, keys::Side local,
                                     const codec::KeyUpdatePayload& update) {
  using codec::AlertDescription;
  using codec::PeerMisbehaved;
  if (common.is_quic) {
    return refuse(common, AlertDescription::UnexpectedMessage, PeerMisbehaved::KeyUpdateReceivedInQuicConnection);
  }
  // The read key changes below, so the KeyUpdate has to end its record: bytes following it there
  // would have been sealed under the old key.
  if (auto aligned = common.check_aligned_handshake(); !aligned) return aligned;
  // Both kinds of KeyUpdate spend the allowance. After an application-data record sets it to 32,
  // 32 KeyUpdates in a row bring it to 0 and the next one is refused.
  if (common.key_update_requests_left == 0) return std::unexpected(PeerMisbehaved::TooManyKeyUpdateRequests);
  --common.key_update_requests_left;
  switch (update.request) {
    case codec::KeyUpdateRequest::UpdateNotRequested: break;
    case codec::KeyUpdateRequest::UpdateRequested:
      // An answer still queued covers later requests too. Two requests before our next write
      // produce one answer and one step of our write key, but two steps of the peer's read key.
      if (!common.queued_key_update_message) {
        if (auto sent = update_encrypter_and_notify(common, suite, schedule, local); !sent) return sent;
      }
      break;
    default:
      return refuse(common, AlertDescription::IllegalParameter,
                    codec::InvalidMessage(codec::InvalidMessage::Kind::InvalidKeyUpdate));
  }
  // Done for both kinds, since the peer seals everything after its KeyUpdate under its next key.
  // An unknown request value has already returned, leaving the read key alone.
  install_decrypter(common, suite, schedule.next_application_traffic_secret(peer_of(local)));
  return {};
}

codec::TlsResult<> request_key_update(record::CommonState& common, const keys::Tls13Suite& suite,
                                      keys::TrafficSecretSchedule& schedule, keys::Side local) {
  const base::Bytes message = key_update_message(codec::KeyUpdateRequest::UpdateRequested);
  common.send_msg(record::PlainMessage{ContentType::Handshake, ProtocolVersion::TLSv1_3, message}, true);
  // send_msg returns no result, so its failure is collected here. The write key moves only once
  // the request has gone out under the old one.
  if (auto failed = common.take_send_error()) return std::unexpected(std::move(*failed));
  install_encrypter(common, suite, schedule.next_application_traffic_secret(local));
  return {};
}

bool constant_time_equal(base::ConstByteSpan a, base::ConstByteSpan b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered with OR, so one unequal byte, such as 0x0F against 0x0D giving 0x02,
  // keeps the result nonzero to the end. `volatile` keeps the loop from being cut short at the
  // first difference.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

codec::TlsResult<std::unique_ptr<record::HandshakeState>> Tls13Traffic::handle(record::CommonState& common,
                                                                               const record::InboundMessage& message) {
  using codec::HandshakeType;
  if (message.typ == ContentType::ApplicationData) {
    take_received_plaintext(common, message.payload);
    // Null on success means there is no next state: traffic stays with this one.
    return nullptr;
  }
  if (message.typ != ContentType::Handshake) {
    return std::unexpected(
        TlsError::inappropriate_message({ContentType::ApplicationData, ContentType::Handshake}, message.typ));
  }
  std::vector<HandshakeType> taken = {HandshakeType::KeyUpdate};
  // NewSessionTicket is accepted only when there is a taker, which is what makes the use of
  // `tickets_` below valid.
  if (tickets_) taken.insert(taken.begin(), HandshakeType::NewSessionTicket);
  if (std::ranges::find(taken, message.handshake_type()) == taken.end())
    return std::unexpected(TlsError::inappropriate_handshake_message(std::move(taken), message.handshake_type()));
  auto payload = decode_handshake(common, message, ProtocolVersion::TLSv1_3);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (const auto* ticket = std::get_if<codec::NewSessionTicketTls13Payload>(&payload->body)) {
    if (auto taken_ticket = tickets_->take(common, *ticket); !taken_ticket)
      return std::unexpected(std::move(taken_ticket.error()));
    return nullptr;
  }
  // Only two types pass the check above and tickets have returned, so the body must be a KeyUpdate
  // and std::get cannot throw.
  auto updated =
      handle_key_update(common, *suite_, schedule_, local_, std::get<codec::KeyUpdatePayload>(payload->body));
  if (!updated) return std::unexpected(std::move(updated.error()));
  return nullptr;
}

codec::TlsResult<> Tls13Traffic::export_keying_material(base::ByteSpan out, base::ConstByteSpan label,
                                                        std::optional<base::ConstByteSpan> context) const {
  return schedule_.export_keying_material(out, label, context);
}

codec::TlsResult<> Tls13Traffic::refresh_traffic_keys(record::CommonState& common) {
  return request_key_update(common, *suite_, schedule_, local_);
}

namespace {

// Handshake messages are refused like any other type that is not application data, which is how
// renegotiation is turned down.
class Tls12Traffic final : public record::HandshakeState {
 public:
  explicit Tls12Traffic(keys::Tls12Secrets secrets) : secrets_(std::move(secrets)) {}

  codec::TlsResult<std::unique_ptr<record::HandshakeState>> handle(record::CommonState& common,
                                                                   const record::InboundMessage& message) override {
    if (message.typ != ContentType::ApplicationData) {
      return std::unexpected(TlsError::inappropriate_message({ContentType::ApplicationData}, message.typ));
    }
    take_received_plaintext(common, message.payload);
    return nullptr;
  }

  codec::TlsResult<> export_keying_material(base::ByteSpan out, base::ConstByteSpan label,
                                            std::optional<base::ConstByteSpan> context) const override {
    return secrets_.export_keying_material(out, label, context);
  }

 private:
  // Kept past the handshake for the exporter alone.
  keys::Tls12Secrets secrets_;
};

}  // namespace

std::unique_ptr<record::HandshakeState> tls12_traffic(keys::Tls12Secrets secrets) {
  return std::make_unique<Tls12Traffic>(std::move(secrets));
}

}  // namespace vexa::tls::handshake
