// A client certificate sent compressed: our client answers our server's
// TLS 1.3 CertificateRequest with a Brotli CompressedCertificate, and the
// server decompresses, verifies and completes. The hostile forms replace
// that message inside the client's real flight, sealed again under the
// client's handshake key from its key log, so each reaches the server as a
// client holding the keys would send it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/recording_key_log.hpp"
#include "tls/compress/cert_compression.hpp"
#include "tls/keys/key_schedule.hpp"
#include "tls/server/engine_pair.hpp"

namespace vexa::tls::handshake {
namespace {

using codec::AlertDescription;
using codec::CompressedCertificatePayload;
using codec::ContentType;
using codec::HandshakeType;
using codec::ProtocolVersion;
using testing::brotli_of;
using testing::certificate_body;
using testing::drain;
using testing::feed;
using testing::made_certs;
using testing::Record;
using testing::records_of;
using vexa::testing::RecordingKeyLog;

const keys::Tls13Suite& suite() { return keys::tls13_aes_128_gcm_sha256(); }

// Our client with a certificate of the client CA against our server that
// insists on one, up to the client's last flight.
struct ClientAuthPair {
  explicit ClientAuthPair(bool server_decompresses = true)
      : server(ServerConnection::create([&] {
                 auto config = testing::server_config(made_certs()->ecdsa, testing::ClientAuth::Mandatory);
                 if (!server_decompresses) config->cert_decompressors.clear();
                 return config;
               }())
                   .value()),
        client(testing::client_for([this] {
          auto config = std::make_shared<ClientConfig>(
              *testing::client_config(testing::narrowed(&suite(), {&keys::x25519_group()})));
          config->client_certificate = testing::certified(made_certs()->client);
          config->cert_compressors = {&compress::brotli_compressor()};
          config->key_log = log;
          return config;
        }())) {
    EXPECT_EQ(feed(server, drain(client)), "");
    EXPECT_EQ(feed(client, drain(server)), "");
    as_sent = drain(client);
    for (Record& r : records_of(as_sent)) {
      // The compatibility ChangeCipherSpec goes as it came.
      (r.type == 0x14 ? plain : sealed).push_back(std::move(r));
    }
    EXPECT_EQ(sealed.size(), 1u);
  }

  base::Bytes secret(const char* name) const { return log->secret(name).value_or(base::Bytes{}); }
  // The client's flight: its certificate message, CertificateVerify and
  // Finished.
  base::Bytes flight_messages() const {
    const auto opened = testing::open_tls13(suite(), secret("CLIENT_HANDSHAKE_TRAFFIC_SECRET"), sealed.at(0), 0);
    EXPECT_TRUE(opened && opened->first == ContentType::Handshake);
    return opened ? opened->second : base::Bytes{};
  }
  static std::size_t first_len(const base::Bytes& messages) {
    return 4 + base::wire::load_be24(base::ConstByteSpan(messages).subspan(1, 3));
  }
  // The client's certificate message as it sent it.
  base::Bytes first_message() const {
    const base::Bytes messages = flight_messages();
    return base::Bytes(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(first_len(messages)));
  }
  // The flight with its first message replaced by `first`.
  base::Bytes flight_with(const base::Bytes& first) const {
    const base::Bytes messages = flight_messages();
    base::Bytes content = first;
    content.insert(content.end(), messages.begin() + static_cast<std::ptrdiff_t>(first_len(messages)), messages.end());
    base::Bytes out = testing::framed(plain);
    const base::Bytes record =
        testing::seal_tls13(suite(), secret("CLIENT_HANDSHAKE_TRAFFIC_SECRET"), ContentType::Handshake, content, 0);
    out.insert(out.end(), record.begin(), record.end());
    return out;
  }
  // The alert the server sent under its first application key.
  std::optional<base::Bytes> server_alert() {
    const auto records = records_of(drain(server));
    if (records.size() != 1) return std::nullopt;
    const auto opened = testing::open_tls13(suite(), secret("SERVER_TRAFFIC_SECRET_0"), records[0], 0);
    if (!opened || opened->first != ContentType::Alert) return std::nullopt;
    return opened->second;
  }

  std::shared_ptr<RecordingKeyLog> log = std::make_shared<RecordingKeyLog>();
  ServerConnection server;
  ClientConnection client;
  base::Bytes as_sent;
  std::vector<Record> plain, sealed;
};

class ClientCertificateCompression : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!made_certs()->pki || made_certs()->client.der.empty()) GTEST_SKIP() << "openssl is missing";
  }
};

TEST_F(ClientCertificateCompression, ServerTakesTheCompressedChainOrThePlainOne) {
  struct Row {
    bool server_decompresses;
    HandshakeType sent;
  };
  for (const Row& row : {Row{true, HandshakeType::CompressedCertificate}, Row{false, HandshakeType::Certificate}}) {
    SCOPED_TRACE(row.server_decompresses);
    ClientAuthPair pair(row.server_decompresses);
    const base::Bytes sent = pair.first_message();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], codec::code_of(row.sent));
    // Sealed again unchanged, the flight is the one sent.
    EXPECT_EQ(pair.flight_with(sent), pair.as_sent);
    EXPECT_EQ(feed(pair.server, pair.as_sent), "");
    EXPECT_FALSE(pair.server.is_handshaking());
    ASSERT_EQ(pair.server.peer_certificates().size(), 1u);
    EXPECT_EQ(pair.server.peer_certificates()[0], made_certs()->client.der);
    // Data flows.
    EXPECT_EQ(feed(pair.client, drain(pair.server)), "");
    pair.client.write(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>("ping"), 4));
    EXPECT_EQ(feed(pair.server, drain(pair.client)), "");
    EXPECT_EQ(testing::read_all(pair.server), "ping");
  }
}

TEST_F(ClientCertificateCompression, HostileCompressedCertificatesAreRefused) {
  const base::Bytes body = certificate_body(made_certs()->client.der);
  const base::Bytes stranger = certificate_body(made_certs()->ecdsa.der);
  struct Case {
    std::string what;
    bool server_decompresses;
    CompressedCertificatePayload message;
    std::string error;
    AlertDescription alert;
  };
  std::vector<Case> cases = {
      {"a chain of another CA", true, brotli_of(stranger, stranger.size()), "invalid peer certificate: UnknownIssuer",
       AlertDescription::UnknownCA},
      {"compressed though the server offered no decompression", false, brotli_of(body, body.size()),
       "received unexpected handshake message: got CompressedCertificate when expecting Certificate",
       AlertDescription::UnexpectedMessage},
  };
  for (auto& hostile : testing::hostile_compressed_certificates(body)) {
    cases.push_back({hostile.what, true, std::move(hostile.message), hostile.error, AlertDescription::BadCertificate});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientAuthPair pair(c.server_decompresses);
    base::Bytes message;
    codec::HandshakeMessagePayload(HandshakeType::CompressedCertificate, c.message).encode(message);
    EXPECT_EQ(feed(pair.server, pair.flight_with(message)), c.error);
    EXPECT_EQ(pair.server_alert(), (base::Bytes{2, codec::code_of(c.alert)}));
    EXPECT_TRUE(pair.server.is_handshaking());
    EXPECT_TRUE(pair.server.peer_certificates().empty());
  }
}

}  // namespace
}  // namespace vexa::tls::handshake
