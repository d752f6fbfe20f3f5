// The client's TLS 1.2 states after the ServerHello (RFC 5246 section 7.3,
// RFC 8422, RFC 7627): the server's flight up to ServerHelloDone, the
// client's whole answer in one go, the server's ChangeCipherSpec and
// Finished, and the traffic state that carries application data.
#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <variant>

#include "crypto/wipe.hpp"
#include "tls/codec/key_exchange_params.hpp"
#include "tls/handshake/client_states.hpp"
#include "tls/handshake/handshake_ops.hpp"
#include "tls/keys/scheme_algorithm.hpp"
#include "tls/keys/tls12_secrets.hpp"
#include "tls/verify/end_entity.hpp"

namespace vexa::tls::handshake {

using codec::AlertDescription;
using codec::ContentType;
using codec::HandshakeType;
using codec::InvalidMessage;
using codec::PeerIncompatible;
using codec::PeerMisbehaved;
using codec::ProtocolVersion;
using codec::TlsError;

// Named apart from the TLS 1.3 states, whose sources may be compiled with
// these in one unit.
namespace tls12 {
namespace {

// The client's random comes first, then the server's.
keys::Tls12Randoms randoms_of(const Tls12Hello& hello) { return {hello.input.random, hello.server_random}; }

codec::TlsResult<codec::HandshakeMessagePayload> expect_tls12(record::CommonState& common,
                                                              const record::InboundMessage& message,
                                                              std::vector<HandshakeType> types) {
  return expect_handshake(common, message, std::move(types), ProtocolVersion::TLSv1_2);
}

// One handshake message in the clear, added to the transcript.
void send_plain(record::CommonState& common, keys::TranscriptHash& transcript, codec::HandshakeMessagePayload msg) {
  base::Bytes encoded;
  msg.encode(encoded);
  transcript.add(encoded);
  common.send_msg(record::PlainMessage{ContentType::Handshake, ProtocolVersion::TLSv1_2, encoded}, false);
}

// Our Finished, under the keys just turned on.
void send_finished(record::CommonState& common, keys::TranscriptHash& transcript, const keys::Tls12Secrets& secrets) {
  // The hash is taken before this Finished joins the transcript, since a Finished can't cover
  // itself. It is added afterwards because in a full handshake the server's Finished covers ours.
  const auto verify_data = secrets.verify_data(keys::Side::Client, transcript.current_hash().bytes());
  base::Bytes encoded;
  codec::HandshakeMessagePayload(HandshakeType::Finished,
                                 codec::FinishedPayload{base::Bytes(verify_data.begin(), verify_data.end())})
      .encode(encoded);
  transcript.add(encoded);
  common.send_msg(record::PlainMessage{ContentType::Handshake, ProtocolVersion::TLSv1_2, encoded}, true);
}

// Both directions' protection, each turned on by its ChangeCipherSpec.
void install_pending_keys(record::CommonState& common, const keys::Tls12Secrets& secrets) {
  // This only prepares the keys. Writing changes over at start_encrypting, after our
  // ChangeCipherSpec, and reading at start_decrypting, when the server's arrives, so the two
  // directions can switch at different times.
  keys::Tls12CipherPair pair = secrets.make_cipher_pair(keys::Side::Client);
  common.record_layer.prepare_encrypter(std::move(pair.encrypter), secrets.suite().confidentiality_limit);
  common.record_layer.prepare_decrypter(std::move(pair.decrypter));
}

// The hash may differ from the suite's list as long as the signature algorithm agrees: a suite
// listing only RSA schemes turns down an ECDSA signature. Unknown is ruled out first, or two
// unknown schemes would count as a match.
bool signed_with_suite_algorithm(const keys::Tls12Suite& suite, codec::SignatureScheme scheme) {
  const keys::SignatureAlgorithm algorithm = keys::algorithm_of(scheme);
  return algorithm != keys::SignatureAlgorithm::Unknown &&
         std::ranges::any_of(suite.sign, [&](codec::SignatureScheme s) { return keys::algorithm_of(s) == algorithm; });
}

// The ServerKeyExchange's parameters and signature in the suite's form.
codec::DecodeResult<codec::EcdheServerKeyExchange> read_server_key_exchange(const keys::Tls12Suite& suite,
                                                                            base::ConstByteSpan body) {
  switch (suite.key_exchange) {
    case keys::Tls12KeyExchange::Ecdhe: return codec::EcdheServerKeyExchange::read(body);
  }
  // Reached only for a key exchange without a case above; the caller turns the error into a decode
  // alert.
  return std::unexpected(InvalidMessage(InvalidMessage::Kind::MissingKeyExchange));
}

// What the states after the client's Finished carry.
struct Finishing {
  // Holds the offered session too, in input.resumption, which save_session reads again at the end.
  Tls12Hello hello;
  keys::TranscriptHash transcript;
  keys::Tls12Secrets secrets;
  // Empty unless the server sent a NewSessionTicket in this handshake.
  std::optional<codec::NewSessionTicketPayload> ticket;
  // Set when the server accepted our stored session; it then finishes first and we answer.
  bool resuming = false;
};

// Checks the server's Finished, stores the session and hands over to the traffic state. In a full
// handshake our Finished has already gone out from AwaitServerDone; in a resumed one it is sent
// here, after the server's.
class AwaitFinished final : public record::HandshakeState {
 public:
  explicit AwaitFinished(Finishing f) : f_(std::move(f)) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    auto payload = expect_tls12(common, message, {HandshakeType::Finished});
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (auto aligned = common.check_aligned_handshake(); !aligned) return std::unexpected(std::move(aligned.error()));
    const auto& finished = std::get<codec::FinishedPayload>(payload->body);
    // Computed before the server's message is added, over the same messages the server hashed. The
    // comparison takes constant time, so its duration doesn't tell how many bytes matched.
    const auto expected = f_.secrets.verify_data(keys::Side::Server, f_.transcript.current_hash().bytes());
    if (!constant_time_equal(expected, finished.verify_data)) {
      return refuse(common, AlertDescription::DecryptError, TlsError(TlsError::Kind::DecryptError));
    }
    // Needed before the resumed branch below, because our Finished then covers the server's.
    f_.transcript.add(message.payload);
    save_session();
    if (f_.resuming) {
      // The ChangeCipherSpec has to leave before encryption starts: the server reads with the new
      // keys only from the record after it.
      send_fake_ccs(common);
      common.record_layer.start_encrypting();
      send_finished(common, f_.transcript, f_.secrets);
    }
    begin_client_traffic(common, *f_.hello.data);
    // The secrets move into the traffic state, so nothing may use f_.secrets after this;
    // save_session, which reads the master secret, has to run earlier.
    return tls12_traffic(std::move(f_.secrets));
  }

  // A stored session that no longer decrypts is not offered again.
  void handle_decrypt_error() override {
    // Only a resumed handshake draws its keys from the stored session, so a failure in a full one
    // says nothing against what is stored.
    if (f_.resuming) f_.hello.input.config->session_store->remove_tls12_session(f_.hello.input.server_name);
  }

 private:
  // Runs only once the server's Finished has been checked, so a handshake that failed earlier
  // stores nothing. Not being able to store is no error: the connection goes on without a saved
  // session.
  void save_session() {
    const Tls12Hello& hello = f_.hello;
    const ClientConfig& config = *hello.input.config;
    base::Bytes ticket;
    std::uint32_t lifetime = 0;
    if (f_.ticket) {
      ticket = f_.ticket->ticket;
      lifetime = f_.ticket->ticket_lifetime_hint;
    }
    const auto* resumed = hello.input.resumption ? std::get_if<Tls12ClientSession>(&*hello.input.resumption) : nullptr;
    // A server may resume without issuing a new ticket; the one just used is then carried over, or
    // the new entry would lose it.
    if (ticket.empty() && f_.resuming && resumed) ticket = *resumed->value.ticket;
    // With neither a session id nor a ticket there is nothing to offer the server next time.
    if (hello.session_id.empty() && ticket.empty()) return;
    const auto now = config.time->current_time();
    if (!now) return;
    Tls12ClientSession session;
    session.suite = hello.suite;
    session.session_id = hello.session_id;
    session.extended_master_secret = hello.extended_master_secret;
    // When resuming, peer_certificates was filled from the stored session by
    // process_server_hello_tls12, so the chain from the first full handshake passes on from
    // session to session.
    session.value = ResumptionValue::make(std::move(ticket), f_.secrets.master_secret(), hello.data->peer_certificates,
                                          config.verifier, *now, lifetime);
    config.session_store->set_tls12_session(hello.input.server_name, std::move(session));
  }

  Finishing f_;
};

// Waits for the record that turns on the server's encryption. ChangeCipherSpec is a content type
// of its own and no handshake message, so it is checked by record type and stays out of the
// transcript.
class AwaitChangeCipherSpec final : public record::HandshakeState {
 public:
  explicit AwaitChangeCipherSpec(Finishing f) : f_(std::move(f)) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    if (message.typ != ContentType::ChangeCipherSpec) {
      return std::unexpected(TlsError::inappropriate_message({ContentType::ChangeCipherSpec}, message.typ));
    }
    // Must come before the key change: a handshake message may not begin in the clear and end
    // under the new keys.
    if (auto aligned = common.check_aligned_handshake(); !aligned) return std::unexpected(std::move(aligned.error()));
    common.record_layer.start_decrypting();
    return std::make_unique<AwaitFinished>(std::move(f_));
  }

 private:
  Finishing f_;
};

// Entered only when the ServerHello announced a ticket, and then the ticket is required. It comes
// before the server's ChangeCipherSpec, still unencrypted, and is added to the transcript because
// the server's Finished covers it.
class AwaitTicket final : public record::HandshakeState {
 public:
  explicit AwaitTicket(Finishing f) : f_(std::move(f)) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    auto payload = expect_tls12(common, message, {HandshakeType::NewSessionTicket});
    if (!payload) return std::unexpected(std::move(payload.error()));
    f_.transcript.add(message.payload);
    f_.ticket = std::get<codec::NewSessionTicketPayload>(std::move(payload->body));
    return std::make_unique<AwaitChangeCipherSpec>(std::move(f_));
  }

 private:
  Finishing f_;
};

// Picks the state for the server's closing messages. A resumed handshake comes here straight from
// the ServerHello, before our own Finished has been sent; AwaitFinished makes up for that.
StatePtr after_client_finished(Finishing f) {
  if (f.hello.session_ticket) return std::make_unique<AwaitTicket>(std::move(f));
  return std::make_unique<AwaitChangeCipherSpec>(std::move(f));
}

// What the server's flight told before its ServerHelloDone.
struct ServerFlight {
  std::vector<base::Bytes> chain;
  // Stays empty when the server sends no CertificateStatus.
  base::Bytes ocsp_response;
  base::Bytes kx_params;  // re-encoded: what the signature covers
  codec::DigitallySignedStruct kx_signature;
  // The server asked for a certificate, and what answers it.
  bool certificate_requested = false;
  // Without a signer we still answer a request, with an empty certificate list.
  ClientAuthChoice client_auth;
};

// Moved from state to state as the flight comes in. A state that has passed it on is spent and
// must not handle another message.
struct Progress {
  Tls12Hello hello;
  keys::TranscriptHash transcript;
  ServerFlight flight;
};

// Ends the server's flight and sends the whole answer: Certificate if asked for,
// ClientKeyExchange, CertificateVerify if we have a signer, ChangeCipherSpec and Finished. The
// order is fixed by the protocol, and the hashes taken on the way depend on it.
class AwaitServerDone final : public record::HandshakeState {
 public:
  explicit AwaitServerDone(Progress p) : p_(std::move(p)) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    auto payload = expect_tls12(common, message, {HandshakeType::ServerHelloDone});
    if (!payload) return std::unexpected(std::move(payload.error()));
    p_.transcript.add(message.payload);
    if (auto aligned = common.check_aligned_handshake(); !aligned) return std::unexpected(std::move(aligned.error()));

    // The server is checked before anything is sent, so a refused server never sees our
    // certificate or key share. It also has to precede the move of the chain below.
    if (auto verified = verify_server(common); !verified) return std::unexpected(std::move(verified.error()));
    Tls12Hello& hello = p_.hello;
    const ClientConfig& config = *hello.input.config;
    const keys::Tls12Suite& suite = *hello.suite;
    hello.data->peer_certificates = std::move(p_.flight.chain);

    const ClientAuthChoice& auth = p_.flight.client_auth;
    if (p_.flight.certificate_requested) {
      codec::CertificateChain chain;
      // TLS 1.2 wants a Certificate message whenever one was requested, so without a signer the
      // chain goes out empty. certified is read only beside a signer.
      if (auth.signer) chain.certificates = auth.certified->cert;
      send_plain(common, p_.transcript, codec::HandshakeMessagePayload(HandshakeType::Certificate, std::move(chain)));
    }
    // Parsed from the very bytes the signature was checked over, so the key used is the key the
    // server signed.
    codec::Reader r(p_.flight.kx_params);
    auto params = codec::EcdheServerParams::read(r);
    if (!params) return std::unexpected(std::move(params.error()));
    if (r.has_more()) {
      return refuse(common, AlertDescription::DecodeError, InvalidMessage(InvalidMessage::Kind::InvalidDhParams));
    }
    // The server chooses the group, so it is looked up among those our provider has for TLS 1.2; a
    // group outside them ends the handshake.
    const keys::KxGroup* group =
        keys::find_kx_group(config.provider->kx_groups, params->named_group, ProtocolVersion::TLSv1_2);
    if (!group) return refuse(common, AlertDescription::IllegalParameter, PeerMisbehaved::SelectedUnofferedKxGroup);
    hello.data->kx_group = group->name();
    // Starts a new key pair for this handshake; its public half goes into the ClientKeyExchange,
    // and the exchange itself is used up when the secrets are made.
    auto kx = group->start();
    if (!kx) return std::unexpected(std::move(kx.error()));
    send_plain(common, p_.transcript,
               codec::HandshakeMessagePayload(HandshakeType::ClientKeyExchange,
                                              codec::ecdhe_client_key_exchange((*kx)->pub_key())));
    std::optional<keys::SecretBlock> session_hash;
    // The extended master secret is bound to the messages up to and including ClientKeyExchange.
    // Taken any later, the hash would include CertificateVerify and the two sides would derive
    // different secrets.
    if (hello.extended_master_secret) session_hash = p_.transcript.current_hash();
    if (auth.signer) {
      // TLS 1.2 signs the handshake's messages themselves, not their hash.
      const std::optional<base::Bytes>& messages = p_.transcript.client_auth();
      if (!messages) return std::unexpected(TlsError::general("Expected transcript"));
      // Signed before CertificateVerify is added, so the signature covers the messages up to
      // ClientKeyExchange and not itself.
      auto signature = auth.signer->sign(*messages);
      if (!signature) return std::unexpected(std::move(signature.error()));
      send_plain(
          common, p_.transcript,
          codec::HandshakeMessagePayload(HandshakeType::CertificateVerify,
                                         codec::DigitallySignedStruct{auth.signer->scheme(), std::move(*signature)}));
    }

    // With a session hash the master secret is derived from it; without one, from the two randoms.
    auto secrets = keys::Tls12Secrets::from_key_exchange(
        std::move(*kx), params->public_key,
        session_hash ? std::optional<base::ConstByteSpan>(session_hash->bytes()) : std::nullopt, randoms_of(hello),
        suite);
    if (!secrets) return refuse(common, AlertDescription::IllegalParameter, std::move(secrets.error()));
    send_fake_ccs(common);
    config.key_log->log(kClientRandomLabel, hello.input.random, secrets->master_secret());
    // Keys are prepared first, then encryption is started, then Finished is sent as the first
    // message under them. Starting sooner would encrypt messages the server still expects in the
    // clear.
    install_pending_keys(common, *secrets);
    common.record_layer.start_encrypting();
    send_finished(common, p_.transcript, *secrets);
    return after_client_finished(
        Finishing{std::move(hello), std::move(p_.transcript), std::move(*secrets), std::nullopt, false});
  }

 private:
  // The chain, then the signature over the randoms and the parameters.
  codec::TlsResult<> verify_server(record::CommonState& common) {
    const Tls12Hello& hello = p_.hello;
    // The end entity comes out of the chain check and is what the signature is checked against,
    // hence this order.
    auto end_entity = verify_server_chain(common, hello.input, p_.flight.chain, p_.flight.ocsp_response);
    if (!end_entity) return std::unexpected(std::move(end_entity.error()));
    const codec::DigitallySignedStruct& signature = p_.flight.kx_signature;
    // The suite names the kind of key that authenticates the server, so a valid signature of
    // another kind is still refused.
    if (!signed_with_suite_algorithm(*hello.suite, signature.scheme)) {
      return std::unexpected(PeerMisbehaved::SignedKxWithWrongAlgorithm);
    }
    // Client random, server random, then the parameters; the randoms tie the signature to this
    // handshake, so one from another connection fails. For X25519 that is 32 + 32 + 36 = 100
    // bytes, the 36 being curve type 1, group 2, length 1 and key 32.
    base::Bytes content(hello.input.random.begin(), hello.input.random.end());
    content.insert(content.end(), hello.server_random.begin(), hello.server_random.end());
    content.insert(content.end(), p_.flight.kx_params.begin(), p_.flight.kx_params.end());
    return verify_server_signature(common, hello.input, &verify::ServerCertVerifier::verify_tls12_signature, content,
                                   *end_entity, signature);
  }

  Progress p_;
};

// CertificateRequest is optional, so this state looks at the message type and either records the
// request or lets AwaitServerDone treat the message as the end of the flight.
class AwaitDoneOrCertRequest final : public record::HandshakeState {
 public:
  explicit AwaitDoneOrCertRequest(Progress p) : p_(std::move(p)) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    if (message.typ == ContentType::Handshake && message.handshake_type() == HandshakeType::CertificateRequest) {
      auto payload = expect_tls12(common, message, {HandshakeType::CertificateRequest});
      if (!payload) return std::unexpected(std::move(payload.error()));
      p_.transcript.add(message.payload);
      const auto& request = std::get<codec::CertificateRequestPayload>(payload->body);
      p_.flight.certificate_requested = true;
      // The choice is made now, while the request's list of signature schemes is at hand; the
      // signer is used only after ServerHelloDone.
      p_.flight.client_auth = choose_client_auth(*p_.hello.input.config, request.supported_signature_algorithms);
      return std::make_unique<AwaitServerDone>(std::move(p_));
    }
    // No request means no CertificateVerify, so the messages held for signing are taken out and
    // dropped.
    p_.transcript.take_client_auth();
    // The message is passed on without being added to the transcript here, since AwaitServerDone
    // adds it; twice would spoil the hashes. Any type other than ServerHelloDone is refused there.
    return AwaitServerDone(std::move(p_)).handle(common, message);
  }

 private:
  Progress p_;
};

// Reads the server's key share and its signature but checks neither yet: both are kept in the
// flight until AwaitServerDone has the complete picture.
class AwaitKeyExchange final : public record::HandshakeState {
 public:
  explicit AwaitKeyExchange(Progress p) : p_(std::move(p)) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    auto payload = expect_tls12(common, message, {HandshakeType::ServerKeyExchange});
    if (!payload) return std::unexpected(std::move(payload.error()));
    p_.transcript.add(message.payload);
    const auto& body = std::get<codec::ServerKeyExchangePayload>(payload->body);
    auto kx = read_server_key_exchange(*p_.hello.suite, body.bytes);
    if (!kx) {
      return refuse(common, AlertDescription::DecodeError, InvalidMessage(InvalidMessage::Kind::MissingKeyExchange));
    }
    // Encoding appends, which relies on kx_params being empty so far; this state runs once per
    // handshake.
    kx->params.encode(p_.flight.kx_params);
    p_.flight.kx_signature = std::move(kx->signature);
    return std::make_unique<AwaitDoneOrCertRequest>(std::move(p_));
  }

 private:
  Progress p_;
};

// A server that agreed to send a certificate status may still leave it out, so a ServerKeyExchange
// is accepted here as well and handed on untouched.
class AwaitStatusOrKeyExchange final : public record::HandshakeState {
 public:
  explicit AwaitStatusOrKeyExchange(Progress p) : p_(std::move(p)) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    if (message.typ == ContentType::Handshake && message.handshake_type() == HandshakeType::ServerKeyExchange) {
      return AwaitKeyExchange(std::move(p_)).handle(common, message);
    }
    // ServerKeyExchange is listed although it was dealt with above, so that an error names both
    // acceptable types. The std::get below relies on that earlier branch.
    auto payload = expect_tls12(common, message, {HandshakeType::ServerKeyExchange, HandshakeType::CertificateStatus});
    if (!payload) return std::unexpected(std::move(payload.error()));
    p_.transcript.add(message.payload);
    p_.flight.ocsp_response = std::get<codec::CertificateStatus>(std::move(payload->body)).ocsp_response;
    return std::make_unique<AwaitKeyExchange>(std::move(p_));
  }

 private:
  Progress p_;
};

// First state of a full handshake. The ServerHello's certificate_status decides whether a
// CertificateStatus may follow; without it one is refused as unexpected.
class AwaitCertificate final : public record::HandshakeState {
 public:
  explicit AwaitCertificate(Progress p) : p_(std::move(p)) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    auto payload = expect_tls12(common, message, {HandshakeType::Certificate});
    if (!payload) return std::unexpected(std::move(payload.error()));
    p_.transcript.add(message.payload);
    // Checked at ServerHelloDone, with the signature over the key exchange.
    p_.flight.chain = std::get<codec::CertificateChain>(std::move(payload->body)).certificates;
    if (p_.hello.certificate_status) return std::make_unique<AwaitStatusOrKeyExchange>(std::move(p_));
    return std::make_unique<AwaitKeyExchange>(std::move(p_));
  }

 private:
  Progress p_;
};

}  // namespace
}  // namespace tls12

// Takes over once the ServerHello has settled on TLS 1.2. It refuses answers that contradict what
// we offered, then goes either to the short resumed path or to a full handshake.
codec::TlsResult<StatePtr> process_server_hello_tls12(record::CommonState& common, Tls12Hello hello,
                                                      keys::TranscriptHash transcript) {
  const ClientConfig& config = *hello.input.config;
  // A server that knows TLS 1.3 but settles for 1.2 marks the last 8 of its 32 random bytes. If we
  // offer 1.3 too, the mark means the offer was altered on its way.
  if (config.supports(ProtocolVersion::TLSv1_3) &&
      std::ranges::equal(std::span(hello.server_random).last<8>(), kDowngradeToTls12)) {
    return refuse(common, AlertDescription::IllegalParameter,
                  PeerMisbehaved::AttemptedDowngradeToTls12WhenTls13IsSupported);
  }
  auto* resumed = hello.input.resumption ? std::get_if<Tls12ClientSession>(&*hello.input.resumption) : nullptr;
  // With no TLS 1.2 session to offer, a non-empty id was sent for compatibility only. A TLS 1.2
  // server can't know it, so echoing it would claim a resumption that has no secret behind it.
  if (!resumed && !hello.input.session_id.empty() && hello.session_id == hello.input.session_id) {
    return refuse(common, AlertDescription::IllegalParameter, PeerMisbehaved::ServerEchoedCompatibilitySessionId);
  }
  if (config.require_extended_master_secret && !hello.extended_master_secret) {
    return refuse(common, AlertDescription::HandshakeFailure,
                  PeerIncompatible(PeerIncompatible::Kind::ExtendedMasterSecretExtensionRequired));
  }
  // The server accepts by echoing the stored session's id; an empty id can't signal that and leads
  // to a full handshake. Suite and extended master secret must then match the first handshake, as
  // the stored secret was made under them.
  if (resumed && !resumed->session_id.empty() && resumed->session_id == hello.session_id) {
    if (resumed->suite != hello.suite) return std::unexpected(PeerMisbehaved::ResumptionOfferedWithVariedCipherSuite);
    if (resumed->extended_master_secret != hello.extended_master_secret) {
      return std::unexpected(PeerMisbehaved::ResumptionOfferedWithVariedEms);
    }
    keys::MasterSecret master{};
    // Needs at least 48 stored bytes, which holds for sessions from save_session, as it stores the
    // whole master secret. The local copy is wiped once the secrets are built.
    std::ranges::copy(resumed->value.secret.bytes().first(keys::kTls12MasterSecretLen), master.begin());
    keys::Tls12Secrets secrets = keys::Tls12Secrets::resume(master, tls12::randoms_of(hello), *hello.suite);
    crypto::secure_wipe(master);
    config.key_log->log(kClientRandomLabel, hello.input.random, secrets.master_secret());
    // Prepared but not started: the server changes over first, and AwaitFinished starts our
    // encryption after checking its Finished.
    tls12::install_pending_keys(common, secrets);
    hello.data->peer_certificates = *resumed->value.server_cert_chain;
    hello.data->handshake_kind = HandshakeKind::Resumed;
    // resumed points into hello, so it must not be used after this move.
    return tls12::after_client_finished(
        tls12::Finishing{std::move(hello), std::move(transcript), std::move(secrets), std::nullopt, true});
  }
  // The server declined the session, so it is dropped here instead of keeping its secret through
  // the full handshake.
  if (resumed) hello.input.resumption.reset();
  hello.data->handshake_kind = HandshakeKind::Full;
  return std::make_unique<tls12::AwaitCertificate>(tls12::Progress{std::move(hello), std::move(transcript), {}});
}

}  // namespace vexa::tls::handshake
