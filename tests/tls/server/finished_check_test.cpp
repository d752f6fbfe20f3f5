// Finished messages a peer holding the real keys got wrong: our client and
// our server run a handshake through memory, and the test, which knows the
// secrets from the client's key log, opens one side's Finished record and
// seals a spoiled one in its place.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/recording_key_log.hpp"
#include "tls/keys/tls12_secrets.hpp"
#include "tls/server/engine_pair.hpp"

namespace vexa::tls::handshake {
namespace {

using codec::CipherSuite;
using codec::ContentType;
using codec::ProtocolVersion;
using keys::Side;
using testing::drain;
using testing::feed;
using testing::framed;
using testing::made_certs;
using testing::Record;
using testing::records_of;
using vexa::testing::RecordingKeyLog;

const keys::Tls12Suite& test_suite() {
  return *std::get<const keys::Tls12Suite*>(testing::suite_of(CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256));
}

// Both directions' record protection of one TLS 1.2 connection, from the
// master secret the key log was told and the randoms of the two hellos.
class Tls12Keys {
 public:
  Tls12Keys(const RecordingKeyLog& log, const Record& server_hello)
      : secrets_(keys::Tls12Secrets::resume(master_secret(log), randoms(log, server_hello), test_suite())) {}

  // A record `sender` would send as its `seq`th protected one.
  base::Bytes seal(Side sender, ContentType type, const base::Bytes& content, std::uint64_t seq) const {
    const base::ConstByteSpan pieces[] = {content};
    auto sealed = secrets_.make_cipher_pair(sender).encrypter->encrypt(
        keys::PlainRecord{type, ProtocolVersion::TLSv1_2, pieces}, seq);
    EXPECT_TRUE(sealed);
    return testing::record_of(static_cast<std::uint8_t>(type), base::ConstByteSpan(sealed->bytes).subspan(5));
  }
  // The plaintext of a record `sender` sent as its `seq`th protected one.
  std::optional<base::Bytes> open(Side sender, const Record& record, std::uint64_t seq) const {
    base::Bytes payload = record.payload;
    const Side receiver = sender == Side::Client ? Side::Server : Side::Client;
    auto opened = secrets_.make_cipher_pair(receiver).decrypter->decrypt(static_cast<ContentType>(record.type),
                                                                         ProtocolVersion::TLSv1_2, payload, seq);
    if (!opened) return std::nullopt;
    return base::Bytes(opened->plaintext.begin(), opened->plaintext.end());
  }

 private:
  static keys::MasterSecret master_secret(const RecordingKeyLog& log) {
    keys::MasterSecret out{};
    const auto secret = log.secret("CLIENT_RANDOM");
    EXPECT_TRUE(secret && secret->size() == out.size());
    if (secret && secret->size() == out.size()) std::ranges::copy(*secret, out.begin());
    return out;
  }
  static keys::Tls12Randoms randoms(const RecordingKeyLog& log, const Record& server_hello) {
    keys::Tls12Randoms out;
    for (const auto& line : log.lines) {
      if (line.name == "CLIENT_RANDOM") std::ranges::copy(line.client_random, out.client.begin());
    }
    // Type, length and version come before the server's random.
    std::copy_n(server_hello.payload.begin() + 6, out.server.size(), out.server.begin());
    return out;
  }

  keys::Tls12Secrets secrets_;
};

// A Finished message around `verify_data`, whatever its length.
base::Bytes finished_message(base::Bytes verify_data) {
  base::Bytes out;
  codec::HandshakeMessagePayload(codec::HandshakeType::Finished, codec::FinishedPayload{std::move(verify_data)})
      .encode(out);
  return out;
}

// The verify data of a Finished message.
base::Bytes verify_data_of(const base::Bytes& message) { return base::Bytes(message.begin() + 4, message.end()); }

// A TLS 1.2 pair stopped before each Finished is handed over.
struct Tls12Pair {
  Tls12Pair()
      : server(ServerConnection::create(testing::server_config(made_certs()->ecdsa)).value()),
        client(testing::client_for([this] {
          auto config = std::make_shared<ClientConfig>(
              *testing::client_config(testing::narrowed(&test_suite(), {&keys::x25519_group()})));
          config->key_log = log;
          return config;
        }())) {
    EXPECT_EQ(feed(server, drain(client)), "");
    const base::Bytes server_flight = drain(server);
    EXPECT_EQ(feed(client, server_flight), "");
    keys.emplace(*log, records_of(server_flight).at(0));
    // ClientKeyExchange, ChangeCipherSpec, Finished.
    client_flight = records_of(drain(client));
    EXPECT_EQ(client_flight.size(), 3u);
  }

  std::shared_ptr<RecordingKeyLog> log = std::make_shared<RecordingKeyLog>();
  ServerConnection server;
  ClientConnection client;
  std::optional<Tls12Keys> keys;
  std::vector<Record> client_flight;
};

// `records` with the last one, the sender's first protected record, holding
// a Finished spoiled by `spoil` instead.
base::Bytes with_spoiled_finished(const Tls12Keys& keys, Side sender, std::vector<Record> records,
                                  const std::function<void(base::Bytes&)>& spoil) {
  const auto message = keys.open(sender, records.back(), 0);
  EXPECT_TRUE(message);
  base::Bytes verify_data = verify_data_of(*message);
  EXPECT_EQ(verify_data.size(), 12u);
  spoil(verify_data);
  records.pop_back();
  base::Bytes out = framed(records);
  const base::Bytes sealed = keys.seal(sender, ContentType::Handshake, finished_message(verify_data), 0);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

TEST(FinishedCheck, Tls12VerifyDataMustBeTwelveRightBytes) {
  if (!made_certs()->pki) GTEST_SKIP() << "openssl is missing";
  struct Case {
    const char* what;
    std::function<void(base::Bytes&)> spoil;
    bool taken;
  };
  const Case cases[] = {
      {"as computed", [](base::Bytes&) {}, true},
      {"11 bytes", [](base::Bytes& v) { v.pop_back(); }, false},
      {"13 bytes, the first 12 right", [](base::Bytes& v) { v.push_back(0); }, false},
      {"12 bytes, the last bit wrong", [](base::Bytes& v) { v.back() ^= 1; }, false},
      {"12 bytes, the first bit wrong", [](base::Bytes& v) { v.front() ^= 0x80; }, false},
  };
  const std::string refused = "cannot decrypt peer's message";
  const std::vector<std::uint8_t> decrypt_error = {2, 51};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      SCOPED_TRACE("the client's Finished");
      Tls12Pair pair;
      const base::Bytes flight = with_spoiled_finished(*pair.keys, Side::Client, pair.client_flight, c.spoil);
      const std::string error = feed(pair.server, flight);
      const base::Bytes answer = drain(pair.server);
      if (c.taken) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(feed(pair.client, answer), "");
        EXPECT_FALSE(pair.server.is_handshaking());
        EXPECT_FALSE(pair.client.is_handshaking());
      } else {
        EXPECT_EQ(error, refused);
        // Our encryption is not on before the client's Finished is checked.
        EXPECT_EQ(testing::plain_alert(answer), decrypt_error);
        EXPECT_TRUE(pair.server.is_handshaking());
        // The genuine Finished, sent after, changes nothing.
        EXPECT_EQ(feed(pair.server, framed({pair.client_flight.back()})), refused);
      }
    }
    {
      SCOPED_TRACE("the server's Finished");
      Tls12Pair pair;
      ASSERT_EQ(feed(pair.server, framed(pair.client_flight)), "");
      // ChangeCipherSpec, Finished.
      const std::vector<Record> answer = records_of(drain(pair.server));
      ASSERT_EQ(answer.size(), 2u);
      const std::string error = feed(pair.client, with_spoiled_finished(*pair.keys, Side::Server, answer, c.spoil));
      if (c.taken) {
        EXPECT_EQ(error, "");
        EXPECT_FALSE(pair.client.is_handshaking());
        continue;
      }
      EXPECT_EQ(error, refused);
      EXPECT_TRUE(pair.client.is_handshaking());
      // The client's writes are protected since its own Finished went: the
      // alert is its second protected record.
      const std::vector<Record> alert = records_of(drain(pair.client));
      ASSERT_EQ(alert.size(), 1u);
      EXPECT_EQ(alert[0].type, 0x15);
      EXPECT_EQ(pair.keys->open(Side::Client, alert[0], 1), base::Bytes(decrypt_error.begin(), decrypt_error.end()));
      EXPECT_EQ(feed(pair.client, framed({answer.back()})), refused);
    }
  }
}

// The same spoils in TLS 1.3, where the verify data is as long as the
// suite's hash.
struct Tls13Pair {
  Tls13Pair()
      : server(ServerConnection::create(testing::server_config(made_certs()->ecdsa)).value()),
        client(testing::client_for([this] {
          auto config = std::make_shared<ClientConfig>(
              *testing::client_config(testing::narrowed(&suite(), {&keys::x25519_group()})));
          config->key_log = log;
          return config;
        }())) {
    EXPECT_EQ(feed(server, drain(client)), "");
    server_flight = records_of(drain(server));
  }
  static const keys::Tls13Suite& suite() { return keys::tls13_aes_256_gcm_sha384(); }
  base::Bytes secret(const char* name) const { return log->secret(name).value_or(base::Bytes{}); }
  // The alert in the first record of `sent` that is not a ChangeCipherSpec,
  // sealed under `secret` as its sender's `seq`th.
  base::Bytes alert_in(const base::Bytes& sent, const char* secret_name, std::uint64_t seq) const {
    for (const Record& r : records_of(sent)) {
      if (r.type == 0x14) continue;
      const auto opened = testing::open_tls13(suite(), secret(secret_name), r, seq);
      if (opened && opened->first == ContentType::Alert) return opened->second;
      break;
    }
    return {};
  }

  std::shared_ptr<RecordingKeyLog> log = std::make_shared<RecordingKeyLog>();
  ServerConnection server;
  ClientConnection client;
  std::vector<Record> server_flight;
};

// `records` with the Finished that ends the `seq`th sealed one, the last,
// spoiled by `spoil`.
base::Bytes with_spoiled_tls13_finished(const keys::Tls13Suite& suite, const base::Bytes& secret,
                                        std::vector<Record> records, std::uint64_t seq,
                                        const std::function<void(base::Bytes&)>& spoil) {
  const auto opened = testing::open_tls13(suite, secret, records.back(), seq);
  EXPECT_TRUE(opened);
  if (!opened) return {};
  base::Bytes content = opened->second;
  // The Finished is the last message: find where it starts.
  std::size_t at = 0;
  while (at + 4 + base::wire::load_be24(base::ConstByteSpan(content).subspan(at + 1, 3)) < content.size()) {
    at += 4 + base::wire::load_be24(base::ConstByteSpan(content).subspan(at + 1, 3));
  }
  EXPECT_EQ(content[at], codec::code_of(codec::HandshakeType::Finished));
  base::Bytes verify_data(content.begin() + static_cast<std::ptrdiff_t>(at + 4), content.end());
  EXPECT_EQ(verify_data.size(), 48u);
  spoil(verify_data);
  content.resize(at);
  const base::Bytes message = finished_message(verify_data);
  content.insert(content.end(), message.begin(), message.end());
  records.pop_back();
  base::Bytes out = framed(records);
  const base::Bytes sealed = testing::seal_tls13(suite, secret, ContentType::Handshake, content, seq);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

TEST(FinishedCheck, Tls13VerifyDataMustBeTheWholeRightHash) {
  if (!made_certs()->pki) GTEST_SKIP() << "openssl is missing";
  struct Case {
    const char* what;
    std::function<void(base::Bytes&)> spoil;
    bool taken;
  };
  const Case cases[] = {
      {"as computed", [](base::Bytes&) {}, true},
      {"a byte short", [](base::Bytes& v) { v.pop_back(); }, false},
      {"a byte long, the rest right", [](base::Bytes& v) { v.push_back(0); }, false},
      {"32 bytes, the length of another hash", [](base::Bytes& v) { v.resize(32); }, false},
      {"the last bit wrong", [](base::Bytes& v) { v.back() ^= 1; }, false},
  };
  const std::string refused = "cannot decrypt peer's message";
  const base::Bytes decrypt_error = {2, 51};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      SCOPED_TRACE("the client's Finished");
      Tls13Pair pair;
      ASSERT_EQ(feed(pair.client, framed(pair.server_flight)), "");
      const std::vector<Record> flight = records_of(drain(pair.client));
      const std::string error = feed(
          pair.server, with_spoiled_tls13_finished(Tls13Pair::suite(), pair.secret("CLIENT_HANDSHAKE_TRAFFIC_SECRET"),
                                                   flight, 0, c.spoil));
      if (c.taken) {
        EXPECT_EQ(error, "");
        EXPECT_FALSE(pair.server.is_handshaking());
        continue;
      }
      EXPECT_EQ(error, refused);
      EXPECT_TRUE(pair.server.is_handshaking());
      // The server writes under its application key since its Finished.
      EXPECT_EQ(pair.alert_in(drain(pair.server), "SERVER_TRAFFIC_SECRET_0", 0), decrypt_error);
    }
    {
      SCOPED_TRACE("the server's Finished");
      Tls13Pair pair;
      // The ServerHello first, for the client to log the handshake secrets.
      ASSERT_EQ(feed(pair.client, framed({pair.server_flight.front()})), "");
      std::vector<Record> rest(pair.server_flight.begin() + 1, pair.server_flight.end());
      std::uint64_t sealed_before = 0;
      for (std::size_t i = 0; i + 1 < rest.size(); ++i) sealed_before += rest[i].type == 0x17 ? 1 : 0;
      const std::string error = feed(
          pair.client, with_spoiled_tls13_finished(Tls13Pair::suite(), pair.secret("SERVER_HANDSHAKE_TRAFFIC_SECRET"),
                                                   rest, sealed_before, c.spoil));
      if (c.taken) {
        EXPECT_EQ(error, "");
        EXPECT_FALSE(pair.client.is_handshaking());
        continue;
      }
      EXPECT_EQ(error, refused);
      EXPECT_TRUE(pair.client.is_handshaking());
      EXPECT_EQ(pair.alert_in(drain(pair.client), "CLIENT_HANDSHAKE_TRAFFIC_SECRET", 0), decrypt_error);
    }
  }
}

}  // namespace
}  // namespace vexa::tls::handshake
