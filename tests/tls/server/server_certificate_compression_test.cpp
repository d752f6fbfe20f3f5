// A server certificate sent compressed: our client offers Brotli in its
// ClientHello, our server sends its chain as a CompressedCertificate, and
// the client decompresses, verifies and completes. The hostile forms
// replace that message inside the server's real flight, sealed again under
// the server's handshake key from the server's key log, so each reaches the
// client as a server holding the keys would send it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/recording_key_log.hpp"
#include "tls/keys/key_schedule.hpp"
#include "tls/server/engine_pair.hpp"

namespace vexa::tls::handshake {
namespace {

using codec::AlertDescription;
using codec::CompressedCertificatePayload;
using codec::ContentType;
using codec::HandshakeType;
using testing::brotli_of;
using testing::certificate_body;
using testing::drain;
using testing::feed;
using testing::made_certs;
using testing::Record;
using testing::records_of;
using vexa::testing::RecordingKeyLog;

const keys::Tls13Suite& flight_suite() { return keys::tls13_aes_128_gcm_sha256(); }

// One handshake message's type and its whole encoding.
struct Message {
  std::uint8_t type;
  base::Bytes bytes;
};

std::vector<Message> messages_of(const base::Bytes& content) {
  std::vector<Message> out;
  for (std::size_t at = 0; at + 4 <= content.size();) {
    const std::size_t len = 4 + base::wire::load_be24(base::ConstByteSpan(content).subspan(at + 1, 3));
    const auto begin = content.begin() + static_cast<std::ptrdiff_t>(at);
    out.push_back({content[at], base::Bytes(begin, begin + static_cast<std::ptrdiff_t>(len))});
    at += len;
  }
  return out;
}

bool is_certificate(const Message& m) {
  return m.type == codec::code_of(HandshakeType::Certificate) ||
         m.type == codec::code_of(HandshakeType::CompressedCertificate);
}

// Our client, decompressing or not, against our server, up to the server's
// first flight.
struct ServerFlightPair {
  explicit ServerFlightPair(bool client_decompresses)
      : server(ServerConnection::create([&] {
                 auto config = testing::server_config(made_certs()->ecdsa);
                 config->key_log = log;
                 return config;
               }())
                   .value()),
        client(testing::client_for([&] {
          auto config = std::make_shared<ClientConfig>(
              *testing::client_config(testing::narrowed(&flight_suite(), {&keys::x25519_group()})));
          if (client_decompresses) config->cert_decompressors = {&compress::brotli_decompressor()};
          return config;
        }())) {
    EXPECT_EQ(feed(server, drain(client)), "");
    as_sent = drain(server);
    for (Record& r : records_of(as_sent)) (r.type == 0x17 ? sealed : plain).push_back(std::move(r));
  }

  base::Bytes secret(const char* name) const { return log->secret(name).value_or(base::Bytes{}); }
  // The server's encrypted handshake messages, in order.
  std::vector<Message> flight_messages() const {
    base::Bytes content;
    for (std::size_t i = 0; i < sealed.size(); ++i) {
      const auto opened = testing::open_tls13(flight_suite(), secret("SERVER_HANDSHAKE_TRAFFIC_SECRET"), sealed[i], i);
      EXPECT_TRUE(opened && opened->first == ContentType::Handshake);
      if (opened) content.insert(content.end(), opened->second.begin(), opened->second.end());
    }
    return messages_of(content);
  }
  // The server's certificate message as it sent it.
  base::Bytes certificate_message() const {
    for (const Message& m : flight_messages()) {
      if (is_certificate(m)) return m.bytes;
    }
    return {};
  }
  // The flight with its certificate message replaced by `certificate`, in
  // one sealed record.
  base::Bytes flight_with(const base::Bytes& certificate) const {
    base::Bytes content;
    for (const Message& m : flight_messages()) {
      const base::Bytes& bytes = is_certificate(m) ? certificate : m.bytes;
      content.insert(content.end(), bytes.begin(), bytes.end());
    }
    base::Bytes out = testing::framed(plain);
    const base::Bytes record = testing::seal_tls13(flight_suite(), secret("SERVER_HANDSHAKE_TRAFFIC_SECRET"),
                                                   ContentType::Handshake, content, 0);
    out.insert(out.end(), record.begin(), record.end());
    return out;
  }
  // The alert the client sent under its handshake key, if any.
  std::optional<base::Bytes> client_alert() {
    for (const Record& r : records_of(drain(client))) {
      if (r.type != 0x17) continue;
      const auto opened = testing::open_tls13(flight_suite(), secret("CLIENT_HANDSHAKE_TRAFFIC_SECRET"), r, 0);
      if (!opened || opened->first != ContentType::Alert) return std::nullopt;
      return opened->second;
    }
    return std::nullopt;
  }

  std::shared_ptr<RecordingKeyLog> log = std::make_shared<RecordingKeyLog>();
  ServerConnection server;
  ClientConnection client;
  base::Bytes as_sent;
  std::vector<Record> plain, sealed;
};

class ServerCertificateCompression : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!made_certs()->pki || made_certs()->ecdsa.der.empty()) GTEST_SKIP() << "openssl is missing";
  }
};

TEST_F(ServerCertificateCompression, ClientTakesTheCompressedChainOrThePlainOne) {
  struct Row {
    bool client_decompresses;
    HandshakeType sent;
  };
  for (const Row& row : {Row{true, HandshakeType::CompressedCertificate}, Row{false, HandshakeType::Certificate}}) {
    SCOPED_TRACE(row.client_decompresses);
    ServerFlightPair pair(row.client_decompresses);
    const base::Bytes sent = pair.certificate_message();
    ASSERT_FALSE(sent.empty());
    // The server compresses only what the ClientHello offered to take.
    EXPECT_EQ(sent[0], codec::code_of(row.sent));
    ASSERT_EQ(pair.sealed.size(), 1u);
    EXPECT_EQ(pair.flight_with(sent), pair.as_sent);
    EXPECT_EQ(feed(pair.client, pair.as_sent), "");
    EXPECT_FALSE(pair.client.is_handshaking());
    ASSERT_EQ(pair.client.peer_certificates().size(), 1u);
    EXPECT_EQ(pair.client.peer_certificates()[0], made_certs()->ecdsa.der);
    // The server's Finished check covers the transcript with the message
    // as it was sent; data then flows.
    EXPECT_EQ(feed(pair.server, drain(pair.client)), "");
    EXPECT_FALSE(pair.server.is_handshaking());
    pair.server.write(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>("pong"), 4));
    EXPECT_EQ(feed(pair.client, drain(pair.server)), "");
    EXPECT_EQ(testing::read_all(pair.client), "pong");
  }
}

TEST_F(ServerCertificateCompression, HostileCompressedCertificatesAreRefused) {
  const base::Bytes body = certificate_body(made_certs()->ecdsa.der);
  // Exactly the limit: one entry of 65,527 bytes that is no certificate.
  const base::Bytes at_limit = certificate_body(base::Bytes(65527, 0x30));
  struct Case {
    std::string what;
    bool client_decompresses;
    CompressedCertificatePayload message;
    std::string error;
    AlertDescription alert;
  };
  std::vector<Case> cases = {
      {"65,536 bytes declared: decompressed, then the chain is refused", true, brotli_of(at_limit, at_limit.size()),
       "invalid peer certificate: BadEncoding", AlertDescription::BadCertificate},
      {"compressed though the client offered no decompression", false, brotli_of(body, body.size()),
       "received unexpected handshake message: got CompressedCertificate when expecting Certificate or "
       "CertificateRequest",
       AlertDescription::UnexpectedMessage},
  };
  for (auto& hostile : testing::hostile_compressed_certificates(body)) {
    cases.push_back({hostile.what, true, std::move(hostile.message), hostile.error, AlertDescription::BadCertificate});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerFlightPair pair(c.client_decompresses);
    base::Bytes message;
    codec::HandshakeMessagePayload(HandshakeType::CompressedCertificate, c.message).encode(message);
    EXPECT_EQ(feed(pair.client, pair.flight_with(message)), c.error);
    EXPECT_EQ(pair.client_alert(), (base::Bytes{2, codec::code_of(c.alert)}));
    EXPECT_TRUE(pair.client.is_handshaking());
    EXPECT_TRUE(pair.client.peer_certificates().empty());
  }
}

}  // namespace
}  // namespace vexa::tls::handshake
