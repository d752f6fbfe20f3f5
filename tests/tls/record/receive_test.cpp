// The receive path: record header checks, decryption, handshake joining,
// the limits on what a peer may send and the alert each failure draws.
#include <gtest/gtest.h>

#include "support/tls_data.hpp"
#include "records.hpp"

namespace vexa::tls::record {
namespace {

using codec::AlertDescription;
using codec::ContentType;
using codec::InvalidMessage;
using codec::PeerMisbehaved;
using codec::ProtocolVersion;
using codec::TlsError;
using testing::Bytes;
using testing::concat;
using testing::handshake;
using testing::Harness;
using testing::hex;
using testing::kKeys;
using testing::record;
using testing::seal13;

// Each is a whole plaintext record: type 0x15, version 0x0303, length 2, level 2 for fatal, then
// the description. 0x32 is 50, decode_error; 0x14 is 20, bad_record_mac; 0x0a is 10,
// unexpected_message.
const Bytes kDecodeErrorAlert = hex("15 0303 0002 0232");
const Bytes kBadRecordMacAlert = hex("15 0303 0002 0214");
const Bytes kUnexpectedMessageAlert = hex("15 0303 0002 020a");

TlsError invalid(InvalidMessage::Kind kind) { return TlsError(InvalidMessage(kind)); }

std::vector<Bytes> handshake_payloads(const std::vector<testing::Seen>& seen) {
  std::vector<Bytes> out;
  for (const auto& s : seen) {
    // A non-fatal check, so a message of the wrong type is reported and its payload still lands in
    // the list, which keeps the later comparison readable.
    EXPECT_EQ(s.typ, ContentType::Handshake);
    out.push_back(s.payload);
  }
  return out;
}

TEST(RecordReceive, HeaderChecks) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<TlsError> error;  // none: no failure
    Bytes sent;
    // How many messages reached the state. The accepted version cases carry 00000000, a whole
    // handshake message of type 0 with no body, and so count one.
    std::size_t messages;
  };
  // Length 0x4800 is 18,432 and is refused from the five header bytes alone, while 0x47ff is
  // 18,431 and merely waits for the rest. A header of two bytes is not judged at all yet.
  const Case cases[] = {
      {"length 18,432", hex("17 0303 4800"), invalid(InvalidMessage::Kind::MessageTooLarge), kDecodeErrorAlert, 0},
      {"length 18,431 waits for its body", hex("17 0303 47ff 00"), std::nullopt, {}, 0},
      {"content type 0x19", hex("19 0303 0001 00"), invalid(InvalidMessage::Kind::InvalidContentType),
       kDecodeErrorAlert, 0},
      {"content type 0x13", hex("13 0303 0001 00"), invalid(InvalidMessage::Kind::InvalidContentType),
       kDecodeErrorAlert, 0},
      {"version 0x0399", hex("16 0399 0004 00000000"), std::nullopt, {}, 1},
      {"version of DTLS 1.2", hex("16 fefd 0004 00000000"), std::nullopt, {}, 1},
      {"version 0x0400", hex("16 0400 0004 00000000"), invalid(InvalidMessage::Kind::UnknownProtocolVersion),
       kDecodeErrorAlert, 0},
      {"empty handshake record", hex("16 0303 0000"), invalid(InvalidMessage::Kind::InvalidEmptyPayload),
       kDecodeErrorAlert, 0},
      {"empty alert record", hex("15 0303 0000"), invalid(InvalidMessage::Kind::InvalidEmptyPayload), kDecodeErrorAlert,
       0},
      {"empty application data passes", hex("17 0303 0000"), std::nullopt, {}, 1},
      {"header cut short", hex("16 03"), std::nullopt, {}, 0},
      {"one-byte alert", hex("15 0303 0001 02"), invalid(InvalidMessage::Kind::MissingData), kDecodeErrorAlert, 0},
      {"three-byte alert", hex("15 0303 0003 020a00"), invalid(InvalidMessage::Kind::TrailingData), kDecodeErrorAlert,
       0},
      {"ChangeCipherSpec 02", hex("14 0303 0001 02"), invalid(InvalidMessage::Kind::InvalidCcs), kDecodeErrorAlert, 0},
      {"ChangeCipherSpec 0101", hex("14 0303 0002 0101"), invalid(InvalidMessage::Kind::TrailingData),
       kDecodeErrorAlert, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failure sticks to its connection, so each case needs a harness of its own.
    Harness h;
    auto result = h.feed(c.bytes);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), c.error->kind());
      // The expected errors are all built from an InvalidMessage, so the inner kind is what tells
      // one case from another.
      EXPECT_EQ(result.error().detail<InvalidMessage>()->kind(), c.error->detail<InvalidMessage>()->kind());
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    }
    EXPECT_EQ(h.sent(), c.sent);
    EXPECT_EQ(h.seen.size(), c.messages);
  }
}

TEST(RecordReceive, FailureIsPermanent) {
  Harness h;
  auto first = h.feed(hex("17 0303 4800"));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "received corrupt message of type MessageTooLarge");
  // Takes the first alert away, so the empty check below speaks for the second feed alone.
  h.sent();
  // This record is well formed, so the error it returns can only be the remembered one.
  auto again = h.feed(record(0x17, 0x0303, hex("01")));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), first.error());
  EXPECT_TRUE(h.sent().empty());
  EXPECT_TRUE(h.seen.empty());
}

TEST(RecordReceive, EmptyFragmentsInARow) {
  const Bytes empty = record(0x17, 0x0303, {});
  const Bytes one = record(0x17, 0x0303, hex("01"));
  struct Case {
    std::size_t before, after;  // empty records around one non-empty record (or none)
    bool with_data;
    bool ok;
  };
  // Thirty-two empty records in a row pass and the 33rd fails. In the third case 64 are sent, but
  // the data record between the halves starts the count again; 20 + 13 with nothing between them
  // is a run of 33.
  const Case cases[] = {{32, 0, false, true}, {33, 0, false, false}, {32, 32, true, true}, {20, 13, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    Bytes stream;
    for (std::size_t i = 0; i < c.before; ++i) stream = concat({stream, empty});
    if (c.with_data) stream = concat({stream, one});
    for (std::size_t i = 0; i < c.after; ++i) stream = concat({stream, empty});
    Harness h;
    auto result = h.feed(stream);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error(), TlsError(PeerMisbehaved::TooManyEmptyFragments));
    }
  }
  // Encrypted records with nothing inside count the same.
  Harness h;
  h.tls13_decrypting();
  Bytes stream;
  // The padding goes 0, 1, 2, 0 and so on: a record that holds only padding is still an empty one.
  for (std::uint64_t seq = 0; seq < 33; ++seq) stream = concat({stream, seal13(kKeys, seq, 0x17, {}, seq % 3)});
  EXPECT_EQ(h.feed(stream).error(), TlsError(PeerMisbehaved::TooManyEmptyFragments));
}

TEST(RecordReceive, HandshakeMessagesAreJoinedAndSplit) {
  // With its four-byte header this makes 303 bytes. The length 299 is 00 01 2b, so records of 1, 2
  // and 300 bytes split the handshake header itself: the type, then 00 01, then 2b with the body.
  Bytes body(299);
  // Counting bytes show a piece that was lost, doubled or joined in the wrong order, which a
  // constant fill would hide.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i);
  const Bytes hello = handshake(1, body);  // 303 bytes
  const Bytes finished = handshake(20, Bytes(32, 0xF1));
  const Bytes ticket = handshake(4, Bytes(200, 0x71));
  const auto cut = [](const Bytes& b, std::size_t from, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  const auto hs = [](const Bytes& payload) { return record(0x16, 0x0303, payload); };
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> messages;
  };
  // The ticket is 204 bytes, cut as 2 + 100 + 102 in the third case, so its first piece ends
  // before its length is complete. In the fourth case a message that needed joining is followed by
  // a whole one in the same record.
  const Case cases[] = {
      {"records of 1, 2 and 300 bytes",
       concat({hs(cut(hello, 0, 1)), hs(cut(hello, 1, 2)), hs(cut(hello, 3, 300))}),
       {hello}},
      {"two messages in one record", hs(concat({finished, ticket})), {finished, ticket}},
      {"second message continues in the next record",
       concat({hs(concat({finished, cut(ticket, 0, 2)})), hs(cut(ticket, 2, 100)), hs(cut(ticket, 102, 102))}),
       {finished, ticket}},
      {"message ends where the next one begins in the same record",
       concat({hs(cut(hello, 0, 10)), hs(concat({cut(hello, 10, 293), finished}))}),
       {hello, finished}},
      {"empty handshake message", hs(concat({handshake(0, {}), finished})), {handshake(0, {}), finished}},
  };
  for (const Case& c : cases) {
    // One and seven bytes at a time cut record headers and bodies at many places; the last step
    // delivers the whole stream at once. The messages must come out the same.
    for (const std::size_t step : {std::size_t{1}, std::size_t{7}, c.stream.size()}) {
      SCOPED_TRACE(std::string(c.name) + " in steps of " + std::to_string(step));
      Harness h;
      auto result = h.feed(c.stream, step);
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(handshake_payloads(h.seen), c.messages);
      // With the last message whole, nothing is pending and no byte may stay behind in the receive
      // buffer.
      EXPECT_TRUE(h.common().handshake_aligned);
      EXPECT_EQ(h.conn->read_buffer().used(), 0u);
    }
  }
}

TEST(RecordReceive, EncryptedHandshakeFragmentsAreJoined) {
  // The tag and padding between the fragments must not end up inside the
  // joined message.
  const Bytes certificate = handshake(11, Bytes(5000, 0xCE));
  const Bytes verify = handshake(15, Bytes(70, 0x0F));
  // The certificate takes 5,004 bytes and the verify message 74, 5,078 in all. In steps of 1,500
  // that is four records, the last of 578 bytes: it ends the certificate after 504 bytes and holds
  // the whole of the verify message.
  const Bytes flight = concat({certificate, verify});
  Bytes stream;
  std::uint64_t seq = 0;
  for (std::size_t at = 0; at < flight.size(); at += 1500, ++seq) {
    const std::size_t n = std::min<std::size_t>(1500, flight.size() - at);
    // The padding grows with the sequence number, 0, 5, 10 and 15 bytes, so the gap to close
    // between two fragments is different each time.
    stream = concat({stream, seal13(kKeys, seq, 0x16,
                                    Bytes(flight.begin() + static_cast<std::ptrdiff_t>(at),
                                          flight.begin() + static_cast<std::ptrdiff_t>(at + n)),
                                    seq * 5)});
  }
  Harness h;
  h.tls13_decrypting();
  auto result = h.feed(stream, 1000);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(handshake_payloads(h.seen), (std::vector<Bytes>{certificate, verify}));
  EXPECT_EQ(h.seen[0].version, ProtocolVersion::TLSv1_3);
  // `seq` ended at 4, one number for each record opened, however many messages the records held.
  EXPECT_EQ(h.common().record_layer.read_seq(), seq);
}

TEST(RecordReceive, OversizeHandshakeMessages) {
  struct Case {
    const char* name;
    Bytes stream;
    bool ok;
  };
  // The length is the three bytes after the type: 01 00 00 is 65,536 and is refused as soon as it
  // can be read, before a byte of the body. When the header is split over two records, that is at
  // the second one. 00 ff ff is 65,535 and still allowed.
  const Case cases[] = {
      {"65,536 announced", record(0x16, 0x0303, hex("01 010000")), false},
      {"65,536 announced over two records",
       concat({record(0x16, 0x0303, hex("0101")), record(0x16, 0x0303, hex("0000"))}), false},
      {"behind a whole message", record(0x16, 0x0303, concat({handshake(20, Bytes(4)), hex("04 ffffff")})), false},
      {"65,535 announced waits", record(0x16, 0x0303, hex("01 00ffff 00")), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto result = h.feed(c.stream);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error(), invalid(InvalidMessage::Kind::HandshakePayloadTooLarge));
      EXPECT_EQ(result.error().message(), "received corrupt message of type HandshakePayloadTooLarge");
    }
    EXPECT_TRUE(h.sent().empty()) << "no alert for a message too large to join";
  }
}

TEST(RecordReceive, NothingInterleavesWithAPartialHandshakeMessage) {
  // Type 0x14 announces 0x20, or 32, body bytes and brings only two, so the message stays pending
  // when the next record comes.
  const Bytes partial = record(0x16, 0x0303, hex("14 000020 0102"));
  // Application data, an alert and a ChangeCipherSpec, each well formed by itself: what is wrong
  // is only where they stand. The unfinished message never reaches the state, so `seen` stays
  // empty.
  const Bytes others[] = {record(0x17, 0x0303, hex("01")), record(0x15, 0x0303, hex("0100")),
                          record(0x14, 0x0303, hex("01"))};
  for (const Bytes& other : others) {
    Harness h;
    h.common().negotiated_version = ProtocolVersion::TLSv1_3;
    auto result = h.feed(concat({partial, other}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), TlsError(PeerMisbehaved::MessageInterleavedWithHandshakeMessage));
    EXPECT_FALSE(h.common().handshake_aligned);
    EXPECT_TRUE(h.seen.empty());
  }
}

TEST(RecordReceive, KeysChangeOnlyBetweenWholeMessages) {
  Harness h;
  ASSERT_TRUE(h.feed(record(0x16, 0x0303, handshake(20, Bytes(32)))).has_value());
  EXPECT_TRUE(h.common().check_aligned_handshake().has_value());
  // One body byte of the announced 32. The feed succeeds, since a message may well continue in a
  // later record; only a change of keys at this point is refused.
  ASSERT_TRUE(h.feed(record(0x16, 0x0303, hex("14 000020 00"))).has_value());
  // The check sends the alert itself, so a caller about to change keys has only to pass the error
  // on.
  auto checked = h.common().check_aligned_handshake();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), TlsError(PeerMisbehaved::KeyEpochWithPendingFragment));
  EXPECT_EQ(h.sent(), kUnexpectedMessageAlert);
}

TEST(RecordReceive, PlaintextAlertsBeforeTheFirstDecryptedRecord) {
  struct Case {
    const char* name;
    bool decrypted_one_first;
    Bytes alert;
    std::optional<TlsError> error;
    Bytes sent;
  };
  // 0x0228 is a fatal alert with description 40, handshake_failure. A decrypter is already
  // installed, yet a two-byte alert body is still read as plaintext until the first record has
  // been opened. Any other length, or any later record, is treated as ciphertext and fails to
  // decrypt.
  const Case cases[] = {
      {"two bytes",
       false,
       record(0x15, 0x0303, hex("0228")),
       TlsError::alert_received(AlertDescription::HandshakeFailure),
       {}},
      {"three bytes", false, record(0x15, 0x0303, hex("022800")), TlsError(TlsError::Kind::DecryptError),
       kBadRecordMacAlert},
      {"after a decrypted record", true, record(0x15, 0x0303, hex("0228")), TlsError(TlsError::Kind::DecryptError),
       kBadRecordMacAlert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.tls13_decrypting();
    Bytes stream = c.alert;
    // Opening this record first is what ends the allowance for a plaintext alert.
    if (c.decrypted_one_first) stream = concat({seal13(kKeys, 0, 0x17, hex("aa")), c.alert});
    auto result = h.feed(stream);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), *c.error);
    EXPECT_EQ(h.sent(), c.sent);
    // The count rises only where decryption was tried and failed, which in this table is just
    // where an alert goes out. An alert received from the peer is answered with none.
    EXPECT_EQ(h.decrypt_errors, c.sent.empty() ? 0 : 1);
  }
}

TEST(RecordReceive, Tls12RecordsAllowNoPlaintextAlert) {
  // The four fixed bytes of the TLS 1.2 GCM nonce; the other eight travel in each record.
  const Bytes fixed_iv = hex("a1a2a3a4");
  Harness h;
  h.common().negotiated_version = ProtocolVersion::TLSv1_2;
  h.common().may_receive_app_data = true;
  // Preparing only installs the keys; records are treated as encrypted from start_decrypting on.
  // The order matters, as the second call has to find a decrypter in place.
  h.common().record_layer.prepare_decrypter(keys::tls12_aes128_gcm().decrypter(keys::TrafficKey(kKeys.key), fixed_iv));
  h.common().record_layer.start_decrypting();
  auto result = h.feed(concat({testing::seal12(kKeys.key, fixed_iv, 0, 0x17, hex("0102")),
                               testing::seal12(kKeys.key, fixed_iv, 1, 0x17, hex("03"))}));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(testing::drain(h.common().received_plaintext), hex("010203"));
  // Two records have been opened by now, so the alert body is taken as ciphertext. Two bytes
  // cannot hold a tag, and the record fails like a forged one.
  EXPECT_EQ(h.feed(record(0x15, 0x0303, hex("0228"))).error(), TlsError(TlsError::Kind::DecryptError));
  EXPECT_EQ(h.sent(), kBadRecordMacAlert);
}

TEST(RecordReceive, CompatibilityChangeCipherSpec) {
  const Bytes ccs = hex("14 0303 0001 01");
  {
    Harness h;
    h.tls13_decrypting();
    // Two are dropped without a word to the state, although a decrypter is installed and these
    // records are plaintext. The third one below is refused, and no alert is sent for it.
    auto result = h.feed(concat({ccs, ccs}));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(h.seen.empty());
    result = h.feed(ccs);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), TlsError(PeerMisbehaved::IllegalMiddleboxChangeCipherSpec));
    EXPECT_TRUE(h.sent().empty());
  }
  {
    Harness h;
    h.tls13_decrypting();
    // Only a body of exactly 01 is dropped. Another value is refused at the first record and,
    // unlike one record too many, draws an alert.
    EXPECT_EQ(h.feed(hex("14 0303 0001 02")).error(), TlsError(PeerMisbehaved::IllegalMiddleboxChangeCipherSpec));
    EXPECT_EQ(h.sent(), kUnexpectedMessageAlert);
  }
  {
    // Once application data may flow a ChangeCipherSpec is the state's to
    // refuse, and the refusal draws unexpected_message.
    Harness h;
    h.tls13_decrypting();
    h.common().may_receive_app_data = true;
    h.state->fail_with = TlsError::inappropriate_message({ContentType::ApplicationData}, ContentType::ChangeCipherSpec);
    auto result = h.feed(ccs);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), TlsError::Kind::InappropriateMessage);
    ASSERT_EQ(h.seen.size(), 1u);
    EXPECT_EQ(h.seen[0].typ, ContentType::ChangeCipherSpec);
    EXPECT_EQ(h.sent(), kUnexpectedMessageAlert);
  }
}

TEST(RecordReceive, HandshakeStateErrors) {
  struct Case {
    TlsError error;
    Bytes sent;
  };
  // The alert depends on the kind of error the state returns: a message that does not fit draws
  // unexpected_message here, while a PeerMisbehaved from the state is returned with nothing sent
  // by the receive path.
  const Case cases[] = {
      {TlsError::inappropriate_handshake_message({codec::HandshakeType::ServerHello}, codec::HandshakeType::Finished),
       kUnexpectedMessageAlert},
      {TlsError(PeerMisbehaved::SelectedUnofferedCipherSuite), {}},
  };
  for (const Case& c : cases) {
    Harness h;
    h.state->fail_with = c.error;
    auto result = h.feed(record(0x16, 0x0303, handshake(20, Bytes(32))));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(h.sent(), c.sent);
  }
}

TEST(RecordReceive, RenegotiationRequestsAreRefused) {
  const Bytes hello_request = record(0x16, 0x0303, handshake(0, {}));
  const Bytes client_hello = record(0x16, 0x0303, handshake(1, Bytes(40)));
  // Level 1 is a warning, so the connection goes on; 0x64 is 100, no_renegotiation.
  const Bytes no_renegotiation = hex("15 0303 0002 0164");
  struct Case {
    Side side;
    Bytes request;
  };
  for (const Case& c : {Case{Side::Client, hello_request}, Case{Side::Server, client_hello}}) {
    Harness h(c.side);
    h.common().negotiated_version = ProtocolVersion::TLSv1_2;
    // Under TLS 1.2, a hello that arrives once application data may flow asks for a renegotiation.
    h.common().may_receive_app_data = true;
    // The first request is answered with the warning and kept from the state, and the feed
    // succeeds.
    ASSERT_TRUE(h.feed(c.request).has_value());
    EXPECT_EQ(h.sent(), no_renegotiation);
    EXPECT_TRUE(h.seen.empty());
    // The second request is fatal. The earlier call of `sent` emptied the output, so the check
    // after this one shows that no further alert went out.
    EXPECT_EQ(h.feed(c.request).error(), TlsError(PeerMisbehaved::TooManyRenegotiationRequests));
    EXPECT_TRUE(h.sent().empty());
  }
  // The other side's hello, and any hello under TLS 1.3, go to the state.
  Harness h(Side::Server);
  h.common().negotiated_version = ProtocolVersion::TLSv1_2;
  h.common().may_receive_app_data = true;
  // A HelloRequest is something a server sends, so a server that gets one does not treat it as a
  // renegotiation request and lets its state decide.
  ASSERT_TRUE(h.feed(hello_request).has_value());
  EXPECT_EQ(h.seen.size(), 1u);
}

TEST(RecordReceive, DecryptionFailures) {
  Bytes tampered = seal13(kKeys, 0, 0x17, hex("0102"));
  // Five header bytes and two content bytes come first, so index 7 is the encrypted inner type.
  // One flipped bit there must be caught by the tag, before the type is looked at.
  tampered[7] ^= 1;
  // With the inner type byte this makes 16,386 bytes of inner plaintext, one more than allowed.
  // Its tag is good, so the length alone is at fault and the alert is 22, record_overflow.
  Bytes oversize = seal13(kKeys, 0, 0x17, Bytes(16385));
  struct Case {
    const char* name;
    Bytes stream;
    bool encrypting;
    TlsError error;
    std::uint8_t alert;
  };
  // A fresh decrypter expects sequence number 0. A record sealed as number 1 therefore fails, and
  // so does the replay, whose second copy is sealed as 0 but opened as 1.
  const Case cases[] = {
      {"bad tag", tampered, false, TlsError(TlsError::Kind::DecryptError), 20},
      {"bad tag, alert protected", tampered, true, TlsError(TlsError::Kind::DecryptError), 20},
      {"wrong sequence number", seal13(kKeys, 1, 0x17, hex("01")), false, TlsError(TlsError::Kind::DecryptError), 20},
      {"replayed record", concat({seal13(kKeys, 0, 0x17, hex("01")), seal13(kKeys, 0, 0x17, hex("01"))}), false,
       TlsError(TlsError::Kind::DecryptError), 20},
      {"too short for a tag", record(0x17, 0x0303, Bytes(10)), false, TlsError(TlsError::Kind::DecryptError), 20},
      {"inner plaintext over 16,385 bytes", oversize, false, TlsError(TlsError::Kind::PeerSentOversizedRecord), 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.tls13_decrypting();
    // With an encrypter running, the alert must leave protected as well, so the check below opens
    // it instead of comparing plain bytes.
    if (c.encrypting) {
      h.common().record_layer.prepare_encrypter(kKeys.encrypter(), kSeqSoftLimit);
      h.common().record_layer.start_encrypting();
    }
    auto result = h.feed(c.stream);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    const Bytes sent = h.sent();
    if (c.encrypting) {
      // The alert is the first record this side has sealed, hence sequence number 0.
      auto opened = testing::open13(kKeys, 0, sent);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(opened->type, 0x15);
      EXPECT_EQ(opened->content, (Bytes{2, c.alert}));
    } else {
      EXPECT_EQ(sent, (Bytes{0x15, 3, 3, 0, 2, 2, c.alert}));
    }
  }
}

TEST(RecordReceive, LastReadSequenceNumberClosesTheConnection) {
  Harness h;
  h.tls13_decrypting();
  h.common().may_receive_app_data = true;
  // Jumps to just below the limit, which could not be reached by feeding records. The sealed
  // records below must use the same numbers to open.
  h.common().record_layer.set_read_seq_for_test(kSeqSoftLimit - 1);
  ASSERT_TRUE(h.feed(seal13(kKeys, kSeqSoftLimit - 1, 0x17, hex("01"))).has_value());
  EXPECT_TRUE(h.sent().empty());
  // The record at the limit is still opened and delivered; what it adds is our close_notify, a
  // warning with description 0. The record before it sent nothing.
  ASSERT_TRUE(h.feed(seal13(kKeys, kSeqSoftLimit, 0x17, hex("02"))).has_value());
  EXPECT_EQ(h.sent(), hex("15 0303 0002 0100"));
  EXPECT_TRUE(h.common().sent_close_notify);
  EXPECT_EQ(h.seen.size(), 2u);
}

TEST(RecordReceive, RejectedEarlyDataIsSkippedWithinTheBudget) {
  const Bytes early = record(0x17, 0x0303, Bytes(50, 0xEE));
  {
    Harness h(Side::Server);
    h.tls13_decrypting();
    // The budget counts record bodies without their five-byte headers: two of 50 bytes use up 100
    // exactly. Were the headers counted, the second record would already exceed it.
    h.common().record_layer.trial_decrypt_budget() = 100;
    ASSERT_TRUE(h.feed(concat({early, early})).has_value());
    // Zero left is not the same as no budget: the value is still set, and the next record that
    // fails to open is over it.
    EXPECT_EQ(h.common().record_layer.trial_decrypt_budget(), 0u);
    EXPECT_EQ(h.feed(early).error(), TlsError(TlsError::Kind::DecryptError));
    EXPECT_EQ(h.sent(), kBadRecordMacAlert);
  }
  {
    // The client's Finished ends the skipping.
    Harness h(Side::Server);
    h.tls13_decrypting();
    h.common().record_layer.trial_decrypt_budget() = 1000;
    // The skipped record uses up no sequence number, as the Finished sealed as number 0 opens
    // right after it. With that message whole the budget is cleared, not just left unused.
    ASSERT_TRUE(h.feed(concat({early, seal13(kKeys, 0, 0x16, handshake(20, Bytes(32)))})).has_value());
    EXPECT_FALSE(h.common().record_layer.trial_decrypt_budget().has_value());
    EXPECT_EQ(h.seen.size(), 1u);
  }
  {
    Harness h(Side::Server);
    h.tls13_decrypting();
    h.common().record_layer.trial_decrypt_budget() = 1000;
    // The first record opens but holds one body byte of 32, so the skipping has not ended. A
    // record that cannot be opened is then an interruption of a handshake message, which is
    // reported as such and not skipped.
    auto result = h.feed(concat({seal13(kKeys, 0, 0x16, hex("14 000020 00")), early}));
    EXPECT_EQ(result.error(), TlsError(PeerMisbehaved::RejectedEarlyDataInterleavedWithHandshakeMessage));
  }
}

TEST(RecordReceive, CloseNotifyEndsTheStream) {
  Harness h;
  h.tls13_decrypting();
  h.common().may_receive_app_data = true;
  // Behind the close_notify come a good record and a header with the forbidden length 18,432.
  // Either would show if it were looked at: the one as more plaintext, the other as a failure.
  const Bytes stream = concat({seal13(kKeys, 0, 0x17, hex("68656c6c6f")), seal13(kKeys, 1, 0x15, hex("0100")),
                               seal13(kKeys, 2, 0x17, hex("6d6f7265")), hex("17 0303 4800")});
  auto result = h.feed(stream);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // Five bytes are ready to read, those sent before the close, and the peer counts as closed.
  EXPECT_EQ(*result, (IoStatus{0, 5, true}));
  EXPECT_EQ(h.seen.size(), 1u);
  Bytes buf(16);
  TlsReader reader = h.conn->reader();
  EXPECT_EQ(reader.read(buf).value(), 5u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5), hex("68656c6c6f"));
  // A read of 0 is the clean end, given only after the five bytes are gone.
  EXPECT_EQ(h.conn->reader().read(buf).value(), 0u);
  testing::ScriptedReader more;
  more.push(hex("17 0303 0001 00"));
  // The reader has a whole record to give, but after the close nothing more is taken from it.
  EXPECT_EQ(h.conn->read_tls(more).value(), 0u);
}

TEST(RecordReceive, EndOfStreamWithoutCloseNotify) {
  // A stream cut inside a record, or between records, is no clean end, and
  // the data before the cut is still read.
  for (const Bytes& tail : {Bytes{}, hex("17 0303 0010 aaaa")}) {
    Harness h;
    testing::ScriptedReader reader;
    reader.push(concat({record(0x17, 0x0303, hex("0102")), tail}));
    reader.eof = true;
    // Reads until the 0 that marks the end of the transport. Nothing is processed in between, so
    // the data and the end are both known when processing starts.
    while (h.conn->read_tls(reader).value() > 0) {
    }
    // The cut record announces 16 bytes and brings two, yet processing succeeds: the missing end
    // is reported to the one who reads the plaintext, and only once the two whole bytes have been
    // handed out.
    ASSERT_TRUE(h.conn->process_new_packets().has_value());
    EXPECT_TRUE(h.common().saw_eof);
    Bytes buf(4);
    EXPECT_EQ(h.conn->reader().read(buf).value(), 2u);
    EXPECT_EQ(h.conn->reader().read(buf).error().kind(), base::IoErrorKind::UnexpectedEof);
  }
}

// While records stream in, one read takes several of them whole; the next
// read without streaming goes back to a single record's room.
TEST(RecordReceive, StreamingReadTakesSeveralRecords) {
  Harness h;
  h.tls13_decrypting();
  Bytes stream;
  Bytes expected;
  for (std::uint64_t seq = 0; seq < 5; ++seq) {
    const Bytes content(16384, static_cast<std::uint8_t>(0xa0 + seq));
    // Each sealed record is 5 + 16,384 + 1 + 16 = 16,406 bytes long, 82,030 for the five.
    stream = concat({stream, seal13(kKeys, seq, 0x17, content)});
    expected = concat({expected, content});
  }
  testing::ScriptedReader reader;
  reader.push(stream);

  auto room = h.conn->read_space(true);
  ASSERT_TRUE(room.has_value());
  ASSERT_EQ(room->size(), kStreamingReadLen);
  const std::size_t first = reader.read(*room).value();
  // The room is only lent storage; the bytes written into it count as received once they are
  // committed, so this must come before processing.
  h.conn->commit_read(first);
  ASSERT_TRUE(h.conn->process_new_packets().has_value());
  // Every whole record in the room is opened at once; the cut one waits.
  const std::size_t whole = kStreamingReadLen / (stream.size() / 5);
  Bytes got = testing::drain(h.common().received_plaintext);
  EXPECT_EQ(got.size(), whole * 16384);
  EXPECT_GT(h.conn->read_buffer().used(), 0u);

  // Asking for an ordinary read shrinks the storage although part of a record is still buffered.
  // Those bytes must be kept, which the final comparison proves.
  room = h.conn->read_space(false);
  ASSERT_TRUE(room.has_value());
  EXPECT_LE(h.conn->read_buffer().allocated(), kMaxRecordLen);
  for (;;) {
    auto n = h.conn->read_tls(reader);
    // Once the script is used up the reader gives an error and not an end of stream, and this
    // leaves the loop.
    if (!n) break;
    ASSERT_TRUE(h.conn->process_new_packets().has_value());
    got = concat({got, testing::drain(h.common().received_plaintext)});
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(h.conn->read_buffer().used(), 0u);
}

// Plaintext is handed out of the receive buffer where it was decrypted: it
// must come out whole and in order wherever a read cuts the records, whether
// the reader takes it before the next read or lets it pile up (the buffer
// then moves under it), and a fatal alert after it takes nothing of it.
TEST(RecordReceive, PlaintextSurvivesEveryCut) {
  const Bytes first(300, 0x11);
  const Bytes second = hex("22");
  const Bytes third(40, 0x33);
  // The fatal alert 02 0a stands before the last record, so the byte 44 must never come out and is
  // missing from `expected`.
  const Bytes stream =
      concat({seal13(kKeys, 0, 0x17, first), seal13(kKeys, 1, 0x17, second), seal13(kKeys, 2, 0x17, third),
              seal13(kKeys, 3, 0x15, hex("020a")), seal13(kKeys, 4, 0x17, hex("44"))});
  const Bytes expected = concat({first, second, third});
  for (const bool take_each : {true, false}) {
    for (const bool streaming : {true, false}) {
      // Cuts at 0 and at the full size leave the stream in one piece; the others split it once, at
      // every offset, inside headers, tags and padding-free bodies alike.
      for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(::testing::Message() << "cut " << cut << (take_each ? ", taken each read" : ", left to pile up")
                                          << (streaming ? ", streaming" : ""));
        Harness h;
        h.tls13_decrypting();
        h.common().may_receive_app_data = true;
        testing::ScriptedReader reader;
        // An empty piece would read as the end of the stream.
        if (cut > 0) reader.push(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)));
        if (cut < stream.size()) reader.push(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end()));
        Bytes got;
        // Starts as a success so that the loop is entered. It ends when processing fails or the
        // script runs dry, and the checks below demand that it was the failure.
        codec::TlsResult<IoStatus> processed = IoStatus{};
        while (processed) {
          auto room = h.conn->read_space(streaming);
          ASSERT_TRUE(room.has_value()) << room.error().message();
          auto n = reader.read(*room);
          if (!n) break;
          h.conn->commit_read(*n);
          processed = h.conn->process_new_packets();
          if (take_each) got = concat({got, testing::drain(h.common().received_plaintext)});
        }
        // Drains after the failure as well: plaintext opened in the same call as the alert is
        // still waiting here.
        got = concat({got, testing::drain(h.common().received_plaintext)});
        EXPECT_EQ(got, expected);
        ASSERT_FALSE(processed.has_value());
        EXPECT_EQ(processed.error(), TlsError::alert_received(AlertDescription::UnexpectedMessage));
      }
    }
  }
}

// A reader's room takes application data opened straight into it, in
// order, while each record fits what is left of it (a TLS 1.3 record needs
// every byte of its inner plaintext but the last) and nothing is queued
// before it; the rest is queued as without a room. Handshake messages and
// alerts between them are handled as ever, their bytes intact.
TEST(RecordReceive, ApplicationDataOpensStraightIntoTheReadersRoom) {
  const Bytes a(16384, 0xa1);
  const Bytes b(100, 0xb2);  // padded by 50 zeros: needs 150 bytes of room
  const Bytes ticket = handshake(4, Bytes(20, 0x44));
  const Bytes c(16384, 0xc3);
  const Bytes d = hex("d4");
  const Bytes stream = concat({seal13(kKeys, 0, 0x17, a), seal13(kKeys, 1, 0x17, b, 50), seal13(kKeys, 2, 0x16, ticket),
                               seal13(kKeys, 3, 0x17, c), seal13(kKeys, 4, 0x17, d), seal13(kKeys, 5, 0x15, hex("0100"))});
  const Bytes all = concat({a, b, c, d});
  struct Case {
    const char* name;
    std::size_t room;
    std::size_t opened;
    bool queued_first;  // a record already queued when the room comes
  };
  // The second record needs 100 + 50 = 150 bytes to open but counts 100, so 16,384 + 150 gives
  // 16,484 opened. Fifty bytes of room then remain. The third record does not fit them, and the
  // one-byte record after it would, but is queued too, as it must not overtake the third.
  const Case cases[] = {
      {"no room", 0, 0, false},
      {"a byte short of the first record's content", 16383, 0, false},
      {"the first record's content exactly", 16384, 16384, false},
      {"a byte short of the padded second", 16384 + 149, 16384, false},
      {"the padded second exactly, then the third does not fit", 16384 + 150, 16484, false},
      {"room for all", 65536, all.size(), false},
      {"room for all, but plaintext already queued", 65536, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Harness h;
    h.tls13_decrypting();
    h.common().may_receive_app_data = true;
    Bytes queued;
    testing::ScriptedReader reader;
    std::size_t at = 0;
    if (k.queued_first) {
      // The first record alone, processed without a room.
      at = 5 + 16384 + 1 + 16;
      reader.push(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at)));
      // An ordinary read may bring only part of the record, so this goes on until its plaintext is
      // queued.
      while (h.common().received_plaintext.empty()) {
        ASSERT_TRUE(h.conn->read_tls(reader).has_value());
        ASSERT_TRUE(h.conn->process_new_packets().has_value());
      }
    }
    reader.push(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end()));
    Bytes room(k.room, 0xee);
    // One streaming read takes the rest whole.
    auto space = h.conn->read_space(true);
    ASSERT_TRUE(space.has_value());
    h.conn->commit_read(reader.read(*space).value());
    ASSERT_TRUE(h.conn->process_new_packets(room).has_value());
    EXPECT_EQ(h.conn->opened_into_reader(), k.opened);
    queued = testing::drain(h.common().received_plaintext);
    // Wherever the split falls, the opened part followed by the queued part must be the full data
    // in order, which rules out a byte given twice, lost or overtaken.
    EXPECT_EQ(concat({Bytes(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(k.opened)), queued}), all);
    // Four data records and the ticket. The state is told of data opened into the room as well,
    // but not of the close_notify.
    ASSERT_EQ(h.seen.size(), 5u);
    EXPECT_EQ(h.seen[2].typ, ContentType::Handshake);
    EXPECT_EQ(h.seen[2].payload, ticket);
    EXPECT_TRUE(h.common().received_close_notify);
    // All six records used a sequence number, wherever their content ended up.
    EXPECT_EQ(h.common().record_layer.read_seq(), 6u);
  }
}

// What was opened into the room before a record fails stays counted: the
// reader hands it out, then the failure.
TEST(RecordReceive, OpenedIntoTheRoomBeforeAFailureStaysCounted) {
  Bytes tampered = seal13(kKeys, 1, 0x17, hex("0102"));
  // Breaks the second record only; its two content bytes would easily have fitted the room that is
  // left.
  tampered[7] ^= 1;
  Harness h;
  h.tls13_decrypting();
  h.common().may_receive_app_data = true;
  testing::ScriptedReader reader;
  reader.push(concat({seal13(kKeys, 0, 0x17, Bytes(300, 0x11)), tampered}));
  ASSERT_TRUE(h.conn->read_tls(reader).has_value());
  Bytes room(1000);
  auto processed = h.conn->process_new_packets(room);
  ASSERT_FALSE(processed.has_value());
  EXPECT_EQ(processed.error(), TlsError(TlsError::Kind::DecryptError));
  // The count must outlive the error, since the 300 bytes exist nowhere but in the room: the queue
  // is empty.
  EXPECT_EQ(h.conn->opened_into_reader(), 300u);
  EXPECT_EQ(Bytes(room.begin(), room.begin() + 300), Bytes(300, 0x11));
  EXPECT_TRUE(h.common().received_plaintext.empty());
  EXPECT_EQ(h.sent(), kBadRecordMacAlert);
}

// Outside streaming a read takes a step's room until a buffered header
// announces a record that does not fit it; the next read then has room for
// that record whole, and the wide storage goes back once the record is
// consumed.
TEST(RecordReceive, LargeRecordGetsItsRoomOnceItsHeaderIsIn) {
  struct Case {
    const char* what;
    std::size_t content;
    std::size_t first_piece;  // bytes delivered before the rest
  };
  // A sealed record is 22 bytes longer than its content: 5 of header, 1 of inner type and 16 of
  // tag. Content of kReadStep - 22 thus fills the step exactly, and one byte more needs the wider
  // room.
  const Case cases[] = {
      {"small record", 100, 3},
      {"record filling the step", kReadStep - 5 - 17, 1000},
      {"one byte over the step", kReadStep - 5 - 16, 1000},
      {"full record, header alone first", 16384, 5},
      {"full record, a step first", 16384, kReadStep},
      {"full record, header cut", 16384, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.tls13_decrypting();
    h.common().may_receive_app_data = true;
    const Bytes content(c.content, 0x5a);
    const Bytes rec = seal13(kKeys, 0, 0x17, content);
    const bool wide = rec.size() > kReadStep;
    testing::ScriptedReader reader;
    reader.push(Bytes(rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(c.first_piece)));
    reader.push(Bytes(rec.begin() + static_cast<std::ptrdiff_t>(c.first_piece), rec.end()));
    auto room = h.conn->read_space();
    ASSERT_TRUE(room.has_value());
    // Nothing is buffered yet, so no length is known and the room is one step, whatever is about
    // to arrive.
    EXPECT_EQ(room->size(), kReadStep);
    h.conn->commit_read(reader.read(*room).value());
    ASSERT_TRUE(h.conn->process_new_packets().has_value());
    std::size_t reads = 1;
    while (h.common().received_plaintext.empty()) {
      room = h.conn->read_space();
      ASSERT_TRUE(room.has_value());
      // With the header in, one read finishes the record.
      if (c.first_piece >= 5) {
        EXPECT_GE(room->size(), rec.size() - c.first_piece);
      }
      // Never a streaming read's room.
      EXPECT_LE(h.conn->read_buffer().allocated(), std::max(kReadStep + c.first_piece, rec.size()));
      h.conn->commit_read(reader.read(*room).value());
      ASSERT_TRUE(h.conn->process_new_packets().has_value());
      // Stops a read that makes no progress from looping for ever.
      ASSERT_LE(++reads, 4u);
    }
    EXPECT_EQ(testing::drain(h.common().received_plaintext), content);
    // At most a step's storage is kept once the record is consumed.
    h.conn->release_wide_buffer();
    EXPECT_LE(h.conn->read_buffer().allocated(), kReadStep);
    // Storage wider than a step is given up altogether and not cut down to a step.
    if (wide) {
      EXPECT_EQ(h.conn->read_buffer().allocated(), 0u);
    }
  }
  // A header announcing more than a record may hold widens nothing: it is
  // refused as soon as it is in.
  Harness h;
  h.tls13_decrypting();
  auto room = h.conn->read_space();
  ASSERT_TRUE(room.has_value());
  testing::ScriptedReader reader;
  reader.push(hex("17 0303 4800"));
  h.conn->commit_read(reader.read(*room).value());
  // The header is buffered but not yet processed. Its 18,432 is over the limit, so the room stays
  // at a step, and processing then refuses it.
  EXPECT_EQ(h.conn->read_space()->size(), kReadStep);
  EXPECT_EQ(h.conn->process_new_packets().error(), invalid(InvalidMessage::Kind::MessageTooLarge));
}

TEST(RecordReceive, ReceiveBufferLimits) {
  // Reads without processing: 18,437 bytes fit, then the buffer is full.
  {
    Harness h;
    testing::ScriptedReader reader;
    // More than the buffer may ever hold. The bytes make no valid record, which does not matter,
    // as nothing here is processed.
    reader.push(Bytes(70000, 0x17));
    std::size_t total = 0;
    IoResult n = 0;
    while ((n = h.conn->read_tls(reader))) total += *n;
    EXPECT_EQ(total, kMaxRecordLen);
    EXPECT_EQ(n.error().kind(), base::IoErrorKind::InvalidData);
    EXPECT_EQ(n.error().message(), "message buffer full");
  }
  // A handshake message being joined may take 65,535 bytes.
  {
    Harness h;
    // Announces 65,535 body bytes and brings one, which leaves a message being joined and so
    // raises the buffer's limit.
    ASSERT_TRUE(h.feed(record(0x16, 0x0303, hex("0b 00ffff 00"))).has_value());
    testing::ScriptedReader reader;
    reader.push(Bytes(70000, 0x16));
    // Starts from what the pending message already takes up, because the limit covers those bytes
    // too.
    std::size_t total = h.conn->read_buffer().used();
    IoResult n = 0;
    while ((n = h.conn->read_tls(reader))) total += *n;
    EXPECT_EQ(total, kMaxJoiningBuffer);
    EXPECT_EQ(n.error().message(), "message buffer full");
  }
  // The buffer shrinks back once drained.
  {
    Harness h;
    ASSERT_TRUE(h.feed(record(0x17, 0x0303, Bytes(18000))).has_value());
    EXPECT_GT(h.conn->read_buffer().allocated(), 18000u);
    testing::drain(h.common().received_plaintext);
    // The wide storage is given back on the way to the next read, so a single small record leaves
    // just one step allocated.
    ASSERT_TRUE(h.feed(record(0x17, 0x0303, hex("01"))).has_value());
    EXPECT_EQ(h.conn->read_buffer().allocated(), kReadStep);
  }
  // Undrained plaintext stops reading.
  {
    Harness h;
    // One byte over the limit. The read is then refused although the transport has a byte to give,
    // which holds the peer back until the plaintext is taken.
    h.common().take_received_plaintext(Bytes(kReceivedPlaintextLimit + 1));
    testing::ScriptedReader reader;
    reader.push(hex("17"));
    auto n = h.conn->read_tls(reader);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message(), "received plaintext buffer full");
  }
}

// RFC 8448's simple handshake as the client sees it: the ServerHello in
// plaintext, then the server's encrypted flight fed a few bytes at a time.
TEST(RecordReceive, Rfc8448ServerFlight) {
  const auto trace = vexa::testing::rfc8448_section("Simple_1RTT_Handshake");
  const testing::Tls13Keys server_hs{hex("3fce516009c21727d0f2e4e86ee403bc"), hex("5d313eb2671276ee13000b30")};
  // Steps of three bytes are shorter than a record header, so every header arrives in pieces.
  for (const std::size_t step : {std::size_t{3}, std::size_t{4096}}) {
    Harness h;
    ASSERT_TRUE(h.feed(trace.at("Record_ServerHello"), step).has_value());
    h.common().negotiated_version = ProtocolVersion::TLSv1_3;
    // Installed only after the ServerHello was taken in: with decryption on, that plaintext record
    // would have been treated as ciphertext. A real handshake state would make this change itself.
    h.common().record_layer.prepare_decrypter(server_hs.decrypter());
    h.common().record_layer.start_decrypting();
    // The ChangeCipherSpec in front is dropped and leaves no trace in the five messages compared
    // below.
    ASSERT_TRUE(h.feed(concat({hex("14 0303 0001 01"), trace.at("Record_ServerHandshakeMessages")}), step));
    EXPECT_EQ(handshake_payloads(h.seen),
              (std::vector<Bytes>{trace.at("Message_ServerHello"), trace.at("Message_EncryptedExtensions"),
                                  trace.at("Message_Server_Certificate"), trace.at("Message_Server_CertificateVerify"),
                                  trace.at("Message_Server_Finished")}));
    // The ServerHello came in plaintext, so it carries the version of its record header, 0x0303,
    // and not the negotiated one.
    EXPECT_EQ(h.seen[0].version, ProtocolVersion::TLSv1_2);
  }
}

// The server's side of the same session: the client's application data and
// close_notify.
TEST(RecordReceive, Rfc8448ClientApplicationRecords) {
  const auto trace = vexa::testing::rfc8448_section("Simple_1RTT_Handshake");
  const testing::Tls13Keys client_app{hex("17422dda596ed5d9acd890e3c63f5051"), hex("5b78923dee08579033e523d9")};
  Harness h(Side::Server);
  h.common().negotiated_version = ProtocolVersion::TLSv1_3;
  h.common().may_receive_app_data = true;
  // The decrypter starts at sequence number 0, which fits because these are the first records the
  // client sealed under its application key.
  h.common().record_layer.prepare_decrypter(client_app.decrypter());
  h.common().record_layer.start_decrypting();
  auto result = h.feed(concat({trace.at("Record_Client_AppData"), trace.at("Record_Client_CloseNotify")}));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // Both records are handled in one feed: the close is reported at once, and the data before it
  // can still be drained.
  EXPECT_TRUE(result->peer_closed);
  EXPECT_EQ(testing::drain(h.common().received_plaintext), trace.at("Client_AppData"));
}

}  // namespace
}  // namespace vexa::tls::record
