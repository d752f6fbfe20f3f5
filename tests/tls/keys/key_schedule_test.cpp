/*
 * Runs the TLS 1.3 key schedule and compares its secrets, keys and Finished values with RFC 8448
 * traces, recorded exporter output and OpenSSL's own KDF. The stages form a one-way chain: early,
 * handshake, application, then traffic together with resumption. Moving to the next stage consumes
 * the current one, so a test reads the secrets it needs first. In the trace tests a transcript
 * hash grows beside the chain, and it must hold exactly the messages a stage covers when its hash
 * is taken. The later tests use made-up hashes instead, and go on to exporters and key updates.
 */
#include "tls/keys/key_schedule.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "crypto/ecdh.hpp"
#include "kdf_oracle.hpp"
#include "bytes.hpp"
#include "support/hex.hpp"
#include "support/recording_key_log.hpp"
#include "tls/keys/transcript.hpp"
#include "support/tls_data.hpp"

namespace vexa::tls::keys {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::concat;
using vexa::testing::hex;

using vexa::testing::RecordingKeyLog;

// Opens one whole record, header included: byte 0 gives the content type and the header is cut off
// before decryption. The sequence number goes into the nonce, so it must be the record's position
// under its key, counted from 0. A failed decryption is reported here and gives an empty result,
// since a fatal gtest assertion cannot be used in a function that returns a value.
Bytes opened(RecordDecrypter& dec, const Bytes& record, std::uint64_t seq) {
  Bytes payload(record.begin() + kRecordHeaderLen, record.end());
  auto plain = dec.decrypt(static_cast<codec::ContentType>(record[0]), codec::ProtocolVersion::TLSv1_2, payload, seq);
  EXPECT_TRUE(plain);
  return plain ? bytes_of(plain->plaintext) : Bytes{};
}

// The flights after the ServerHello of a trace: the server's opens under
// its handshake key, its Finished is the one we compute over the transcript
// through its CertificateVerify, and our client Finished, sealed under the
// client handshake key, is the trace's record. Leaves the transcript
// through the server Finished and gives the client Finished message.
Bytes check_finished_flights(const std::map<std::string, Bytes>& trace, const Tls13Suite& suite,
                             const HandshakeTrafficSchedule& hs, TranscriptHash& transcript) {
  // A name the trace lacks makes at() throw, which ends the test instead of comparing empty
  // messages.
  const Bytes ee = trace.at("Message_EncryptedExtensions"), cert = trace.at("Message_Server_Certificate"),
              cv = trace.at("Message_Server_CertificateVerify"), server_fin = trace.at("Message_Server_Finished");
  auto server_hs_dec = make_decrypter(suite, hs.server_handshake_traffic_secret());
  // The four messages travel in a single record, the first under the server's handshake key, hence
  // sequence 0 and one joined plaintext.
  EXPECT_EQ(opened(*server_hs_dec, trace.at("Record_ServerHandshakeMessages"), 0), concat({ee, cert, cv, server_fin}));
  // The server's Finished covers the transcript up to its CertificateVerify, so its own message
  // must stay out until the value below is computed.
  transcript.add(ee).add(cert).add(cv);
  const HmacTag server_verify =
      sign_verify_data(*suite.hkdf, hs.server_handshake_traffic_secret(), transcript.current_hash());
  // The first 4 bytes of a handshake message are its type and a 3-byte length; the verify data
  // follows.
  EXPECT_EQ(bytes_of(server_verify), Bytes(server_fin.begin() + 4, server_fin.end()));
  // The client's Finished also covers the server's, so this has to come before the next
  // current_hash().
  transcript.add(server_fin);

  const HmacTag client_verify =
      sign_verify_data(*suite.hkdf, hs.client_handshake_traffic_secret(), transcript.current_hash());
  // The header is type 0x14, Finished, and length 0x000020, 32 bytes. That fits suites with a
  // 32-byte hash; a SHA-384 suite would need 0x30.
  const Bytes client_fin = concat({hex("14000020"), bytes_of(client_verify)});
  auto client_hs_enc = make_encrypter(suite, hs.client_handshake_traffic_secret());
  const base::ConstByteSpan fin_pieces[] = {client_fin};
  // This is the first record under the client's handshake key, so it is sealed with sequence 0.
  // Another number would change the nonce and with it all the bytes compared below.
  auto sealed_fin = client_hs_enc->encrypt(
      PlainRecord{codec::ContentType::Handshake, codec::ProtocolVersion::TLSv1_2, fin_pieces}, 0);
  EXPECT_TRUE(sealed_fin);
  const Bytes& fin_record = trace.at("Record_ClientFinished");
  // The failure is already reported by the check above; this test keeps the code from reading a
  // missing record.
  if (sealed_fin) {
    EXPECT_EQ(Bytes(sealed_fin->bytes.begin() + kRecordHeaderLen, sealed_fin->bytes.end()),
              Bytes(fin_record.begin() + kRecordHeaderLen, fin_record.end()));
  }
  // The message is not added to the transcript here. The application secrets stop at the server's
  // Finished, so the caller adds it after they are derived.
  return client_fin;
}

// The transcript covers handshake messages and not the record layer, so the header has to go
// before a recorded hello is hashed.
Bytes without_header(const Bytes& record) { return Bytes(record.begin() + kRecordHeaderLen, record.end()); }

// RFC 8448 section 3, a full handshake without PSK, from the client's
// side: every secret, key and IV the RFC prints, both Finished values
// against the trace's messages, the records the trace carries opened or
// written byte for byte, the resumption PSK of its ticket, and what the
// key log is told.
TEST(KeySchedule, Rfc8448SimpleHandshake) {
  const auto trace = vexa::testing::rfc8448_section("Simple_1RTT_Handshake");
  const Bytes& client_pool = trace.at("Client_RNG_Pool");
  const Bytes& server_pool = trace.at("Server_RNG_Pool");
  // The pool is used in order: bytes 0 to 31 are the hello's random, and bytes 32 to 63 the X25519
  // private key.
  const Bytes client_random(client_pool.begin(), client_pool.begin() + 32);
  // This is a view of client_random, which therefore has to outlive the calls that take it.
  const std::span<const std::uint8_t, 32> random(client_random.data(), 32);
  auto client_key =
      crypto::EcdhKey::from_private(crypto::EcdhCurve::X25519, base::ConstByteSpan(client_pool).subspan(32, 32));
  auto server_key =
      crypto::EcdhKey::from_private(crypto::EcdhCurve::X25519, base::ConstByteSpan(server_pool).subspan(32, 32));
  ASSERT_TRUE(client_key && server_key);
  Bytes ecdhe(32);
  // Having both private keys, the test can work out the shared secret itself and check it before
  // the schedule depends on it.
  ASSERT_TRUE(client_key->agree(server_key->public_key(), ecdhe));
  EXPECT_EQ(ecdhe, hex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d"));

  const Tls13Suite& suite = tls13_aes_128_gcm_sha256();
  TranscriptHash transcript =
      TranscriptHash::start(*suite.hash, without_header(trace.at("Record_ClientHello_1")), false);
  // The handshake secrets cover the ClientHello and ServerHello, so both must be in before
  // current_hash() is taken below.
  transcript.add(trace.at("Message_ServerHello"));

  RecordingKeyLog key_log;
  // Each call works on the result of the one before, so no early or shared-secret stage is left
  // over to be used again; only the handshake stage gets a name.
  HandshakeTrafficSchedule hs = EarlySecretSchedule::without_psk(suite)
                                    .input_shared_secret(SharedSecret(ecdhe))
                                    .derive_handshake_secrets(transcript.current_hash(), key_log, random);
  EXPECT_EQ(bytes_of(hs.client_handshake_traffic_secret()),
            hex("b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21"));
  EXPECT_EQ(bytes_of(hs.server_handshake_traffic_secret()),
            hex("b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38"));

  // The pointers refer to secrets inside hs, so this loop has to run before hs is moved into the
  // next stage.
  struct KeyCase {
    const SecretBlock* secret;
    const char *key, *iv;
  };
  for (const KeyCase& k :
       {KeyCase{&hs.server_handshake_traffic_secret(), "3fdd5724dfc39e0aff66cc9fe23529ca", "5d5842c99dd585ac1462a9a9"},
        KeyCase{&hs.client_handshake_traffic_secret(), "dbc42514e65a0e193820632cb56f54cc",
                "5bd3c71b836e0b76bb73265f"}}) {
    // 16 is the key length of AES-128; the IV is 12 bytes in either case.
    TrafficKeyAndIv material = derive_traffic_key_and_iv(*suite.hkdf, *k.secret, 16);
    EXPECT_EQ(bytes_of(material.key.bytes()), hex(k.key));
    EXPECT_EQ(Bytes(material.iv.begin(), material.iv.end()), hex(k.iv));
  }

  // This needs hs for both Finished keys and leaves the transcript at the server's Finished, which
  // is where the application secrets expect it.
  const Bytes client_fin = check_finished_flights(trace, suite, hs, transcript);
  EXPECT_EQ(Bytes(client_fin.begin() + 4, client_fin.end()),
            hex("a8ec436d677634ae525ac1fcebe11a039ec17694fac6e98527b642f2edd5ce61"));

  // hs is used up here. The client's Finished must not be in the transcript yet, or both
  // application secrets would come out different.
  ApplicationSecretSchedule app = std::move(hs).derive_application_secrets(transcript.current_hash(), key_log, random);
  EXPECT_EQ(bytes_of(app.client_application_traffic_secret()),
            hex("9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5"));
  EXPECT_EQ(bytes_of(app.server_application_traffic_secret()),
            hex("a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643"));
  // The resumption secret, unlike the application secrets, also covers the client's Finished, so
  // the message goes in between the two derivations.
  transcript.add(client_fin);
  // Consumes app and splits it in two: the traffic half keeps the current secrets for records and
  // updates, the resumption half makes ticket PSKs.
  auto [traffic, resumption] = std::move(app).resumption_master_secret(transcript.current_hash());
  EXPECT_EQ(bytes_of(resumption.secret()), hex("7df9f22020c901f59ad28148a76191249b935bf89fe8c9656ec23231c28998f2"));
  // The ticket's nonce is 0000; its PSK is in the trace's session data.
  EXPECT_EQ(bytes_of(resumption.ticket_psk(hex("0000"))),
            hex("4ecd0eb6ec3b4d87f5d6028f922ca4c5851a277fd41311c9e62d2c9492e1c4f3"));

  // The application keys, as the client hands them out.
  const ExtractedTrafficKeys keys = traffic.extract_secrets(Side::Client);
  // For the client, tx comes from the client's application secret and rx from the server's; asking
  // for the other side would swap the two pairs.
  EXPECT_EQ(bytes_of(keys.tx.key.bytes()), hex("17422dda596ed5d9acd890e3c63f5051"));
  EXPECT_EQ(Bytes(keys.tx.iv.begin(), keys.tx.iv.end()), hex("5b78923dee08579033e523d9"));
  EXPECT_EQ(bytes_of(keys.rx.key.bytes()), hex("9f02283b6c9c07efc26bb9f2ac92e356"));
  EXPECT_EQ(Bytes(keys.rx.iv.begin(), keys.rx.iv.end()), hex("cf782b88dd83549aadf1e984"));
  EXPECT_EQ(keys.tx.form, ConnectionTrafficKeys::Form::Aes128Gcm);
  auto server_app_dec = make_decrypter(suite, traffic.current(Side::Server));
  // The sequence is 1 because the server's session ticket was the first record under this key and
  // took 0.
  EXPECT_EQ(opened(*server_app_dec, trace.at("Record_Server_AppData"), 1), trace.at("Server_AppData"));

  const char* expected_names[] = {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                                  "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0", "EXPORTER_SECRET"};
  // The count is fatal on mismatch because the loop and the last check index the lines directly.
  ASSERT_EQ(key_log.lines.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    // The order counts as well as the names: lines are expected in the order the stages derive
    // their secrets, the exporter's last.
    EXPECT_EQ(key_log.lines[i].name, expected_names[i]);
    EXPECT_EQ(key_log.lines[i].client_random, client_random);
  }
  EXPECT_EQ(key_log.lines[4].secret, hex("fe2196410ccfe6f944691fb45b273064be93d52e9f25665fbb26e6c8cb02f604"));
}

// RFC 8448 section 5: the server asks again for a P-256 share. The
// transcript goes on from the first ClientHello's message_hash; the flights
// that follow open and close under the secrets it gives, up to the
// server's close_notify under its application key.
TEST(KeySchedule, Rfc8448HelloRetryRequest) {
  const auto trace = vexa::testing::rfc8448_section("HelloRetryRequest_Handshake");
  const Bytes& client_pool = trace.at("Client_RNG_Pool");
  // The first 32 bytes of the pool, viewed in place; the trace owns them and lives to the end of
  // the test.
  const std::span<const std::uint8_t, 32> random(client_pool.data(), 32);
  // The pool: random, the X25519 key of the first hello, the P-256 key of the second.
  auto client_key =
      crypto::EcdhKey::from_private(crypto::EcdhCurve::P256, base::ConstByteSpan(client_pool).subspan(64, 32));
  ASSERT_TRUE(client_key);
  const Bytes& server_hello = trace.at("Message_ServerHello");
  // The server's share: the 65-byte point ahead of supported_versions at the end.
  const Bytes server_share(server_hello.end() - 6 - 65, server_hello.end() - 6);
  Bytes ecdhe(32);
  // The server's point has 65 bytes, but the shared secret is its product's x coordinate alone, so
  // 32 bytes are enough.
  ASSERT_TRUE(client_key->agree(server_share, ecdhe));

  const Tls13Suite& suite = tls13_aes_128_gcm_sha256();
  TranscriptHash transcript =
      TranscriptHash::start(*suite.hash, without_header(trace.at("Record_ClientHello_1")), false);
  // This has to come after the first ClientHello and before the retry request. It puts a message
  // holding the hello's hash in the hello's place; anything added earlier would be folded into
  // that hash too.
  transcript.rollup_for_hrr();
  // The retry request and both hellos come from the trace as records and lose their headers; the
  // ServerHello is stored as a bare message and goes in as it is.
  transcript.add(without_header(trace.at("Record_HelloRetryRequest")))
      .add(without_header(trace.at("Record_ClientHello_2")))
      .add(server_hello);
  const NoKeyLog no_log;
  HandshakeTrafficSchedule hs = EarlySecretSchedule::without_psk(suite)
                                    .input_shared_secret(SharedSecret(ecdhe))
                                    .derive_handshake_secrets(transcript.current_hash(), no_log, random);
  const Bytes client_fin = check_finished_flights(trace, suite, hs, transcript);
  // The client's Finished stays out of the transcript, and as this test goes no further than the
  // application secrets, it is not added later either.
  ApplicationSecretSchedule app = std::move(hs).derive_application_secrets(transcript.current_hash(), no_log, random);
  auto server_app_dec = make_decrypter(suite, app.server_application_traffic_secret());
  // An alert has two bytes: level 1, warning, and description 0, close_notify. It is the first
  // record under the server's application key here, so the sequence is 0.
  EXPECT_EQ(opened(*server_app_dec, trace.at("Record_Server_CloseNotify"), 0), hex("0100"));
  auto client_app_dec = make_decrypter(suite, app.client_application_traffic_secret());
  EXPECT_EQ(opened(*client_app_dec, trace.at("Record_Client_CloseNotify"), 0), hex("0100"));
}

// OpenSSL's exported keying material of two recorded sessions, from the
// exporter secret its key log gave.
TEST(KeySchedule, ExporterMatchesRecordedSessions) {
  struct Case {
    const char* section;
    const Tls13Suite* suite;
  };
  for (const Case& c : {Case{"TLS_AES_256_GCM_SHA384", &tls13_aes_256_gcm_sha384()},
                        Case{"TLS_AES_128_GCM_SHA256", &tls13_aes_128_gcm_sha256()}}) {
    SCOPED_TRACE(c.section);
    const auto recorded = vexa::testing::tls_data_section("recordings/keymatexport.vec", c.section);
    const Bytes& expected = recorded.at("Keying_Material");
    Bytes out(expected.size());
    // The recorded secret goes straight in, so only the exporter's own two steps are tested and no
    // schedule is run. The sessions were exported without a context.
    ASSERT_TRUE(export_keying_material(*c.suite, SecretBlock::copy_of(recorded.at("Exporter_Secret")), out,
                                       recorded.at("Label"), std::nullopt));
    EXPECT_EQ(out, expected);
  }
}

// The suite under test beside what the oracle needs to follow it: the digest's OpenSSL name and
// its output length.
struct SuiteRow {
  const Tls13Suite* suite;
  const char* digest;
  std::size_t hash_len;
};

// The first and last suite share SHA-256, so their secrets agree for equal input; they differ in
// the AEAD and its key length, 16 against 32 bytes.
std::vector<SuiteRow> suite_rows() {
  return {{&tls13_aes_128_gcm_sha256(), "SHA2-256", 32},
          {&tls13_aes_256_gcm_sha384(), "SHA2-384", 48},
          {&tls13_chacha20_poly1305_sha256(), "SHA2-256", 32}};
}

// A schedule run to its traffic stage over made-up transcript hashes; the
// library's TLS 1.3 KDF walks the same chain. Every suite, the SHA-384 one
// with 48-byte secrets throughout, the key log given only what it wants.
struct ScheduleRun {
  // Optional so that a ScheduleRun can exist before its schedule does; run_schedule() fills it
  // last.
  std::optional<TrafficSecretSchedule> traffic;
  Bytes client_ap, server_ap, exporter, early_binder;
};

// Takes a schedule from the early stage to the traffic stage, copying out the binder key and both
// application secrets on the way, because each move ends the stage that holds them. An empty psk
// selects the schedule without one.
ScheduleRun run_schedule(const SuiteRow& row, const Bytes& psk, const KeyLog& key_log) {
  const std::array<std::uint8_t, 32> random{};
  EarlySecretSchedule early =
      psk.empty() ? EarlySecretSchedule::without_psk(*row.suite) : EarlySecretSchedule::with_psk(*row.suite, psk);
  ScheduleRun run;
  run.early_binder = bytes_of(early.binder_key());
  // The three hashes differ, so a stage given the wrong one yields a different secret.
  const SecretBlock h1 = SecretBlock::copy_of(Bytes(row.hash_len, 0x11));
  const SecretBlock h2 = SecretBlock::copy_of(Bytes(row.hash_len, 0x22));
  const SecretBlock h3 = SecretBlock::copy_of(Bytes(row.hash_len, 0x33));
  ApplicationSecretSchedule app = std::move(early)
                                      .input_shared_secret(SharedSecret(Bytes(row.hash_len, 0x44)))
                                      .derive_handshake_secrets(h1, key_log, random)
                                      .derive_application_secrets(h2, key_log, random);
  run.client_ap = bytes_of(app.client_application_traffic_secret());
  run.server_ap = bytes_of(app.server_application_traffic_secret());
  auto [traffic, resumption] = std::move(app).resumption_master_secret(h3);
  run.traffic.emplace(std::move(traffic));
  return run;
}

TEST(KeySchedule, AgreesWithTheLibraryKdf) {
  for (const SuiteRow& row : suite_rows()) {
    SCOPED_TRACE(row.digest);
    // Without a PSK the early secret is extracted from hash_len zeros, which oracle_extract() puts
    // in for an empty input; the second round uses a real PSK of the same length.
    for (const Bytes& psk : {Bytes{}, Bytes(row.hash_len, 0x55)}) {
      RecordingKeyLog key_log("SERVER_TRAFFIC_SECRET_0");
      ScheduleRun run = run_schedule(row, psk, key_log);
      const Bytes early = vexa::testing::oracle_extract(row.digest, {}, psk, row.hash_len);
      // The binder and the exporter's first step are derived over no messages, which means the
      // hash of empty input and not an empty context.
      const Bytes empty_hash = bytes_of(row.suite->hash->hash({}));
      EXPECT_EQ(run.early_binder,
                vexa::testing::oracle_expand_label(row.digest, early, "res binder", empty_hash, row.hash_len));
      const Bytes handshake = vexa::testing::oracle_extract(row.digest, early, Bytes(row.hash_len, 0x44), row.hash_len);
      // The chain's last extract has no new input, so zeros stand in for it. The salt still comes
      // from the handshake secret, so the PSK and the shared secret both reach the master secret.
      const Bytes master = vexa::testing::oracle_extract(row.digest, handshake, {}, row.hash_len);
      const Bytes h2(row.hash_len, 0x22);
      EXPECT_EQ(run.client_ap,
                vexa::testing::oracle_expand_label(row.digest, master, "c ap traffic", h2, row.hash_len));
      EXPECT_EQ(run.server_ap,
                vexa::testing::oracle_expand_label(row.digest, master, "s ap traffic", h2, row.hash_len));

      // Four of the five names were wanted; each secret has the hash's length.
      ASSERT_EQ(key_log.lines.size(), 4u);
      for (const auto& line : key_log.lines) {
        EXPECT_NE(line.name, "SERVER_TRAFFIC_SECRET_0");
        EXPECT_EQ(line.secret.size(), row.hash_len);
      }
      // The exporter secret is derived last, so it is the log's last line. The expected exports
      // below start from it, after the next line has checked it against the oracle.
      const Bytes exporter = key_log.lines.back().secret;
      EXPECT_EQ(exporter, vexa::testing::oracle_expand_label(row.digest, master, "exp master", h2, row.hash_len));

      // Exporter (RFC 8446 section 7.5): a missing and an empty context agree.
      TrafficSecretSchedule& traffic = *run.traffic;
      const std::string label = "EXPORTER-test";
      const Bytes label_bytes(label.begin(), label.end()), context = hex("01020304");
      // One byte is part of a block, 32 is a whole SHA-256 block, and 77 needs three blocks of
      // SHA-256 or two of SHA-384.
      for (const std::size_t len : {1, 32, 77}) {
        Bytes out(len), none(len), empty(len);
        ASSERT_TRUE(traffic.export_keying_material(out, label_bytes, context));
        // An export takes two expansions: the caller's label over the empty hash gives a secret
        // for that label, then "exporter" over the context's hash gives the output.
        const Bytes per_label =
            vexa::testing::oracle_expand_label(row.digest, exporter, label, empty_hash, row.hash_len);
        EXPECT_EQ(out, vexa::testing::oracle_expand_label(row.digest, per_label, "exporter",
                                                          bytes_of(row.suite->hash->hash(context)), len));
        ASSERT_TRUE(traffic.export_keying_material(none, label_bytes, std::nullopt));
        ASSERT_TRUE(traffic.export_keying_material(empty, label_bytes, base::ConstByteSpan{}));
        EXPECT_EQ(none, empty);
        // With a length of 1, two unrelated outputs match once in 256. All inputs are fixed, so
        // the result repeats from run to run, but a new label or context could bring such a match.
        EXPECT_NE(none, out);
      }
      // The same 255-block limit as HKDF: 8160 bytes pass and 8161 are refused for SHA-256, 12240
      // and 12241 for SHA-384.
      Bytes most(255 * row.hash_len), over(255 * row.hash_len + 1, 0xEE);
      EXPECT_TRUE(traffic.export_keying_material(most, label_bytes, std::nullopt));
      EXPECT_EQ(traffic.export_keying_material(over, label_bytes, std::nullopt).error(),
                codec::TlsError::general("exporting too much"));
      // A refused export leaves the caller's buffer as it was.
      EXPECT_EQ(over, Bytes(over.size(), 0xEE));
      Bytes some(8);
      // The longest label is still accepted; one byte more gives an error of its own, although the
      // output length is fine.
      EXPECT_TRUE(traffic.export_keying_material(some, Bytes(kMaxLabelLen, 'x'), std::nullopt));
      EXPECT_EQ(traffic.export_keying_material(some, Bytes(kMaxLabelLen + 1, 'x'), std::nullopt).error(),
                codec::TlsError::general("exporter label too long"));
    }
  }
}

// Key updates replace one side's secret at a time with its "traffic upd";
// the exporter secret never changes.
TEST(KeySchedule, KeyUpdatesMoveOneSide) {
  for (const SuiteRow& row : suite_rows()) {
    SCOPED_TRACE(row.digest);
    const NoKeyLog no_log;
    ScheduleRun run = run_schedule(row, {}, no_log);
    TrafficSecretSchedule& traffic = *run.traffic;
    Bytes before(16), after(16);
    // Taken before any update, to be compared with the same export once both sides have moved on.
    ASSERT_TRUE(traffic.export_keying_material(before, hex("6c"), std::nullopt));
    // The expected secret is worked out from the copy in run.client_ap, since the schedule
    // replaces its own when it is asked for the next. The context is empty, not a hash.
    const Bytes next = vexa::testing::oracle_expand_label(row.digest, run.client_ap, "traffic upd", {}, row.hash_len);
    EXPECT_EQ(bytes_of(traffic.next_application_traffic_secret(Side::Client)), next);
    // The call above both returned the new secret and made it current.
    EXPECT_EQ(bytes_of(traffic.current(Side::Client)), next);
    EXPECT_EQ(bytes_of(traffic.current(Side::Server)), run.server_ap);
    // The kernel hand-off's update gives the keys of the following secret.
    const ConnectionTrafficKeys updated = traffic.update_secrets(Side::Server);
    const Bytes server_next =
        vexa::testing::oracle_expand_label(row.digest, run.server_ap, "traffic upd", {}, row.hash_len);
    EXPECT_EQ(bytes_of(traffic.current(Side::Server)), server_next);
    // The keys must come from server_next, the secret after the update; keys of run.server_ap
    // would be one step behind. The key length follows the suite: 16, 32 and 32 bytes.
    EXPECT_EQ(bytes_of(updated.key.bytes()),
              vexa::testing::oracle_expand_label(row.digest, server_next, "key", {}, row.suite->aead->key_len()));
    EXPECT_EQ(Bytes(updated.iv.begin(), updated.iv.end()),
              vexa::testing::oracle_expand_label(row.digest, server_next, "iv", {}, 12));
    ASSERT_TRUE(traffic.export_keying_material(after, hex("6c"), std::nullopt));
    EXPECT_EQ(before, after);

    // What one side seals under the new secret the other opens.
    auto enc = make_encrypter(*row.suite, traffic.current(Side::Client));
    auto dec = make_decrypter(*row.suite, traffic.current(Side::Client));
    const Bytes data = hex("68656c6c6f");
    const base::ConstByteSpan pieces[] = {data};
    auto sealed =
        enc->encrypt(PlainRecord{codec::ContentType::ApplicationData, codec::ProtocolVersion::TLSv1_2, pieces}, 0);
    ASSERT_TRUE(sealed);
    // The sealed bytes begin with the record header, which opened() expects and strips.
    EXPECT_EQ(opened(*dec, sealed->bytes, 0), data);
  }
}

}  // namespace
}  // namespace vexa::tls::keys
