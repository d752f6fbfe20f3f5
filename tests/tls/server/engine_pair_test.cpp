// Our client against our server through memory, and a hostile client
// scripted on our codec: the bytes of each side handed to the other until
// both are done or one has failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tls/handshake/client_connection.hpp"
#include "tls/handshake/early_data_client.hpp"
#include "tls/handshake/memory_wire.hpp"
#include "tls/handshake/server_connection.hpp"
#include "tls/keys/hybrid_kx.hpp"
#include "tls/server/server_fixture.hpp"

namespace vexa::tls::handshake {
namespace {

using codec::CipherSuite;
using codec::NamedGroup;
using testing::ClientAuth;
using testing::EarlyDataClient;
using testing::made_certs;
using testing::MemoryWire;
using testing::server_config;

// Collects all the engine has queued. A failed write ends the loop, because wants_write could
// otherwise stay true for good.
base::Bytes drain(EngineConnection& conn) {
  MemoryWire wire;
  while (conn.wants_write()) {
    if (!conn.write_tls(wire)) break;
  }
  return wire.out;
}

// Hands `bytes` to `conn`, `step` bytes at a time: its error text, or empty.
std::string feed(EngineConnection& conn, const base::Bytes& bytes, std::size_t step = SIZE_MAX) {
  // Empty input never enters the loop and counts as success, so a side with nothing to say can be
  // fed without a check.
  for (std::size_t at = 0; at < bytes.size();) {
    MemoryWire wire;
    const std::size_t n = std::min(step, bytes.size() - at);
    wire.in.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    // One read may take only part of the chunk, so the engine processes what it has before it is
    // offered the rest. The first error ends the feed and the bytes after it are dropped.
    while (!wire.in.empty()) {
      if (!conn.read_tls(wire)) return "read failed";
      if (auto processed = conn.process_new_packets(); !processed) return processed.error().message();
    }
    at += n;
  }
  return {};
}

struct Outcome {
  std::string client, server;  // each side's error, empty when it completed
};

// Both handshakes to their end, the client's first flight given to the
// server `step` bytes at a time.
Outcome handshake(EngineConnection& client, EngineConnection& server, std::size_t step = SIZE_MAX) {
  Outcome out;
  // Ten rounds is a ceiling that keeps two engines answering each other from hanging the test. A
  // normal run ends earlier, by an error or by a round in which neither side wrote.
  for (int round = 0; round < 10 && out.client.empty() && out.server.empty(); ++round) {
    const base::Bytes to_server = drain(client);
    out.server = feed(server, to_server, round == 0 ? step : SIZE_MAX);
    // The server is drained even when the feed above failed, so an alert it queued reaches the
    // client in the same round.
    const base::Bytes to_client = drain(server);
    if (to_server.empty() && to_client.empty()) break;
    out.client = feed(client, to_client);
  }
  // A refusal's alert reaches the other side.
  if (!out.server.empty() && out.client.empty()) out.client = feed(client, drain(server));
  // The mirror case: a client that failed in the loop has not been drained since, so its alert is
  // carried over here. At most one of these two lines runs, as each needs the other side's error
  // to be the empty one.
  if (!out.client.empty() && out.server.empty()) out.server = feed(server, drain(client));
  return out;
}

// A missing suite or an empty group list keeps the default, so narrowed(std::nullopt, {p256})
// limits the groups alone. Group order matters for a client: as the retry rows below show, its
// first group is the one it sends a share for.
std::shared_ptr<keys::CryptoProvider> narrowed(std::optional<keys::SupportedSuite> suite,
                                               std::vector<const keys::KxGroup*> groups) {
  // A copy is edited, so the default provider stays as it is for the other tests.
  auto provider = std::make_shared<keys::CryptoProvider>(*keys::aws_lc_provider());
  if (suite) provider->cipher_suites = {*suite};
  if (!groups.empty()) provider->kx_groups = std::move(groups);
  return provider;
}

CipherSuite code_of(const keys::SupportedSuite& suite) {
  // The variant holds a pointer to either a TLS 1.2 or a TLS 1.3 suite; the generic lambda reads
  // the same field from both.
  return std::visit([](const auto* s) { return s->suite; }, suite);
}

// The default provider's suite of `code`.
keys::SupportedSuite suite_of(CipherSuite code) {
  const auto provider = keys::aws_lc_provider();
  for (const keys::SupportedSuite& suite : provider->cipher_suites) {
    if (code_of(suite) == code) return suite;
  }
  // ADD_FAILURE marks the test failed but does not return, so a usable suite is still handed back
  // to let the caller run on.
  ADD_FAILURE() << "no suite " << static_cast<int>(code);
  return &keys::tls13_aes_128_gcm_sha256();
}

ClientConfigPtr client_config(std::shared_ptr<const keys::CryptoProvider> provider) {
  auto config = std::make_shared<ClientConfig>();
  config->provider = std::move(provider);
  // The test CA is the sole root, so a server chain passes only when it was issued under it.
  config->verifier = verify::WebPkiServerVerifier::from_roots(verify::testing::store_of({&made_certs()->ca.der}),
                                                              verify::default_supported_algorithms());
  return config;
}

// The name is both what the server certificate is verified against and the key under which the
// client stores its tickets; ticket_from looks them up by the same one.
ClientConnection client_for(ClientConfigPtr config) {
  return ClientConnection::create(std::move(config), *codec::parse_server_name("example.com")).value();
}

std::string read_all(EngineConnection& conn) {
  std::string out;
  std::uint8_t buf[4096];
  // A read error and a read of zero bytes both end the loop, so the caller gets whatever arrived
  // before and cannot tell the two apart. Tests that care check the feed before it.
  for (;;) {
    auto n = conn.reader().read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

class EnginePairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificates are made with the openssl tool at run time. Skipping here keeps the test
    // bodies from running with empty certificates and failing for a reason that has nothing to do
    // with TLS.
    if (!made_certs()->pki || made_certs()->client.der.empty()) GTEST_SKIP() << "openssl is missing";
  }
};

// Each row fixes the client's suite and both sides' groups, runs a whole handshake and compares
// both error texts. An empty server_groups leaves the server its default provider. The suite needs
// no setting on the server, because the client offers only one.
TEST_F(EnginePairTest, SuitesGroupsAndClientAuthModes) {
  struct Row {
    keys::SupportedSuite suite;
    std::vector<const keys::KxGroup*> client_groups;
    std::vector<const keys::KxGroup*> server_groups;
    ClientAuth auth;
    // Kind and group are compared only in rows without a server error; in the others they merely
    // fill the field.
    HandshakeKind kind;
    NamedGroup group;
    std::string client_error, server_error;
  };
  const keys::SupportedSuite aes128 = &keys::tls13_aes_128_gcm_sha256();
  const keys::SupportedSuite aes256 = &keys::tls13_aes_256_gcm_sha384();
  const keys::SupportedSuite chacha = &keys::tls13_chacha20_poly1305_sha256();
  // The TLS 1.2 suites are looked up by code in the default provider, and they are the ECDSA ones
  // because the server's certificate is an ECDSA one.
  const keys::SupportedSuite ecdsa128 = suite_of(CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256);
  const keys::SupportedSuite ecdsa256 = suite_of(CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384);
  const keys::SupportedSuite ecdsa_chacha = suite_of(CipherSuite::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256);
  const auto* x25519 = &keys::x25519_group();
  const auto* p256 = &keys::secp256r1_group();
  const auto* p384 = &keys::secp384r1_group();
  const auto* hybrid = &keys::x25519_mlkem768_group();
  const std::vector<Row> rows = {
      {aes128, {x25519}, {}, ClientAuth::None, HandshakeKind::Full, NamedGroup::X25519, "", ""},
      {aes256, {p256}, {}, ClientAuth::None, HandshakeKind::Full, NamedGroup::secp256r1, "", ""},
      {chacha, {p384}, {}, ClientAuth::Optional, HandshakeKind::Full, NamedGroup::secp384r1, "", ""},
      // The client's share is for X25519, which the server lacks: one retry.
      {aes128,
       {x25519, p256},
       {p384, p256},
       ClientAuth::None,
       HandshakeKind::FullWithHelloRetryRequest,
       NamedGroup::secp256r1,
       "",
       ""},
      {chacha,
       {x25519, p384},
       {p384},
       ClientAuth::Optional,
       HandshakeKind::FullWithHelloRetryRequest,
       NamedGroup::secp384r1,
       "",
       ""},
      {aes256,
       {x25519},
       {},
       ClientAuth::Mandatory,
       HandshakeKind::Full,
       NamedGroup::X25519,
       "received fatal alert: CertificateRequired",
       "peer sent no certificates"},
      {aes128,
       {x25519},
       {p256},
       ClientAuth::None,
       HandshakeKind::Unknown,
       NamedGroup::X25519,
       "received fatal alert: HandshakeFailure",
       "peer is incompatible: NoKxGroupsInCommon"},
      // The hybrid: a share of it taken, or asked for by a retry.
      {aes128, {hybrid, x25519}, {}, ClientAuth::None, HandshakeKind::Full, NamedGroup::X25519MLKEM768, "", ""},
      {aes256,
       {x25519, hybrid},
       {hybrid},
       ClientAuth::Optional,
       HandshakeKind::FullWithHelloRetryRequest,
       NamedGroup::X25519MLKEM768,
       "",
       ""},
      // TLS 1.2: the client's first group that the server has, no retry;
      // the hybrid is not a TLS 1.2 group.
      {ecdsa128, {x25519}, {}, ClientAuth::None, HandshakeKind::Full, NamedGroup::X25519, "", ""},
      {ecdsa256, {p384, p256}, {p256, p384}, ClientAuth::Optional, HandshakeKind::Full, NamedGroup::secp384r1, "", ""},
      {ecdsa_chacha, {hybrid, p256}, {}, ClientAuth::None, HandshakeKind::Full, NamedGroup::secp256r1, "", ""},
      {ecdsa128,
       {p256},
       {},
       ClientAuth::Mandatory,
       HandshakeKind::Full,
       NamedGroup::secp256r1,
       "received fatal alert: CertificateRequired",
       "peer sent no certificates"},
      {ecdsa256,
       {p384},
       {p256},
       ClientAuth::None,
       HandshakeKind::Unknown,
       NamedGroup::X25519,
       "received fatal alert: HandshakeFailure",
       "peer is incompatible: NoKxGroupsInCommon"},
  };
  for (const Row& row : rows) {
    auto config = server_config(made_certs()->ecdsa, row.auth);
    // Only the groups are narrowed; std::nullopt leaves the server all its suites.
    if (!row.server_groups.empty()) config->provider = narrowed(std::nullopt, row.server_groups);
    auto server = ServerConnection::create(config).value();
    auto client = client_for(client_config(narrowed(row.suite, row.client_groups)));
    const Outcome outcome = handshake(client, server);
    const std::string what = std::to_string(static_cast<int>(code_of(row.suite)));
    EXPECT_EQ(outcome.client, row.client_error) << what;
    EXPECT_EQ(outcome.server, row.server_error) << what;
    // A refused handshake has no traffic keys, so the data and exporter checks below would mean
    // nothing for it.
    if (!row.server_error.empty()) continue;
    EXPECT_EQ(server.data().handshake_kind, row.kind);
    EXPECT_EQ(server.data().kx_group, row.group);
    EXPECT_EQ(server.data().suite, code_of(row.suite));
    EXPECT_EQ(client.data().suite, code_of(row.suite));
    // Data both ways, and one exporter value on both sides.
    const std::string ask = "hello server", answer = "hello client";
    client.write(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(ask.data()), ask.size()));
    EXPECT_EQ(feed(server, drain(client)), "");
    EXPECT_EQ(read_all(server), ask);
    server.write(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
    EXPECT_EQ(feed(client, drain(server)), "");
    EXPECT_EQ(read_all(client), answer);
    // Each side derives its 32 bytes on its own from the label, so equal output shows that both
    // hold the same secrets and not just that records decrypt.
    base::Bytes ours(32), theirs(32);
    const std::string label = "EXPORTER-test";
    const base::ConstByteSpan label_bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
    ASSERT_TRUE(server.export_keying_material(ours, label_bytes));
    ASSERT_TRUE(client.export_keying_material(theirs, label_bytes));
    EXPECT_EQ(ours, theirs);
    // The server's two tickets arrived (TLS 1.3 only).
    const bool tls13 = std::holds_alternative<const keys::Tls13Suite*>(row.suite);
    // The handshake loop has already delivered the tickets: the server writes them after the
    // client's Finished, and the loop feeds its output to the client until a round is quiet.
    EXPECT_EQ(client.data().tls13_tickets_received, tls13 ? 2u : 0u);
  }
}

// A finished pair, for the cases that go wrong after the handshake.
struct Pair {
  ServerConnection server;
  ClientConnection client;
};

// The last feed hands over anything the server still had queued, so what a test drains afterwards
// comes from its own actions. Failures are recorded with EXPECT and the pair is returned all the
// same.
Pair connected() {
  Pair pair{ServerConnection::create(server_config(made_certs()->ecdsa)).value(),
            client_for(client_config(keys::aws_lc_provider()))};
  const Outcome outcome = handshake(pair.client, pair.server);
  EXPECT_EQ(outcome.server, "");
  EXPECT_EQ(outcome.client, "");
  (void)feed(pair.client, drain(pair.server));
  return pair;
}

// The alert records in `bytes` as "level description" pairs; others are
// skipped (an encrypted alert is not readable here).
std::vector<std::uint8_t> plain_alert(const base::Bytes& bytes) {
  // Only the first alert is returned, as its two payload bytes: {2, 50} is a fatal decode_error.
  // No alert at all gives an empty vector, which equals no expected pair.
  for (const auto& record : testing::records_of(bytes)) {
    if (record.type == 0x15) return record.payload;
  }
  return {};
}

// Our TLS 1.2 client's second flight, with `tamper` applied to the
// handshake record that carries the ClientKeyExchange: the server's error.
std::string tls12_second_flight(const std::function<void(base::Bytes&)>& tamper, base::Bytes* alert = nullptr) {
  // Runs a TLS 1.2 handshake up to the client's second flight, cuts that flight into records,
  // edits the one wanted and feeds the server the rebuilt bytes. The suite and the single group
  // are fixed so that the ClientKeyExchange has a known shape.
  auto server = ServerConnection::create(server_config(made_certs()->ecdsa)).value();
  auto client = client_for(
      client_config(narrowed(suite_of(CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256), {&keys::x25519_group()})));
  EXPECT_EQ(feed(server, drain(client)), "");
  EXPECT_EQ(feed(client, drain(server)), "");
  base::Bytes flight;
  for (auto& record : testing::records_of(drain(client))) {
    // 0x16 is a handshake record and 0x10 the ClientKeyExchange type. The message goes out before
    // the client's ChangeCipherSpec, so it is still plaintext and can be edited without keys.
    if (record.type == 0x16 && !record.payload.empty() && record.payload[0] == 0x10) tamper(record.payload);
    // Framing again gives the record a header that fits the edited payload; with the old length
    // the server would cut the records in the wrong places.
    const base::Bytes framed = testing::record_of(record.type, record.payload);
    flight.insert(flight.end(), framed.begin(), framed.end());
  }
  const std::string error = feed(server, flight);
  // The server has not switched to encrypted writing when it refuses this message, so plain_alert
  // can read its answer.
  if (alert) *alert = plain_alert(drain(server));
  return error;
}

TEST_F(EnginePairTest, Tls12ClientKeyExchangeIsReadWhole) {
  // Untouched, the handshake completes.
  EXPECT_EQ(tls12_second_flight([](base::Bytes&) {}), "");
  // One byte past the point, the handshake length grown to cover it.
  base::Bytes alert;
  EXPECT_EQ(tls12_second_flight(
                [](base::Bytes& message) {
                  message.push_back(0);
                  // The message is a 4-byte header, a point length byte and the 32-byte point, 37
                  // bytes in all. With the extra byte it is 38, so 34 goes into the low two bytes
                  // of the 3-byte length; the high byte stays 0. The point length still says 32,
                  // which leaves one byte over inside a well-formed message.
                  base::wire::store_be16(base::ByteSpan(message).subspan(2),
                                         static_cast<std::uint16_t>(message.size() - 4));
                },
                &alert),
            "received corrupt message of type InvalidDhParams");
  EXPECT_EQ(alert, (std::vector<std::uint8_t>{2, 50}));
  // An empty point.
  EXPECT_NE(tls12_second_flight([](base::Bytes& message) {
              // What remains is the header and a point length of 0, so the handshake length is 1.
              // Only some error is required here, not a particular text.
              message.resize(5);
              message[4] = 0;
              base::wire::store_be16(base::ByteSpan(message).subspan(2), 1);
            }),
            "");
}

TEST_F(EnginePairTest, HostileClientsAreRefusedWithTheirAlert) {
  // A ClientHello trickled one byte at a time is still one ClientHello.
  {
    auto server = ServerConnection::create(server_config(made_certs()->ecdsa)).value();
    auto client = client_for(client_config(keys::aws_lc_provider()));
    // A step of 1 applies to the client's first flight alone; later rounds are fed whole.
    const Outcome outcome = handshake(client, server, 1);
    EXPECT_EQ(outcome.server, "");
    EXPECT_EQ(outcome.client, "");
  }
  // A record past the largest ciphertext a peer may send.
  {
    auto server = ServerConnection::create(server_config(made_certs()->ecdsa)).value();
    // The header claims 0x4801 = 18433 bytes, one more than the 16384 + 2048 a TLS 1.2 ciphertext
    // may have. The payload is filled up to that length, so the record is refused for its size and
    // not left waiting for more.
    base::Bytes oversize = {0x16, 0x03, 0x01, 0x48, 0x01};
    oversize.resize(5 + 0x4801, 0);
    EXPECT_EQ(feed(server, oversize), "received corrupt message of type MessageTooLarge");
    EXPECT_EQ(plain_alert(drain(server)), (std::vector<std::uint8_t>{2, 50}));
  }
  // A TLS 1.1 hello: no supported_versions, legacy version 0x0302.
  {
    auto server = ServerConnection::create(server_config(made_certs()->ecdsa)).value();
    codec::ClientHelloPayload hello;
    hello.client_version = codec::ProtocolVersion::TLSv1_1;
    // The hello is otherwise well formed, so the version is what gets it refused, with a fatal
    // protocol_version alert (70).
    hello.cipher_suites = {CipherSuite::TLS13_AES_128_GCM_SHA256};
    hello.compression_methods = {codec::Compression::Null};
    hello.extensions.signature_algorithms = std::vector{codec::SignatureScheme::ECDSA_NISTP256_SHA256};
    hello.extensions.supported_groups = std::vector{NamedGroup::X25519};
    EXPECT_EQ(feed(server, testing::handshake_record(codec::HandshakeMessagePayload(std::move(hello)))),
              "peer is incompatible: Tls12NotOffered");
    EXPECT_EQ(plain_alert(drain(server)), (std::vector<std::uint8_t>{2, 70}));
  }
  // A damaged application-data record.
  {
    Pair pair = connected();
    pair.client.write(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>("data"), 4));
    base::Bytes sealed = drain(pair.client);
    // The end of a TLS 1.3 record is its authentication tag, so one flipped bit there makes
    // decryption fail while header and length stay right.
    sealed.back() ^= 1;
    EXPECT_EQ(feed(pair.server, sealed), "cannot decrypt peer's message");
  }
  // Compatibility ChangeCipherSpecs: two pass, a third is refused, and
  // one after the handshake is an unexpected message.
  for (const int extra : {1, 2}) {
    auto server = ServerConnection::create(server_config(made_certs()->ecdsa)).value();
    auto client = client_for(client_config(keys::aws_lc_provider()));
    EXPECT_EQ(feed(server, drain(client)), "");
    EXPECT_EQ(feed(client, drain(server)), "");
    base::Bytes finished;
    // The client's own flight already opens with one ChangeCipherSpec. One extra makes two, which
    // pass; two extras make three, and the third is refused.
    for (int i = 0; i < extra; ++i) finished.insert(finished.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01});
    const base::Bytes flight = drain(client);
    finished.insert(finished.end(), flight.begin(), flight.end());
    EXPECT_EQ(feed(server, finished), extra == 1 ? "" : "peer misbehaved: IllegalMiddleboxChangeCipherSpec");
  }
  {
    // The same six bytes that pass during the handshake are refused here, because the server now
    // expects only application data or handshake messages.
    Pair pair = connected();
    EXPECT_EQ(feed(pair.server, {0x14, 0x03, 0x03, 0x00, 0x01, 0x01}),
              "received unexpected message: got ChangeCipherSpec when expecting ApplicationData or Handshake");
  }
  // A second ClientHello once traffic flows: TLS 1.3 has no renegotiation.
  {
    Pair pair = connected();
    codec::ClientHelloPayload hello;
    hello.cipher_suites = {CipherSuite::TLS13_AES_128_GCM_SHA256};
    hello.compression_methods = {codec::Compression::Null};
    base::Bytes encoded;
    codec::HandshakeMessagePayload(std::move(hello)).encode(encoded);
    // The public write call sends only application data, so the hello goes through the
    // connection's common state. It must be encrypted under the client's current key, or the
    // server would fail at decryption before it looked at the message type.
    pair.client.common().send_msg(
        record::PlainMessage{codec::ContentType::Handshake, codec::ProtocolVersion::TLSv1_3, encoded}, true);
    EXPECT_EQ(feed(pair.server, drain(pair.client)),
              "received unexpected handshake message: got ClientHello when expecting KeyUpdate");
  }
  // KeyUpdates: 32 in a row pass, the 33rd needs application data between.
  {
    Pair pair = connected();
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(pair.client.send_key_update_request());
    EXPECT_EQ(feed(pair.server, drain(pair.client)), "");
    (void)feed(pair.client, drain(pair.server));
    // The count carries over from the batch before: a new feed does not reset it, and neither do
    // the server's replies.
    ASSERT_TRUE(pair.client.send_key_update_request());
    EXPECT_EQ(feed(pair.server, drain(pair.client)), "peer misbehaved: TooManyKeyUpdateRequests");
  }
  {
    Pair pair = connected();
    // Three rounds send 96 requests, three times the limit for a run, and pass because the one
    // byte of data at the end of each round starts the count again.
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 32; ++i) ASSERT_TRUE(pair.client.send_key_update_request());
      pair.client.write(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>("x"), 1));
      EXPECT_EQ(feed(pair.server, drain(pair.client)), "");
      (void)feed(pair.client, drain(pair.server));
    }
    EXPECT_EQ(read_all(pair.server), "xxx");
    // After so many key changes the server's writing key and the client's reading key must still
    // be at the same step, or this record would not decrypt.
    pair.server.write(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>("ok"), 2));
    EXPECT_EQ(feed(pair.client, drain(pair.server)), "");
    EXPECT_EQ(read_all(pair.client), "ok");
  }
}

// A TLS 1.3 ClientHello with a share for X25519.
codec::ClientHelloPayload tls13_hello() {
  // Built by hand to see how the server reacts to a hello. The private half of the key share is
  // dropped on return, so no handshake can be finished from it.
  codec::ClientHelloPayload hello;
  hello.cipher_suites = {CipherSuite::TLS13_AES_128_GCM_SHA256};
  hello.compression_methods = {codec::Compression::Null};
  auto& ext = hello.extensions;
  ext.supported_versions = codec::SupportedProtocolVersions{true, false};
  ext.signature_algorithms = std::vector{codec::SignatureScheme::ECDSA_NISTP256_SHA256};
  ext.supported_groups = std::vector{NamedGroup::X25519};
  auto kx = keys::x25519_group().start().value();
  const base::ConstByteSpan share = kx->pub_key();
  // The share is copied out, because the span points into `kx`, which ends with this function.
  ext.key_share = std::vector{codec::KeyShareEntry{NamedGroup::X25519, base::Bytes(share.begin(), share.end())}};
  return hello;
}

// The same offering `compression`, as a record.
base::Bytes hello_offering(std::vector<codec::CertificateCompressionAlgorithm> compression) {
  codec::ClientHelloPayload hello = tls13_hello();
  // An empty list leaves the extension out altogether instead of sending it with no entries.
  if (!compression.empty()) hello.extensions.compress_certificate = std::move(compression);
  return testing::handshake_record(codec::HandshakeMessagePayload(std::move(hello)));
}

// Order in the offer does not decide: Zlib first and Brotli second still gives Brotli. Zstd alone,
// or no offer, gives a plain Certificate and no error, while a repeated algorithm is refused even
// though the server supports it.
TEST_F(EnginePairTest, CertificateGoesCompressedWhenTheClientTakesBrotli) {
  using codec::CertificateCompressionAlgorithm;
  struct Row {
    std::vector<CertificateCompressionAlgorithm> offered;
    std::optional<CertificateCompressionAlgorithm> sent;
    std::string error;
  };
  const std::vector<Row> rows = {
      {{CertificateCompressionAlgorithm::Zlib, CertificateCompressionAlgorithm::Brotli},
       CertificateCompressionAlgorithm::Brotli,
       ""},
      {{CertificateCompressionAlgorithm::Zstd}, std::nullopt, ""},
      {{}, std::nullopt, ""},
      {{CertificateCompressionAlgorithm::Brotli, CertificateCompressionAlgorithm::Brotli},
       std::nullopt,
       "peer misbehaved: OfferedDuplicateCertificateCompressions"},
  };
  for (const Row& row : rows) {
    auto config = server_config(made_certs()->ecdsa);
    auto server = ServerConnection::create(config).value();
    // The hello is all the server needs to choose the compression and write its Certificate, so no
    // client answer is fed.
    EXPECT_EQ(feed(server, hello_offering(row.offered)), row.error);
    EXPECT_EQ(server.data().certificate_compression, row.sent);
    if (!row.sent) continue;
    // The message sent is the one the cache keeps, and it holds our chain.
    codec::Tls13CertificatePayload plain;
    // This must equal the body the server compressed, with one certificate, no extensions and no
    // request context; any difference would miss in the cache.
    plain.certificate_list.push_back({made_certs()->ecdsa.der, {}});
    // The length is 1 before the lookup and 1 after it. The first shows that the handshake stored
    // an entry, the second that the lookup found it and did not add one.
    EXPECT_EQ(config->cert_compression_cache->len(), 1u);
    auto entry = config->cert_compression_cache->compression_for(compress::brotli_compressor(), plain);
    EXPECT_EQ(config->cert_compression_cache->len(), 1u);
    const std::vector<const compress::CertDecompressor*> brotli = {&compress::brotli_decompressor()};
    auto back = compress::decompress_certificate(brotli, entry->compressed);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
    // Smaller than the certificate alone, and so smaller than the body around it.
    EXPECT_LT(entry->compressed.compressed_certificate_message.size(), made_certs()->ecdsa.der.size());
  }
}

// The ticket our client kept from a full handshake with `config`.
std::optional<Tls13ClientSession> ticket_from(ServerConfigPtr config) {
  // The server shares `config` with the caller, so a session kept during this handshake can be
  // found by a later server made from the same config. Resumption in the tests below depends on
  // that.
  auto server = ServerConnection::create(std::move(config)).value();
  auto client_conf = client_config(keys::aws_lc_provider());
  auto client = client_for(client_conf);
  const Outcome outcome = handshake(client, server);
  EXPECT_EQ(outcome.server, "");
  EXPECT_EQ(outcome.client, "");
  (void)feed(client, drain(server));
  // Taking the ticket through the client's config works because the config is shared with the
  // connection. The result is empty when no ticket came, which callers check before using it.
  return client_conf->session_store->take_tls13_ticket(*codec::parse_server_name("example.com"));
}

// Our client's ticket as the scripted early-data client offers it.
testing::ResumedTicket resumed_ticket(const Tls13ClientSession& session) {
  // The ticket pointer is followed without a check, so pass only a session that ticket_from really
  // returned.
  return {session.suite, *session.value.ticket, session.value.secret.bytes(), session.age_add};
}

TEST_F(EnginePairTest, TicketsAllowEarlyDataOnlyWhenTheStoreKeepsTheirSession) {
  struct Row {
    std::string name;
    std::uint32_t size;
    bool producer;
    std::uint32_t expect;
  };
  for (const Row& row : std::vector<Row>{{"store, early data on", 16384, false, 16384},
                                         {"store, early data off", 0, false, 0},
                                         {"ticket producer", 16384, true, 0}}) {
    auto config = server_config(made_certs()->ecdsa);
    config->max_early_data_size = row.size;
    // With a ticketer, the tickets are its product and not entries in the server's session store.
    // The ticket then allows 0 bytes of early data although the config says 16384.
    if (row.producer) config->ticketer = std::make_shared<testing::FlippingTicketer>();
    const auto ticket = ticket_from(config);
    ASSERT_TRUE(ticket) << row.name;
    EXPECT_EQ(ticket->max_early_data, row.expect) << row.name;
  }
}

TEST_F(EnginePairTest, ScriptedEarlyDataClients) {
  using codec::ContentType;
  using State = ServerData::EarlyData::State;
  // Type 5 with a 3-byte length of zero: the whole message is its header.
  const base::Bytes end_of_early_data = {0x05, 0x00, 0x00, 0x00};
  // The one body byte is no real verify data. That does not matter, since the server refuses the
  // message by its type.
  const base::Bytes finished_msg = {0x14, 0x00, 0x00, 0x01, 0x00};
  struct Row {
    std::string name;
    std::function<void(ServerConfig&)> edit;
    // How many PSK identities the hello offers; with 2 the real session sits under the second,
    // which resumes but gets no early data.
    std::size_t identities;
    // What the client sends after its hello.
    std::function<base::Bytes(EarlyDataClient&)> then;
    std::string error;  // the server's, empty for none
    // The server's decision on the hello, checked before any early record is fed. A row may
    // therefore be Accepted and still end in an error.
    State state;
    // Added to the ticket's age the client states.
    std::uint32_t age_ms = 0;
  };
  auto concat = [](std::vector<base::Bytes> parts) {
    base::Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  // Accepted rows test what may come under the early key and when it ends. In rejected rows the
  // server cannot use the records, so 100 bytes are skipped in silence, but only up to a limit:
  // 16385 bytes end in a decryption error.
  const std::vector<Row> rows = {
      {"accepted: records, then EndOfEarlyData", [](ServerConfig&) {}, 1,
       [&](EarlyDataClient& c) {
         // A braced list is evaluated from left to right, so the records are sealed in the order
         // they are sent. They must be, because each one's sequence number goes into its
         // encryption. The empty record in the middle has to pass too.
         return concat({c.sealed(ContentType::ApplicationData, {'a', 'b', 'c'}),
                        c.sealed(ContentType::ApplicationData, {}),
                        c.sealed(ContentType::ApplicationData, {'d', 'e', 'f'}),
                        c.sealed(ContentType::Handshake, end_of_early_data)});
       },
       "", State::Accepted},
      {"accepted: exactly the allowance", [](ServerConfig& c) { c.max_early_data_size = 6; }, 1,
       [&](EarlyDataClient& c) {
         // 3 + 3 = 6 bytes, the whole allowance, so the limit itself is still allowed.
         return concat({c.sealed(ContentType::ApplicationData, {'a', 'b', 'c'}),
                        c.sealed(ContentType::ApplicationData, {'d', 'e', 'f'})});
       },
       "", State::Accepted},
      {"accepted: one byte past the allowance", [](ServerConfig& c) { c.max_early_data_size = 6; }, 1,
       [&](EarlyDataClient& c) {
         // 3 + 4 = 7 bytes against an allowance of 6: the first record fits and the second crosses
         // the line.
         return concat({c.sealed(ContentType::ApplicationData, {'a', 'b', 'c'}),
                        c.sealed(ContentType::ApplicationData, {'d', 'e', 'f', 'g'})});
       },
       "peer misbehaved: TooMuchEarlyDataReceived", State::Accepted},
      {"accepted: Finished without EndOfEarlyData", [](ServerConfig&) {}, 1,
       [&](EarlyDataClient& c) { return c.sealed(ContentType::Handshake, finished_msg); },
       "received unexpected handshake message: got Finished when expecting EndOfEarlyData", State::Accepted},
      {"accepted: EndOfEarlyData with a body", [](ServerConfig&) {}, 1,
       [&](EarlyDataClient& c) {
         // The header honestly states one body byte, so the message parses and is refused for
         // having a body at all.
         return c.sealed(ContentType::Handshake, {0x05, 0x00, 0x00, 0x01, 0x00});
       },
       "received corrupt message of type TrailingData(\"EndOfEarlyData\")", State::Accepted},
      {"accepted: a message begun behind EndOfEarlyData", [](ServerConfig&) {}, 1,
       [&](EarlyDataClient& c) {
         // The last two bytes begin a Finished in the same record. The reading key changes after
         // EndOfEarlyData, and a message may not start under one key and end under the next.
         return c.sealed(ContentType::Handshake, concat({end_of_early_data, {0x14, 0x00}}));
       },
       "peer misbehaved: KeyEpochWithPendingFragment", State::Accepted},
      // The handshake key reads from EndOfEarlyData on.
      {"accepted: the early key after EndOfEarlyData", [](ServerConfig&) {}, 1,
       [&](EarlyDataClient& c) {
         return concat(
             {c.sealed(ContentType::Handshake, end_of_early_data), c.sealed(ContentType::ApplicationData, {'x'})});
       },
       "cannot decrypt peer's message", State::Accepted},
      // Refusals: the early records are passed over.
      {"early data off", [](ServerConfig& c) { c.max_early_data_size = 0; }, 1,
       [&](EarlyDataClient& c) { return c.sealed(ContentType::ApplicationData, base::Bytes(100, 'e')); }, "",
       State::Rejected},
      {"ticket producer", [](ServerConfig& c) { c.ticketer = std::make_shared<testing::FlippingTicketer>(); }, 1,
       [&](EarlyDataClient& c) { return c.sealed(ContentType::ApplicationData, base::Bytes(100, 'e')); }, "",
       State::Rejected},
      {"session under the second identity", [](ServerConfig&) {}, 2,
       [&](EarlyDataClient& c) { return c.sealed(ContentType::ApplicationData, base::Bytes(100, 'e')); }, "",
       State::Rejected},
      // The server's clock stands still: the client's age is the skew.
      {"ticket age 60000 ms off",
       [](ServerConfig& c) { c.time = std::make_shared<testing::StillClock>(1'800'000'000); }, 1,
       [&](EarlyDataClient& c) { return c.sealed(ContentType::ApplicationData, {'a'}); }, "", State::Accepted, 60000},
      {"ticket age 60001 ms off",
       [](ServerConfig& c) { c.time = std::make_shared<testing::StillClock>(1'800'000'000); }, 1,
       [&](EarlyDataClient& c) { return c.sealed(ContentType::ApplicationData, base::Bytes(100, 'e')); }, "",
       State::Rejected, 60001},
      {"rejected: more than the allowance", [](ServerConfig& c) { c.max_early_data_size = 0; }, 1,
       [&](EarlyDataClient& c) { return c.sealed(ContentType::ApplicationData, base::Bytes(16385, 'e')); },
       "cannot decrypt peer's message", State::Rejected},
  };
  for (const Row& row : rows) {
    auto config = server_config(made_certs()->ecdsa);
    config->max_early_data_size = 16384;
    // The edit comes after the default allowance so that a row can override it, and before
    // ticket_from so that the ticket is issued under the same settings it is later offered to.
    row.edit(*config);
    const auto ticket = ticket_from(config);
    ASSERT_TRUE(ticket) << row.name;
    testing::ResumedTicket resumed = resumed_ticket(*ticket);
    // With the clock standing still no time passes for the server, so this addition is the whole
    // difference between the two ages: 60000 ms is still accepted and 60001 ms is not.
    resumed.age_add += row.age_ms;
    EarlyDataClient client(resumed, row.identities);
    auto server = ServerConnection::create(config).value();
    EXPECT_EQ(feed(server, client.hello_record()), "") << row.name;
    // Resumed holds for the rejected rows as well: refusing early data does not refuse the
    // session.
    EXPECT_EQ(server.data().handshake_kind, HandshakeKind::Resumed) << row.name;
    EXPECT_EQ(server.data().early_data.state, row.state) << row.name;
    // The early records are sealed only now, after the server has settled on a key for them or on
    // skipping them.
    EXPECT_EQ(feed(server, row.then(client)), row.error) << row.name;
  }
}

TEST_F(EnginePairTest, EarlyDataAfterARetryRequestIsRefused) {
  auto server = ServerConnection::create(server_config(made_certs()->ecdsa)).value();
  codec::ClientHelloPayload hello = tls13_hello();
  hello.extensions.early_data = true;
  codec::ClientHelloPayload first = hello;
  // The extension is present but empty. The group is still offered, so the server asks for a share
  // of it instead of failing.
  first.extensions.key_share = std::vector<codec::KeyShareEntry>{};
  // No share for the group chosen: a retry request; the early records
  // that follow are passed over.
  EXPECT_EQ(feed(server, testing::handshake_record(codec::HandshakeMessagePayload(std::move(first)))), "");
  // These bytes are not encrypted under any key; the server must skip them without trying to make
  // sense of them.
  EXPECT_EQ(feed(server, testing::record_of(0x17, base::Bytes(100, 0xEE))), "");
  EXPECT_EQ(feed(server, testing::handshake_record(codec::HandshakeMessagePayload(std::move(hello)))),
            "peer misbehaved: EarlyDataAttemptedInSecondClientHello");
  base::Bytes alert;
  // The retry request was never drained, so it comes out here ahead of the alert and has to be
  // filtered out by record type. The alert is readable because no keys are set yet, and 47 is
  // illegal_parameter.
  for (const auto& record : testing::records_of(drain(server))) {
    if (record.type == 0x15) alert = record.payload;
  }
  EXPECT_EQ(alert, (base::Bytes{2, 47}));
}

TEST_F(EnginePairTest, QuicServerKeepsTheEarlySecretInsteadOfReadingRecords) {
  auto config = server_config(made_certs()->ecdsa);
  // QUIC tickets that allow early data carry this one value, since QUIC limits the amount by its
  // own flow control.
  config->max_early_data_size = 0xFFFFFFFF;
  const auto ticket = ticket_from(config);
  ASSERT_TRUE(ticket);
  EarlyDataClient client(resumed_ticket(*ticket));
  auto server = ServerConnection::create(config).value();
  // Set before the hello is fed, because the server decides on early data while it handles that
  // message. The ticket itself comes from an ordinary handshake over records.
  server.common().is_quic = true;
  EXPECT_EQ(feed(server, client.hello_record()), "");
  EXPECT_EQ(server.data().early_data.state, ServerData::EarlyData::State::Accepted);
  // Over QUIC the packets are decrypted outside the TLS engine, so the secret has to be left where
  // the transport can pick it up.
  EXPECT_TRUE(server.common().quic_early_secret.has_value());
}

}  // namespace
}  // namespace vexa::tls::handshake
