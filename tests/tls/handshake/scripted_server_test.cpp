// The client against a server scripted here on the engine's own codec: each
// case answers the ClientHello with one crafted message and checks the
// refusal and the alert the client sends (in the clear: no keys exist yet).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tls/codec/key_exchange_params.hpp"
#include "tls/codec/messages.hpp"
#include "tls/handshake/client_connection.hpp"
#include "tls/handshake/memory_wire.hpp"
#include "tls/keys/hybrid_kx.hpp"
#include "tls/keys/provider.hpp"
#include "tls/verify/supported.hpp"
#include "tls/verify/verifier.hpp"

namespace vexa::tls::handshake {
namespace {

using codec::AlertDescription;
using codec::CipherSuite;
using codec::HandshakeType;
using codec::NamedGroup;
using codec::PeerIncompatible;
using codec::PeerMisbehaved;
using codec::ProtocolVersion;
using codec::TlsError;
using testing::handshake_record;
using testing::records_of;

// Reads the record's payload as one handshake message, so the ClientHello has to fit in a single
// record. std::get throws if the message parsed is of another type. The hello is returned by value
// and so outlives the record it came from.
codec::ClientHelloPayload hello_in(const testing::Record& record) {
  codec::Reader r(record.payload);
  auto message = codec::HandshakeMessagePayload::read(r, ProtocolVersion::TLSv1_3);
  EXPECT_TRUE(message);
  return std::get<codec::ClientHelloPayload>(message->body);
}

using Tune = std::function<void(ClientConfig&)>;

// Builds a fresh config per call, so a tune that changes it affects one connection only. An empty
// tune is skipped, which lets a case table hold {} for the defaults.
ClientConfigPtr test_config(const Tune& tune = {},
                            std::shared_ptr<const keys::CryptoProvider> provider = keys::aws_lc_provider()) {
  auto config = std::make_shared<ClientConfig>();
  config->provider = std::move(provider);
  // The root store is empty: no server chain could be verified against it. That is enough here,
  // since the scripted cases end before a chain would have to be trusted.
  config->verifier = verify::WebPkiServerVerifier::from_roots(std::make_shared<verify::RootCertStore>(),
                                                              verify::default_supported_algorithms());
  // The tune runs last, after the provider and verifier are in place, so it can replace either of
  // them as well as the versions or ALPN list.
  if (tune) tune(*config);
  return config;
}

// A connection whose first ClientHello has been taken off the wire.
struct Scripted {
  explicit Scripted(codec::ServerName name = *codec::parse_server_name("example.com"), const Tune& tune = {})
      : Scripted(std::move(name), test_config(tune)) {}
  // The connection has its ClientHello ready as soon as it is created, before a server byte
  // arrives. The body drains it to the wire, keeps the parsed hello and its record version, then
  // empties the output.
  Scripted(codec::ServerName name, ClientConfigPtr config)
      : conn(*ClientConnection::create(std::move(config), std::move(name))) {
    while (conn.wants_write()) conn.write_tls(wire);
    auto records = records_of(wire.out);
    // at() throws when nothing was written, so a connection that sends no hello fails here and not
    // later in a case.
    first_hello = hello_in(records.at(0));
    first_record_version = records.at(0).version;
    // Without this the first hello would still be in the output, and records_of(wire.out) in a
    // case would count it among the client's answers.
    wire.out.clear();
  }
  // Hands `bytes` to the client; its error, if any.
  std::optional<TlsError> answer(const base::Bytes& bytes) {
    // Replaces the input rather than adding to it. The loop then reads until the wire is empty, as
    // one read_tls call need not take everything, and the packets are processed once with all the
    // bytes at hand.
    wire.in = bytes;
    while (!wire.in.empty()) conn.read_tls(wire);
    // The result is kept while pending output is flushed, and only then returned. On an error the
    // client has queued its alert, and returning at once would leave it off the wire, where
    // plain_alert() looks for it.
    auto processed = conn.process_new_packets();
    while (conn.wants_write()) conn.write_tls(wire);
    if (processed) return std::nullopt;
    return processed.error();
  }
  // The alert the client sent in the clear, if it sent one.
  std::optional<std::uint8_t> plain_alert() const {
    // An unencrypted alert is a record of type 0x15 with two bytes: the level, where 2 is fatal,
    // and the description. For a payload of 02 2F this returns 0x2F. Warnings, at level 1, are
    // passed over, and an encrypted alert does not match because its payload is longer.
    for (const auto& r : records_of(wire.out)) {
      if (r.type == 0x15 && r.payload.size() == 2 && r.payload[0] == 2) return r.payload[1];
    }
    return std::nullopt;
  }

  testing::MemoryWire wire;
  ClientConnection conn;
  // Kept because a believable answer depends on it: the server messages echo its session id, and a
  // second hello is compared with it.
  codec::ClientHelloPayload first_hello;
  std::uint16_t first_record_version = 0;
};

// A retry the default client accepts, as RetryAnswersWithTheAskedGroupUnderTls12RecordVersion
// shows. The faulty cases start from it and change one field, so a refusal can be put down to that
// field.
codec::HelloRetryRequest retry_for(const codec::ClientHelloPayload& hello) {
  codec::HelloRetryRequest retry;
  retry.session_id = hello.session_id;
  retry.cipher_suite = CipherSuite::TLS13_AES_128_GCM_SHA256;
  retry.extensions.supported_versions = ProtocolVersion::TLSv1_3;
  // The group has to be one the client supports but sent no share for. By default secp384r1 is in
  // supported_groups while the only share is X25519, so the retry asks for a real change.
  retry.extensions.key_share = NamedGroup::secp384r1;
  return retry;
}

TEST(ScriptedServer, FirstHelloOffersTls13And12WithOneShare) {
  Scripted s;
  // The first hello goes out under record version 0x0301, which TLS 1.3 permits for the sake of
  // old servers. The hello after a retry is expected under 0x0303.
  EXPECT_EQ(s.first_record_version, 0x0301);
  const auto& ext = s.first_hello.extensions;
  EXPECT_EQ(ext.supported_versions, (codec::SupportedProtocolVersions{.tls13 = true, .tls12 = true}));
  ASSERT_TRUE(ext.key_share);
  ASSERT_EQ(ext.key_share->size(), 1u);
  EXPECT_EQ(ext.key_share->front().group, NamedGroup::X25519);
  // Support and shares are separate: four groups are listed, but a share is sent just for the
  // first. The other three can still be reached through a HelloRetryRequest.
  EXPECT_EQ(ext.supported_groups, (std::vector<NamedGroup>{NamedGroup::X25519, NamedGroup::secp256r1,
                                                           NamedGroup::secp384r1, NamedGroup::X25519MLKEM768}));
  // TLS 1.3 does not use this id to resume. It is the 32-byte compatibility id, which the server
  // has to echo under TLS 1.3, and which a TLS 1.2 server must not echo back.
  EXPECT_EQ(s.first_hello.session_id.size(), 32u);
  EXPECT_TRUE(ext.extended_master_secret);
  // The provider's suites in its order, then the signalling suite.
  using enum CipherSuite;
  EXPECT_EQ(
      s.first_hello.cipher_suites,
      (std::vector<CipherSuite>{TLS13_AES_256_GCM_SHA384, TLS13_AES_128_GCM_SHA256, TLS13_CHACHA20_POLY1305_SHA256,
                                TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
                                TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
                                TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
                                TLS_EMPTY_RENEGOTIATION_INFO_SCSV}));
  ASSERT_TRUE(ext.server_name);
  EXPECT_EQ(std::string(ext.server_name->name.begin(), ext.server_name->name.end()), "example.com");
}

TEST(ScriptedServer, OneVersionAloneShapesTheHello) {
  {
    SCOPED_TRACE("TLS 1.3 alone");
    Scripted s(*codec::parse_server_name("example.com"), [](ClientConfig& c) { c.versions.tls12 = false; });
    const auto& hello = s.first_hello;
    EXPECT_EQ(hello.extensions.supported_versions, (codec::SupportedProtocolVersions{.tls13 = true, .tls12 = false}));
    // The three TLS 1.3 suites and nothing else: the six ECDHE suites of TLS 1.2 go, and so does
    // the signalling suite, which concerns TLS 1.2 renegotiation.
    EXPECT_EQ(hello.cipher_suites.size(), 3u);
    EXPECT_TRUE(std::ranges::find(hello.cipher_suites, CipherSuite::TLS_EMPTY_RENEGOTIATION_INFO_SCSV) ==
                hello.cipher_suites.end());
  }
  {
    SCOPED_TRACE("TLS 1.2 alone");
    Scripted s(*codec::parse_server_name("example.com"), [](ClientConfig& c) { c.versions.tls13 = false; });
    const auto& hello = s.first_hello;
    EXPECT_EQ(hello.extensions.supported_versions, (codec::SupportedProtocolVersions{.tls13 = false, .tls12 = true}));
    // Key shares and PSK modes are TLS 1.3 extensions, so a hello that cannot lead to TLS 1.3
    // leaves them out.
    EXPECT_FALSE(hello.extensions.key_share);
    EXPECT_FALSE(hello.extensions.psk_key_exchange_modes);
    // No compatibility session id without TLS 1.3.
    EXPECT_TRUE(hello.session_id.empty());
    // Six ECDHE suites and the signalling suite, which stays last.
    EXPECT_EQ(hello.cipher_suites.size(), 7u);
    EXPECT_EQ(hello.cipher_suites.back(), CipherSuite::TLS_EMPTY_RENEGOTIATION_INFO_SCSV);
  }
}

TEST(ScriptedServer, ServerNameCarriesDnsNamesWithoutTheirTrailingDot) {
  struct Case {
    codec::ServerName name;
    // The text expected in the extension, or nullopt when the extension must be missing
    // altogether. An IP address takes the second form, as server_name carries DNS names only.
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {*codec::parse_server_name("example.com."), "example.com"},
      {*codec::parse_server_name("localhost"), "localhost"},
      {codec::ServerName(base::IpAddr::v4(127, 0, 0, 1)), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.text());
    Scripted s(c.name);
    const auto& sni = s.first_hello.extensions.server_name;
    if (!c.sent) {
      EXPECT_FALSE(sni);
      continue;
    }
    ASSERT_TRUE(sni);
    EXPECT_EQ(std::string(sni->name.begin(), sni->name.end()), *c.sent);
  }
}

TEST(ScriptedServer, RetryAnswersWithTheAskedGroupUnderTls12RecordVersion) {
  Scripted s;
  ASSERT_EQ(s.answer(handshake_record(
                codec::HandshakeMessagePayload(HandshakeType::HelloRetryRequest, retry_for(s.first_hello)))),
            std::nullopt);
  const auto records = records_of(s.wire.out);
  // The retry is answered with two records: a ChangeCipherSpec, then the second ClientHello. The
  // index 1 used below depends on this order.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].type, 0x14);  // the compatibility ChangeCipherSpec first
  EXPECT_EQ(records[0].payload, base::Bytes{0x01});
  EXPECT_EQ(records[1].version, 0x0303);
  const codec::ClientHelloPayload second = hello_in(records[1]);
  // The second hello must be the first one again apart from what the retry asked to change. Random
  // and session id therefore stay, while the key share is replaced by a single one for the group
  // named.
  EXPECT_EQ(second.random, s.first_hello.random);
  EXPECT_EQ(second.session_id, s.first_hello.session_id);
  ASSERT_TRUE(second.extensions.key_share);
  ASSERT_EQ(second.extensions.key_share->size(), 1u);
  EXPECT_EQ(second.extensions.key_share->front().group, NamedGroup::secp384r1);
  // The extension order is the first hello's.
  EXPECT_EQ(second.extensions.encoding_order(), s.first_hello.extensions.encoding_order());

  // A second retry is not taken.
  s.wire.out.clear();
  // The same retry was accepted a moment ago, so its contents are not the reason for this refusal.
  // Having retried once, the client no longer takes a HelloRetryRequest as the next message, hence
  // an error of kind InappropriateHandshakeMessage.
  auto again = s.answer(
      handshake_record(codec::HandshakeMessagePayload(HandshakeType::HelloRetryRequest, retry_for(s.first_hello))));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind(), TlsError::Kind::InappropriateHandshakeMessage);
  EXPECT_EQ(s.plain_alert(), codec::code_of(AlertDescription::UnexpectedMessage));
}

// A provider that lists X25519MLKEM768 first: the hello offers the hybrid
// share and, lent from it, the same X25519 key as a plain share.
TEST(ScriptedServer, HybridOfferLendsItsX25519Half) {
  // The provider is copied before its groups are changed, as the one aws_lc_provider() returns is
  // also the default for the other tests' configs.
  auto provider = std::make_shared<keys::CryptoProvider>(*keys::aws_lc_provider());
  provider->kx_groups = {&keys::x25519_mlkem768_group(), &keys::x25519_group()};
  Scripted s(*codec::parse_server_name("example.com"), test_config({}, provider));
  const auto& shares = s.first_hello.extensions.key_share;
  ASSERT_TRUE(shares);
  ASSERT_EQ(shares->size(), 2u);
  EXPECT_EQ((*shares)[0].group, NamedGroup::X25519MLKEM768);
  // An X25519MLKEM768 share is the 1184-byte ML-KEM-768 key followed by the 32-byte X25519 key,
  // 1216 bytes in all. The check below takes the last 32 bytes, from offset 1184, and expects the
  // plain share to equal them.
  ASSERT_EQ((*shares)[0].payload.size(), 1216u);
  EXPECT_EQ((*shares)[1].group, NamedGroup::X25519);
  EXPECT_EQ((*shares)[1].payload, base::Bytes((*shares)[0].payload.end() - 32, (*shares)[0].payload.end()));
}

// The default offer stays one X25519 share; a retry that names the hybrid
// gets the hybrid share alone.
TEST(ScriptedServer, RetryForTheHybridOffersItAlone) {
  Scripted s;
  codec::HelloRetryRequest retry = retry_for(s.first_hello);
  // Replaces the secp384r1 of retry_for. The hybrid group is a valid choice, being listed in the
  // default supported_groups without a share.
  retry.extensions.key_share = NamedGroup::X25519MLKEM768;
  ASSERT_EQ(s.answer(handshake_record(codec::HandshakeMessagePayload(HandshakeType::HelloRetryRequest, retry))),
            std::nullopt);
  const auto records = records_of(s.wire.out);
  ASSERT_EQ(records.size(), 2u);
  const codec::ClientHelloPayload second = hello_in(records[1]);
  ASSERT_TRUE(second.extensions.key_share);
  // A size of 2 would mean that the X25519 half had been lent here too, as it is in a first hello.
  // After a retry only the group asked for may be sent.
  ASSERT_EQ(second.extensions.key_share->size(), 1u);
  EXPECT_EQ(second.extensions.key_share->front().group, NamedGroup::X25519MLKEM768);
  EXPECT_EQ(second.extensions.key_share->front().payload.size(), 1216u);
}

TEST(ScriptedServer, FaultyRetryRequestsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(codec::HelloRetryRequest&)> spoil;
    TlsError error;
    AlertDescription alert;
  };
  // The group cases differ in what the client sent: X25519 already had a share, so asking for it
  // changes nothing, while secp521r1 was not in supported_groups at all. The CCM suite is likewise
  // missing from the offered list. With no key share in the retry there is nothing left for a
  // second hello to change.
  const Case cases[] = {
      {"no changes", [](auto& r) { r.extensions.key_share.reset(); },
       PeerMisbehaved::IllegalHelloRetryRequestWithNoChanges, AlertDescription::IllegalParameter},
      {"offered group", [](auto& r) { r.extensions.key_share = NamedGroup::X25519; },
       PeerMisbehaved::IllegalHelloRetryRequestWithOfferedGroup, AlertDescription::IllegalParameter},
      {"session id changed",
       [](auto& r) {
         // Flips one bit and keeps the length at 32, so the client has to compare contents to
         // notice. The next case keeps the contents and cuts the length to 31.
         base::Bytes id(r.session_id.bytes().begin(), r.session_id.bytes().end());
         id[0] ^= 1;
         r.session_id = codec::SessionId(id);
       },
       PeerMisbehaved::IllegalHelloRetryRequestWithWrongSessionId, AlertDescription::IllegalParameter},
      {"session id cut", [](auto& r) { r.session_id = codec::SessionId(r.session_id.bytes().first(31)); },
       PeerMisbehaved::IllegalHelloRetryRequestWithWrongSessionId, AlertDescription::IllegalParameter},
      {"no version", [](auto& r) { r.extensions.supported_versions.reset(); },
       PeerMisbehaved::IllegalHelloRetryRequestWithUnsupportedVersion, AlertDescription::IllegalParameter},
      {"TLS 1.2", [](auto& r) { r.extensions.supported_versions = ProtocolVersion::TLSv1_2; },
       PeerMisbehaved::IllegalHelloRetryRequestWithUnsupportedVersion, AlertDescription::IllegalParameter},
      {"unknown suite", [](auto& r) { r.cipher_suite = CipherSuite::TLS13_AES_128_CCM_SHA256; },
       PeerMisbehaved::IllegalHelloRetryRequestWithUnofferedCipherSuite, AlertDescription::IllegalParameter},
      {"group not offered", [](auto& r) { r.extensions.key_share = NamedGroup::secp521r1; },
       PeerMisbehaved::IllegalHelloRetryRequestWithUnofferedNamedGroup, AlertDescription::IllegalParameter},
      {"ECH confirmation", [](auto& r) { r.extensions.encrypted_client_hello = base::Bytes(8, 0); },
       PeerMisbehaved::IllegalHelloRetryRequestWithInvalidEch, AlertDescription::UnsupportedExtension},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each case, since the one before it has ended in a fatal error.
    Scripted s;
    codec::HelloRetryRequest retry = retry_for(s.first_hello);
    c.spoil(retry);
    auto error = s.answer(handshake_record(codec::HandshakeMessagePayload(HandshakeType::HelloRetryRequest, retry)));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.error) << error->message();
    EXPECT_EQ(s.plain_alert(), codec::code_of(c.alert));
  }
}

// A ServerHello that would be acceptable for the first ClientHello but for
// what the case spoils (its key share is not a real one, so a case that
// spoils nothing fails only at the key exchange).
codec::ServerHelloPayload server_hello_for(const codec::ClientHelloPayload& hello) {
  codec::ServerHelloPayload out;
  out.random.fill(7);
  out.session_id = hello.session_id;
  out.cipher_suite = CipherSuite::TLS13_AES_128_GCM_SHA256;
  out.extensions.supported_versions = ProtocolVersion::TLSv1_3;
  // The group is the one the client sent a share for and 32 bytes is the right length for X25519,
  // so the share passes the checks on form. The short share case cuts it to 31.
  out.extensions.key_share = codec::KeyShareEntry{NamedGroup::X25519, base::Bytes(32, 9)};
  return out;
}

TEST(ScriptedServer, FaultyServerHellosAreRefused) {
  struct Case {
    const char* what;
    std::function<void(codec::ServerHelloPayload&)> spoil;
    TlsError error;
    AlertDescription alert;
  };
  // The two suite cases differ: the CCM suite was not offered, whereas the ECDSA suite was offered
  // but belongs to TLS 1.2 and cannot be used once TLS 1.3 is selected.
  const Case cases[] = {
      {"TLS 1.3 suite under TLS 1.2", [](auto& h) { h.extensions.supported_versions.reset(); },
       PeerMisbehaved::SelectedUnusableCipherSuiteForVersion, AlertDescription::IllegalParameter},
      {"TLS 1.1",
       [](auto& h) {
         // Both fields have to change. The client takes the version from supported_versions when
         // it is present, and looks to legacy_version only when it is not.
         h.extensions.supported_versions.reset();
         h.legacy_version = ProtocolVersion::TLSv1_1;
       },
       PeerIncompatible(PeerIncompatible::Kind::ServerDoesNotSupportTls12Or13), AlertDescription::ProtocolVersion},
      {"compression", [](auto& h) { h.compression_method = codec::from_code<codec::Compression>(1); },
       PeerMisbehaved::SelectedUnofferedCompression, AlertDescription::IllegalParameter},
      {"unsolicited", [](auto& h) { h.extensions.early_data = true; }, PeerMisbehaved::UnsolicitedServerHelloExtension,
       AlertDescription::UnsupportedExtension},
      {"cleartext server_name", [](auto& h) { h.extensions.server_name = true; },
       PeerMisbehaved::UnexpectedCleartextExtension, AlertDescription::UnsupportedExtension},
      {"unknown suite", [](auto& h) { h.cipher_suite = CipherSuite::TLS13_AES_128_CCM_SHA256; },
       PeerMisbehaved::SelectedUnofferedCipherSuite, AlertDescription::HandshakeFailure},
      {"TLS 1.2 suite", [](auto& h) { h.cipher_suite = CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256; },
       PeerMisbehaved::SelectedUnusableCipherSuiteForVersion, AlertDescription::IllegalParameter},
      {"no key share", [](auto& h) { h.extensions.key_share.reset(); }, PeerMisbehaved::MissingKeyShare,
       AlertDescription::MissingExtension},
      {"other group",
       [](auto& h) {
         // 65 bytes starting with 4 has the form of an uncompressed P-256 point, so what is wrong
         // is the group: secp256r1 was listed as supported, but the client sent no share for it.
         h.extensions.key_share = codec::KeyShareEntry{NamedGroup::secp256r1, base::Bytes(65, 4)};
       },
       PeerMisbehaved::WrongGroupForKeyShare, AlertDescription::IllegalParameter},
      {"short share", [](auto& h) { h.extensions.key_share->payload.resize(31); }, PeerMisbehaved::InvalidKeyShare,
       AlertDescription::IllegalParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted s;
    codec::ServerHelloPayload hello = server_hello_for(s.first_hello);
    c.spoil(hello);
    auto error = s.answer(handshake_record(codec::HandshakeMessagePayload(HandshakeType::ServerHello, hello)));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.error) << error->message();
    EXPECT_EQ(s.plain_alert(), codec::code_of(c.alert));
  }
}

// A TLS 1.2 ServerHello the first ClientHello allows, with a session id
// of the server's own.
codec::ServerHelloPayload tls12_hello() {
  codec::ServerHelloPayload out;
  out.random.fill(7);
  // Must differ from the client's compatibility id, because a TLS 1.2 server that echoes that id
  // is refused. The echo case below puts it in on purpose.
  out.session_id = codec::SessionId(base::Bytes(32, 0x5A));
  out.cipher_suite = CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256;
  out.extensions.extended_master_secret = true;
  return out;
}

void end_random_with(codec::ServerHelloPayload& h, std::uint8_t last) {
  const std::uint8_t sentinel[] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, last};
  // Overwrites the last 8 bytes of the random, seven fixed ones and `last`, and leaves the bytes
  // before them at 7. A client that also offered TLS 1.3 refuses the value ending in 0x01, but
  // accepts the one ending in 0x00 in a TLS 1.2 hello.
  std::ranges::copy(sentinel, h.random.end() - 8);
}

TEST(ScriptedServer, Tls12ServerHellos) {
  struct Case {
    const char* what;
    Tune tune;
    // Also receives the client's hello, which the echo case needs: the session id is not known
    // until the connection exists.
    std::function<void(codec::ServerHelloPayload&, const codec::ClientHelloPayload&)> spoil;
    std::optional<std::string> error;  // none: taken, the Certificate awaited
    std::optional<AlertDescription> alert;
  };
  const Case cases[] = {
      {"plain", {}, [](auto&, auto&) {}, std::nullopt, std::nullopt},
      {"downgrade sentinel",
       {},
       [](auto& h, auto&) { end_random_with(h, 0x01); },
       "peer misbehaved: AttemptedDowngradeToTls12WhenTls13IsSupported",
       AlertDescription::IllegalParameter},
      {"the sentinel of TLS 1.1 and older",
       {},
       [](auto& h, auto&) { end_random_with(h, 0x00); },
       std::nullopt,
       std::nullopt},
      {"downgrade sentinel without TLS 1.3", [](ClientConfig& c) { c.versions.tls13 = false; },
       [](auto& h, auto&) { end_random_with(h, 0x01); }, std::nullopt, std::nullopt},
      {"supported_versions naming TLS 1.2",
       {},
       [](auto& h, auto&) { h.extensions.supported_versions = ProtocolVersion::TLSv1_2; },
       "peer misbehaved: SelectedTls12UsingTls13VersionExtension",
       AlertDescription::IllegalParameter},
      {"TLS 1.2 disabled", [](ClientConfig& c) { c.versions.tls12 = false; }, [](auto&, auto&) {},
       "peer is incompatible: ServerTlsVersionIsDisabledByOurConfig", AlertDescription::ProtocolVersion},
      {"compatibility session id echoed",
       {},
       [](auto& h, auto& ch) { h.session_id = ch.session_id; },
       "peer misbehaved: ServerEchoedCompatibilitySessionId",
       AlertDescription::IllegalParameter},
      {"extended master secret required", [](ClientConfig& c) { c.require_extended_master_secret = true; },
       [](auto& h, auto&) { h.extensions.extended_master_secret = false; },
       "peer is incompatible: ExtendedMasterSecretExtensionRequired", AlertDescription::HandshakeFailure},
      {"ALPN not offered",
       [](ClientConfig& c) {
         // The client has to offer some ALPN protocol, so that the server's extension answers one
         // it sent and the fault lies only in the protocol picked: h2 where http was offered.
         c.alpn_protocols = {base::Bytes{'h', 't', 't', 'p'}};
       },
       [](auto& h, auto&) {
         h.extensions.application_layer_protocol_negotiation = base::Bytes{'h', '2'};
       },
       "peer misbehaved: SelectedUnofferedApplicationProtocol", AlertDescription::IllegalParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted s(*codec::parse_server_name("example.com"), c.tune);
    codec::ServerHelloPayload hello = tls12_hello();
    c.spoil(hello, s.first_hello);
    auto error = s.answer(handshake_record(codec::HandshakeMessagePayload(HandshakeType::ServerHello, hello)));
    // Errors are compared by text, with nullopt on both sides when the hello is taken. In that
    // case the alert check below also expects that no fatal alert was sent.
    EXPECT_EQ(error ? std::optional(error->message()) : std::nullopt, c.error);
    EXPECT_EQ(s.plain_alert(), c.alert ? std::optional<std::uint8_t>(codec::code_of(*c.alert)) : std::nullopt);
  }
}

// The server's flight after a TLS 1.2 ServerHello, each message in a record
// of its own.
base::Bytes tls12_flight(const std::vector<codec::HandshakeMessagePayload>& messages) {
  // The flight opens with the unspoiled hello, which the plain case above shows to be accepted, so
  // an error comes from a message after it.
  base::Bytes out = handshake_record(codec::HandshakeMessagePayload(HandshakeType::ServerHello, tls12_hello()));
  for (const auto& m : messages) {
    const base::Bytes record = handshake_record(m);
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

// Takes the body as raw bytes so that a case can pass an encoding the codec itself would not
// produce.
codec::HandshakeMessagePayload key_exchange_of(base::Bytes body) {
  return codec::HandshakeMessagePayload(HandshakeType::ServerKeyExchange,
                                        codec::ServerKeyExchangePayload{std::move(body)});
}

base::Bytes x25519_key_exchange() {
  base::Bytes body;
  // Well formed but not genuine: a 32-byte public key of 9s and a 256-byte signature of 1s. It
  // parses, but could not pass a signature check.
  codec::EcdheServerKeyExchange{{NamedGroup::X25519, base::Bytes(32, 9)},
                                {codec::SignatureScheme::RSA_PSS_SHA256, base::Bytes(256, 1)}}
      .encode(body);
  return body;
}

TEST(ScriptedServer, FaultyTls12ServerFlights) {
  using HM = codec::HandshakeMessagePayload;
  // The empty chain is not refused when it arrives. The client reports it only after
  // ServerHelloDone, so the first three cases can fail on their own messages although they send
  // the same empty chain.
  const HM no_certificates(HandshakeType::Certificate, codec::CertificateChain{});
  const HM done(HandshakeType::ServerHelloDone, codec::ServerHelloDone{});
  base::Bytes explicit_curve = x25519_key_exchange();
  // The first byte of the body is the curve type. Only the named-curve form is accepted, and 1
  // stands for an explicit prime curve.
  explicit_curve[0] = 1;
  base::Bytes trailing = x25519_key_exchange();
  // Everything before this byte is still valid, so the case fails only if the parser insists on
  // using up the whole body.
  trailing.push_back(0);
  struct Case {
    const char* what;
    std::vector<HM> messages;
    std::string error;
    std::optional<AlertDescription> alert;
  };
  const Case cases[] = {
      {"explicit prime curve",
       {no_certificates, key_exchange_of(explicit_curve)},
       "received corrupt message of type MissingKeyExchange",
       AlertDescription::DecodeError},
      {"a byte after the signature",
       {no_certificates, key_exchange_of(trailing)},
       "received corrupt message of type MissingKeyExchange",
       AlertDescription::DecodeError},
      {"status not acknowledged",
       {no_certificates, HM(HandshakeType::CertificateStatus, codec::CertificateStatus{base::Bytes{1, 2}})},
       "received unexpected handshake message: got CertificateStatus when expecting ServerKeyExchange",
       AlertDescription::UnexpectedMessage},
      {"no certificates",
       {no_certificates, key_exchange_of(x25519_key_exchange()), done},
       "peer sent no certificates",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted s;
    auto error = s.answer(tls12_flight(c.messages));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), c.error);
    EXPECT_EQ(s.plain_alert(), c.alert ? std::optional<std::uint8_t>(codec::code_of(*c.alert)) : std::nullopt);
  }
}

TEST(ScriptedServer, BadRecordsBeforeTheServerHello) {
  struct Case {
    const char* what;
    // Whole records as they appear on the wire: a type byte, two of version, two of length, then
    // the payload. In the oversize case the length 0x4800 is 18,432 and no payload follows, so the
    // header alone is enough for the refusal.
    base::Bytes bytes;
    // Left empty when the text is not checked; an error is still required, and the alert is still
    // compared.
    std::string error;
    std::optional<AlertDescription> alert;
  };
  // The long message declares 0x010000, or 65,536 bytes, one over the limit, and is refused on its
  // 4-byte header. The cut ServerHello declares 4 bytes and has them: two of version and two of a
  // 32-byte random. A fatal alert from the server gets no alert in return.
  const Case cases[] = {
      {"oversize record",
       {0x17, 0x03, 0x03, 0x48, 0x00},
       "received corrupt message of type MessageTooLarge",
       AlertDescription::DecodeError},
      {"fatal alert",
       {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46},
       "received fatal alert: ProtocolVersion",
       std::nullopt},
      {"application data", {0x17, 0x03, 0x03, 0x00, 0x01, 0x00}, "", AlertDescription::UnexpectedMessage},
      {"handshake message over 65,535 bytes",
       {0x16, 0x03, 0x03, 0x00, 0x04, 0x02, 0x01, 0x00, 0x00},
       "received corrupt message of type HandshakePayloadTooLarge",
       std::nullopt},
      {"ServerHello cut inside its random",
       {0x16, 0x03, 0x03, 0x00, 0x08, 0x02, 0x00, 0x00, 0x04, 0x03, 0x03, 0xaa, 0xbb},
       "received corrupt message of type MissingData(\"Random\")",
       AlertDescription::DecodeError},
      {"record of an unknown type",
       {0x19, 0x03, 0x03, 0x00, 0x01, 0x00},
       "received corrupt message of type InvalidContentType",
       AlertDescription::DecodeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted s;
    auto error = s.answer(c.bytes);
    ASSERT_TRUE(error);
    if (!c.error.empty()) {
      EXPECT_EQ(error->message(), c.error);
    }
    EXPECT_EQ(s.plain_alert(), c.alert ? std::optional<std::uint8_t>(codec::code_of(*c.alert)) : std::nullopt);
  }
}

}  // namespace
}  // namespace vexa::tls::handshake
