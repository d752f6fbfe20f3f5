// The default ClientHello: TLS 1.3 and 1.2 as the configuration enables
// them, one key share, the extension order drawn from the connection's
// seed.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tls/handshake/client_states.hpp"
#include "tls/handshake/handshake_ops.hpp"
#include "tls/keys/key_schedule.hpp"

namespace vexa::tls::handshake {

using codec::ExtensionType;
using codec::NamedGroup;
using codec::ProtocolVersion;

namespace {

// The finite-field groups and the codes reserved for them are no curves.
bool is_elliptic_curve(NamedGroup group) {
  // For example, ffdhe2048 (0x0100) gives false, while x25519 (0x001D) gives true.
  const auto code = codec::code_of(group);
  return code < 0x0100 || code > 0x01FF;
}

// server_name carries DNS names only.
const std::string* sni_name(const ClientHelloInput& input) {
  // A null name leaves server_name out of the hello.
  if (!input.config->enable_sni) return nullptr;
  return input.server_name.dns_name();
}

void add_key_shares(codec::ClientExtensions& ext, const keys::CryptoProvider& provider, const keys::KeyExchange& kx,
                    const codec::HelloRetryRequest* retry) {
  std::vector<codec::KeyShareEntry> shares;
  const base::ConstByteSpan pub = kx.pub_key();
  // The public key is copied, since the hello owns its shares while the exchange itself moves on
  // to the next state.
  shares.push_back(codec::KeyShareEntry{kx.group(), base::Bytes(pub.begin(), pub.end())});
  // A retry that names its group wants that share alone.
  const bool group_named = retry && retry->extensions.key_share;
  // A hybrid exchange can also offer its component group as a second share from the same exchange,
  // so a server without the hybrid may pick that one and need no retry. The provider must have the
  // group for TLS 1.3 itself, or the client would offer a share for a group it does not list.
  if (auto hybrid = kx.hybrid_component();
      hybrid && !group_named && keys::find_kx_group(provider.kx_groups, hybrid->first, ProtocolVersion::TLSv1_3)) {
    shares.push_back(codec::KeyShareEntry{hybrid->first, base::Bytes(hybrid->second.begin(), hybrid->second.end())});
  }
  ext.key_share = std::move(shares);
}

// The versions a ClientHello offers; QUIC carries TLS 1.3 alone.
struct OfferedVersions {
  bool tls12;
  bool tls13;
};

OfferedVersions offered_versions(const ClientConfig& config, bool quic) {
  return {config.supports(ProtocolVersion::TLSv1_2) && !quic, config.supports(ProtocolVersion::TLSv1_3)};
}

bool suite_offered(const keys::SupportedSuite& suite, OfferedVersions versions) {
  return std::holds_alternative<const keys::Tls13Suite*>(suite) ? versions.tls13 : versions.tls12;
}

bool group_offered(const keys::KxGroup& group, OfferedVersions versions) {
  // One enabled version is enough, so a group usable only with TLS 1.2 is still listed beside TLS
  // 1.3 ones.
  return (versions.tls13 && group.usable_for_version(ProtocolVersion::TLSv1_3)) ||
         (versions.tls12 && group.usable_for_version(ProtocolVersion::TLSv1_2));
}

// Builds all of the hello except the resumption offer, for the first hello and the retry alike.
// Random, session id and order seed come from the input unchanged; the retry shows only in the
// cookie and the key shares.
codec::ClientHelloPayload build_hello(const ClientHelloInput& input, OfferedVersions versions,
                                      const keys::KeyExchange* kx, const codec::HelloRetryRequest* retry) {
  const ClientConfig& config = *input.config;
  const keys::CryptoProvider& provider = *config.provider;
  codec::ClientHelloPayload hello;
  hello.random = input.random;
  hello.session_id = input.session_id;
  for (const auto& suite : provider.cipher_suites) {
    // The provider's order is kept, and it is the order of preference the server sees.
    if (suite_offered(suite, versions))
      hello.cipher_suites.push_back(std::visit([](auto* s) { return s->suite; }, suite));
  }
  // No renegotiation ever: the signalling suite says so (RFC 5746).
  if (versions.tls12) hello.cipher_suites.push_back(codec::CipherSuite::TLS_EMPTY_RENEGOTIATION_INFO_SCSV);
  hello.compression_methods = {codec::Compression::Null};

  codec::ClientExtensions& ext = hello.extensions;
  if (const std::string* name = sni_name(input)) ext.server_name = codec::ServerNamePayload::dns_name(*name);
  // An empty request still asks the server to staple an OCSP response.
  ext.status_request = codec::CertificateStatusRequest{};
  std::vector<NamedGroup> groups;
  bool curves = false;
  for (const keys::KxGroup* group : provider.kx_groups) {
    if (!group_offered(*group, versions)) continue;
    groups.push_back(group->name());
    curves = curves || is_elliptic_curve(group->name());
  }
  ext.supported_groups = std::move(groups);
  // Point formats mean something for elliptic curves only, so a list of finite-field groups alone
  // goes without them.
  if (curves) ext.ec_point_formats = true;
  // The verifier will check the server's signatures, so its own list is what the server may choose
  // from.
  ext.signature_algorithms = config.verifier->supported_verify_schemes();
  if (!config.alpn_protocols.empty()) ext.alpn_protocols = config.alpn_protocols;
  ext.extended_master_secret = true;
  ext.supported_versions = codec::SupportedProtocolVersions{.tls13 = versions.tls13, .tls12 = versions.tls12};
  // The server's cookie must come back exactly as it was sent.
  if (retry && retry->extensions.cookie) ext.cookie = *retry->extensions.cookie;
  if (versions.tls13) {
    // Only resumption with a fresh key exchange is offered. The modes go out even without a ticket
    // to offer, since they also tell the server how tickets it issues may be used.
    ext.psk_key_exchange_modes = codec::PskKeyExchangeModes{.psk_dhe_ke = true, .psk_ke = false};
    if (!config.cert_decompressors.empty()) {
      std::vector<codec::CertificateCompressionAlgorithm> algorithms;
      for (const compress::CertDecompressor* decompressor : config.cert_decompressors)
        algorithms.push_back(decompressor->algorithm());
      ext.compress_certificate = std::move(algorithms);
    }
    // An absent and an empty hint list both omit the extension, which may not be empty on the
    // wire.
    if (auto hints = config.verifier->root_hint_subjects(); hints && !hints->empty()) {
      std::vector<base::Bytes> names;
      for (const auto& hint : *hints) names.push_back(hint.der);
      ext.certificate_authorities = std::move(names);
    }
  }
  if (kx) add_key_shares(ext, provider, *kx, retry);
  // The same seed in both hellos keeps their extension order the same.
  ext.order_seed = input.order_seed;
  return hello;
}

bool tickets_allowed(const ClientConfig& config, OfferedVersions versions) {
  return versions.tls12 && config.tls12_resumption == Tls12ResumptionMode::SessionIdOrTickets;
}

// The resumption offer: a TLS 1.2 ticket (or a request for one), or a TLS
// 1.3 ticket as the one PSK identity with a binder to fill in. Gives the
// TLS 1.3 session offered.
const Tls13ClientSession* prepare_resumption(const ClientHelloInput& input, codec::ClientExtensions& ext,
                                             OfferedVersions versions, std::optional<codec::CipherSuite> retry_suite) {
  const ClientConfig& config = *input.config;
  const auto* tls13 = input.resumption ? std::get_if<Tls13ClientSession>(&*input.resumption) : nullptr;
  if (!tls13) {
    const auto* tls12 = input.resumption ? std::get_if<Tls12ClientSession>(&*input.resumption) : nullptr;
    // Empty bytes request a new ticket. A session stored without a ticket sends the same empty
    // extension and resumes by its id.
    if (tickets_allowed(config, versions)) ext.session_ticket = tls12 ? *tls12->value.ticket : base::Bytes();
    return nullptr;
  }
  if (!versions.tls13) return nullptr;
  // After a retry only a ticket of the chosen suite's hash still fits.
  if (retry_suite) {
    // A SHA-256 ticket is dropped when the retry chose a SHA-384 suite. A suite the provider lacks
    // leaves the hash null, which matches no ticket and drops it too.
    const keys::SupportedSuite* chosen = lookup_cipher_suite(*config.provider, *retry_suite);
    const keys::Hash* hash = chosen ? std::visit([](const auto* s) { return s->hash; }, *chosen) : nullptr;
    if (hash != tls13->suite->hash) return nullptr;
  }
  // Without a clock the age is 0, as it is when the clock has gone back behind the ticket's epoch;
  // the subtraction therefore cannot wrap.
  const codec::UnixSeconds now = config.time->current_time().value_or(tls13->value.epoch);
  const codec::UnixSeconds age = now > tls13->value.epoch ? now - tls13->value.epoch : 0;
  // The age goes in milliseconds, added modulo 2^32. An age of 10 s with an age_add of
  // 4,294,960,000 gives 4,294,970,000, sent as 2,704.
  const auto obfuscated = static_cast<std::uint32_t>(age * 1000 + tls13->age_add);
  // The zero binder already has its final length, because the length fields ahead of it are hashed
  // and must not change once it is filled in.
  ext.pre_shared_key = codec::PresharedKeyOffer{{codec::PskIdentity{*tls13->value.ticket, obfuscated}},
                                                {base::Bytes(tls13->suite->hash->output_len(), 0)}};
  return tls13;
}

// RFC 8446 section 4.2.11.2: the binder covers what the transcript holds
// and the hello up to its binder list, which is written over in place.
keys::EarlySecretSchedule fill_binder(const Tls13ClientSession& session, base::ConstByteSpan transcript,
                                      base::Bytes& encoded_hello) {
  // The arithmetic below relies on pre_shared_key being the last extension, with exactly one
  // binder. With a 32-byte hash the cut falls 35 bytes before the end, with a 48-byte one 51.
  const keys::Tls13Suite& suite = *session.suite;
  const std::size_t binder_len = suite.hash->output_len();
  // The list's 2-byte length, the binder's 1-byte length, the binder.
  const std::size_t cut = encoded_hello.size() - (2 + 1 + binder_len);
  base::Bytes hashed(transcript.begin(), transcript.end());
  hashed.insert(hashed.end(), encoded_hello.begin(), encoded_hello.begin() + static_cast<std::ptrdiff_t>(cut));
  keys::EarlySecretSchedule early = keys::EarlySecretSchedule::with_psk(suite, session.value.secret.bytes());
  const keys::HmacTag binder = keys::sign_verify_data(*suite.hkdf, early.binder_key(), suite.hash->hash(hashed));
  // Only the binder's own bytes are replaced; both length prefixes stay as encoded.
  std::ranges::copy(binder.bytes(), encoded_hello.end() - static_cast<std::ptrdiff_t>(binder_len));
  return early;
}

}  // namespace

// Sends the first hello or a retry and gives the state that awaits the answer. The order matters:
// the resumption offer completes the extensions, encoding fixes the bytes, the binder is written
// into them, and only then do they enter the transcript and go out.
codec::TlsResult<StatePtr> emit_client_hello(record::CommonState& common, ClientDataPtr data, ClientHelloInput input,
                                             base::Bytes transcript, std::unique_ptr<keys::KeyExchange> kx,
                                             const codec::HelloRetryRequest* retry,
                                             std::optional<codec::CipherSuite> retry_suite) {
  const OfferedVersions versions = offered_versions(*input.config, common.is_quic);
  codec::ClientHelloPayload hello = build_hello(input, versions, kx.get(), retry);
  // The result points into input.resumption, so input may not be moved before the binder is
  // filled.
  const Tls13ClientSession* offered = prepare_resumption(input, hello.extensions, versions, retry_suite);
  // Taken after the resumption offer, so that its extensions count, and before the hello is moved
  // into the message.
  input.sent_extensions = hello.extensions.encoding_order();
  input.offered_cert_compression = hello.extensions.compress_certificate.has_value();

  base::Bytes encoded;
  codec::HandshakeMessagePayload(codec::HandshakeType::ClientHello, std::move(hello)).encode(encoded);
  std::optional<keys::EarlySecretSchedule> early;
  if (offered) early = fill_binder(*offered, transcript, encoded);
  // The flag travels on with the input, so the fake message goes out at most once, ahead of the
  // second hello.
  if (retry && !common.is_quic && !input.sent_fake_ccs) {
    input.sent_fake_ccs = true;
    send_fake_ccs(common);
  }
  // Middleboxes expect a first hello under the oldest version.
  const ProtocolVersion version = retry ? ProtocolVersion::TLSv1_2 : ProtocolVersion::TLSv1_0;
  // The transcript must hold the very bytes sent, finished binder included.
  transcript.insert(transcript.end(), encoded.begin(), encoded.end());
  common.send_msg(record::PlainMessage{codec::ContentType::Handshake, version, encoded}, false);
  // The early secret goes along for the case where the server accepts the ticket; it is empty when
  // none was offered.
  return await_server_hello(std::move(data), std::move(input), std::move(transcript), std::move(kx), retry_suite,
                            retry == nullptr && versions.tls13, std::move(early));
}

}  // namespace vexa::tls::handshake
