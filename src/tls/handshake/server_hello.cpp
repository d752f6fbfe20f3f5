// The client's answer to the server's first message: a ServerHello fixes
// the version, suite and key exchange and starts the handshake keys; a
// HelloRetryRequest (only after a first ClientHello) asks for a second.
#include <algorithm>
#include <utility>
#include <variant>

#include "tls/handshake/client_states.hpp"
#include "tls/handshake/handshake_ops.hpp"

namespace vexa::tls::handshake {

using codec::AlertDescription;
using codec::ExtensionType;
using codec::HandshakeType;
using codec::PeerIncompatible;
using codec::PeerMisbehaved;
using codec::ProtocolVersion;
using codec::TlsError;

// Turns the decoded fields back into a list of extension types, so that callers can compare an
// answer with what was sent. A new field in ServerExtensions needs a line here, or the checks
// built on this list will not see it.
std::vector<ExtensionType> present_types(const codec::ServerExtensions& ext) {
  std::vector<ExtensionType> types;
  const auto add = [&](bool present, ExtensionType type) {
    if (present) types.push_back(type);
  };
  add(ext.ec_point_formats.has_value(), ExtensionType::ECPointFormats);
  add(ext.server_name, ExtensionType::ServerName);
  add(ext.session_ticket, ExtensionType::SessionTicket);
  add(ext.renegotiation_info.has_value(), ExtensionType::RenegotiationInfo);
  add(ext.application_layer_protocol_negotiation.has_value(), ExtensionType::ALProtocolNegotiation);
  add(ext.key_share.has_value(), ExtensionType::KeyShare);
  add(ext.pre_shared_key.has_value(), ExtensionType::PreSharedKey);
  add(ext.client_certificate_type.has_value(), ExtensionType::ClientCertificateType);
  add(ext.server_certificate_type.has_value(), ExtensionType::ServerCertificateType);
  add(ext.extended_master_secret, ExtensionType::ExtendedMasterSecret);
  add(ext.status_request, ExtensionType::StatusRequest);
  add(ext.supported_versions.has_value(), ExtensionType::SupportedVersions);
  add(ext.quic_transport_parameters.has_value(), ExtensionType::TransportParameters);
  add(ext.quic_transport_parameters_draft.has_value(), ExtensionType::TransportParametersDraft);
  add(ext.early_data, ExtensionType::EarlyData);
  add(ext.encrypted_client_hello.has_value(), ExtensionType::EncryptedClientHello);
  // Codes the decoder had no field for are listed too, so an extension unknown to this code still
  // counts as present and can be refused.
  for (const std::uint16_t code : ext.other_extensions) types.push_back(codec::from_code<ExtensionType>(code));
  return types;
}

// True at the first extension that is neither in sent nor in allowed. With sent holding KeyShare
// and SupportedVersions, an answer that adds ALProtocolNegotiation gives true, while one with
// KeyShare alone gives false.
bool has_unsolicited_extension(const std::vector<ExtensionType>& sent, const codec::ServerExtensions& ext,
                               std::initializer_list<ExtensionType> allowed) {
  for (const ExtensionType type : present_types(ext)) {
    if (std::ranges::find(sent, type) == sent.end() && std::ranges::find(allowed, type) == allowed.end()) return true;
  }
  return false;
}

codec::TlsResult<> accept_selected_alpn(record::CommonState& common, ClientData& data,
                                        const std::vector<base::Bytes>& offered,
                                        const std::optional<base::Bytes>& selected) {
  data.alpn_protocol = selected;
  if (selected && std::ranges::find(offered, *selected) == offered.end()) {
    return std::unexpected(common.send_fatal_alert(AlertDescription::IllegalParameter,
                                                   PeerMisbehaved::SelectedUnofferedApplicationProtocol));
  }
  // QUIC makes a negotiated application protocol mandatory, so silence from the server ends the
  // handshake there, but only if the client offered something to choose from.
  if (common.is_quic && !offered.empty() && !selected) {
    return std::unexpected(common.send_fatal_alert(AlertDescription::NoApplicationProtocol,
                                                   TlsError(TlsError::Kind::NoApplicationProtocol)));
  }
  return {};
}

// Linear search over the provider's suites, of either version. The result points into the
// provider's own list, so it must not outlive the provider; null means the provider lacks the
// suite.
const keys::SupportedSuite* lookup_cipher_suite(const keys::CryptoProvider& provider, codec::CipherSuite suite) {
  for (const auto& entry : provider.cipher_suites) {
    const codec::CipherSuite code = std::visit([](const auto* s) { return s->suite; }, entry);
    if (code == suite) return &entry;
  }
  return nullptr;
}

namespace {

const keys::Hash& suite_hash(const keys::SupportedSuite& suite) {
  return *std::visit([](const auto* s) { return s->hash; }, suite);
}

// The transcript a retry leaves: the first ClientHello replaced by a
// message_hash holding its hash, then the HelloRetryRequest.
base::Bytes rolled_up_transcript(const keys::Hash& hash, base::ConstByteSpan first_hello,
                                 base::ConstByteSpan retry_request) {
  // The hash has to be that of the suite the retry named, because the server computes the same
  // replacement with it.
  const keys::SecretBlock digest = hash.hash(first_hello);
  // A handshake header is one type byte and a 24-bit length. A digest is shorter than 256 bytes,
  // so the two high length bytes are zero: a 32-byte SHA-256 digest gives type, 0, 0, 32 and then
  // the digest, 36 bytes in all before the retry.
  base::Bytes out = {keys::kMessageHashType, 0, 0, static_cast<std::uint8_t>(digest.size())};
  out.insert(out.end(), digest.bytes().begin(), digest.bytes().end());
  out.insert(out.end(), retry_request.begin(), retry_request.end());
  return out;
}

// Waits for a single message. Both handlers move the members out into the next state, so an
// instance must not be given another message after it has handled one.
class AwaitServerHello final : public record::HandshakeState {
 public:
  AwaitServerHello(ClientDataPtr data, ClientHelloInput input, base::Bytes transcript,
                   std::unique_ptr<keys::KeyExchange> kx, std::optional<codec::CipherSuite> retry_suite,
                   bool retry_allowed, std::optional<keys::EarlySecretSchedule> early)
      : data_(std::move(data)),
        input_(std::move(input)),
        transcript_(std::move(transcript)),
        kx_(std::move(kx)),
        retry_suite_(retry_suite),
        retry_allowed_(retry_allowed),
        early_(std::move(early)) {}

  codec::TlsResult<StatePtr> handle(record::CommonState& common, const record::InboundMessage& message) override {
    std::vector<HandshakeType> expected = {HandshakeType::ServerHello};
    // This list only feeds the error report; the refusal of a second retry is made below, once the
    // body has been decoded.
    if (retry_allowed_) expected.push_back(HandshakeType::HelloRetryRequest);
    // A HelloRetryRequest travels with the ServerHello type and is told apart by its special
    // random value, so this one type check lets both through and the decoded body decides between
    // them.
    if (message.typ != codec::ContentType::Handshake || message.handshake_type() != HandshakeType::ServerHello) {
      return std::unexpected(unexpected(message, expected));
    }
    auto payload = decode_handshake(common, message, ProtocolVersion::TLSv1_3);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (const auto* retry = std::get_if<codec::HelloRetryRequest>(&payload->body)) {
      if (!retry_allowed_) return std::unexpected(unexpected(message, expected, HandshakeType::HelloRetryRequest));
      return handle_retry(common, message, *retry);
    }
    return handle_server_hello(common, message, std::get<codec::ServerHelloPayload>(payload->body));
  }

 private:
  codec::TlsResult<StatePtr> handle_server_hello(record::CommonState& common, const record::InboundMessage& message,
                                                 const codec::ServerHelloPayload& hello);
  codec::TlsResult<StatePtr> handle_retry(record::CommonState& common, const record::InboundMessage& message,
                                          const codec::HelloRetryRequest& retry);

  ClientDataPtr data_;
  ClientHelloInput input_;
  // Kept as raw bytes, since the transcript hash is unknown until the server picks a suite. After
  // a retry it begins with the rolled-up form of the first exchange.
  base::Bytes transcript_;
  // The private half of the offered key share. It may be null, and both handlers check for that
  // before using it.
  std::unique_ptr<keys::KeyExchange> kx_;
  // Empty unless a retry came first; then the ServerHello must name this same suite.
  std::optional<codec::CipherSuite> retry_suite_;
  bool retry_allowed_;
  // Set when a TLS 1.3 ticket was offered as a PSK; it holds the early secret derived from that
  // ticket.
  std::optional<keys::EarlySecretSchedule> early_;
};

codec::TlsResult<StatePtr> AwaitServerHello::handle_server_hello(record::CommonState& common,
                                                                 const record::InboundMessage& message,
                                                                 const codec::ServerHelloPayload& hello) {
  const ClientConfig& config = *input_.config;
  const codec::ServerExtensions& ext = hello.extensions;

  ProtocolVersion version = hello.legacy_version;
  // TLS 1.3 keeps the old field at 1.2 and puts the real version in the extension. A legacy 1.2
  // with an extension of 1.3 becomes 1.3; without the extension it stays 1.2.
  if (version == ProtocolVersion::TLSv1_2 && ext.supported_versions) version = *ext.supported_versions;
  if (version != ProtocolVersion::TLSv1_2 && version != ProtocolVersion::TLSv1_3) {
    return refuse(common, AlertDescription::ProtocolVersion,
                  PeerIncompatible(PeerIncompatible::Kind::ServerDoesNotSupportTls12Or13));
  }
  // A TLS 1.2 answer to a hello that offered only TLS 1.3 (QUIC) is as
  // disabled as one the configuration turned off.
  const bool offered =
      version == ProtocolVersion::TLSv1_3 ? config.supports(version) : config.supports(version) && !common.is_quic;
  if (!offered) {
    return refuse(common, AlertDescription::ProtocolVersion,
                  PeerIncompatible(PeerIncompatible::Kind::ServerTlsVersionIsDisabledByOurConfig));
  }
  // Version can still be 1.2 here with the extension present only if the extension itself named
  // 1.2, which TLS 1.3 forbids: a 1.2 answer has to leave it out.
  if (version == ProtocolVersion::TLSv1_2 && ext.supported_versions) {
    return refuse(common, AlertDescription::IllegalParameter, PeerMisbehaved::SelectedTls12UsingTls13VersionExtension);
  }
  if (hello.compression_method != codec::Compression::Null) {
    return refuse(common, AlertDescription::IllegalParameter, PeerMisbehaved::SelectedUnofferedCompression);
  }
  // RenegotiationInfo is let through unasked because a server may send it in reply to the
  // signalling cipher suite value, with no matching extension in the ClientHello.
  if (has_unsolicited_extension(input_.sent_extensions, ext, {ExtensionType::RenegotiationInfo})) {
    return refuse(common, AlertDescription::UnsupportedExtension, PeerMisbehaved::UnsolicitedServerHelloExtension);
  }
  common.negotiated_version = version;
  // TLS 1.2 carries the protocol choice in the ServerHello. In TLS 1.3 it belongs to
  // EncryptedExtensions, and the cleartext check further down refuses it here.
  if (version == ProtocolVersion::TLSv1_2) {
    if (auto alpn =
            accept_selected_alpn(common, *data_, config.alpn_protocols, ext.application_layer_protocol_negotiation);
        !alpn) {
      return std::unexpected(std::move(alpn.error()));
    }
  }
  // Leaving the extension out is fine; sending it without the uncompressed format is not.
  if (ext.ec_point_formats && !*ext.ec_point_formats) {
    return refuse(common, AlertDescription::HandshakeFailure, PeerMisbehaved::ServerHelloMustOfferUncompressedEcPoints);
  }
  const keys::SupportedSuite* found = lookup_cipher_suite(*config.provider, hello.cipher_suite);
  if (!found) return refuse(common, AlertDescription::HandshakeFailure, PeerMisbehaved::SelectedUnofferedCipherSuite);
  // The two tests must agree: a TLS 1.3 suite with version 1.2 gives true against false and is
  // refused, and so is a TLS 1.2 suite with version 1.3.
  if (std::holds_alternative<const keys::Tls13Suite*>(*found) != (version == ProtocolVersion::TLSv1_3)) {
    return refuse(common, AlertDescription::IllegalParameter, PeerMisbehaved::SelectedUnusableCipherSuiteForVersion);
  }
  // The transcript was already rolled up with the retry suite's hash, so a change of suite now
  // could leave the two sides hashing different transcripts.
  if (retry_suite_ && *retry_suite_ != hello.cipher_suite) {
    return refuse(common, AlertDescription::IllegalParameter, PeerMisbehaved::SelectedDifferentCipherSuiteAfterRetry);
  }
  data_->suite = hello.cipher_suite;
  if (const auto* const* tls12 = std::get_if<const keys::Tls12Suite*>(found)) {
    // A TLS 1.2 CertificateVerify signs the messages, so they are kept
    // while a certificate may be asked for.
    keys::TranscriptHash transcript =
        keys::TranscriptHash::start(*(*tls12)->hash, transcript_, config.client_certificate != nullptr);
    // The ServerHello follows the ClientHello bytes in the transcript, and it must be added before
    // the transcript is handed on.
    transcript.add(message.payload);
    // The offered TLS 1.3 share goes unused: TLS 1.2 starts its own
    // exchange once the server names its curve.
    kx_.reset();
    Tls12Hello hs{data_,
                  std::move(input_),
                  *tls12,
                  hello.random,
                  hello.session_id,
                  ext.extended_master_secret,
                  ext.status_request,
                  ext.session_ticket};
    return process_server_hello_tls12(common, std::move(hs), std::move(transcript));
  }
  // The version check above has already tied TLS 1.3 to a Tls13Suite, so this pointer is not null
  // for that version.
  const auto* const* tls13 = std::get_if<const keys::Tls13Suite*>(found);
  const keys::Tls13Suite& suite = **tls13;
  keys::TranscriptHash transcript = keys::TranscriptHash::start(*suite.hash, transcript_, false);
  transcript.add(message.payload);

  // Even extensions the client asked for are refused if they come outside these three: in TLS 1.3
  // the others are sent encrypted, after this message.
  for (const ExtensionType type : present_types(ext)) {
    if (type != ExtensionType::KeyShare && type != ExtensionType::PreSharedKey &&
        type != ExtensionType::SupportedVersions) {
      return refuse(common, AlertDescription::UnsupportedExtension, PeerMisbehaved::UnexpectedCleartextExtension);
    }
  }
  if (!ext.key_share || !kx_)
    return refuse(common, AlertDescription::MissingExtension, PeerMisbehaved::MissingKeyShare);
  const codec::KeyShareEntry& share = *ext.key_share;
  // Starts as an error only because a result needs some value; both accepting branches overwrite
  // it. A failed key exchange is not reported until the PSK checks are done.
  codec::TlsResult<keys::SharedSecret> secret = std::unexpected(TlsError(PeerMisbehaved::WrongGroupForKeyShare));
  // A server may answer a hybrid share with its classical part alone. If the client offered
  // X25519MLKEM768 and the server picks X25519, the group differs but the component matches, and
  // it is completed by itself, provided the provider also lists X25519 for TLS 1.3.
  if (kx_->group() == share.group) {
    secret = kx_->complete(share.payload);
  } else if (auto hybrid = kx_->hybrid_component();
             hybrid && hybrid->first == share.group &&
             keys::find_kx_group(config.provider->kx_groups, share.group, ProtocolVersion::TLSv1_3)) {
    secret = kx_->complete_hybrid_component(share.payload);
  } else {
    return refuse(common, AlertDescription::IllegalParameter, PeerMisbehaved::WrongGroupForKeyShare);
  }
  std::optional<Tls13ClientSession> resuming;
  if (ext.pre_shared_key && early_) {
    auto* ticket = input_.resumption ? std::get_if<Tls13ClientSession>(&*input_.resumption) : nullptr;
    if (!ticket) return std::unexpected(PeerMisbehaved::SelectedUnofferedPsk);
    // The hash has to match, not the suite. A ticket from an AES-128-GCM SHA-256 suite may resume
    // under ChaCha20-Poly1305 with SHA-256, but not under a SHA-384 suite, because the PSK and its
    // early secret are bound to the hash.
    if (ticket->suite->hash != suite.hash) {
      return refuse(common, AlertDescription::IllegalParameter,
                    PeerMisbehaved::ResumptionOfferedWithIncompatibleCipherSuite);
    }
    // The value is an index into the offered PSKs. Only one ticket is held in input_.resumption,
    // so 0 is the only index accepted.
    if (*ext.pre_shared_key != 0) {
      return refuse(common, AlertDescription::IllegalParameter, PeerMisbehaved::SelectedInvalidPsk);
    }
    // Taken out before input_.resumption is reset below, so the session lives on in the next
    // state.
    resuming = std::move(*ticket);
  } else {
    // The server did not take the PSK, so the early secret derived from it must go; the schedule
    // below then starts without one, as the server's does.
    early_.reset();
  }
  input_.resumption.reset();
  kx_.reset();
  if (!secret) return refuse(common, AlertDescription::IllegalParameter, std::move(secret.error()));
  data_->kx_group = share.group;
  // The early secret is either the one from the accepted PSK or a fresh one without it. Each
  // schedule step consumes the one before, so a stage cannot be used twice by mistake.
  keys::EarlySecretSchedule early = early_ ? std::move(*early_) : keys::EarlySecretSchedule::without_psk(suite);
  keys::HandshakeSecretSchedule handshake_secret = std::move(early).input_shared_secret(std::move(*secret));
  // Stores the group that worked under this server's name.
  config.session_store->set_kx_hint(input_.server_name, share.group);

  // The keys change after this message, so no handshake bytes may be left over in the same record.
  // It must run before the new decrypter is installed, or data sent under the old protection would
  // straddle the change.
  if (auto aligned = common.check_aligned_handshake(); !aligned) return std::unexpected(std::move(aligned.error()));
  // The hash covers everything up to and including the ServerHello, which is why the message was
  // added to the transcript earlier.
  keys::HandshakeTrafficSchedule schedule =
      std::move(handshake_secret).derive_handshake_secrets(transcript.current_hash(), *config.key_log, input_.random);
  // A client reads with the server's secret and writes with its own; swapping the two would make
  // every later record fail to decrypt.
  install_decrypter(common, suite, schedule.server_handshake_traffic_secret());
  install_encrypter(common, suite, schedule.client_handshake_traffic_secret());
  // The dummy ChangeCipherSpec is for middleboxes on TCP, and QUIC has none. The flag moves on
  // with input_, so later states can tell it has been sent.
  if (!common.is_quic && !input_.sent_fake_ccs) {
    input_.sent_fake_ccs = true;
    send_fake_ccs(common);
  }
  // A retry has already written FullWithHelloRetryRequest, and that must not be overwritten.
  if (data_->handshake_kind == HandshakeKind::Unknown) data_->handshake_kind = HandshakeKind::Full;
  Tls13Handshake hs{data_, std::move(input_), &suite, hello.random, std::move(resuming)};
  return await_encrypted_extensions(std::move(hs), std::move(transcript), std::move(schedule));
}

// Checks that the retry is one this client could act on, rolls up the transcript, and sends a
// second ClientHello, with a new key share if the server named another group.
codec::TlsResult<StatePtr> AwaitServerHello::handle_retry(record::CommonState& common,
                                                          const record::InboundMessage& message,
                                                          const codec::HelloRetryRequest& retry) {
  const keys::CryptoProvider& provider = *input_.config->provider;
  const codec::HelloRetryRequestExtensions& ext = retry.extensions;

  if (auto aligned = common.check_aligned_handshake(); !aligned) return std::unexpected(std::move(aligned.error()));
  std::unique_ptr<keys::KeyExchange> kx = std::move(kx_);
  // Asking again for a group whose share was already sent would change nothing, and the classical
  // part of a hybrid counts as sent. With a cookie the request does change the hello, so the test
  // is skipped.
  if (!ext.cookie && ext.key_share && kx) {
    const auto hybrid = kx->hybrid_component();
    if (*ext.key_share == kx->group() || (hybrid && hybrid->first == *ext.key_share)) {
      return refuse(common, AlertDescription::IllegalParameter,
                    PeerMisbehaved::IllegalHelloRetryRequestWithOfferedGroup);
    }
  }
  if (!ext.cookie && !ext.key_share) {
    return refuse(common, AlertDescription::IllegalParameter, PeerMisbehaved::IllegalHelloRetryRequestWithNoChanges);
  }
  if (ext.cookie && ext.cookie->empty()) {
    return refuse(common, AlertDescription::IllegalParameter, PeerMisbehaved::IllegalHelloRetryRequestWithEmptyCookie);
  }
  // The server has to echo the session id of the ClientHello it is answering.
  if (retry.session_id != input_.session_id) {
    return refuse(common, AlertDescription::IllegalParameter,
                  PeerMisbehaved::IllegalHelloRetryRequestWithWrongSessionId);
  }
  // The left side is optional, so a missing extension compares unequal and is refused just like a
  // wrong version.
  if (ext.supported_versions != ProtocolVersion::TLSv1_3) {
    return refuse(common, AlertDescription::IllegalParameter,
                  PeerMisbehaved::IllegalHelloRetryRequestWithUnsupportedVersion);
  }
  common.negotiated_version = ProtocolVersion::TLSv1_3;
  const keys::SupportedSuite* suite = lookup_cipher_suite(provider, retry.cipher_suite);
  if (!suite) {
    return refuse(common, AlertDescription::IllegalParameter,
                  PeerMisbehaved::IllegalHelloRetryRequestWithUnofferedCipherSuite);
  }
  // No Encrypted Client Hello is ever offered.
  if (ext.encrypted_client_hello) {
    return refuse(common, AlertDescription::UnsupportedExtension,
                  PeerMisbehaved::IllegalHelloRetryRequestWithInvalidEch);
  }
  data_->suite = retry.cipher_suite;
  data_->handshake_kind = HandshakeKind::FullWithHelloRetryRequest;
  // transcript_ still holds the whole first ClientHello here; from now on only its hash is
  // carried.
  base::Bytes transcript = rolled_up_transcript(suite_hash(*suite), transcript_, message.payload);

  if (!kx) return std::unexpected(TlsError::general("missing offered key share"));
  // With no group named, or the same one beside a cookie, the existing exchange is used again.
  // Otherwise a new one is started, and only for a group the provider lists for TLS 1.3.
  if (ext.key_share && *ext.key_share != kx->group()) {
    const keys::KxGroup* group = keys::find_kx_group(provider.kx_groups, *ext.key_share, ProtocolVersion::TLSv1_3);
    if (!group) {
      return refuse(common, AlertDescription::IllegalParameter,
                    PeerMisbehaved::IllegalHelloRetryRequestWithUnofferedNamedGroup);
    }
    data_->kx_group = group->name();
    auto started = group->start();
    if (!started) return std::unexpected(std::move(started.error()));
    kx = std::move(*started);
  }
  // retry points into the payload that handle decoded on its own stack, so it is valid only during
  // this call. The suite goes along so that the next ServerHello can be held to it.
  return emit_client_hello(common, data_, std::move(input_), std::move(transcript), std::move(kx), &retry,
                           retry.cipher_suite);
}

}  // namespace

// The way in for other sources, as the class itself is local to this one. Ownership of the data,
// input, transcript and key exchange passes to the new state.
StatePtr await_server_hello(ClientDataPtr data, ClientHelloInput input, base::Bytes transcript,
                            std::unique_ptr<keys::KeyExchange> kx, std::optional<codec::CipherSuite> retry_suite,
                            bool retry_allowed, std::optional<keys::EarlySecretSchedule> early) {
  return std::make_unique<AwaitServerHello>(std::move(data), std::move(input), std::move(transcript), std::move(kx),
                                            retry_suite, retry_allowed, std::move(early));
}

}  // namespace vexa::tls::handshake
