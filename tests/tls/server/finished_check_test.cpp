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

using Spoil = std::function<void(base::Bytes&)>;

const keys::Tls12Suite& tls12_suite() {
  return *std::get<const keys::Tls12Suite*>(testing::suite_of(CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256));
}
const keys::Tls13Suite& tls13_suite() { return keys::tls13_aes_256_gcm_sha384(); }

// Both directions' record protection of one TLS 1.2 connection, from the
// master secret the key log was told and the randoms of the two hellos.
class Tls12Keys {
 public:
  Tls12Keys(const RecordingKeyLog& log, const Record& server_hello)
      : secrets_(keys::Tls12Secrets::resume(master_secret(log), randoms(log, server_hello), tls12_suite())) {}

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

std::size_t message_len(const base::Bytes& messages, std::size_t at) {
  return 4 + base::wire::load_be24(base::ConstByteSpan(messages).subspan(at + 1, 3));
}

// `messages` with the Finished that ends them spoiled by `spoil`.
base::Bytes with_spoiled_finished(base::Bytes messages, std::size_t verify_data_len, const Spoil& spoil) {
  std::size_t at = 0;
  while (at + message_len(messages, at) < messages.size()) at += message_len(messages, at);
  EXPECT_EQ(messages.at(at), codec::code_of(codec::HandshakeType::Finished));
  base::Bytes verify_data(messages.begin() + static_cast<std::ptrdiff_t>(at + 4), messages.end());
  EXPECT_EQ(verify_data.size(), verify_data_len);
  spoil(verify_data);
  messages.resize(at);
  codec::HandshakeMessagePayload(codec::HandshakeType::Finished, codec::FinishedPayload{std::move(verify_data)})
      .encode(messages);
  return messages;
}

// What the side that checked the spoiled Finished made of it.
struct Verdict {
  std::string error;
  base::Bytes alert;  // level and description, opened
  bool handshaking;
};

// Our pair up to the first Finished, the client telling its secrets.
struct KeyedPair {
  explicit KeyedPair(keys::SupportedSuite suite)
      : server(ServerConnection::create(testing::server_config(made_certs()->ecdsa)).value()),
        client(testing::client_for([&] {
          auto config = std::make_shared<ClientConfig>(
              *testing::client_config(testing::narrowed(suite, {&keys::x25519_group()})));
          config->key_log = log;
          return config;
        }())) {
    EXPECT_EQ(feed(server, drain(client)), "");
  }
  base::Bytes secret(const char* name) const { return log->secret(name).value_or(base::Bytes{}); }
  Verdict verdict(EngineConnection& checker, const base::Bytes& bytes,
                  const std::function<std::optional<base::Bytes>(const Record&)>& open_alert) {
    Verdict out{feed(checker, bytes), {}, checker.is_handshaking()};
    for (const Record& r : records_of(drain(checker))) {
      if (r.type == 0x14) continue;
      out.alert = r.type == 0x15 && r.payload.size() == 2 ? r.payload : open_alert(r).value_or(base::Bytes{});
      break;
    }
    return out;
  }

  std::shared_ptr<RecordingKeyLog> log = std::make_shared<RecordingKeyLog>();
  ServerConnection server;
  ClientConnection client;
};

// The last record of `records`, the sender's first protected one, holds
// its Finished alone.
Verdict tls12_finished(Side sender, const Spoil& spoil) {
  KeyedPair pair(&tls12_suite());
  const base::Bytes server_flight = drain(pair.server);
  EXPECT_EQ(feed(pair.client, server_flight), "");
  const Tls12Keys keys(*pair.log, records_of(server_flight).at(0));
  // ClientKeyExchange, ChangeCipherSpec, Finished.
  std::vector<Record> records = records_of(drain(pair.client));
  EXPECT_EQ(records.size(), 3u);
  if (sender == Side::Server) {
    EXPECT_EQ(feed(pair.server, framed(records)), "");
    // ChangeCipherSpec, Finished.
    records = records_of(drain(pair.server));
    EXPECT_EQ(records.size(), 2u);
  }
  const auto finished = keys.open(sender, records.back(), 0);
  EXPECT_TRUE(finished);
  records.pop_back();
  base::Bytes bytes = framed(records);
  const base::Bytes sealed =
      keys.seal(sender, ContentType::Handshake, with_spoiled_finished(finished.value_or(base::Bytes{}), 12, spoil), 0);
  bytes.insert(bytes.end(), sealed.begin(), sealed.end());
  // The server's alert goes in the clear, its encryption not being on
  // before the client's Finished is checked; the client's is its second
  // protected record, after its own Finished.
  EngineConnection& checker = sender == Side::Client ? static_cast<EngineConnection&>(pair.server) : pair.client;
  return pair.verdict(checker, bytes, [&](const Record& r) { return keys.open(Side::Client, r, 1); });
}

// The sender's Finished ends its last record; the alert goes under the
// checker's key of the moment.
Verdict tls13_finished(Side sender, const Spoil& spoil) {
  KeyedPair pair(&tls13_suite());
  std::vector<Record> records = records_of(drain(pair.server));
  const char* sender_secret = "SERVER_HANDSHAKE_TRAFFIC_SECRET";
  const char* alert_secret = "CLIENT_HANDSHAKE_TRAFFIC_SECRET";
  // The ServerHello first, for the client to log the handshake secrets.
  EXPECT_EQ(feed(pair.client, framed({records.front()})), "");
  records.erase(records.begin());
  if (sender == Side::Client) {
    EXPECT_EQ(feed(pair.client, framed(records)), "");
    records = records_of(drain(pair.client));
    std::swap(sender_secret, alert_secret);
    alert_secret = "SERVER_TRAFFIC_SECRET_0";
  }
  std::uint64_t seq = 0;
  for (std::size_t i = 0; i + 1 < records.size(); ++i) seq += records[i].type == 0x17 ? 1 : 0;
  const auto last = testing::open_tls13(tls13_suite(), pair.secret(sender_secret), records.back(), seq);
  EXPECT_TRUE(last);
  records.pop_back();
  base::Bytes bytes = framed(records);
  const base::Bytes sealed = testing::seal_tls13(
      tls13_suite(), pair.secret(sender_secret), ContentType::Handshake,
      with_spoiled_finished(last ? last->second : base::Bytes{}, tls13_suite().hash->output_len(), spoil), seq);
  bytes.insert(bytes.end(), sealed.begin(), sealed.end());
  EngineConnection& checker = sender == Side::Client ? static_cast<EngineConnection&>(pair.server) : pair.client;
  return pair.verdict(checker, bytes, [&](const Record& r) -> std::optional<base::Bytes> {
    const auto opened = testing::open_tls13(tls13_suite(), pair.secret(alert_secret), r, 0);
    if (!opened || opened->first != ContentType::Alert) return std::nullopt;
    return opened->second;
  });
}

TEST(FinishedCheck, VerifyDataMustBeAllTheRightBytes) {
  if (!made_certs()->pki) GTEST_SKIP() << "openssl is missing";
  struct Case {
    const char* what;
    Spoil spoil;
    bool taken;
  };
  const Case cases[] = {
      {"as computed", [](base::Bytes&) {}, true},
      {"a byte short", [](base::Bytes& v) { v.pop_back(); }, false},
      {"a byte long, the rest right", [](base::Bytes& v) { v.push_back(0); }, false},
      {"the last bit wrong", [](base::Bytes& v) { v.back() ^= 1; }, false},
      {"the first bit wrong", [](base::Bytes& v) { v.front() ^= 0x80; }, false},
      {"as long as the other version's", [](base::Bytes& v) { v.resize(v.size() == 12 ? 48 : 12); }, false},
  };
  struct Version {
    const char* name;
    std::function<Verdict(Side, const Spoil&)> run;
  };
  const Version versions[] = {{"TLS 1.2", tls12_finished}, {"TLS 1.3", tls13_finished}};
  for (const Case& c : cases) {
    for (const Version& version : versions) {
      for (const Side sender : {Side::Client, Side::Server}) {
        SCOPED_TRACE(std::string(c.what) + ", " + version.name +
                     (sender == Side::Client ? ", client's" : ", server's"));
        const Verdict verdict = version.run(sender, c.spoil);
        if (c.taken) {
          EXPECT_EQ(verdict.error, "");
          EXPECT_FALSE(verdict.handshaking);
          continue;
        }
        EXPECT_EQ(verdict.error, "cannot decrypt peer's message");
        EXPECT_EQ(verdict.alert, (base::Bytes{2, 51}));
        EXPECT_TRUE(verdict.handshaking);
      }
    }
  }
}

}  // namespace
}  // namespace vexa::tls::handshake
