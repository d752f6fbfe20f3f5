// The server's TLS 1.3 handshake: the ClientHello checked and answered
// (with one HelloRetryRequest when no key share fits), the server's whole
// flight, the client's early data, certificate and Finished, the tickets,
// and the traffic state. Resumption is stateful: a ticket is a key into the
// configuration's session store, which gives each session out once. Early
// data reaches the reader only once the client's Finished is checked, so
// a replayed first flight, which cannot finish, delivers none of it.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>
#include <variant>

#include "base/wire.hpp"
#include "crypto/wipe.hpp"
#include "tls/handshake/handshake_ops.hpp"
#include "tls/handshake/server_states.hpp"
#include "tls/verify/end_entity.hpp"
#include "tls/verify/signature.hpp"

namespace vexa::tls::handshake {
// Named apart from the client's states, which share the library.
namespace server13 {

using codec::AlertDescription;
using codec::ContentType;
using codec::HandshakeType;
using codec::PeerIncompatible;
using codec::PeerMisbehaved;
using codec::ProtocolVersion;
using codec::TlsError;

using StatePtr = std::unique_ptr<record::HandshakeState>;

namespace {

// A ticket's lifetime when the session store keeps the session.
constexpr std::uint32_t kStoredTicketLifetime = 86400;
// How far the client's view of a ticket's age may stray from ours.
constexpr std::uint32_t kMaxTicketAgeSkewMs = 60000;
// Early data skipped when the client sends it and none is accepted, unless
// the configuration names a size of its own.
constexpr std::size_t kRejectedEarlyDataAllowance = 16384;
// The resumption secret and this nonce together give the ticket's PSK, so a fresh random nonce per
// ticket keeps two tickets of one connection from sharing a key.
constexpr std::size_t kTicketNonceLen = 32;
// With the session store in use these random bytes are the whole ticket, and check_psk hands them
// back to the store as the lookup key.
constexpr std::size_t kTicketIdLen = 32;

TlsError incompatible(PeerIncompatible::Kind kind) { return PeerIncompatible(kind); }

bool fill_random(const ServerConfig& config, base::ByteSpan out) { return config.provider->secure_random->fill(out); }

// A configured size limits both early data that is accepted and early data that is passed over.
// With max_early_data_size 0 the allowance is 16384 bytes; with 1000 it is 1000.
std::size_t rejected_early_data_allowance(const ServerConfig& config) {
  return config.max_early_data_size > 0 ? config.max_early_data_size : kRejectedEarlyDataAllowance;
}

// What every state after the server's flight carries on.
struct Progress {
  ServerConfigPtr config;
  ServerDataPtr data;
  const keys::Tls13Suite* suite;
  keys::TranscriptHash transcript;
  keys::ApplicationSecretSchedule schedule;
  // Kept apart from the schedule because deriving the application secrets consumes the handshake
  // stage, while the client's Finished is still checked with this secret. AwaitEarlyData also
  // installs it as the read key.
  keys::SecretBlock client_handshake_secret;
  // The number of tickets to try for once the client's Finished is in; zero when the client did
  // not offer psk_dhe_ke.
  std::size_t tickets;
  codec::Random client_random;
};

// One NewSessionTicket: the session sealed into the ticket by an enabled
// ticket producer, or else kept by the store under a random id; none when
// the producer or the store declines.
codec::TlsResult<std::optional<codec::NewSessionTicketTls13Payload>> make_ticket(
    const Progress& p, const keys::ResumptionMasterSecret& resumption) {
  const ServerConfig& config = *p.config;
  std::array<std::uint8_t, kTicketNonceLen> nonce{};
  std::array<std::uint8_t, 4> age_add{};
  std::array<std::uint8_t, kTicketIdLen> id{};
  // The store id is drawn further down, as a sealed ticket has no use for one. A failure here ends
  // the handshake, unlike a producer or store that declines, which merely costs the ticket.
  if (!fill_random(config, nonce) || !fill_random(config, age_add))
    return std::unexpected(TlsError(TlsError::Kind::FailedToGetRandomBytes));
  const auto now = config.time->current_time();
  if (!now) return std::unexpected(TlsError(TlsError::Kind::FailedToGetCurrentTime));
  const keys::SecretBlock psk = resumption.ticket_psk(nonce);
  ServerSessionValue value;
  // The name, suite and ALPN are recorded because a later handshake is compared against them:
  // check_psk passes over a session whose suite or name differs, and decide_early_data refuses
  // early data when the ALPN differs.
  value.server_name = p.data->sni;
  value.version = ProtocolVersion::TLSv1_3;
  value.suite = p.suite->suite;
  const base::ConstByteSpan secret = psk.bytes();
  value.secret.assign(secret.begin(), secret.end());
  // The client's chain goes along so that a resumed handshake, which asks for no certificate, can
  // still report who the client is.
  if (!p.data->peer_certificates.empty()) value.client_cert_chain = p.data->peer_certificates;
  value.alpn = p.data->alpn_protocol;
  value.application_data = p.data->received_resumption_data.value_or(base::Bytes{});
  // A clock before 1970 is clamped to 0; cast directly to unsigned, a negative time would become a
  // huge creation time.
  value.creation_time_sec = static_cast<std::uint64_t>(std::max<codec::UnixSeconds>(*now, 0));
  // The same value is sent to the client as ticket_age_add and kept in the session. The client
  // adds it to the age it reports, and is_fresh subtracts it again.
  value.age_obfuscation_add = base::wire::load_be32(age_add);
  base::Bytes encoded = value.encode();
  codec::NewSessionTicketTls13Payload ticket;
  ticket.ticket_age_add = value.age_obfuscation_add;
  ticket.ticket_nonce.assign(nonce.begin(), nonce.end());
  bool issued = false;
  // The two ways are exclusive: when an enabled producer fails to seal, nothing falls back to the
  // store. check_psk picks its lookup by the same enabled() test, so a ticket comes back to the
  // side that made it.
  if (config.ticketer->enabled()) {
    // Resumption opens what the producer sealed, so the store keeps nothing.
    if (auto sealed = config.ticketer->encrypt(encoded)) {
      ticket.ticket = std::move(*sealed);
      ticket.ticket_lifetime = config.ticketer->lifetime();
      issued = true;
    }
  } else {
    // This early return passes by the wipe at the end, so the encoded session, which holds the
    // PSK, is wiped here as well.
    if (!fill_random(config, id)) {
      crypto::secure_wipe(encoded);
      return std::unexpected(TlsError(TlsError::Kind::FailedToGetRandomBytes));
    }
    if (config.session_storage->put(id, encoded)) {
      ticket.ticket.assign(id.begin(), id.end());
      ticket.ticket_lifetime = kStoredTicketLifetime;
      // Only a stored session is given out once, which is what makes its
      // early data unrepeatable; a sealed ticket could be replayed.
      if (config.max_early_data_size > 0) ticket.extensions.max_early_data_size = config.max_early_data_size;
      issued = true;
    }
  }
  // The encoding holds the PSK in the clear. It must stay intact until the producer or the store
  // has used it, and is wiped whether or not a ticket came of it.
  crypto::secure_wipe(encoded);
  // An empty optional is a success without a ticket; the caller goes on to the next one and the
  // connection carries on.
  if (!issued) return std::optional<codec::NewSessionTicketTls13Payload>();
  return std::optional(std::move(ticket));
}

// The last state of the handshake. It checks the client's Finished, moves reading to the
// application key, sends the tickets, releases held early data and opens the connection for
// traffic in both directions.
class AwaitFinished final : public record::HandshakeState {
 public:
  explicit AwaitFinished(Progress progress) : p_(std::move(progress)) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    auto payload = expect(common, message, {HandshakeType::Finished});
    if (!payload) return std::unexpected(std::move(payload.error()));
    const auto& finished = std::get<codec::FinishedPayload>(payload->body);
    const keys::Tls13Suite& suite = *p_.suite;
    // The MAC covers the messages before Finished, so it is computed before this message joins the
    // transcript. When early data was accepted, that hash includes EndOfEarlyData.
    const keys::HmacTag expected =
        keys::sign_verify_data(*suite.hkdf, p_.client_handshake_secret, p_.transcript.current_hash());
    // What the client sends after its Finished is under its application key. The secret is read
    // from the schedule here because the schedule is consumed further down.
    install_decrypter(common, suite, p_.schedule.client_application_traffic_secret());
    // The comparison takes the same time wherever the first difference lies, so its duration tells
    // nothing about the expected value.
    if (!constant_time_equal(expected.bytes(), finished.verify_data)) {
      return refuse(common, AlertDescription::DecryptError, TlsError(TlsError::Kind::DecryptError));
    }
    // The resumption master secret covers the client's Finished, so the message must be added
    // before the hash below is taken. In the other order the client would derive different ticket
    // PSKs and later binders would fail.
    p_.transcript.add(message.payload);
    // Handshake bytes left over behind Finished would have arrived under the old key, and the read
    // key has just changed.
    if (auto aligned = common.check_aligned_handshake(); !aligned) return std::unexpected(std::move(aligned.error()));
    // The schedule is consumed here and yields both the traffic secrets for the next state and the
    // secret the tickets are derived from.
    auto [traffic, resumption] = std::move(p_.schedule).resumption_master_secret(p_.transcript.current_hash());

    keys::HandshakeFlight flight(p_.transcript, keys::HandshakeFlight::Kind::Tls13);
    for (std::size_t i = 0; i < p_.tickets; ++i) {
      auto ticket = make_ticket(p_, resumption);
      if (!ticket) return std::unexpected(std::move(ticket.error()));
      // The producer or the store declined this one. The loop still tries the rest, so the client
      // may get fewer tickets than configured, or none.
      if (!*ticket) continue;
      flight.add([&](base::Bytes& out) {
        codec::HandshakeMessagePayload(HandshakeType::NewSessionTicket, std::move(**ticket)).encode(out);
      });
    }
    auto tickets = std::move(flight).finish();
    // With no tickets wanted or issued the flight is empty, and nothing is sent. Otherwise it goes
    // out under the application key that emit_flight installed after the server's Finished.
    if (!tickets.body.empty()) send_flight(common, std::move(tickets));

    // The early data goes to the reader ahead of what the client sends
    // from now on.
    ServerData::EarlyData& early = p_.data->early_data;
    // The exchange leaves the buffer empty, so the bytes are delivered once. This runs after the
    // Finished check, which is what holds early data back until the client has proved it is live.
    if (!early.received.empty()) common.received_plaintext.append(std::exchange(early.received, {}));
    common.may_receive_app_data = true;
    p_.data->may_send_application_data = true;
    // Plaintext the application queued during the handshake is handed over here, after the tickets
    // have been sent.
    start_outgoing_traffic(common, &p_.data->sendable_plaintext);
    return std::make_unique<Tls13Traffic>(suite, std::move(traffic), keys::Side::Server);
  }

 private:
  Progress p_;
};

// Early data accepted over TCP: the client's records under its early key
// up to the allowance, then EndOfEarlyData moves to its handshake key.
class AwaitEarlyData final : public record::HandshakeState {
 public:
  explicit AwaitEarlyData(Progress progress) : p_(std::move(progress)) {}

  // Takes one message at a time. A null state in the result means staying in this one, which is
  // how any number of early records is taken before EndOfEarlyData moves on to AwaitFinished.
  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    ServerData::EarlyData& early = p_.data->early_data;
    if (message.typ == ContentType::ApplicationData) {
      // The allowance is a running total for the connection, not a limit per record. From 100,
      // records of 60 and 40 bytes bring it to 0, and one more byte is refused. Testing before
      // subtracting also keeps the unsigned count from wrapping.
      if (early.state != ServerData::EarlyData::State::Accepted || message.payload.size() > early.allowance) {
        return refuse(common, AlertDescription::UnexpectedMessage, PeerMisbehaved::TooMuchEarlyDataReceived);
      }
      early.allowance -= message.payload.size();
      // Held back here and not given to the reader; AwaitFinished releases it.
      early.received.insert(early.received.end(), message.payload.begin(), message.payload.end());
      return nullptr;
    }
    if (message.typ != ContentType::Handshake) {
      return std::unexpected(
          TlsError::inappropriate_message({ContentType::ApplicationData, ContentType::Handshake}, message.typ));
    }
    auto payload = expect(common, message, {HandshakeType::EndOfEarlyData});
    if (!payload) return std::unexpected(std::move(payload.error()));
    // A message begun under the early key may not end under the next one.
    if (auto aligned = common.check_aligned_handshake(); !aligned) return std::unexpected(std::move(aligned.error()));
    // EndOfEarlyData is the last message under the early key, and the Finished that follows is
    // under the client's handshake key. The switch has to happen before the next record is opened.
    install_decrypter(common, *p_.suite, p_.client_handshake_secret);
    // The client's Finished covers EndOfEarlyData, so without this the MAC computed in
    // AwaitFinished would not match.
    p_.transcript.add(message.payload);
    return std::make_unique<AwaitFinished>(std::move(p_));
  }

 private:
  Progress p_;
};

// Entered when the client sent a chain that check_client_chain accepted. The signature proves that
// the client holds the key of the end-entity certificate; the chain alone shows nothing of the
// kind.
class AwaitCertificateVerify final : public record::HandshakeState {
 public:
  AwaitCertificateVerify(Progress progress, ClientChain client) : p_(std::move(progress)), client_(std::move(client)) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    auto payload = expect(common, message, {HandshakeType::CertificateVerify});
    if (!payload) return std::unexpected(std::move(payload.error()));
    const auto& signature = std::get<codec::DigitallySignedStruct>(payload->body);
    (void)p_.transcript.take_client_auth();
    // The signature covers the transcript up to the client's Certificate, so the hash is taken
    // before this CertificateVerify is added. The context string is the client's, which keeps a
    // server signature from being passed off as a client one.
    const base::Bytes content = signed_content("TLS 1.3, client CertificateVerify", p_.transcript.current_hash());
    if (auto verified = p_.config->verifier->verify_tls13_signature(
            verify::SignedMessage{content, client_.end_entity, signature.scheme, signature.signature});
        !verified) {
      return std::unexpected(common.send_cert_verify_error_alert(std::move(verified.error())));
    }
    // The chain is published only now that the signature has been verified. From here it also
    // finds its way into the tickets that make_ticket writes.
    p_.data->peer_certificates = std::move(client_.chain);
    p_.transcript.add(message.payload);
    return std::make_unique<AwaitFinished>(std::move(p_));
  }

 private:
  Progress p_;
  ClientChain client_;
};

// Follows a CertificateRequest. The client's answer may be an empty list, which goes straight to
// AwaitFinished if the verifier allows it, or a chain, whose CertificateVerify must come next.
class AwaitCertificate final : public record::HandshakeState {
 public:
  explicit AwaitCertificate(Progress progress) : p_(std::move(progress)) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    // A compressed certificate is accepted under the same condition on which
    // add_certificate_messages offers the algorithms; without decompressors it is an unexpected
    // message.
    std::vector<HandshakeType> types = {HandshakeType::Certificate};
    if (!p_.config->cert_decompressors.empty()) types.push_back(HandshakeType::CompressedCertificate);
    auto payload = expect(common, message, std::move(types));
    if (!payload) return std::unexpected(std::move(payload.error()));
    // A compressed message stays in the transcript as it came.
    p_.transcript.add(message.payload);
    if (const auto* compressed = std::get_if<codec::CompressedCertificatePayload>(&payload->body)) {
      auto certificate = compress::decompress_certificate(p_.config->cert_decompressors, *compressed);
      if (!certificate) return refuse(common, AlertDescription::BadCertificate, std::move(certificate.error()));
      return take_chain(common, *certificate);
    }
    return take_chain(common, std::get<codec::Tls13CertificatePayload>(payload->body));
  }

 private:
  // Shared by the plain and the compressed form, which are the same once decompressed. The chain
  // keeps the order of the message, with the end entity first, as check_client_chain expects.
  codec::TlsResult<StatePtr> take_chain(record::CommonState& common,
                                        const codec::Tls13CertificatePayload& certificate) {
    std::vector<base::Bytes> chain;
    for (const auto& entry : certificate.certificate_list) {
      // Our CertificateRequest does not ask for a status response, and a peer may not answer an
      // extension that was not offered.
      if (entry.extensions.status_request) return std::unexpected(PeerMisbehaved::UnsolicitedCertExtension);
      chain.push_back(entry.cert_data);
    }
    auto checked = check_client_chain(common, *p_.config, std::move(chain));
    if (!checked) return std::unexpected(std::move(checked.error()));
    // No chain, and the verifier does not insist on one. A client without a certificate sends no
    // CertificateVerify, so waiting for it would stall the handshake.
    if (!*checked) {
      (void)p_.transcript.take_client_auth();
      return std::make_unique<AwaitFinished>(std::move(p_));
    }
    return std::make_unique<AwaitCertificateVerify>(std::move(p_), std::move(**checked));
  }

  Progress p_;
};

// What the ClientHello checks settle before the version's own handling.
struct Negotiated {
  const keys::Tls13Suite* suite = nullptr;
  const keys::KxGroup* group = nullptr;
  keys::CertifiedKeyPtr certified;
  // The client's signature schemes that TLS 1.3 admits, in the client's order. The resolver sees
  // them when it picks a certificate, and the key later chooses its signing scheme from them.
  std::vector<codec::SignatureScheme> schemes;
  codec::Random random{};
  // Ours, the first the client also lists; none: a plain Certificate.
  const compress::CertCompressor* compressor = nullptr;
};

// A session offered by a PSK identity that passed every check.
struct Resumption {
  // The position in the client's identity list. ServerHello echoes it to tell the client which PSK
  // was taken, and early data is accepted only when it is 0.
  std::uint16_t index = 0;
  ServerSessionValue value;
};

// The two refusals differ in what follows: after RequestedButRejected early records are on their
// way and take_receive_keys grants a budget for skipping them, while after Disabled none are
// expected.
enum class EarlyDataDecision : std::uint8_t { Disabled, RequestedButRejected, Accepted };

// Early data is taken only on a resumption of a session the store gave out
// once (a sealed ticket could be replayed), fresh, made with this suite and
// ALPN, and under the first identity, the one the client's early key comes
// from.
EarlyDataDecision decide_early_data(const ServerConfig& config, const ServerData& data, bool requested,
                                    const std::optional<Resumption>& resumed, const keys::Tls13Suite& suite) {
  if (!requested) return EarlyDataDecision::Disabled;
  if (!resumed) return EarlyDataDecision::RequestedButRejected;
  const ServerSessionValue& value = resumed->value;
  // The conditions are joined, so one miss rejects the early data but leaves the resumption
  // standing. A session at index 1, for instance, is resumed without its early data, because the
  // client keyed that data from identity 0. A freshness that was not set counts as stale.
  const bool accepted = config.max_early_data_size > 0 && !config.ticketer->enabled() && resumed->index == 0 &&
                        value.fresh.value_or(false) && value.version == ProtocolVersion::TLSv1_3 &&
                        value.suite == suite.suite && value.alpn == data.alpn_protocol &&
                        data.early_data.state != ServerData::EarlyData::State::Rejected;
  return accepted ? EarlyDataDecision::Accepted : EarlyDataDecision::RequestedButRejected;
}

// After a HelloRetryRequest that answered a hello offering early data: the
// early records, which nothing can decrypt, are passed over up to the
// allowance until the second ClientHello comes.
class SkipRejectedEarlyData final : public record::HandshakeState {
 public:
  SkipRejectedEarlyData(StatePtr next, std::size_t allowance) : next_(std::move(next)), allowance_(allowance) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override;

 private:
  StatePtr next_;  // the ExpectClientHello waiting for the second hello
  // What may still be skipped, in bytes; it shrinks with each skipped record.
  std::size_t allowance_;
};

// Handles the first ClientHello and, after a HelloRetryRequest, the second. retry() builds a new
// instance carrying the transcript, so a transcript_ that is set means this is the second hello;
// the checks that compare the two hellos rest on that.
class ExpectClientHello final : public record::HandshakeState {
 public:
  ExpectClientHello(ServerConfigPtr config, ServerDataPtr data) : config_(std::move(config)), data_(std::move(data)) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    if (message.typ != ContentType::Handshake || message.handshake_type() != HandshakeType::ClientHello) {
      return std::unexpected(unexpected(message, {HandshakeType::ClientHello}));
    }
    auto payload = decode_handshake(common, message, ProtocolVersion::TLSv1_3);
    if (!payload) return std::unexpected(std::move(payload.error()));
    const auto& hello = std::get<codec::ClientHelloPayload>(payload->body);
    return handle_hello(common, message.payload, hello);
  }

 private:
  // Runs the checks both versions share, settles the version, then hands over to the TLS 1.2
  // server or to handle_tls13. The order matters: the server name and the version must be known
  // before negotiate, and signature_algorithms must be present because negotiate dereferences it.
  codec::TlsResult<StatePtr> handle_hello(record::CommonState& common, base::ConstByteSpan encoded,
                                          const codec::ClientHelloPayload& hello) {
    const codec::ClientExtensions& ext = hello.extensions;
    // Both versions need null compression in the list. TLS 1.3 is stricter still, and handle_tls13
    // checks that nothing else is listed.
    if (std::ranges::find(hello.compression_methods, codec::Compression::Null) == hello.compression_methods.end()) {
      return refuse(common, AlertDescription::IllegalParameter,
                    incompatible(PeerIncompatible::Kind::NullCompressionRequired));
    }
    if (auto aligned = common.check_aligned_handshake(); !aligned) return std::unexpected(std::move(aligned.error()));
    if (auto named = take_server_name(common, ext); !named) return std::unexpected(std::move(named.error()));
    // The version goes first: a hello from before TLS 1.2 has no
    // signature_algorithms, and it is its version it should be told.
    if (auto version = choose_version(common, hello); !version) return std::unexpected(std::move(version.error()));
    if (!ext.signature_algorithms) {
      return refuse(common, AlertDescription::HandshakeFailure,
                    incompatible(PeerIncompatible::Kind::SignatureAlgorithmsExtensionRequired));
    }
    // The TLS 1.2 code gets the extensions already chosen here, the transcript if there is one,
    // and whether this server could have done TLS 1.3.
    if (common.negotiated_version == ProtocolVersion::TLSv1_2) {
      auto extensions = encrypted_extensions(common, hello, false);
      if (!extensions) return std::unexpected(std::move(extensions.error()));
      return server12::handle_client_hello(
          common, Tls12HelloInput{config_, data_, encoded, hello, std::move(*extensions), std::move(transcript_),
                                  supports_tls13()});
    }
    auto negotiated = negotiate(common, hello);
    if (!negotiated) return std::unexpected(std::move(negotiated.error()));
    return handle_tls13(common, encoded, hello, std::move(*negotiated));
  }

  // Stores the requested name in lower case, so Example.COM and example.com count as one name both
  // after a retry and when a session's name is compared. An IP address is treated as no name at
  // all, and an invalid entry is refused.
  codec::TlsResult<> take_server_name(record::CommonState& common, const codec::ClientExtensions& ext) {
    std::optional<std::string> name;
    if (ext.server_name) {
      switch (ext.server_name->kind) {
        case codec::ServerNamePayload::Kind::DnsName: {
          const base::Bytes& raw = ext.server_name->name;
          name.emplace(raw.begin(), raw.end());
          for (char& c : *name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          break;
        }
        case codec::ServerNamePayload::Kind::IpAddress: break;
        case codec::ServerNamePayload::Kind::Invalid:
          return refuse(common, AlertDescription::IllegalParameter, PeerMisbehaved::ServerNameMustContainOneHostName);
      }
    }
    // The first hello sets the name. The second must repeat it, and leaving it out or adding one
    // counts as a difference too, since the optionals are compared.
    if (!transcript_) {
      data_->sni = std::move(name);
    } else if (data_->sni != name) {
      return std::unexpected(PeerMisbehaved::ServerNameDifferedOnRetry);
    }
    return {};
  }

  // The switch in the configuration is not enough: the provider must also have at least one TLS
  // 1.3 suite, or negotiation would pick a version with nothing to run it.
  bool supports_tls13() const {
    return config_->tls13 && std::ranges::any_of(config_->provider->cipher_suites, [](const auto& suite) {
             return std::holds_alternative<const keys::Tls13Suite*>(suite);
           });
  }

  // Picks TLS 1.3 when both sides have it, else TLS 1.2. With supported_versions present the old
  // client_version field is ignored. Without it, 0x0303 leads to TLS 1.2 and 0x0302 is refused as
  // too old, since a TLS 1.3 client must send the extension.
  codec::TlsResult<> choose_version(record::CommonState& common, const codec::ClientHelloPayload& hello) {
    const bool tls13 = supports_tls13();
    // QUIC is defined for TLS 1.3 alone, so TLS 1.2 is ruled out there whatever the configuration
    // says.
    const bool tls12 = config_->tls12 && !common.is_quic &&
                       std::ranges::any_of(config_->provider->cipher_suites, [](const auto& suite) {
                         return std::holds_alternative<const keys::Tls12Suite*>(suite);
                       });
    const auto& versions = hello.extensions.supported_versions;
    if (versions) {
      if (versions->tls13 && tls13) {
        common.negotiated_version = ProtocolVersion::TLSv1_3;
        return {};
      }
      if (versions->tls12 && tls12) {
        common.negotiated_version = ProtocolVersion::TLSv1_2;
        return {};
      }
      return refuse(common, AlertDescription::ProtocolVersion,
                    incompatible(PeerIncompatible::Kind::Tls12NotOfferedOrEnabled));
    }
    if (static_cast<std::uint16_t>(hello.client_version) < static_cast<std::uint16_t>(ProtocolVersion::TLSv1_2)) {
      return refuse(common, AlertDescription::ProtocolVersion, incompatible(PeerIncompatible::Kind::Tls12NotOffered));
    }
    if (!tls12) {
      // The error tells two cases apart: a server that has TLS 1.3 but was not offered it through
      // supported_versions, and a server with neither version to give.
      return refuse(common, AlertDescription::ProtocolVersion,
                    incompatible(tls13 ? PeerIncompatible::Kind::SupportedVersionsExtensionRequired
                                       : PeerIncompatible::Kind::Tls12NotOfferedOrEnabled));
    }
    common.negotiated_version = ProtocolVersion::TLSv1_2;
    return {};
  }

  // Chooses the certificate, the key exchange group and the suite, and draws the server random. It
  // runs again for the second hello, so the choices are made afresh and must not change the
  // transcript hash.
  codec::TlsResult<Negotiated> negotiate(record::CommonState& common, const codec::ClientHelloPayload& hello) {
    const keys::CryptoProvider& provider = *config_->provider;
    const codec::ClientExtensions& ext = hello.extensions;
    Negotiated out;
    // TLS 1.3 signs with any scheme TLS 1.3 admits.
    for (const codec::SignatureScheme scheme : *ext.signature_algorithms) {
      if (verify::usable_for_tls13(scheme)) out.schemes.push_back(scheme);
    }
    const ClientHelloView view{data_->sni, out.schemes, hello.cipher_suites, ext.alpn_protocols};
    out.certified = config_->cert_resolver->resolve(view);
    if (!out.certified) {
      return refuse(common, AlertDescription::AccessDenied, TlsError::general("no server certificate chain resolved"));
    }
    static const std::vector<codec::NamedGroup> kNone;
    // The client's order of groups decides, and the first one the provider has for TLS 1.3 wins,
    // whether or not a key share came with it. A missing share is dealt with in handle_tls13 by
    // asking for one.
    for (const codec::NamedGroup offered : ext.supported_groups.value_or(kNone)) {
      if (const keys::KxGroup* group = keys::find_kx_group(provider.kx_groups, offered, ProtocolVersion::TLSv1_3)) {
        out.group = group;
        break;
      }
    }
    if (!out.group) {
      return refuse(common, AlertDescription::HandshakeFailure,
                    incompatible(PeerIncompatible::Kind::NoKxGroupsInCommon));
    }
    out.suite = choose_suite(provider, hello.cipher_suites);
    if (!out.suite) {
      return refuse(common, AlertDescription::HandshakeFailure,
                    incompatible(PeerIncompatible::Kind::NoCipherSuitesInCommon));
    }
    data_->suite = out.suite->suite;
    data_->kx_group = out.group->name();
    // The carried transcript was hashed with the suite named in the HelloRetryRequest, so a suite
    // with another hash cannot continue it. The hashes are compared by address, as identities of
    // hash objects.
    if (transcript_ && &transcript_->hash() != out.suite->hash) {
      return refuse(common, AlertDescription::IllegalParameter, PeerMisbehaved::HandshakeHashVariedAfterRetry);
    }
    if (!fill_random(*config_, out.random)) return std::unexpected(TlsError(TlsError::Kind::FailedToGetRandomBytes));
    return out;
  }

  // By default the client's order decides; with ignore_client_order ours does. If we have A then B
  // and the client offers B then A, the default gives B and ignore_client_order gives A. TLS 1.2
  // suites on either side are passed over, and null means nothing in common.
  const keys::Tls13Suite* choose_suite(const keys::CryptoProvider& provider,
                                       const std::vector<codec::CipherSuite>& offered) const {
    auto ours = [&](codec::CipherSuite code) -> const keys::Tls13Suite* {
      for (const keys::SupportedSuite& suite : provider.cipher_suites) {
        const auto* tls13 = std::get_if<const keys::Tls13Suite*>(&suite);
        if (tls13 && (*tls13)->suite == code) return *tls13;
      }
      return nullptr;
    };
    if (!config_->ignore_client_order) {
      for (const codec::CipherSuite code : offered) {
        if (const keys::Tls13Suite* suite = ours(code)) return suite;
      }
      return nullptr;
    }
    for (const keys::SupportedSuite& suite : provider.cipher_suites) {
      const auto* tls13 = std::get_if<const keys::Tls13Suite*>(&suite);
      if (tls13 && std::ranges::find(offered, (*tls13)->suite) != offered.end()) return *tls13;
    }
    return nullptr;
  }

  // Makes the checks particular to TLS 1.3, then either asks for another key share or looks for a
  // resumable session and sends the flight. The transcript passes from the member into a local
  // here and from there to retry or emit_flight.
  codec::TlsResult<StatePtr> handle_tls13(record::CommonState& common, base::ConstByteSpan encoded,
                                          const codec::ClientHelloPayload& hello, Negotiated n) {
    const codec::ClientExtensions& ext = hello.extensions;
    // handle_hello has already found null compression in the list, so a length of one means it is
    // the sole entry. A hello listing null and another method passes there and is refused here.
    if (hello.compression_methods.size() != 1) {
      return refuse(common, AlertDescription::IllegalParameter, PeerMisbehaved::OfferedIncorrectCompressions);
    }
    if (!ext.key_share) {
      return refuse(common, AlertDescription::HandshakeFailure,
                    incompatible(PeerIncompatible::Kind::KeyShareExtensionRequired));
    }
    // The share is looked up by group further down, so two shares for one group would leave it to
    // list order which one is used.
    if (has_duplicates(*ext.key_share, [](const codec::KeyShareEntry& share) { return share.group; })) {
      return refuse(common, AlertDescription::IllegalParameter, PeerMisbehaved::OfferedDuplicateKeyShares);
    }
    if (ext.compress_certificate &&
        has_duplicates(*ext.compress_certificate, [](auto algorithm) { return algorithm; })) {
      return refuse(common, AlertDescription::IllegalParameter,
                    PeerMisbehaved::OfferedDuplicateCertificateCompressions);
    }
    if (ext.compress_certificate) {
      // Our order of compressors decides. If none matches, the compressor stays null and the
      // certificate is sent plain.
      for (const compress::CertCompressor* compressor : config_->cert_compressors) {
        if (std::ranges::find(*ext.compress_certificate, compressor->algorithm()) != ext.compress_certificate->end()) {
          n.compressor = compressor;
          break;
        }
      }
    }
    // Early data may accompany the first hello only; a client that was sent a HelloRetryRequest
    // has to drop the extension.
    if (transcript_ && ext.early_data) {
      return refuse(common, AlertDescription::IllegalParameter, PeerMisbehaved::EarlyDataAttemptedInSecondClientHello);
    }
    // A second hello continues the transcript rolled up in retry. A first hello starts a new one
    // with the chosen suite's hash, which is why this waits until negotiate is done.
    keys::TranscriptHash transcript =
        transcript_ ? std::move(*transcript_)
                    : keys::TranscriptHash::start(*n.suite->hash, {}, config_->verifier->offer_client_auth());
    transcript_.reset();
    const auto share = std::ranges::find(*ext.key_share, n.group->name(), &codec::KeyShareEntry::group);
    // The client supports the group but guessed wrong about which share to send, so it is asked
    // for the right one.
    if (share == ext.key_share->end()) return retry(common, encoded, hello, n, std::move(transcript));

    std::optional<Resumption> resumed;
    if (ext.pre_shared_key) {
      // This must come before the hello is added to the transcript: the binder covers the hello
      // only up to its binder list, and check_psk hashes that part itself.
      auto found = check_psk(common, encoded, hello, n, transcript);
      if (!found) return std::unexpected(std::move(found.error()));
      resumed = std::move(*found);
    }
    std::size_t tickets = 0;
    // emit_flight runs a key exchange on every path, so a PSK can be used only in its psk_dhe_ke
    // form. A client without that mode gets a full handshake, and no tickets, as it could not use
    // them.
    if (ext.psk_key_exchange_modes && ext.psk_key_exchange_modes->psk_dhe_ke) {
      tickets = config_->send_tls13_tickets;
    } else {
      resumed.reset();
    }
    if (resumed) {
      // No certificates are exchanged on resumption, so the client's chain and the application's
      // data come from the stored session.
      data_->received_resumption_data = resumed->value.application_data;
      if (resumed->value.client_cert_chain) data_->peer_certificates = *resumed->value.client_cert_chain;
    }
    transcript.add(encoded);
    return emit_flight(common, hello, n, std::move(transcript), share->payload, std::move(resumed), tickets);
  }

  // Compares each entry with those after it, using the key given. For groups x, y, x the first and
  // third meet and the answer is true; an empty or one-entry list has no duplicates.
  template <class List, class Key>
  static bool has_duplicates(const List& list, Key key) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      for (auto later = std::next(it); later != list.end(); ++later) {
        if (key(*it) == key(*later)) return true;
      }
    }
    return false;
  }

  // Answers with a HelloRetryRequest naming the group we chose, and returns a new state for the
  // second hello. A second failure to send that group's share ends the handshake, so there is at
  // most one retry.
  codec::TlsResult<StatePtr> retry(record::CommonState& common, base::ConstByteSpan encoded,
                                   const codec::ClientHelloPayload& hello, const Negotiated& n,
                                   keys::TranscriptHash transcript) {
    transcript.add(encoded);
    if (done_retry_) {
      return refuse(common, AlertDescription::IllegalParameter, PeerMisbehaved::RefusedToFollowHelloRetryRequest);
    }
    codec::HelloRetryRequest request;
    request.session_id = hello.session_id;
    request.cipher_suite = n.suite->suite;
    request.extensions.key_share = n.group->name();
    request.extensions.supported_versions = ProtocolVersion::TLSv1_3;
    base::Bytes message;
    codec::HandshakeMessagePayload(HandshakeType::HelloRetryRequest, std::move(request)).encode(message);
    // TLS 1.3 replaces the first hello by a synthetic message holding its hash. So the hello has
    // to be in the transcript already, and the HelloRetryRequest is added after the roll-up.
    transcript.rollup_for_hrr();
    transcript.add(message);
    common.send_msg(record::PlainMessage{ContentType::Handshake, ProtocolVersion::TLSv1_2, message}, false);
    // emit_flight sets Full only where the kind is still Unknown, so this survives a full
    // handshake; a resumption overwrites it.
    data_->handshake_kind = HandshakeKind::FullWithHelloRetryRequest;
    send_fake_ccs(common);

    auto next = std::make_unique<ExpectClientHello>(config_, data_);
    next->transcript_.emplace(std::move(transcript));
    // Bars a second retry, and tells emit_flight that the compatibility ChangeCipherSpec has gone
    // out already.
    next->done_retry_ = true;
    if (!hello.extensions.early_data) return next;
    // The client may have sent early records right behind its first hello, with no key here to
    // open them. The wrapper skips them until the second hello; marking the data rejected also
    // keeps decide_early_data from accepting any later.
    data_->early_data.state = ServerData::EarlyData::State::Rejected;
    return std::make_unique<SkipRejectedEarlyData>(std::move(next), rejected_early_data_allowance(*config_));
  }

  // The first identity whose stored session is ours, fits this handshake
  // and whose binder is right; none when no identity does.
  codec::TlsResult<std::optional<Resumption>> check_psk(record::CommonState& common, base::ConstByteSpan encoded,
                                                        const codec::ClientHelloPayload& hello, const Negotiated& n,
                                                        const keys::TranscriptHash& transcript) {
    // Checks the shape of the offer, then tries the identities in order. One that is unknown,
    // unreadable or does not fit is passed over, but a wrong binder on one that fits ends the
    // handshake. An offer with no usable identity leads to a full handshake.
    const codec::ClientExtensions& ext = hello.extensions;
    const codec::PresharedKeyOffer& offer = *ext.pre_shared_key;
    if (!ext.psk_key_exchange_modes) {
      return refuse(common, AlertDescription::MissingExtension, PeerMisbehaved::MissingPskModesExtension);
    }
    if (offer.binders.empty()) {
      return refuse(common, AlertDescription::DecodeError, PeerMisbehaved::MissingBinderInPskExtension);
    }
    // Binders pair with identities by position, and the loop indexes both lists with one counter,
    // so their lengths must agree.
    if (offer.binders.size() != offer.identities.size()) {
      return refuse(common, AlertDescription::IllegalParameter,
                    PeerMisbehaved::PskExtensionWithMismatchedIdsAndBinders);
    }
    const auto now = config_->time->current_time();
    if (!now) return std::unexpected(TlsError(TlsError::Kind::FailedToGetCurrentTime));
    // The hello up to its binder list, which is written last.
    std::size_t binders_len = 2;
    for (const base::Bytes& binder : offer.binders) binders_len += 1 + binder.size();
    const base::ConstByteSpan prefix = encoded.first(encoded.size() - std::min(binders_len, encoded.size()));

    for (std::size_t i = 0; i < offer.identities.size(); ++i) {
      const codec::PskIdentity& identity = offer.identities[i];
      // With the store, take also removes the session, so offering the same ticket again finds
      // nothing.
      auto stored = config_->ticketer->enabled() ? config_->ticketer->decrypt(identity.identity)
                                                 : config_->session_storage->take(identity.identity);
      if (!stored) continue;
      auto value = ServerSessionValue::read(*stored);
      // The PSK belongs to one suite and the session to one server name. A name missing on one
      // side only is a mismatch as well.
      if (!value || value->suite != n.suite->suite || value->server_name != data_->sni) continue;
      // An age out of line does not stop the resumption; the result is merely recorded for
      // decide_early_data.
      value->fresh = is_fresh(*value, identity.obfuscated_ticket_age, *now);
      // After a retry the transcript already holds the rolled-up first hello and the
      // HelloRetryRequest, so the binder covers them too. The transcript itself stays unchanged,
      // and the whole hello is added later in handle_tls13.
      const keys::SecretBlock hash = transcript.hash_with(prefix);
      const auto schedule = keys::EarlySecretSchedule::with_psk(*n.suite, value->secret);
      const keys::HmacTag binder = keys::sign_verify_data(*n.suite->hkdf, schedule.binder_key(), hash);
      // A matching binder proves that the client knows the PSK and is not just repeating a ticket
      // it saw on the wire.
      if (!constant_time_equal(binder.bytes(), offer.binders[i])) {
        return refuse(common, AlertDescription::DecryptError, PeerMisbehaved::IncorrectBinder);
      }
      return std::optional(Resumption{static_cast<std::uint16_t>(i), std::move(*value)});
    }
    return std::optional<Resumption>();
  }

  // Compares the ticket's age as the client and the server see it, in milliseconds. A ticket made
  // at second 1000 with an add of 0xFFFFFFF0 and a reported age of 4984 gives a client age of
  // 5000; at second 1007 ours is 7000. The skew of 2000 is within 60000, so it is fresh.
  static bool is_fresh(const ServerSessionValue& value, std::uint32_t obfuscated_age, codec::UnixSeconds now) {
    // The client added the mask modulo 2^32, so the wrap of this unsigned subtraction is what
    // recovers the age.
    const std::uint32_t client_age = obfuscated_age - value.age_obfuscation_add;
    // A clock that has gone back since the ticket was made counts as no time elapsed, not as a
    // negative age.
    const std::int64_t elapsed = std::max<std::int64_t>(0, now - static_cast<std::int64_t>(value.creation_time_sec));
    const std::uint64_t server_ms = static_cast<std::uint64_t>(static_cast<std::uint32_t>(elapsed)) * 1000;
    const std::uint32_t server_age = static_cast<std::uint32_t>(std::min<std::uint64_t>(server_ms, UINT32_MAX));
    // The larger is the one subtracted from, because the unsigned difference would otherwise wrap
    // and look like a huge skew.
    const std::uint32_t skew = client_age > server_age ? client_age - server_age : server_age - client_age;
    return skew <= kMaxTicketAgeSkewMs;
  }

  // Chooses the answers to the client's extensions, and records the ALPN protocol in data_. For
  // TLS 1.2 handle_hello calls it too, so it sticks to extensions both versions share; early data
  // is added in emit_flight.
  codec::TlsResult<codec::ServerExtensions> encrypted_extensions(record::CommonState& common,
                                                                 const codec::ClientHelloPayload& hello,
                                                                 bool resuming) {
    const codec::ClientExtensions& ext = hello.extensions;
    codec::ServerExtensions out;
    if (ext.alpn_protocols) {
      // Our order decides: with h2 then http/1.1 here and the reverse from the client, h2 is
      // chosen.
      for (const base::Bytes& ours : config_->alpn_protocols) {
        if (std::ranges::find(*ext.alpn_protocols, ours) != ext.alpn_protocols->end()) {
          data_->alpn_protocol = ours;
          out.application_layer_protocol_negotiation = ours;
          break;
        }
      }
      // Having protocols configured with none in common ends the handshake. A server with none
      // configured leaves the client's offer unanswered and goes on.
      if (!data_->alpn_protocol && !config_->alpn_protocols.empty()) {
        return refuse(common, AlertDescription::NoApplicationProtocol, TlsError(TlsError::Kind::NoApplicationProtocol));
      }
    }
    // The name is acknowledged in a full handshake; a resumed session already carries the name it
    // was made for.
    if (!resuming && data_->sni) out.server_name = true;
    // Only X.509 certificates are presented or taken.
    for (const auto& [offered, answer] : {std::pair{&ext.server_certificate_types, &out.server_certificate_type},
                                          std::pair{&ext.client_certificate_types, &out.client_certificate_type}}) {
      if (!*offered) continue;
      // An offer that includes X.509 is answered with it. One that has raw public keys but not
      // X.509 cannot be met and is refused, and one with neither type goes unanswered.
      if (std::ranges::find(**offered, codec::CertificateType::X509) != (*offered)->end()) {
        *answer = codec::CertificateType::X509;
      } else if (std::ranges::find(**offered, codec::CertificateType::RawPublicKey) != (*offered)->end()) {
        return refuse(common, AlertDescription::HandshakeFailure,
                      incompatible(PeerIncompatible::Kind::IncorrectCertificateTypeExtension));
      }
    }
    return out;
  }

  // Sends ServerHello in the clear, then EncryptedExtensions, the certificate messages of a full
  // handshake and Finished under the handshake key, and picks the state that waits for the client.
  // Each secret and signature depends on the transcript at one exact point, so messages and hashes
  // must stay in this order.
  codec::TlsResult<StatePtr> emit_flight(record::CommonState& common, const codec::ClientHelloPayload& hello,
                                         const Negotiated& n, keys::TranscriptHash transcript,
                                         base::ConstByteSpan client_share, std::optional<Resumption> resumed,
                                         std::size_t tickets) {
    const ServerConfig& config = *config_;
    const keys::Tls13Suite& suite = *n.suite;
    // Completes the exchange against the client's share before anything is sent, so a malformed
    // share is refused with an alert and no ServerHello.
    auto kx = n.group->start_and_complete(client_share);
    if (!kx) return refuse(common, AlertDescription::IllegalParameter, std::move(kx.error()));

    codec::ServerHelloPayload server_hello;
    server_hello.random = n.random;
    server_hello.session_id = hello.session_id;
    server_hello.cipher_suite = suite.suite;
    server_hello.extensions.key_share = codec::KeyShareEntry{kx->group, kx->pub_key};
    server_hello.extensions.supported_versions = ProtocolVersion::TLSv1_3;
    if (resumed) server_hello.extensions.pre_shared_key = resumed->index;
    if (auto aligned = common.check_aligned_handshake(); !aligned) return std::unexpected(std::move(aligned.error()));
    const bool offers_early_data = resumed && hello.extensions.early_data;
    std::optional<keys::SecretBlock> hello_hash;
    // The early traffic secret covers the ClientHello alone, so its hash is saved before
    // ServerHello joins the transcript.
    if (offers_early_data) hello_hash = transcript.current_hash();
    base::Bytes message;
    codec::HandshakeMessagePayload(HandshakeType::ServerHello, std::move(server_hello)).encode(message);
    transcript.add(message);
    common.send_msg(record::PlainMessage{ContentType::Handshake, ProtocolVersion::TLSv1_2, message}, false);

    const keys::ClientRandom client_random(hello.random);
    auto early = resumed ? keys::EarlySecretSchedule::with_psk(suite, resumed->value.secret)
                         : keys::EarlySecretSchedule::without_psk(suite);
    // Set when a resumed client asked for early data, even if the decision below goes against it;
    // take_receive_keys uses it only on acceptance.
    std::optional<keys::SecretBlock> early_secret;
    if (hello_hash) early_secret = early.client_early_traffic_secret(*hello_hash, *config.key_log, client_random);
    // The handshake secrets cover ClientHello through ServerHello, so this must come after
    // ServerHello was added and before EncryptedExtensions is.
    auto handshake = std::move(early)
                         .input_shared_secret(std::move(kx->secret))
                         .derive_handshake_secrets(transcript.current_hash(), *config.key_log, client_random);
    // ServerHello had to leave in the clear, as the client needs its key share to derive this key.
    // From here on the flight is encrypted.
    install_encrypter(common, suite, handshake.server_handshake_traffic_secret());
    if (!done_retry_) send_fake_ccs(common);
    if (data_->handshake_kind == HandshakeKind::Unknown) data_->handshake_kind = HandshakeKind::Full;
    if (resumed) data_->handshake_kind = HandshakeKind::Resumed;

    auto extensions = encrypted_extensions(common, hello, resumed.has_value());
    if (!extensions) return std::unexpected(std::move(extensions.error()));
    // Must follow encrypted_extensions, which sets the ALPN protocol that the decision compares
    // with the session's.
    const EarlyDataDecision early_data = decide_early_data(config, *data_, hello.extensions.early_data, resumed, suite);
    if (early_data == EarlyDataDecision::Accepted) extensions->early_data = true;
    keys::HandshakeFlight flight(transcript, keys::HandshakeFlight::Kind::Tls13);
    flight.add([&](base::Bytes& out) {
      codec::HandshakeMessagePayload(HandshakeType::EncryptedExtensions,
                                     codec::EncryptedExtensionsPayload{std::move(*extensions)})
          .encode(out);
    });
    // A resumed handshake sends neither a certificate nor a request for one. Since early data
    // needs a resumption, waiting for a client certificate and accepting early data cannot both
    // happen.
    const bool client_auth = !resumed && config.verifier->offer_client_auth();
    if (!resumed) {
      if (auto sent = add_certificate_messages(common, flight, transcript, n, client_auth); !sent) {
        return std::unexpected(std::move(sent.error()));
      }
    } else {
      (void)transcript.take_client_auth();
    }
    take_receive_keys(common, suite, early_data, handshake.client_handshake_traffic_secret(), std::move(early_secret));
    if (auto aligned = common.check_aligned_handshake(); !aligned) return std::unexpected(std::move(aligned.error()));
    // The MAC covers the flight so far, down to CertificateVerify, or to EncryptedExtensions on a
    // resumption. The messages above must therefore have been added to the flight, which feeds the
    // transcript, before this hash is taken.
    const keys::HmacTag verify_data =
        keys::sign_verify_data(*suite.hkdf, handshake.server_handshake_traffic_secret(), transcript.current_hash());
    flight.add([&](base::Bytes& out) {
      const base::ConstByteSpan bytes = verify_data.bytes();
      codec::HandshakeMessagePayload(HandshakeType::Finished,
                                     codec::FinishedPayload{base::Bytes(bytes.begin(), bytes.end())})
          .encode(out);
    });
    // The flight has to leave before the application key is installed below, or the client would
    // receive the server's Finished under the wrong key.
    send_flight(common, std::move(flight).finish());
    // Copied out because the next statement consumes the handshake schedule.
    const keys::SecretBlock client_handshake_secret = handshake.client_handshake_traffic_secret();
    // The application secrets cover the server's Finished but nothing from the client, so they can
    // be derived now, without waiting for its reply.
    auto application =
        std::move(handshake).derive_application_secrets(transcript.current_hash(), *config.key_log, client_random);
    install_encrypter(common, suite, application.server_application_traffic_secret());

    Progress progress{
        config_, data_,       &suite, std::move(transcript), std::move(application), client_handshake_secret,
        tickets, hello.random};
    if (client_auth) return std::make_unique<AwaitCertificate>(std::move(progress));
    // Under QUIC early data comes in 0-RTT packets, never as records.
    if (early_data == EarlyDataDecision::Accepted && !common.is_quic) {
      return std::make_unique<AwaitEarlyData>(std::move(progress));
    }
    return std::make_unique<AwaitFinished>(std::move(progress));
  }

  // Accepted early data keeps the client's early key until EndOfEarlyData;
  // otherwise its handshake key comes in now, and early records it cannot
  // open are passed over until its handshake messages come.
  void take_receive_keys(record::CommonState& common, const keys::Tls13Suite& suite, EarlyDataDecision early_data,
                         const keys::SecretBlock& client_handshake_secret,
                         std::optional<keys::SecretBlock> early_secret) {
    // Settles which key reads the client's next records. On acceptance over TCP the handshake key
    // waits in Progress for AwaitEarlyData to install it; under QUIC the early secret is passed
    // out through common.
    ServerData::EarlyData& early = data_->early_data;
    if (early_data == EarlyDataDecision::Accepted) {
      early.state = ServerData::EarlyData::State::Accepted;
      early.allowance = config_->max_early_data_size;
      if (common.is_quic) {
        common.quic_early_secret = std::move(early_secret);
      } else {
        // The secret is present whenever early data is accepted: acceptance needs both the
        // client's request and a resumption, and emit_flight derives the secret under those same
        // two conditions.
        install_decrypter(common, suite, *early_secret);
      }
      return;
    }
    common.quic_early_secret.reset();
    early.state = ServerData::EarlyData::State::Rejected;
    install_decrypter(common, suite, client_handshake_secret);
    if (early_data == EarlyDataDecision::RequestedButRejected) {
      // Early records fail to open under the handshake key. The budget lets that many bytes fail
      // before it counts as an error; without it the first such record would end the connection.
      common.record_layer.trial_decrypt_budget() = rejected_early_data_allowance(*config_);
    }
  }

  // Adds CertificateRequest when the client is to authenticate, then Certificate and
  // CertificateVerify, in the order TLS 1.3 prescribes. The transcript passed in is the one the
  // flight feeds, so its hash moves on with each message added.
  codec::TlsResult<> add_certificate_messages(record::CommonState& common, keys::HandshakeFlight& flight,
                                              const keys::TranscriptHash& transcript, const Negotiated& n,
                                              bool client_auth) {
    const ServerConfig& config = *config_;
    if (client_auth) {
      codec::CertificateRequestTls13Payload request;
      request.extensions.signature_algorithms = config.verifier->supported_verify_schemes();
      std::vector<base::Bytes> authorities;
      for (const verify::DistinguishedName& name : config.verifier->root_hint_subjects())
        authorities.push_back(name.der);
      // With no root hints the extension is left out, as an empty list of authorities is not valid
      // on the wire.
      if (!authorities.empty()) request.extensions.certificate_authorities = std::move(authorities);
      if (!config.cert_decompressors.empty()) {
        std::vector<codec::CertificateCompressionAlgorithm> algorithms;
        for (const compress::CertDecompressor* decompressor : config.cert_decompressors)
          algorithms.push_back(decompressor->algorithm());
        request.extensions.compress_certificate = std::move(algorithms);
      }
      flight.add([&](base::Bytes& out) {
        codec::HandshakeMessagePayload(HandshakeType::CertificateRequest, std::move(request)).encode(out);
      });
    }
    codec::Tls13CertificatePayload certificate;
    for (const base::Bytes& der : n.certified->cert) certificate.certificate_list.push_back({der, {}});
    compress::CertCompressionEntryPtr compressed;
    // The cache may come back without an entry, and then the certificate goes out plain; so it is
    // kept whole until that is known.
    if (n.compressor) compressed = config.cert_compression_cache->compression_for(*n.compressor, certificate);
    if (compressed) {
      data_->certificate_compression = compressed->algorithm;
      flight.add([&](base::Bytes& out) {
        codec::HandshakeMessagePayload(HandshakeType::CompressedCertificate, compressed->compressed).encode(out);
      });
    } else {
      flight.add([&](base::Bytes& out) {
        codec::HandshakeMessagePayload(HandshakeType::Certificate, std::move(certificate)).encode(out);
      });
    }
    // Limited to the schemes the client listed and TLS 1.3 admits. A key that can use none of them
    // ends the handshake.
    auto signer = n.certified->key->choose_scheme(n.schemes);
    if (!signer) {
      return refuse(common, AlertDescription::HandshakeFailure,
                    incompatible(PeerIncompatible::Kind::NoSignatureSchemesInCommon));
    }
    // Signed after the Certificate message was added, so that the signature covers it, and before
    // CertificateVerify itself is.
    auto signature = signer->sign(signed_content("TLS 1.3, server CertificateVerify", transcript.current_hash()));
    if (!signature) return std::unexpected(std::move(signature.error()));
    flight.add([&](base::Bytes& out) {
      codec::HandshakeMessagePayload(HandshakeType::CertificateVerify,
                                     codec::DigitallySignedStruct{signer->scheme(), std::move(*signature)})
          .encode(out);
    });
    return {};
  }

  ServerConfigPtr config_;
  // Shared with the states that follow and with the instance made for a second hello, so the name,
  // ALPN and early data state set here stay visible to them.
  ServerDataPtr data_;
  // The running transcript after a HelloRetryRequest.
  std::optional<keys::TranscriptHash> transcript_;
  // Set by retry() on the state that waits for the second hello.
  bool done_retry_ = false;
};

// Application data within the allowance is dropped and this state stays. Anything else goes to the
// waiting ExpectClientHello, so a record over the allowance is refused there as an unexpected
// message. With 100 left, a 60-byte record is skipped and another of 60 is not.
codec::TlsResult<StatePtr> SkipRejectedEarlyData::handle(record::CommonState& common,
                                                         const record::InboundMessage& message) {
  if (message.typ == ContentType::ApplicationData && message.payload.size() <= allowance_) {
    allowance_ -= message.payload.size();
    return nullptr;
  }
  auto next = next_->handle(common, message);
  // A null state from the inner handler means it wants to stay current. Passing the null on would
  // keep this wrapper in place, so the inner state itself is returned.
  if (next && !*next) return std::move(next_);
  return next;
}

}  // namespace

// Lets the function outside this namespace create the first state without seeing the class, which
// is local to the file.
StatePtr first_state(ServerConfigPtr config, ServerDataPtr data) {
  return std::make_unique<ExpectClientHello>(std::move(config), std::move(data));
}

}  // namespace server13

// Checks the chain a client presented. An empty optional is a success without a certificate, and a
// value holds the chain with its parsed end entity for the signature check that follows; errors
// have had their alert sent, save a failing clock.
codec::TlsResult<std::optional<ClientChain>> check_client_chain(record::CommonState& common, const ServerConfig& config,
                                                                std::vector<base::Bytes> chain) {
  using codec::AlertDescription;
  using codec::TlsError;
  const verify::ClientCertVerifier& verifier = *config.verifier;
  // A client that has no suitable certificate answers the request with an empty list, so this is a
  // regular reply; whether it is enough is for the verifier to say.
  if (chain.empty()) {
    // TLS 1.2 has no certificate_required alert either: clients that do
    // not know it report an unknown alert, which still ends the handshake.
    if (verifier.client_auth_mandatory()) {
      return refuse(common, AlertDescription::CertificateRequired, TlsError(TlsError::Kind::NoCertificatesPresented));
    }
    return std::optional<ClientChain>();
  }
  const auto now = config.time->current_time();
  if (!now) return std::unexpected(TlsError(TlsError::Kind::FailedToGetCurrentTime));
  auto end_entity = verify::EndEntity::parse(chain.front());
  if (!end_entity) return std::unexpected(common.send_cert_verify_error_alert(std::move(end_entity.error())));
  // The chain is known to be non-empty here, so skipping the first entry is in range; a chain of
  // one leaves no intermediates. The span points into the chain, which is why the chain is moved
  // out only after verification.
  const std::span<const base::Bytes> intermediates = std::span<const base::Bytes>(chain).subspan(1);
  if (auto verified = verifier.verify_client_cert(*end_entity, intermediates, *now); !verified) {
    return std::unexpected(common.send_cert_verify_error_alert(std::move(verified.error())));
  }
  return std::optional(ClientChain{std::move(chain), std::move(*end_entity)});
}

std::unique_ptr<record::HandshakeState> expect_client_hello(ServerConfigPtr config, ServerDataPtr data) {
  return server13::first_state(std::move(config), std::move(data));
}

}  // namespace vexa::tls::handshake
