// The server's TLS 1.2 handshake (RFC 5246 with the ECDHE suites of
// RFC 8422, RFC 7627, RFC 5077): the ClientHello answered with a full
// flight or a resumed session, the client's certificate, key exchange,
// CertificateVerify and Finished, and our closing flight.
#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "crypto/wipe.hpp"
#include "tls/codec/key_exchange_params.hpp"
#include "tls/handshake/handshake_ops.hpp"
#include "tls/handshake/server_states.hpp"
#include "tls/keys/scheme_algorithm.hpp"
#include "tls/verify/end_entity.hpp"

namespace vexa::tls::handshake {
// Named apart from the other sides' states, which share the library.
namespace server12 {

using codec::AlertDescription;
using codec::ContentType;
using codec::HandshakeType;
using codec::InvalidMessage;
using codec::PeerIncompatible;
using codec::PeerMisbehaved;
using codec::ProtocolVersion;
using codec::TlsError;

using StatePtr = std::unique_ptr<record::HandshakeState>;

namespace {

constexpr std::size_t kSessionIdLen = 32;

// The kind is wrapped in a PeerIncompatible, which then converts to TlsError, so callers can pass
// the result straight to refuse().
TlsError incompatible(PeerIncompatible::Kind kind) { return PeerIncompatible(kind); }

// What every state after the first flight carries on.
struct Handshake {
  ServerConfigPtr config;
  ServerDataPtr data;
  // Not owned. It is non-null in every state, because negotiate refuses the hello when no suite
  // fits.
  const keys::Tls12Suite* suite;
  // Handshake messages of both sides have to be added in wire order: both Finished values, the
  // extended master secret and the client's signature are all computed from this.
  keys::TranscriptHash transcript;
  // Empty means that no id was issued, and AwaitFinished then stores nothing in the session cache.
  // A full handshake may fill it with fresh random bytes; a resumption echoes the client's own id.
  codec::SessionId session_id;
  // The client's random comes first, then ours. Both feed the key derivation and the signed key
  // exchange parameters.
  keys::Tls12Randoms randoms;
  bool extended_master_secret = false;
  // Set only when the hello carried the session_ticket extension and the ticketer is enabled. The
  // ServerHello then announces a ticket, so a NewSessionTicket has to precede our
  // ChangeCipherSpec.
  bool send_ticket = false;
};

// Narrows expect_handshake to one type in the TLS 1.2 encoding. The states rely on this when they
// std::get the matching body without testing the variant first.
codec::TlsResult<codec::HandshakeMessagePayload> expect_tls12(record::CommonState& common,
                                                              const record::InboundMessage& message,
                                                              HandshakeType type) {
  return expect_handshake(common, message, {type}, ProtocolVersion::TLSv1_2);
}

// Encodes once and uses the same bytes for the transcript and the record, so the hash covers
// exactly what the peer reads. The transcript takes the plaintext whether or not the record is
// encrypted.
void send_handshake(record::CommonState& common, keys::TranscriptHash& transcript, codec::HandshakeMessagePayload msg,
                    bool encrypted) {
  base::Bytes encoded;
  msg.encode(encoded);
  transcript.add(encoded);
  common.send_msg(record::PlainMessage{ContentType::Handshake, ProtocolVersion::TLSv1_2, encoded}, encrypted);
}

// Builds the one form that serves both the session cache and tickets, so find_session can parse
// either source alike. Call it only after the client's certificate has been dealt with, since
// peer_certificates is copied as it stands. It fails when the clock gives no time.
codec::TlsResult<ServerSessionValue> session_value(const Handshake& h, const keys::Tls12Secrets& secrets) {
  const auto now = h.config->time->current_time();
  if (!now) return std::unexpected(TlsError(TlsError::Kind::FailedToGetCurrentTime));
  ServerSessionValue value;
  value.server_name = h.data->sni;
  value.version = ProtocolVersion::TLSv1_2;
  value.suite = h.suite->suite;
  const base::ConstByteSpan master = secrets.master_secret();
  value.secret.assign(master.begin(), master.end());
  value.extended_ms = h.extended_master_secret;
  if (!h.data->peer_certificates.empty()) value.client_cert_chain = h.data->peer_certificates;
  value.alpn = h.data->alpn_protocol;
  // Absent data is stored as empty bytes, so the two cases are not told apart after this point.
  value.application_data = h.data->received_resumption_data.value_or(base::Bytes{});
  // A clock set before 1970 gives negative seconds, which a plain cast would wrap: -5 would become
  // 18446744073709551611. Such a time is stored as 0.
  value.creation_time_sec = static_cast<std::uint64_t>(std::max<codec::UnixSeconds>(*now, 0));
  return value;
}

// A ticket the producer seals; an empty one when it will not.
codec::TlsResult<> emit_ticket(record::CommonState& common, Handshake& h, const keys::Tls12Secrets& secrets) {
  auto value = session_value(h, secrets);
  if (!value) return std::unexpected(std::move(value.error()));
  codec::NewSessionTicketPayload ticket;
  ticket.ticket_lifetime_hint = h.config->ticketer->lifetime();
  // The ServerHello has already announced a ticket, so the message must go out even when sealing
  // yields nothing. RFC 5077 lets a zero-length ticket say that there is none.
  ticket.ticket = h.config->ticketer->encrypt(value->encode()).value_or(base::Bytes{});
  // This precedes our ChangeCipherSpec and is therefore sent unencrypted, but it still enters the
  // transcript that our Finished covers.
  send_handshake(common, h.transcript,
                 codec::HandshakeMessagePayload(HandshakeType::NewSessionTicket, std::move(ticket)), false);
  return {};
}

// Our ChangeCipherSpec, then our Finished under the new keys.
void emit_finished(record::CommonState& common, Handshake& h, const keys::Tls12Secrets& secrets) {
  // The ChangeCipherSpec has to leave before start_encrypting, since it travels under the old,
  // empty protection. It is no handshake message and stays out of the transcript.
  send_fake_ccs(common);
  common.record_layer.start_encrypting();
  // The hash is taken before our Finished is added, so verify_data covers everything up to it.
  // send_handshake then adds the Finished itself, which the client's Finished has to cover on a
  // resumption.
  const auto verify_data = secrets.verify_data(keys::Side::Server, h.transcript.current_hash().bytes());
  send_handshake(common, h.transcript,
                 codec::HandshakeMessagePayload(HandshakeType::Finished, codec::FinishedPayload{base::Bytes(
                                                                             verify_data.begin(), verify_data.end())}),
                 true);
}

// Loads the keys for both directions without switching either on. emit_finished starts encryption
// after our ChangeCipherSpec, and AwaitChangeCipherSpec starts decryption after the client's, so
// this has to run before both.
void install_pending_keys(record::CommonState& common, const keys::Tls12Secrets& secrets) {
  keys::Tls12CipherPair pair = secrets.make_cipher_pair(keys::Side::Server);
  common.record_layer.prepare_encrypter(std::move(pair.encrypter), secrets.suite().confidentiality_limit);
  common.record_layer.prepare_decrypter(std::move(pair.decrypter));
}

// Checks the client's Finished and ends the handshake. In a full handshake the client finishes
// first, so our ticket, ChangeCipherSpec and Finished are sent from here. With resuming_ set,
// resume() has sent them already and only the switch to traffic is left.
class AwaitFinished final : public record::HandshakeState {
 public:
  AwaitFinished(Handshake h, keys::Tls12Secrets secrets, bool resuming)
      : h_(std::move(h)), secrets_(std::move(secrets)), resuming_(resuming) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    auto payload = expect_tls12(common, message, HandshakeType::Finished);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (auto aligned = common.check_aligned_handshake(); !aligned) return std::unexpected(std::move(aligned.error()));
    const auto& finished = std::get<codec::FinishedPayload>(payload->body);
    // The client computed its value over the messages before its own Finished, so the hash is read
    // before this message is added. The comparison below takes constant time, so that its duration
    // does not tell how many leading bytes matched.
    const auto expected = secrets_.verify_data(keys::Side::Client, h_.transcript.current_hash().bytes());
    if (!constant_time_equal(expected, finished.verify_data)) {
      return refuse(common, AlertDescription::DecryptError, TlsError(TlsError::Kind::DecryptError));
    }
    // Stored only after the client's Finished has verified, so a handshake that fails the check
    // cannot be resumed by id. The result of put is ignored: a session that was not stored merely
    // costs a full handshake later.
    if (!resuming_ && !h_.session_id.empty()) {
      auto value = session_value(h_, secrets_);
      if (!value) return std::unexpected(std::move(value.error()));
      (void)h_.config->session_storage->put(h_.session_id.bytes(), value->encode());
    }
    // Our own Finished covers the client's, so it has to be in the transcript before emit_finished
    // reads the hash.
    h_.transcript.add(message.payload);
    if (!resuming_) {
      if (h_.send_ticket) {
        if (auto sent = emit_ticket(common, h_, secrets_); !sent) return std::unexpected(std::move(sent.error()));
      }
      emit_finished(common, h_, secrets_);
    }
    // Application data is opened in both directions only here. On a resumption our Finished is
    // long sent by now, yet sending still waits until the client has proved that it holds the
    // master secret.
    common.may_receive_app_data = true;
    h_.data->may_send_application_data = true;
    start_outgoing_traffic(common, &h_.data->sendable_plaintext);
    return tls12_traffic(std::move(secrets_));
  }

 private:
  Handshake h_;
  keys::Tls12Secrets secrets_;
  bool resuming_;
};

// Waits for the point where the client changes to the new keys. ChangeCipherSpec has a content
// type of its own, so it is checked without expect_tls12 and is not added to the transcript.
class AwaitChangeCipherSpec final : public record::HandshakeState {
 public:
  AwaitChangeCipherSpec(Handshake h, keys::Tls12Secrets secrets, bool resuming)
      : h_(std::move(h)), secrets_(std::move(secrets)), resuming_(resuming) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    if (message.typ != ContentType::ChangeCipherSpec) {
      return std::unexpected(TlsError::inappropriate_message({ContentType::ChangeCipherSpec}, message.typ));
    }
    // A handshake message split across this point would be read partly under the old protection
    // and partly under the new, so leftover bytes end the handshake.
    if (auto aligned = common.check_aligned_handshake(); !aligned) return std::unexpected(std::move(aligned.error()));
    common.record_layer.start_decrypting();
    return std::make_unique<AwaitFinished>(std::move(h_), std::move(secrets_), resuming_);
  }

 private:
  Handshake h_;
  keys::Tls12Secrets secrets_;
  bool resuming_;
};

// Has the client prove that it holds the key of the certificate it sent. peer_certificates is
// filled only once the signature verifies, so an unproved chain reaches neither the connection
// data nor a stored session.
class AwaitCertificateVerify final : public record::HandshakeState {
 public:
  AwaitCertificateVerify(Handshake h, keys::Tls12Secrets secrets, ClientChain client)
      : h_(std::move(h)), secrets_(std::move(secrets)), client_(std::move(client)) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    auto payload = expect_tls12(common, message, HandshakeType::CertificateVerify);
    if (!payload) return std::unexpected(std::move(payload.error()));
    const auto& signature = std::get<codec::DigitallySignedStruct>(payload->body);
    // TLS 1.2 signs the handshake's messages themselves, not their hash.
    const std::optional<base::Bytes> messages = h_.transcript.take_client_auth();
    // The raw messages are kept only by a transcript started with client authentication on.
    // Without them there is nothing to check the signature against.
    if (!messages) {
      return refuse(common, AlertDescription::AccessDenied, TlsError::general("client authentication not set up"));
    }
    if (auto verified = h_.config->verifier->verify_tls12_signature(
            verify::SignedMessage{*messages, client_.end_entity, signature.scheme, signature.signature});
        !verified) {
      return std::unexpected(common.send_cert_verify_error_alert(std::move(verified.error())));
    }
    h_.data->peer_certificates = std::move(client_.chain);
    // Added after the check because the signature covers the messages before CertificateVerify,
    // not the message itself. The client's Finished does cover it.
    h_.transcript.add(message.payload);
    return std::make_unique<AwaitChangeCipherSpec>(std::move(h_), std::move(secrets_), false);
  }

 private:
  Handshake h_;
  keys::Tls12Secrets secrets_;
  ClientChain client_;
};

// Turns the client's ECDHE point into the master secret and prepares both cipher directions.
// client_ decides what comes next: a client that sent a chain owes a CertificateVerify, otherwise
// its ChangeCipherSpec follows at once.
class AwaitClientKeyExchange final : public record::HandshakeState {
 public:
  AwaitClientKeyExchange(Handshake h, std::unique_ptr<keys::KeyExchange> kx, std::optional<ClientChain> client)
      : h_(std::move(h)), kx_(std::move(kx)), client_(std::move(client)) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    auto payload = expect_tls12(common, message, HandshakeType::ClientKeyExchange);
    if (!payload) return std::unexpected(std::move(payload.error()));
    h_.transcript.add(message.payload);
    std::optional<keys::SecretBlock> session_hash;
    // RFC 7627 binds the master secret to the messages up to and including ClientKeyExchange, so
    // the hash is taken right after that message is added and before any CertificateVerify.
    if (h_.extended_master_secret) session_hash = h_.transcript.current_hash();
    codec::Reader r(std::get<codec::ClientKeyExchangePayload>(payload->body).bytes);
    // The body is a one-byte length and the point, with nothing after it. A length of 32 followed
    // by 32 bytes passes; a 33rd byte leaves has_more() true and is refused.
    auto point = codec::read_non_empty_payload_u8(r);
    if (!point) return std::unexpected(TlsError(point.error()));
    if (r.has_more()) {
      return refuse(common, AlertDescription::DecodeError, InvalidMessage(InvalidMessage::Kind::InvalidDhParams));
    }
    // Moving kx_ in uses up the ephemeral key, so this state can complete one exchange only.
    auto secrets = keys::Tls12Secrets::from_key_exchange(
        std::move(kx_), *point, session_hash ? std::optional<base::ConstByteSpan>(session_hash->bytes()) : std::nullopt,
        h_.randoms, *h_.suite);
    if (!secrets) return refuse(common, AlertDescription::IllegalParameter, std::move(secrets.error()));
    h_.config->key_log->log(kClientRandomLabel, h_.randoms.client, secrets->master_secret());
    install_pending_keys(common, *secrets);
    if (client_) {
      return std::make_unique<AwaitCertificateVerify>(std::move(h_), std::move(*secrets), std::move(*client_));
    }
    return std::make_unique<AwaitChangeCipherSpec>(std::move(h_), std::move(*secrets), false);
  }

 private:
  Handshake h_;
  std::unique_ptr<keys::KeyExchange> kx_;
  std::optional<ClientChain> client_;
};

// Reached only when we sent a CertificateRequest, which the client must answer with a Certificate
// even if that is empty. check_client_chain decides whether an empty one will do; its empty result
// means that the handshake goes on without a client identity.
class AwaitCertificate final : public record::HandshakeState {
 public:
  AwaitCertificate(Handshake h, std::unique_ptr<keys::KeyExchange> kx) : h_(std::move(h)), kx_(std::move(kx)) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    h_.transcript.add(message.payload);
    auto payload = expect_tls12(common, message, HandshakeType::Certificate);
    if (!payload) return std::unexpected(std::move(payload.error()));
    std::vector<base::Bytes> chain = std::get<codec::CertificateChain>(std::move(payload->body)).certificates;
    auto checked = check_client_chain(common, *h_.config, std::move(chain));
    if (!checked) return std::unexpected(std::move(checked.error()));
    // Without a chain no CertificateVerify will come, so the raw messages kept for checking one
    // are taken out and dropped.
    if (!*checked) (void)h_.transcript.take_client_auth();
    return std::make_unique<AwaitClientKeyExchange>(std::move(h_), std::move(kx_), std::move(*checked));
  }

 private:
  Handshake h_;
  std::unique_ptr<keys::KeyExchange> kx_;
};

// True when at least one of the suite's schemes maps to the algorithm; a suite with an empty sign
// list never matches.
bool suite_signs_with(const keys::Tls12Suite& suite, keys::SignatureAlgorithm algorithm) {
  return std::ranges::any_of(suite.sign, [&](codec::SignatureScheme s) { return keys::algorithm_of(s) == algorithm; });
}

// What the ClientHello settles for TLS 1.2.
struct Negotiated {
  // The null defaults matter only during the search: negotiate returns a value only after suite,
  // group and certified have all been found.
  const keys::Tls12Suite* suite = nullptr;
  const keys::KxGroup* group = nullptr;
  keys::CertifiedKeyPtr certified;
  codec::Random random{};
};

// Each choice depends on the one before: the suites both sides know, the signature schemes those
// can use, a certificate for these schemes, a group, and last a suite that fits the certificate's
// key. The caller must have made sure that the hello carries signature_algorithms, which is
// dereferenced here and in handle_client_hello.
codec::TlsResult<Negotiated> negotiate(record::CommonState& common, const Tls12HelloInput& in) {
  const ServerConfig& config = *in.config;
  const keys::CryptoProvider& provider = *config.provider;
  const codec::ClientHelloPayload& hello = in.hello;
  const codec::ClientExtensions& ext = hello.extensions;
  std::vector<const keys::Tls12Suite*> offered;
  // Walking our own list leaves offered in the provider's order, which decides when
  // ignore_client_order is set. Entries that are not TLS 1.2 suites fail the get_if and are
  // skipped.
  for (const keys::SupportedSuite& entry : provider.cipher_suites) {
    const auto* suite = std::get_if<const keys::Tls12Suite*>(&entry);
    if (suite && std::ranges::find(hello.cipher_suites, (*suite)->suite) != hello.cipher_suites.end()) {
      offered.push_back(*suite);
    }
  }
  // The schemes some offered suite can sign with.
  std::vector<codec::SignatureScheme> schemes;
  for (const codec::SignatureScheme scheme : *ext.signature_algorithms) {
    const keys::SignatureAlgorithm algorithm = keys::algorithm_of(scheme);
    if (std::ranges::any_of(offered, [&](const auto* suite) { return suite_signs_with(*suite, algorithm); })) {
      schemes.push_back(scheme);
    }
  }
  Negotiated out;
  const std::optional<std::string>& name = in.data->sni;
  const ClientHelloView view{name, schemes, hello.cipher_suites, ext.alpn_protocols};
  // The resolver sees the schemes already narrowed to those a shared suite can sign with, which
  // keeps it from choosing a key on the strength of a scheme no suite here could use.
  out.certified = config.cert_resolver->resolve(view);
  if (!out.certified) {
    return refuse(common, AlertDescription::AccessDenied, TlsError::general("no server certificate chain resolved"));
  }
  // Only elliptic-curve groups are ours, so ECDHE is the one exchange.
  static const std::vector<codec::NamedGroup> kNone;
  // The client's order decides. If it lists X25519 and then P-256 while the provider has only
  // P-256, the first lookup finds nothing and the second is taken. A missing extension counts as
  // an empty list and ends in the refusal below.
  for (const codec::NamedGroup group : ext.supported_groups.value_or(kNone)) {
    out.group = keys::find_kx_group(provider.kx_groups, group, ProtocolVersion::TLSv1_2);
    if (out.group) break;
  }
  if (!out.group) {
    return refuse(common, AlertDescription::HandshakeFailure, incompatible(PeerIncompatible::Kind::NoKxGroupsInCommon));
  }
  const keys::SignatureAlgorithm key_algorithm = out.certified->key->algorithm();
  // The suite has to match the key that was resolved: with an RSA key, an ECDHE_ECDSA suite is
  // passed over even if both sides support it.
  const auto suitable = [&](const keys::Tls12Suite* suite) {
    return suite->key_exchange == keys::Tls12KeyExchange::Ecdhe && suite_signs_with(*suite, key_algorithm);
  };
  // With our order A, B and the client's order B, A, both suitable, ignore_client_order picks A
  // and the other branch picks B.
  if (config.ignore_client_order) {
    const auto it = std::ranges::find_if(offered, suitable);
    if (it != offered.end()) out.suite = *it;
  } else {
    for (const codec::CipherSuite code : hello.cipher_suites) {
      const auto it = std::ranges::find(offered, code, &keys::Tls12Suite::suite);
      if (it != offered.end() && suitable(*it)) {
        out.suite = *it;
        break;
      }
    }
  }
  if (!out.suite) {
    return refuse(common, AlertDescription::HandshakeFailure,
                  incompatible(PeerIncompatible::Kind::NoCipherSuitesInCommon));
  }
  // Recorded before resumption is tried. That holds for a resumed handshake too, as find_session
  // accepts only a session of this same suite.
  in.data->suite = out.suite->suite;
  in.data->kx_group = out.group->name();
  if (!config.provider->secure_random->fill(out.random)) {
    return std::unexpected(TlsError(TlsError::Kind::FailedToGetRandomBytes));
  }
  return out;
}

// A stored session this hello may resume, by ticket or session id.
std::optional<ServerSessionValue> find_session(const Tls12HelloInput& in, const keys::Tls12Suite& suite, bool ems,
                                               bool& ticket_received) {
  const ServerConfig& config = *in.config;
  const codec::ClientHelloPayload& hello = in.hello;
  const auto& ticket = hello.extensions.session_ticket;
  // An empty ticket extension only asks for a new ticket. It does not count as received, so the
  // session id may still be looked up.
  ticket_received = ticket && !ticket->empty();
  std::optional<base::Bytes> stored;
  // A ticket rules out the lookup by id even when it does not decrypt: under RFC 5077 a client
  // offering a ticket may fill the id with a value of its own making that names no cached session.
  if (ticket_received) {
    stored = config.ticketer->decrypt(*ticket);
  } else if (!hello.session_id.empty()) {
    stored = config.session_storage->get(hello.session_id.bytes());
  }
  if (!stored) return std::nullopt;
  auto value = ServerSessionValue::read(*stored);
  // A mismatch leads to a full handshake, not to an error. The secret's length is checked because
  // resume() copies it into a fixed-size array. RFC 7627 bars a hello that offers the extended
  // master secret from resuming a session made without it; the opposite case passes here and is
  // refused in resume(). An absent server name matches only an absent one.
  if (!value || value->version != ProtocolVersion::TLSv1_2 || value->suite != suite.suite ||
      value->secret.size() != keys::kTls12MasterSecretLen || (ems && !value->extended_ms) ||
      value->server_name != in.data->sni) {
    return std::nullopt;
  }
  return value;
}

// Runs the short handshake, in which we finish first: ServerHello, an optional ticket,
// ChangeCipherSpec and Finished go out before the client answers. The stored master secret is
// reused, and the fresh randoms make the traffic keys new.
codec::TlsResult<StatePtr> resume(record::CommonState& common, Handshake h, codec::ServerExtensions extensions,
                                  ServerSessionValue value) {
  // The session was made with the extended master secret but this hello does not offer it. RFC
  // 7627 has the server abort here instead of falling back to a full handshake.
  if (value.extended_ms && !h.extended_master_secret) {
    return refuse(common, AlertDescription::IllegalParameter, PeerMisbehaved::ResumptionAttemptedWithVariedEms);
  }
  // RFC 6066 has a server that resumes a session leave server_name out of its ServerHello.
  extensions.server_name = false;
  codec::ServerHelloPayload server_hello;
  server_hello.random = h.randoms.server;
  server_hello.session_id = h.session_id;
  server_hello.cipher_suite = h.suite->suite;
  server_hello.extensions = std::move(extensions);
  send_handshake(common, h.transcript,
                 codec::HandshakeMessagePayload(HandshakeType::ServerHello, std::move(server_hello)), false);
  keys::MasterSecret master{};
  // find_session has made sure of the secret's length, which this copy depends on. The local array
  // is wiped as soon as the secrets have been made from it.
  std::ranges::copy(value.secret, master.begin());
  keys::Tls12Secrets secrets = keys::Tls12Secrets::resume(master, h.randoms, *h.suite);
  crypto::secure_wipe(master);
  h.config->key_log->log(kClientRandomLabel, h.randoms.client, secrets.master_secret());
  install_pending_keys(common, secrets);
  // No certificate is requested on this path, so the client's identity is the one it proved in the
  // original handshake.
  if (value.client_cert_chain) h.data->peer_certificates = std::move(*value.client_cert_chain);
  h.data->received_resumption_data = std::move(value.application_data);
  h.data->handshake_kind = HandshakeKind::Resumed;
  if (h.send_ticket) {
    if (auto sent = emit_ticket(common, h, secrets); !sent) return std::unexpected(std::move(sent.error()));
  }
  emit_finished(common, h, secrets);
  return std::make_unique<AwaitChangeCipherSpec>(std::move(h), std::move(secrets), true);
}

}  // namespace

// Settles the parameters, tries a resumption and otherwise sends the full first flight. The
// transcript and the extensions are moved out of `in` on the way, so neither may be read from it
// afterwards.
codec::TlsResult<StatePtr> handle_client_hello(record::CommonState& common, Tls12HelloInput in) {
  const ServerConfig& config = *in.config;
  const codec::ClientHelloPayload& hello = in.hello;
  const codec::ClientExtensions& ext = hello.extensions;
  auto n = negotiate(common, in);
  if (!n) return std::unexpected(std::move(n.error()));
  // After a retry the transcript already runs under a hash chosen for the first hello, so the
  // suite picked now must use that hash as well. The two are compared by address, which requires
  // suites to share one hash object.
  if (in.transcript && &in.transcript->hash() != n->suite->hash) {
    return refuse(common, AlertDescription::IllegalParameter, PeerMisbehaved::HandshakeHashVariedAfterRetry);
  }
  // offer_client_auth decides here whether raw messages are kept for CertificateVerify, and again
  // below whether a certificate is requested. The verifier has to give the same answer both times.
  keys::TranscriptHash transcript =
      in.transcript ? std::move(*in.transcript)
                    : keys::TranscriptHash::start(*n->suite->hash, {}, config.verifier->offer_client_auth());
  transcript.add(in.encoded);
  if (!ext.extended_master_secret && config.require_ems) {
    return refuse(common, AlertDescription::HandshakeFailure,
                  incompatible(PeerIncompatible::Kind::ExtendedMasterSecretExtensionRequired));
  }
  // A missing extension passes; one that is present has to allow uncompressed points.
  if (!ext.ec_point_formats.value_or(true)) {
    return refuse(common, AlertDescription::IllegalParameter,
                  incompatible(PeerIncompatible::Kind::UncompressedEcPointsRequired));
  }
  // RFC 8446's downgrade marker fills bytes 24 to 31 of our random, so a client that speaks TLS
  // 1.3 can notice that we do too. It has to be written before h copies the random, as that copy
  // goes into the ServerHello and under our signature.
  if (in.tls13_supported) std::ranges::copy(kDowngradeToTls12, std::span(n->random).last<8>().begin());

  Handshake h{
      in.config, in.data, n->suite, std::move(transcript), {}, {hello.random, n->random}, ext.extended_master_secret};
  codec::ServerExtensions extensions = std::move(in.extensions);
  const bool client_sent_ticket_ext = ext.session_ticket.has_value();
  if (client_sent_ticket_ext && config.ticketer->enabled()) {
    extensions.session_ticket = true;
    h.send_ticket = true;
  }
  // RFC 5746 lets the client signal support by the extension or by the signalling suite. Either is
  // answered with an empty value, the right one for a first handshake.
  if (ext.renegotiation_info ||
      std::ranges::find(hello.cipher_suites, codec::CipherSuite::TLS_EMPTY_RENEGOTIATION_INFO_SCSV) !=
          hello.cipher_suites.end()) {
    extensions.renegotiation_info = base::Bytes{};
  }
  extensions.extended_master_secret = h.extended_master_secret;

  bool ticket_received = false;
  if (auto value = find_session(in, *n->suite, h.extended_master_secret, ticket_received)) {
    // The echoed id is how the client learns that its session was resumed, including when the
    // session came from a ticket.
    h.session_id = hello.session_id;
    return resume(common, std::move(h), std::move(extensions), std::move(*value));
  }

  std::vector<codec::SignatureScheme> schemes;
  // The suite was chosen by the key's algorithm alone, so it may still share no exact scheme with
  // the client. The result keeps the suite's order, not the client's.
  for (const codec::SignatureScheme scheme : n->suite->sign) {
    if (std::ranges::find(*ext.signature_algorithms, scheme) != ext.signature_algorithms->end()) {
      schemes.push_back(scheme);
    }
  }
  if (schemes.empty()) {
    return refuse(common, AlertDescription::HandshakeFailure,
                  incompatible(PeerIncompatible::Kind::NoSignatureSchemesInCommon));
  }
  // An id is issued only if the cache can hold the session and the client brought no ticket.
  // Otherwise the ServerHello carries an empty id and AwaitFinished skips the cache.
  if (config.session_storage->can_cache() && !ticket_received) {
    std::array<std::uint8_t, kSessionIdLen> id{};
    if (!config.provider->secure_random->fill(id)) {
      return std::unexpected(TlsError(TlsError::Kind::FailedToGetRandomBytes));
    }
    h.session_id = codec::SessionId(id);
  }
  in.data->handshake_kind = HandshakeKind::Full;

  codec::ServerHelloPayload server_hello;
  server_hello.random = h.randoms.server;
  server_hello.session_id = h.session_id;
  server_hello.cipher_suite = h.suite->suite;
  server_hello.extensions = std::move(extensions);
  // Gathers the messages so that they go out in a single send at the end, and feeds them to
  // h.transcript on the way. h must not be moved before finish().
  keys::HandshakeFlight flight(h.transcript, keys::HandshakeFlight::Kind::Tls12);
  flight.add([&](base::Bytes& out) {
    codec::HandshakeMessagePayload(HandshakeType::ServerHello, std::move(server_hello)).encode(out);
  });
  flight.add([&](base::Bytes& out) {
    codec::HandshakeMessagePayload(HandshakeType::Certificate, codec::CertificateChain{n->certified->cert}).encode(out);
  });

  auto kx = n->group->start();
  if (!kx) return std::unexpected(std::move(kx.error()));
  codec::EcdheServerKeyExchange key_exchange;
  key_exchange.params =
      codec::EcdheServerParams{n->group->name(), base::Bytes((*kx)->pub_key().begin(), (*kx)->pub_key().end())};
  // The signature covers the client's random, our random and the encoded parameters, in that
  // order. The buffer starts at 64 bytes for two randoms of 32, ours begins at offset 32, and
  // encode appends the parameters behind them.
  base::Bytes content(2 * codec::kRandomSize);
  std::ranges::copy(h.randoms.client, content.begin());
  std::ranges::copy(h.randoms.server, content.begin() + codec::kRandomSize);
  key_exchange.params.encode(content);
  auto signer = n->certified->key->choose_scheme(schemes);
  if (!signer) return std::unexpected(TlsError::general("incompatible signing key"));
  auto signature = signer->sign(content);
  if (!signature) return std::unexpected(std::move(signature.error()));
  key_exchange.signature = codec::DigitallySignedStruct{signer->scheme(), std::move(*signature)};
  flight.add([&](base::Bytes& out) {
    codec::ServerKeyExchangePayload body;
    key_exchange.encode(body.bytes);
    codec::HandshakeMessagePayload(HandshakeType::ServerKeyExchange, std::move(body)).encode(out);
  });

  const bool client_auth = config.verifier->offer_client_auth();
  if (client_auth) {
    codec::CertificateRequestPayload request;
    request.certificate_types = {codec::ClientCertificateType::RSASign, codec::ClientCertificateType::ECDSASign};
    request.supported_signature_algorithms = config.verifier->supported_verify_schemes();
    // The names are hints for the client's choice; RFC 5246 allows the list to be empty.
    for (const verify::DistinguishedName& name : config.verifier->root_hint_subjects()) {
      request.certificate_authorities.push_back(name.der);
    }
    flight.add([&](base::Bytes& out) {
      codec::HandshakeMessagePayload(HandshakeType::CertificateRequest, std::move(request)).encode(out);
    });
  }
  flight.add([&](base::Bytes& out) {
    codec::HandshakeMessagePayload(HandshakeType::ServerHelloDone, codec::ServerHelloDone{}).encode(out);
  });
  auto finished = std::move(flight).finish();
  common.send_msg(record::PlainMessage{ContentType::Handshake, ProtocolVersion::TLSv1_2, finished.body}, false);

  // The ephemeral key travels on to the state that receives the client's point. A requested
  // Certificate comes before ClientKeyExchange, hence the extra state.
  if (client_auth) return std::make_unique<AwaitCertificate>(std::move(h), std::move(*kx));
  return std::make_unique<AwaitClientKeyExchange>(std::move(h), std::move(*kx), std::nullopt);
}

}  // namespace server12
}  // namespace vexa::tls::handshake
