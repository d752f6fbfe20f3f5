// The client's TLS 1.3 states after the ServerHello: the server's
// encrypted flight checked message by message, the client's Finished, and
// the traffic state that carries application data, tickets and key updates.
#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <utility>
#include <variant>

#include "tls/handshake/client_states.hpp"
#include "tls/handshake/handshake_ops.hpp"
#include "tls/verify/signature.hpp"

namespace vexa::tls::handshake {

using codec::AlertDescription;
using codec::ContentType;
using codec::ExtensionType;
using codec::HandshakeType;
using codec::InvalidMessage;
using codec::PeerIncompatible;
using codec::PeerMisbehaved;
using codec::ProtocolVersion;
using codec::TlsError;

namespace {

// What every state up to the server Finished carries on.
struct Progress {
  Tls13Handshake hs;
  keys::TranscriptHash transcript;
  // Gives out the handshake traffic secrets until AwaitFinished consumes it to derive the
  // application secrets.
  keys::HandshakeTrafficSchedule schedule;
  // The request's context when the server asked for a certificate, and
  // what answers it.
  std::optional<base::Bytes> certificate_request_context;
  // Stays at its default until handle_request chooses. Without a signer the server gets an empty
  // Certificate and no CertificateVerify.
  ClientAuthChoice client_auth;
  // Ours that the request listed first; none: a plain Certificate.
  const compress::CertCompressor* compressor = nullptr;
};

// Holds what the server claims between its Certificate and its CertificateVerify. Nothing here is
// verified yet, and the chain reaches ClientData only once both the chain and the signature have
// passed.
struct ServerCertificate {
  std::vector<base::Bytes> chain;
  base::Bytes ocsp_response;
};

// The server's tickets, each stored with the session it resumes.
class StoredTickets final : public TicketTaker {
 public:
  StoredTickets(Tls13Handshake hs, keys::ResumptionMasterSecret resumption)
      : hs_(std::move(hs)), resumption_(std::move(resumption)) {}

  // The ticket is counted even if storing it then fails. The counter stops at UINT32_MAX instead
  // of wrapping to 0.
  codec::TlsResult<> take(record::CommonState& common, const codec::NewSessionTicketTls13Payload& ticket) override {
    ClientData& data = *hs_.data;
    if (data.tls13_tickets_received != UINT32_MAX) ++data.tls13_tickets_received;
    return store_ticket(common, ticket);
  }

 private:
  // RFC 8446 section 4.6.1: the ticket's PSK from the resumption master
  // secret and its nonce, kept with the ticket for a later connection.
  codec::TlsResult<> store_ticket(record::CommonState& common, const codec::NewSessionTicketTls13Payload& ticket) {
    const ClientConfig& config = *hs_.input.config;
    // All tickets of a connection share one resumption secret; a different nonce is what gives
    // each its own PSK.
    const keys::SecretBlock psk = resumption_.ticket_psk(ticket.ticket_nonce);
    const auto now = config.time->current_time();
    if (!now) return std::unexpected(TlsError(TlsError::Kind::FailedToGetCurrentTime));
    const std::optional<std::uint32_t> max_early_data = ticket.extensions.max_early_data_size;
    // Over QUIC the field is no byte limit but a flag, and RFC 9001 fixes its value at 0xFFFFFFFF.
    // An explicit 0 passes as no early data, while 16384, say, is an error and the ticket is not
    // stored.
    if (common.is_quic && max_early_data && *max_early_data != 0 && *max_early_data != 0xFFFFFFFF) {
      return std::unexpected(PeerMisbehaved::InvalidMaxEarlyDataSize);
    }
    Tls13ClientSession session;
    session.suite = hs_.suite;
    // The server's chain is kept with the ticket because a resumed handshake brings no
    // Certificate; AwaitEncryptedExtensions restores it from there.
    session.value = ResumptionValue::make(ticket.ticket, psk.bytes(), hs_.data->peer_certificates, config.verifier,
                                          *now, ticket.ticket_lifetime);
    session.age_add = ticket.ticket_age_add;
    session.max_early_data = max_early_data.value_or(0);
    config.session_store->insert_tls13_ticket(hs_.input.server_name, std::move(session));
    return {};
  }

  Tls13Handshake hs_;
  keys::ResumptionMasterSecret resumption_;
};

// Checks the server's Finished, answers with our last flight and changes to the application keys.
// The transcript hash is read at up to five points, and each must see exactly the messages so far:
// before the server's Finished for the expected value, after it for the application secrets, after
// our Certificate for the signature, before our Finished for its value, and after that for the
// resumption secret.
class AwaitFinished final : public record::HandshakeState {
 public:
  explicit AwaitFinished(Progress progress) : p_(std::move(progress)) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    auto payload = expect(common, message, {HandshakeType::Finished});
    if (!payload) return std::unexpected(std::move(payload.error()));
    const auto& finished = std::get<codec::FinishedPayload>(payload->body);
    const ClientConfig& config = *p_.hs.input.config;
    const keys::Tls13Suite& suite = *p_.hs.suite;

    const keys::HmacTag expected = keys::sign_verify_data(*suite.hkdf, p_.schedule.server_handshake_traffic_secret(),
                                                          p_.transcript.current_hash());
    if (!constant_time_equal(expected.bytes(), finished.verify_data)) {
      return refuse(common, AlertDescription::DecryptError, TlsError(TlsError::Kind::DecryptError));
    }
    p_.transcript.add(message.payload);
    // The application secrets cover the transcript up to the server's Finished, so this hash is
    // saved before any message of ours is added.
    const keys::SecretBlock server_finished_hash = p_.transcript.current_hash();
    // Taken out now because derive_application_secrets consumes the schedule, while our Finished,
    // computed later, still needs this secret.
    const keys::SecretBlock client_handshake_secret = p_.schedule.client_handshake_traffic_secret();

    keys::HandshakeFlight flight(p_.transcript, keys::HandshakeFlight::Kind::Tls13);
    // A server that asked is answered in any case: with no signer the certificate list stays
    // empty, which says that we have none to offer. If it did not ask, our flight is the Finished
    // alone.
    if (p_.certificate_request_context) {
      codec::Tls13CertificatePayload certificate{*p_.certificate_request_context, {}};
      const ClientAuthChoice& auth = p_.client_auth;
      if (auth.signer) {
        for (const base::Bytes& der : auth.certified->cert) certificate.certificate_list.push_back({der, {}});
      }
      compress::CertCompressionEntryPtr compressed;
      // An empty Certificate is not compressed. If the cache returns no entry, the plain message
      // is sent instead.
      if (auth.signer && p_.compressor) {
        compressed = config.cert_compression_cache->compression_for(*p_.compressor, certificate);
      }
      flight.add([&](base::Bytes& out) {
        if (compressed) {
          codec::HandshakeMessagePayload(HandshakeType::CompressedCertificate, compressed->compressed).encode(out);
        } else {
          codec::HandshakeMessagePayload(HandshakeType::Certificate, std::move(certificate)).encode(out);
        }
      });
      if (auth.signer) {
        // The signature has to cover our Certificate in the form it was sent, compressed or plain.
        // This relies on flight.add having updated p_.transcript already.
        const base::Bytes content = signed_content("TLS 1.3, client CertificateVerify", p_.transcript.current_hash());
        auto signature = auth.signer->sign(content);
        if (!signature) return std::unexpected(std::move(signature.error()));
        flight.add([&](base::Bytes& out) {
          codec::HandshakeMessagePayload(HandshakeType::CertificateVerify,
                                         codec::DigitallySignedStruct{auth.signer->scheme(), std::move(*signature)})
              .encode(out);
        });
      }
    }
    keys::ApplicationSecretSchedule application =
        std::move(p_.schedule).derive_application_secrets(server_finished_hash, *config.key_log, p_.hs.input.random);
    // Comes after the optional Certificate and CertificateVerify, as our Finished has to cover
    // both.
    const keys::HmacTag verify_data =
        keys::sign_verify_data(*suite.hkdf, client_handshake_secret, p_.transcript.current_hash());
    flight.add([&](base::Bytes& out) {
      const base::ConstByteSpan bytes = verify_data.bytes();
      codec::HandshakeMessagePayload(HandshakeType::Finished,
                                     codec::FinishedPayload{base::Bytes(bytes.begin(), bytes.end())})
          .encode(out);
    });
    // The flight belongs under the handshake keys, so it has to be sent before install_encrypter
    // replaces them.
    send_flight(common, std::move(flight).finish());

    // The read keys change next, so no handshake bytes may be left over from the old ones.
    if (auto aligned = common.check_aligned_handshake(); !aligned) return std::unexpected(std::move(aligned.error()));
    install_decrypter(common, suite, application.server_application_traffic_secret());
    install_encrypter(common, suite, application.client_application_traffic_secret());
    // The server has just shown that it speaks TLS 1.3. Dropping the TLS 1.2 session stored under
    // its name keeps a later connection from offering that one.
    config.session_store->remove_tls12_session(p_.hs.input.server_name);
    auto [traffic, resumption] = std::move(application).resumption_master_secret(p_.transcript.current_hash());
    begin_client_traffic(common, *p_.hs.data);
    // suite refers to the object behind hs.suite, not to a part of p_, so it stays valid although
    // p_.hs is moved in the same call.
    return std::make_unique<Tls13Traffic>(suite, std::move(traffic), keys::Side::Client,
                                          std::make_unique<StoredTickets>(std::move(p_.hs), std::move(resumption)));
  }

 private:
  Progress p_;
};

// Verifies the chain first, because the signature is then checked against the end-entity
// certificate which that step returns. A failure in either leaves peer_certificates as it was.
class AwaitCertificateVerify final : public record::HandshakeState {
 public:
  AwaitCertificateVerify(Progress progress, ServerCertificate certificate)
      : p_(std::move(progress)), certificate_(std::move(certificate)) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    auto payload = expect(common, message, {HandshakeType::CertificateVerify});
    if (!payload) return std::unexpected(std::move(payload.error()));
    const auto& signature = std::get<codec::DigitallySignedStruct>(payload->body);
    auto end_entity = verify_server_chain(common, p_.hs.input, certificate_.chain, certificate_.ocsp_response);
    if (!end_entity) return std::unexpected(std::move(end_entity.error()));
    // The signature covers the transcript up to the server's Certificate, so the hash is read
    // before this message is added. The context string keeps a signature made for the client's
    // side from passing as the server's.
    const base::Bytes content = signed_content("TLS 1.3, server CertificateVerify", p_.transcript.current_hash());
    if (auto verified = verify_server_signature(
            common, p_.hs.input, &verify::ServerCertVerifier::verify_tls13_signature, content, *end_entity, signature);
        !verified) {
      return std::unexpected(std::move(verified.error()));
    }
    p_.hs.data->peer_certificates = std::move(certificate_.chain);
    p_.transcript.add(message.payload);
    return std::make_unique<AwaitFinished>(std::move(p_));
  }

 private:
  Progress p_;
  ServerCertificate certificate_;
};

// The server's Certificate, plain or compressed when the hello offered
// that, or first its CertificateRequest.
class AwaitCertificate final : public record::HandshakeState {
 public:
  AwaitCertificate(Progress progress, bool request_allowed)
      : p_(std::move(progress)), request_allowed_(request_allowed) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    // The accepted types follow from what we offered and what has come so far. After a request has
    // been handled, request_allowed_ is false and a second one is an unexpected message.
    std::vector<HandshakeType> types = {HandshakeType::Certificate};
    if (p_.hs.input.offered_cert_compression) types.push_back(HandshakeType::CompressedCertificate);
    if (request_allowed_) types.push_back(HandshakeType::CertificateRequest);
    auto payload = expect(common, message, std::move(types));
    if (!payload) return std::unexpected(std::move(payload.error()));
    // A compressed message stays in the transcript as it came.
    p_.transcript.add(message.payload);
    if (const auto* request = std::get_if<codec::CertificateRequestTls13Payload>(&payload->body)) {
      return handle_request(common, *request);
    }
    if (const auto* compressed = std::get_if<codec::CompressedCertificatePayload>(&payload->body)) {
      // The decompressed message takes the same path as a plain one, so the checks in
      // take_certificate apply to both.
      auto certificate = compress::decompress_certificate(p_.hs.input.config->cert_decompressors, *compressed);
      if (!certificate) return refuse(common, AlertDescription::BadCertificate, std::move(certificate.error()));
      return take_certificate(common, *certificate);
    }
    return take_certificate(common, std::get<codec::Tls13CertificatePayload>(payload->body));
  }

 private:
  codec::TlsResult<StatePtr> take_certificate(record::CommonState& common,
                                              const codec::Tls13CertificatePayload& certificate) {
    // A context only ties a Certificate to a request, and the server answers none, so RFC 8446 has
    // it empty here.
    if (!certificate.certificate_request_context.empty()) {
      return refuse(common, AlertDescription::DecodeError, InvalidMessage(InvalidMessage::Kind::InvalidCertRequest));
    }
    ServerCertificate server;
    for (const auto& entry : certificate.certificate_list) server.chain.push_back(entry.cert_data);
    // Only the first entry's OCSP response is kept, as that entry is the server's own certificate.
    // An empty list is not refused here; it goes on as an empty chain to verify_server_chain.
    if (!certificate.certificate_list.empty()) {
      if (const auto& status = certificate.certificate_list.front().extensions.status_request) {
        server.ocsp_response = status->ocsp_response;
      }
    }
    return std::make_unique<AwaitCertificateVerify>(std::move(p_), std::move(server));
  }

  codec::TlsResult<StatePtr> handle_request(record::CommonState& common,
                                            const codec::CertificateRequestTls13Payload& request) {
    // RFC 8446 reserves a non-empty context for requests made after the handshake.
    if (!request.certificate_request_context.empty()) {
      return refuse(common, AlertDescription::DecodeError, InvalidMessage(InvalidMessage::Kind::InvalidCertRequest));
    }
    const auto& schemes = request.extensions.signature_algorithms;
    // A request has to carry signature_algorithms. One without it is refused in the same way as
    // one that lists no usable scheme.
    const bool usable = schemes && std::ranges::any_of(*schemes, verify::usable_for_tls13);
    if (!usable) {
      return refuse(common, AlertDescription::HandshakeFailure,
                    PeerIncompatible(PeerIncompatible::Kind::NoCertificateRequestSignatureSchemesInCommon));
    }
    std::vector<codec::SignatureScheme> usable_schemes;
    std::ranges::copy_if(*schemes, std::back_inserter(usable_schemes), verify::usable_for_tls13);
    // The value is empty after the check above. What counts is that the optional is now set, which
    // is how AwaitFinished knows that an answer is due.
    p_.certificate_request_context = request.certificate_request_context;
    const ClientConfig& config = *p_.hs.input.config;
    p_.client_auth = choose_client_auth(config, usable_schemes);
    if (const auto& offered = request.extensions.compress_certificate) {
      // Our own order decides, not the request's: with zlib and then brotli configured, a request
      // listing brotli first still gets zlib. Without a match the compressor stays null and the
      // Certificate goes out plain.
      const auto taken = std::ranges::find_if(config.cert_compressors, [&](const compress::CertCompressor* c) {
        return std::ranges::find(*offered, c->algorithm()) != offered->end();
      });
      if (taken != config.cert_compressors.end()) p_.compressor = *taken;
    }
    return std::make_unique<AwaitCertificate>(std::move(p_), false);
  }

  Progress p_;
  bool request_allowed_;
};

// Checks the first encrypted message and picks the path from there. A resumed handshake is
// authenticated by its PSK and goes straight to the Finished; otherwise a Certificate or a
// CertificateRequest has to come next.
class AwaitEncryptedExtensions final : public record::HandshakeState {
 public:
  explicit AwaitEncryptedExtensions(Progress progress) : p_(std::move(progress)) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    auto payload = expect(common, message, {HandshakeType::EncryptedExtensions});
    if (!payload) return std::unexpected(std::move(payload.error()));
    const codec::ServerExtensions& ext = std::get<codec::EncryptedExtensionsPayload>(payload->body).extensions;
    p_.transcript.add(message.payload);

    // Runs before any extension is acted on, so an answer to something we did not send changes
    // nothing in the connection data.
    if (has_unsolicited_extension(p_.hs.input.sent_extensions, ext, {})) {
      return refuse(common, AlertDescription::UnsupportedExtension, PeerMisbehaved::UnsolicitedEncryptedExtension);
    }
    // These belong in other TLS 1.3 messages or to TLS 1.2. Our hello may well have offered some
    // of them, and those would pass the check above, so they are refused here by type.
    static constexpr std::array kDisallowed = {
        ExtensionType::KeyShare,
        ExtensionType::PreSharedKey,
        ExtensionType::SupportedVersions,
        ExtensionType::ECPointFormats,
        ExtensionType::SessionTicket,
        ExtensionType::RenegotiationInfo,
        ExtensionType::ExtendedMasterSecret,
    };
    for (const ExtensionType type : present_types(ext)) {
      if (std::ranges::find(kDisallowed, type) != kDisallowed.end()) {
        return refuse(common, AlertDescription::UnsupportedExtension, PeerMisbehaved::DisallowedEncryptedExtension);
      }
    }
    const ClientConfig& config = *p_.hs.input.config;
    if (auto alpn = accept_selected_alpn(common, *p_.hs.data, config.alpn_protocols,
                                         ext.application_layer_protocol_negotiation);
        !alpn) {
      return std::unexpected(std::move(alpn.error()));
    }
    // Raw public keys are never asked for here.
    if (ext.client_certificate_type == codec::CertificateType::RawPublicKey ||
        ext.server_certificate_type == codec::CertificateType::RawPublicKey) {
      return refuse(common, AlertDescription::UnsupportedExtension, PeerMisbehaved::UnsolicitedEncryptedExtension);
    }
    if (ext.encrypted_client_hello) {
      return refuse(common, AlertDescription::UnsupportedExtension, PeerMisbehaved::UnsolicitedEchExtension);
    }
    if (const auto& resumed = p_.hs.resuming) {
      // The chain was checked when the ticket's session was made.
      ClientData& data = *p_.hs.data;
      // The dereference depends on the session holding a server chain.
      data.peer_certificates = *resumed->value.server_cert_chain;
      data.handshake_kind = HandshakeKind::Resumed;
      return std::make_unique<AwaitFinished>(std::move(p_));
    }
    // Early data is sent under a PSK, so a server cannot accept it in a handshake that resumes
    // nothing.
    if (ext.early_data) return std::unexpected(PeerMisbehaved::EarlyDataExtensionWithoutResumption);
    return std::make_unique<AwaitCertificate>(std::move(p_), true);
  }

 private:
  Progress p_;
};

}  // namespace

// Entry point for the step that handled the ServerHello. The transcript has to hold every message
// up to and including that one, because EncryptedExtensions is the next to be added. No
// certificate request has been seen yet, so the last fields start out empty.
StatePtr await_encrypted_extensions(Tls13Handshake hs, keys::TranscriptHash transcript,
                                    keys::HandshakeTrafficSchedule schedule) {
  return std::make_unique<AwaitEncryptedExtensions>(
      Progress{std::move(hs), std::move(transcript), std::move(schedule), std::nullopt, {}});
}

}  // namespace vexa::tls::handshake
