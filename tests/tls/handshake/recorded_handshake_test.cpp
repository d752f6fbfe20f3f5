// RFC 8448's simple 1-RTT handshake replayed through the client's states:
// the trace's ClientHello stands for ours (its random, its X25519 key and
// its bytes in the transcript), the server's records come from the trace,
// and everything the client writes must be the trace's records byte for
// byte. From the same point the test then plays a hostile server with the
// trace's keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/wire.hpp"
#include "crypto/ecdh.hpp"
#include "support/hex.hpp"
#include "support/recording_key_log.hpp"
#include "support/tls_data.hpp"
#include "tls/handshake/client_states.hpp"
#include "tls/handshake/fixed_peer.hpp"
#include "tls/handshake/memory_wire.hpp"
#include "tls/keys/key_schedule.hpp"
#include "tls/keys/provider.hpp"
#include "tls/verify/made_certs.hpp"
#include "tls/verify/supported.hpp"
#include "tls/verify/test_pki.hpp"
#include "tls/verify/verifier.hpp"

namespace vexa::tls::handshake {
namespace {

using codec::AlertDescription;
using codec::ContentType;
using codec::InvalidMessage;
using codec::PeerMisbehaved;
using codec::ProtocolVersion;
using codec::TlsError;
using testing::MemoryWire;
using testing::record_of;
using vexa::testing::hex;
using vexa::testing::RecordingKeyLog;
using Trace = vexa::testing::TlsDataFields;

base::Bytes without_header(const base::Bytes& record) { return base::Bytes(record.begin() + 5, record.end()); }

// RSA-PSS with SHA-256 over the trace's 1024-bit key, which the
// program's own table refuses as too small.
verify::WebPkiSupportedAlgorithms small_rsa_pss() {
  static const verify::VerificationAlgorithm pss = [] {
    verify::VerificationAlgorithm a = verify::alg::rsa_pss_sha256;
    a.min_modulus_bits = 1024;
    return a;
  }();
  static const verify::VerificationAlgorithm* const algorithms[] = {&pss};
  static const verify::SchemeAlgorithms mapping[] = {{codec::SignatureScheme::RSA_PSS_SHA256, algorithms}};
  return verify::WebPkiSupportedAlgorithms{algorithms, mapping};
}

class FixedTime final : public TimeProvider {
 public:
  explicit FixedTime(codec::UnixSeconds now) : now_(now) {}
  std::optional<codec::UnixSeconds> current_time() const override { return now_; }

 private:
  codec::UnixSeconds now_;
};

const Trace& simple_trace() {
  static const Trace trace = vexa::testing::rfc8448_section("Simple_1RTT_Handshake");
  return trace;
}

// The end entity of the trace's Certificate message: type, length, context,
// list length, entry length, then the DER.
base::Bytes trace_certificate(const Trace& trace) {
  const base::Bytes& message = trace.at("Message_Server_Certificate");
  const std::size_t len = (std::size_t{message[8]} << 16) | (std::size_t{message[9]} << 8) | message[10];
  return base::Bytes(message.begin() + 11, message.begin() + 11 + static_cast<std::ptrdiff_t>(len));
}

// The extension types of a ClientHello message as it was sent, those the
// codec keeps no field for included (the trace's record_size_limit).
std::vector<codec::ExtensionType> extension_types(const base::Bytes& hello) {
  std::size_t at = 4 + 2 + 32;
  at += 1 + hello.at(at);
  at += 2 + base::wire::load_be16(base::ConstByteSpan(hello).subspan(at, 2));
  at += 1 + hello.at(at);
  at += 2;
  std::vector<codec::ExtensionType> out;
  while (at + 4 <= hello.size()) {
    const base::ConstByteSpan ext = base::ConstByteSpan(hello).subspan(at);
    out.push_back(codec::from_code<codec::ExtensionType>(base::wire::load_be16(ext)));
    at += 4 + base::wire::load_be16(ext.subspan(2));
  }
  return out;
}

// A client whose ClientHello was the trace's, and the wire it talks over.
struct Replay {
  explicit Replay(verify::ServerCertVerifierPtr verifier = nullptr,
                  std::shared_ptr<const TimeProvider> time = std::make_shared<FixedTime>(1651826546))
      : trace(simple_trace()) {
    auto config = std::make_shared<ClientConfig>();
    config->provider = keys::aws_lc_provider();
    config->verifier = verifier
                           ? std::move(verifier)
                           : std::make_shared<testing::PinnedCertificate>(trace_certificate(trace), small_rsa_pss());
    // By default the trace's CurrentTimestamp, in seconds.
    config->time = std::move(time);
    config->key_log = key_log;

    const base::Bytes hello_message = without_header(trace.at("Record_ClientHello_1"));
    codec::Reader r(hello_message);
    auto hello = codec::HandshakeMessagePayload::read(r, ProtocolVersion::TLSv1_3);
    EXPECT_TRUE(hello);
    const auto& payload = std::get<codec::ClientHelloPayload>(hello->body);
    ClientHelloInput input;
    input.config = config;
    input.server_name = *codec::parse_server_name("server");
    input.random = payload.random;
    input.session_id = payload.session_id;
    input.sent_extensions = extension_types(hello_message);

    // The trace's client private key follows its random in the pool.
    const base::ConstByteSpan pool(trace.at("Client_RNG_Pool"));
    auto key = crypto::EcdhKey::from_private(crypto::EcdhCurve::X25519, pool.subspan(32, 32));
    EXPECT_TRUE(key);
    data = std::make_shared<ClientData>();
    data->kx_group = codec::NamedGroup::X25519;
    auto state = await_server_hello(data, std::move(input), hello_message,
                                    std::make_unique<testing::FixedX25519>(std::move(*key)), std::nullopt, false);
    auto common = record::CommonState::create(record::Side::Client, std::nullopt);
    conn.emplace(std::move(*common), std::move(state));
  }

  // Hands `bytes` to the client; its error, if any.
  std::optional<TlsError> feed(const base::Bytes& bytes) {
    wire.in.insert(wire.in.end(), bytes.begin(), bytes.end());
    std::optional<TlsError> error;
    // The receive buffer takes a few records at a time.
    do {
      if (!wire.in.empty() && !conn->read_tls(wire)) break;
      if (auto processed = conn->process_new_packets(); !processed) error = processed.error();
    } while (!error && !wire.in.empty());
    while (!conn->common().sendable_tls.empty()) conn->write_tls(wire);
    return error;
  }
  // What the client wrote since the last call.
  base::Bytes sent() { return std::exchange(wire.out, {}); }
  // The server's flight, and the client's answer taken off the wire.
  void finish_handshake() {
    for (const char* flight : {"Record_ServerHello", "Record_ServerHandshakeMessages"}) {
      const auto error = feed(trace.at(flight));
      ASSERT_FALSE(error) << flight << ": " << error->message();
    }
    ASSERT_TRUE(data->may_send_application_data);
    sent_at_handshake = sent();
  }
  std::string read_all() {
    std::string out;
    std::uint8_t buf[256];
    for (;;) {
      auto n = conn->reader().read(buf);
      if (!n || *n == 0) return out;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
  }

  const Trace& trace;
  std::shared_ptr<RecordingKeyLog> key_log = std::make_shared<RecordingKeyLog>();
  ClientDataPtr data;
  std::optional<record::Connection> conn;
  MemoryWire wire;
  base::Bytes sent_at_handshake;
};

// The compatibility ChangeCipherSpec the client sends ahead of its second
// flight, which the trace's client did not.
const base::Bytes kFakeCcs = hex("14 0303 0001 01");

base::Bytes without_fake_ccs(base::Bytes bytes) {
  if (bytes.size() >= kFakeCcs.size() && std::equal(kFakeCcs.begin(), kFakeCcs.end(), bytes.begin())) {
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kFakeCcs.size()));
  }
  return bytes;
}

TEST(RecordedHandshake, Rfc8448SimpleHandshakeReplays) {
  Replay replay;
  const Trace& trace = replay.trace;
  std::array<std::uint8_t, 16> material{};
  const std::string label = "EXPORTER-vexa-test";
  const auto label_bytes = base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
  const auto early = replay.conn->export_keying_material(material, label_bytes, std::nullopt);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), TlsError::Kind::HandshakeNotComplete);

  replay.finish_handshake();
  EXPECT_EQ(without_fake_ccs(replay.sent_at_handshake), trace.at("Record_ClientFinished"));
  EXPECT_EQ(replay.data->suite, codec::CipherSuite::TLS13_AES_128_GCM_SHA256);
  EXPECT_EQ(replay.key_log->secret("CLIENT_HANDSHAKE_TRAFFIC_SECRET"),
            hex("b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21"));
  EXPECT_EQ(replay.key_log->secret("SERVER_TRAFFIC_SECRET_0"),
            hex("a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643"));

  // The exporter answers from the connection once traffic keys exist, over
  // the exporter secret the key log was told.
  const auto exporter_secret = replay.key_log->secret("EXPORTER_SECRET");
  ASSERT_TRUE(exporter_secret);
  EXPECT_EQ(*exporter_secret, hex("fe22f881176eda18eb8f44529e6792c50c9a3f89452f68d8ae311b4309d3cf50"));
  ASSERT_TRUE(replay.conn->export_keying_material(material, label_bytes, std::nullopt));
  std::array<std::uint8_t, 16> expected{};
  ASSERT_TRUE(keys::export_keying_material(keys::tls13_aes_128_gcm_sha256(),
                                           keys::SecretBlock::copy_of(*exporter_secret), expected, label_bytes,
                                           std::nullopt));
  EXPECT_EQ(material, expected);

  ASSERT_EQ(replay.feed(trace.at("Record_NewSessionTicket")), std::nullopt);
  EXPECT_EQ(replay.data->tls13_tickets_received, 1u);
  const base::Bytes& app = trace.at("Client_AppData");
  EXPECT_EQ(replay.conn->common().write_plaintext(app), app.size());
  EXPECT_EQ(replay.feed({}), std::nullopt);
  EXPECT_EQ(replay.sent(), trace.at("Record_Client_AppData"));
  ASSERT_EQ(replay.feed(trace.at("Record_Server_AppData")), std::nullopt);
  const base::Bytes& server_app = trace.at("Server_AppData");
  EXPECT_EQ(replay.read_all(), std::string(server_app.begin(), server_app.end()));

  replay.conn->common().send_close_notify();
  EXPECT_EQ(replay.feed({}), std::nullopt);
  EXPECT_EQ(replay.sent(), trace.at("Record_Client_CloseNotify"));
  ASSERT_EQ(replay.feed(trace.at("Record_Server_CloseNotify")), std::nullopt);
  std::uint8_t buf[8];
  auto end = replay.conn->reader().read(buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u) << "a clean end after the server's close_notify";
}

// The server's side of the replayed session in place of its ticket and
// data: records sealed under its current secret, which its own KeyUpdates
// move on.
class TraceServer {
 public:
  explicit TraceServer(base::Bytes traffic_secret) : secret_(keys::SecretBlock::copy_of(traffic_secret)) {}
  // Handshake messages as records of at most 16 KiB each.
  base::Bytes seal_handshake(const base::Bytes& messages) {
    base::Bytes out;
    for (std::size_t at = 0; at < messages.size(); at += 16384) {
      const std::size_t n = std::min<std::size_t>(16384, messages.size() - at);
      const base::Bytes record =
          seal(ContentType::Handshake, base::Bytes(messages.begin() + static_cast<std::ptrdiff_t>(at),
                                                   messages.begin() + static_cast<std::ptrdiff_t>(at + n)));
      out.insert(out.end(), record.begin(), record.end());
    }
    return out;
  }
  // One record of `type` around `content`, under the current key.
  base::Bytes seal(ContentType type, const base::Bytes& content) {
    auto enc = keys::make_encrypter(suite(), secret_);
    const base::ConstByteSpan pieces[] = {content};
    auto sealed = enc->encrypt(keys::PlainRecord{type, ProtocolVersion::TLSv1_2, pieces}, seq_++);
    EXPECT_TRUE(sealed);
    base::Bytes bytes = std::move(sealed->bytes);
    return record_of(0x17, base::ConstByteSpan(bytes).subspan(5));
  }
  // A KeyUpdate(update_not_requested) record; later records go under the
  // next secret.
  base::Bytes key_update() {
    base::Bytes out = seal(ContentType::Handshake, hex("18 000001 00"));
    secret_ = keys::expand_label_block(*suite().hkdf->expander_for_okm(secret_), "traffic upd", {});
    seq_ = 0;
    return out;
  }
  static const keys::Tls13Suite& suite() { return keys::tls13_aes_128_gcm_sha256(); }

 private:
  keys::SecretBlock secret_;
  std::uint64_t seq_ = 0;
};

// The alert in the client's first application record (it wrote nothing
// before it), opened with its traffic secret.
std::optional<std::uint8_t> sealed_alert(const Replay& replay, base::Bytes sent) {
  const auto records = testing::records_of(sent);
  if (records.empty()) return std::nullopt;
  auto dec = keys::make_decrypter(TraceServer::suite(),
                                  keys::SecretBlock::copy_of(*replay.key_log->secret("CLIENT_TRAFFIC_SECRET_0")));
  base::Bytes payload = records[0].payload;
  auto opened = dec->decrypt(ContentType::ApplicationData, ProtocolVersion::TLSv1_2, payload, 0);
  if (!opened || opened->content_type != ContentType::Alert || opened->plaintext.size() != 2) return std::nullopt;
  return opened->plaintext[1];
}

TEST(RecordedHandshake, HostileServerAfterTheHandshake) {
  struct Case {
    const char* what;
    std::function<base::Bytes(TraceServer&)> script;
    TlsError error;
    std::optional<AlertDescription> alert;
  };
  const auto storm = [](int updates) {
    return [updates](TraceServer& server) {
      base::Bytes out;
      for (int i = 0; i < updates; ++i) {
        const base::Bytes one = server.key_update();
        out.insert(out.end(), one.begin(), one.end());
      }
      return out;
    };
  };
  const Case cases[] = {
      {"bad record MAC",
       [](TraceServer& server) {
         base::Bytes record = server.seal(ContentType::ApplicationData, hex("68656c6c6f"));
         record[7] ^= 0x01;
         return record;
       },
       TlsError(TlsError::Kind::DecryptError), AlertDescription::BadRecordMac},
      {"ChangeCipherSpec after the handshake", [](TraceServer&) { return kFakeCcs; },
       TlsError::inappropriate_message({ContentType::ApplicationData, ContentType::Handshake},
                                       ContentType::ChangeCipherSpec),
       AlertDescription::UnexpectedMessage},
      {"33 KeyUpdates in a row", storm(33), TlsError(PeerMisbehaved::TooManyKeyUpdateRequests), std::nullopt},
      {"KeyUpdate asking for 2",
       [](TraceServer& server) { return server.seal(ContentType::Handshake, hex("18 000001 02")); },
       TlsError(InvalidMessage(InvalidMessage::Kind::InvalidKeyUpdate)), AlertDescription::IllegalParameter},
      {"KeyUpdate with a byte too many",
       [](TraceServer& server) { return server.seal(ContentType::Handshake, hex("18 000002 0000")); },
       TlsError(InvalidMessage::trailing_data("HandshakeMessagePayload")), AlertDescription::DecodeError},
      {"KeyUpdate followed by part of a message",
       [](TraceServer& server) { return server.seal(ContentType::Handshake, hex("18 000001 00 04 00")); },
       TlsError(PeerMisbehaved::KeyEpochWithPendingFragment), AlertDescription::UnexpectedMessage},
      {"empty alert", [](TraceServer& server) { return server.seal(ContentType::Alert, {}); },
       TlsError(InvalidMessage::missing_data("AlertLevel")), AlertDescription::DecodeError},
      {"alert of three bytes", [](TraceServer& server) { return server.seal(ContentType::Alert, hex("020a00")); },
       TlsError(InvalidMessage::trailing_data("AlertMessagePayload")), AlertDescription::DecodeError},
      {"handshake message over 65,535 bytes",
       [](TraceServer& server) { return server.seal(ContentType::Handshake, hex("04 010000")); },
       TlsError(InvalidMessage(InvalidMessage::Kind::HandshakePayloadTooLarge)), std::nullopt},
      {"record over 18,431 bytes", [](TraceServer&) { return hex("17 0303 4800"); },
       TlsError(InvalidMessage(InvalidMessage::Kind::MessageTooLarge)), AlertDescription::DecodeError},
      {"unknown content type", [](TraceServer&) { return hex("19 0303 0001 00"); },
       TlsError(InvalidMessage(InvalidMessage::Kind::InvalidContentType)), AlertDescription::DecodeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Replay replay;
    replay.finish_handshake();
    TraceServer server(*replay.key_log->secret("SERVER_TRAFFIC_SECRET_0"));
    const auto error = replay.feed(c.script(server));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.error) << error->message();
    const base::Bytes sent = replay.sent();
    if (c.alert) {
      EXPECT_EQ(sealed_alert(replay, sent), codec::code_of(*c.alert));
    } else {
      EXPECT_TRUE(sent.empty()) << "no alert";
    }
    // The failure holds: later bytes change nothing.
    const auto again = replay.feed(server.seal(ContentType::ApplicationData, hex("00")));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *error);
  }
}

TEST(RecordedHandshake, WhatAHostileServerMayDo) {
  Replay replay;
  replay.finish_handshake();
  TraceServer server(*replay.key_log->secret("SERVER_TRAFFIC_SECRET_0"));
  // Data between two storms of KeyUpdates renews the allowance.
  base::Bytes stream;
  const auto add = [&](const base::Bytes& bytes) { stream.insert(stream.end(), bytes.begin(), bytes.end()); };
  for (int i = 0; i < 32; ++i) add(server.key_update());
  add(server.seal(ContentType::ApplicationData, hex("6f6e65")));
  for (int i = 0; i < 32; ++i) add(server.key_update());
  add(server.seal(ContentType::ApplicationData, hex("74776f")));
  ASSERT_EQ(replay.feed(stream), std::nullopt);
  EXPECT_EQ(replay.read_all(), "onetwo");
  EXPECT_TRUE(replay.sent().empty());

  // A record cut short by the end of the stream leaves nothing read and
  // ends the reader with the truncation error, not a clean end.
  base::Bytes cut = server.seal(ContentType::ApplicationData, hex("7468726565"));
  cut.resize(cut.size() - 3);
  ASSERT_EQ(replay.feed(cut), std::nullopt);
  const auto n = replay.conn->read_tls(replay.wire);
  ASSERT_TRUE(n && *n == 0);
  ASSERT_TRUE(replay.conn->process_new_packets());
  std::uint8_t buf[8];
  auto end = replay.conn->reader().read(buf);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), base::IoErrorKind::UnexpectedEof);
}

// A Certificate message of 64 KiB: a leaf and a chain of intermediates
// that does end at the anchor, but far beyond the depth allowed. The
// verifier gives up at once and the client refuses the server.
TEST(RecordedHandshake, HostileChainFailsQuickly) {
  using verify::testing::make_cert;
  const auto key = verify::testing::p256_key();
  const base::Bytes root = make_cert(key.get(), "root", key.get(), "root", "critical,CA:TRUE");
  codec::Tls13CertificatePayload certificate;
  certificate.certificate_list.push_back(
      {make_cert(key.get(), "leaf", key.get(), "ca-1", "CA:FALSE", "DNS:server", 99), {}});
  std::size_t bytes = 0;
  for (int i = 1; bytes < 62 * 1024; ++i) {
    certificate.certificate_list.push_back({make_cert(key.get(), "ca-" + std::to_string(i), key.get(),
                                                      "ca-" + std::to_string(i + 1), "critical,CA:TRUE", nullptr, i),
                                            {}});
    bytes += certificate.certificate_list.back().cert_data.size();
  }
  certificate.certificate_list.back().cert_data =
      make_cert(key.get(), "ca-" + std::to_string(certificate.certificate_list.size() - 1), key.get(), "root",
                "critical,CA:TRUE", nullptr, 100000);

  Replay replay(verify::WebPkiServerVerifier::from_roots(verify::testing::store_of({&root}),
                                                         verify::default_supported_algorithms()),
                std::make_shared<SystemTime>());
  ASSERT_EQ(replay.feed(replay.trace.at("Record_ServerHello")), std::nullopt);
  TraceServer server(*replay.key_log->secret("SERVER_HANDSHAKE_TRAFFIC_SECRET"));
  base::Bytes message;
  codec::HandshakeMessagePayload(codec::HandshakeType::Certificate, std::move(certificate)).encode(message);
  // Big, but within what a handshake message may be.
  ASSERT_GT(message.size(), 62u * 1024);
  ASSERT_LE(message.size(), 4u + 65535);
  base::Bytes flight = replay.trace.at("Message_EncryptedExtensions");
  flight.insert(flight.end(), message.begin(), message.end());
  const base::Bytes& verify_message = replay.trace.at("Message_Server_CertificateVerify");
  flight.insert(flight.end(), verify_message.begin(), verify_message.end());

  const auto start = std::chrono::steady_clock::now();
  const auto error = replay.feed(server.seal_handshake(flight));
  const auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "invalid peer certificate: Other(OtherError(certificate chain too long))");
  EXPECT_LT(spent, std::chrono::seconds(20));
  // The alert goes under the client's handshake key, the first record it
  // sealed (behind the compatibility ChangeCipherSpec).
  const auto records = testing::records_of(without_fake_ccs(replay.sent()));
  ASSERT_EQ(records.size(), 1u);
  auto dec = keys::make_decrypter(
      TraceServer::suite(), keys::SecretBlock::copy_of(*replay.key_log->secret("CLIENT_HANDSHAKE_TRAFFIC_SECRET")));
  base::Bytes payload = records[0].payload;
  auto opened = dec->decrypt(ContentType::ApplicationData, ProtocolVersion::TLSv1_2, payload, 0);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->content_type, ContentType::Alert);
  EXPECT_EQ(base::Bytes(opened->plaintext.begin(), opened->plaintext.end()),
            (base::Bytes{2, codec::code_of(AlertDescription::CertificateUnknown)}));
}

}  // namespace
}  // namespace vexa::tls::handshake
