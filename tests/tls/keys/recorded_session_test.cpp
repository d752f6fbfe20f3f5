/*
 * Replays recorded TLS 1.3 sessions against the key schedule, the transcript hash and the record
 * layer together. records_of() cuts each direction's byte stream into records, and
 * open_and_reseal() decrypts a run of them under one traffic secret and checks that sealing the
 * result gives the same bytes. The test then goes through a session in handshake order, feeding
 * the opened messages to the transcript, because each Finished value depends on the messages
 * before it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes.hpp"
#include "support/hex.hpp"
#include "tls/keys/key_schedule.hpp"
#include "tls/keys/transcript.hpp"
#include "trace.hpp"

namespace vexa::tls::keys {
namespace {

using codec::ContentType;
using codec::ProtocolVersion;
using testing::Bytes;
using testing::bytes_of;
using testing::concat;

struct Record {
  ContentType type;
  Bytes payload;  // after the header
  Bytes whole;
};

// Walks the stream by the length in each five-byte header, where bytes 3 and 4 are big-endian: 01
// 17 means 279 payload bytes, so the next record starts 284 bytes on. The stream must end on a
// record boundary, since the length is not checked against what is left.
std::vector<Record> records_of(const Bytes& stream) {
  std::vector<Record> out;
  for (std::size_t at = 0; at + kRecordHeaderLen <= stream.size();) {
    const std::size_t len = (std::size_t{stream[at + 3]} << 8) | stream[at + 4];
    const auto begin = stream.begin() + static_cast<std::ptrdiff_t>(at);
    out.push_back({static_cast<ContentType>(stream[at]),
                   Bytes(begin + kRecordHeaderLen, begin + kRecordHeaderLen + len),
                   Bytes(begin, begin + kRecordHeaderLen + len)});
    at += kRecordHeaderLen + len;
  }
  return out;
}

// The protected records of one direction under one secret, from `seq` on:
// each opens to a plaintext our sealer turns back into the same record.
std::vector<std::pair<ContentType, Bytes>> open_and_reseal(const Tls13Suite& suite, const Bytes& secret,
                                                           const std::vector<Record>& records, std::uint64_t seq) {
  // Opener and sealer derive key and IV from the same secret, which is what makes an identical
  // record possible.
  const SecretBlock block = SecretBlock::copy_of(secret);
  auto dec = make_decrypter(suite, block);
  auto enc = make_encrypter(suite, block);
  std::vector<std::pair<ContentType, Bytes>> plain;
  for (const Record& r : records) {
    SCOPED_TRACE(seq);
    // decrypt gets a copy, because r.payload is needed unchanged for the comparison below.
    Bytes payload = r.payload;
    auto opened = dec->decrypt(r.type, ProtocolVersion::TLSv1_2, payload, seq);
    if (!opened) {
      ADD_FAILURE() << "record " << seq << " did not open";
      // Stops at the first record that fails. The caller notices through the shorter list, whose
      // size it asserts.
      return plain;
    }
    const Bytes text = bytes_of(opened->plaintext);
    const base::ConstByteSpan pieces[] = {text};
    // The inner type found by the opener is sealed again. A match therefore also means the
    // recorded record carried no padding, as our sealer adds none.
    auto sealed = enc->encrypt(PlainRecord{opened->content_type, ProtocolVersion::TLSv1_2, pieces}, seq);
    EXPECT_TRUE(sealed && Bytes(sealed->bytes.begin() + kRecordHeaderLen, sealed->bytes.end()) == r.payload);
    plain.emplace_back(opened->content_type, text);
    ++seq;
  }
  return plain;
}

// Sessions of OpenSSL's s_client and s_server in the two suites RFC 8448
// has none of: from the secrets of the key log, every protected record
// opens and is sealed again byte for byte, and both Finished values are the
// ones we compute over the recorded transcript.
TEST(RecordedSessions, OpenSslTls13) {
  struct Case {
    const char* section;
    const Tls13Suite* suite;
  };
  for (const Case& c : {Case{"TLS_AES_256_GCM_SHA384", &tls13_aes_256_gcm_sha384()},
                        Case{"TLS_CHACHA20_POLY1305_SHA256", &tls13_chacha20_poly1305_sha256()}}) {
    SCOPED_TRACE(c.section);
    const auto session = vexa::testing::tls_data_section("recordings/sessions.vec", c.section);
    const auto client = records_of(session.at("Client_Bytes"));
    const auto server = records_of(session.at("Server_Bytes"));
    // ClientHello, ChangeCipherSpec, Finished, data; ServerHello,
    // ChangeCipherSpec, four handshake records, two tickets.
    ASSERT_EQ(client.size(), 4u);
    ASSERT_EQ(server.size(), 8u);

    // The first two server records are not encrypted and are skipped. Protected records are
    // numbered from 0 under each new secret, hence the last argument.
    const auto server_hs = open_and_reseal(*c.suite, session.at("SERVER_HANDSHAKE_TRAFFIC_SECRET"),
                                           {server.begin() + 2, server.begin() + 6}, 0);
    ASSERT_EQ(server_hs.size(), 4u);
    TranscriptHash transcript = TranscriptHash::start(*c.suite->hash, client[0].payload, false);
    // The ChangeCipherSpec records are left out, as they are not handshake messages.
    transcript.add(server[0].payload);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(server_hs[i].first, ContentType::Handshake);
      transcript.add(server_hs[i].second);
    }
    const Bytes& server_fin = server_hs[3].second;
    // The hash is taken before the server's Finished is added, because a Finished covers what
    // precedes it and not itself.
    const HmacTag server_verify = sign_verify_data(
        *c.suite->hkdf, SecretBlock::copy_of(session.at("SERVER_HANDSHAKE_TRAFFIC_SECRET")), transcript.current_hash());
    // The message is type 20, a three-byte length and the verify data. With SHA-384 it starts 14
    // 00 00 30, with SHA-256 14 00 00 20.
    EXPECT_EQ(server_fin,
              concat({{20, 0, 0, static_cast<std::uint8_t>(server_verify.size())}, bytes_of(server_verify)}));
    // The client's Finished covers the server's, so this must come before client_verify is
    // computed.
    transcript.add(server_fin);

    const auto client_hs = open_and_reseal(*c.suite, session.at("CLIENT_HANDSHAKE_TRAFFIC_SECRET"),
                                           {client.begin() + 2, client.begin() + 3}, 0);
    ASSERT_EQ(client_hs.size(), 1u);
    const HmacTag client_verify = sign_verify_data(
        *c.suite->hkdf, SecretBlock::copy_of(session.at("CLIENT_HANDSHAKE_TRAFFIC_SECRET")), transcript.current_hash());
    EXPECT_EQ(client_hs[0].second,
              concat({{20, 0, 0, static_cast<std::uint8_t>(client_verify.size())}, bytes_of(client_verify)}));

    // Application data has its own secret, so the numbering starts again at 0.
    const auto client_app =
        open_and_reseal(*c.suite, session.at("CLIENT_TRAFFIC_SECRET_0"), {client.begin() + 3, client.end()}, 0);
    ASSERT_EQ(client_app.size(), 1u);
    const std::string line = "hello from the client\n";
    EXPECT_EQ(client_app[0], std::make_pair(ContentType::ApplicationData, Bytes(line.begin(), line.end())));
    const auto tickets =
        open_and_reseal(*c.suite, session.at("SERVER_TRAFFIC_SECRET_0"), {server.begin() + 6, server.end()}, 0);
    ASSERT_EQ(tickets.size(), 2u);
    for (const auto& [type, message] : tickets) {
      EXPECT_EQ(type, ContentType::Handshake);
      EXPECT_EQ(message.at(0), 4);  // NewSessionTicket
    }
  }
}

}  // namespace
}  // namespace vexa::tls::keys
