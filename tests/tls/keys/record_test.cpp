/*
 * Exercises the record sealers and openers of six AEADs, three for TLS 1.3 and three for TLS 1.2.
 * Most tests walk the table from aead_rows(), build a matching sealer and opener with pair_of(),
 * seal a record, strip its header with payload_of() and hand the payload to the opener under a
 * chosen sequence number. The sequence number must agree on both sides, and the AES-GCM sealers
 * also need it to rise from call to call. The remaining tests seal inner plaintexts by hand, look
 * at nonces and extracted keys, and compare records with a published trace.
 */
#include "tls/keys/record.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "crypto/aead.hpp"
#include "bytes.hpp"
#include "support/hex.hpp"
#include "support/tls_data.hpp"

namespace vexa::tls::keys {
namespace {

using testing::Bytes;
using testing::bytes_of;
using vexa::testing::hex;

using codec::ContentType;
using codec::ProtocolVersion;
using codec::TlsError;

constexpr ContentType kHandshake = ContentType::Handshake;
constexpr ContentType kAlert = ContentType::Alert;
constexpr ProtocolVersion kTls12Version = ProtocolVersion::TLSv1_2;
const TlsError kDecryptError(TlsError::Kind::DecryptError);
const TlsError kEncryptError(TlsError::Kind::EncryptError);
const TlsError kOversized(TlsError::Kind::PeerSentOversizedRecord);
const TlsError kIllegalInner(codec::PeerMisbehaved::IllegalTlsInnerPlaintext);

// The copy is not bounded by the target, so callers must pass no more bytes than a TrafficIv
// holds. A shorter input would leave zeros at the end.
TrafficIv iv_of(const Bytes& bytes) {
  TrafficIv iv{};
  std::copy(bytes.begin(), bytes.end(), iv.begin());
  return iv;
}

// The same length and fill give the same key, which is how a sealer and an opener built separately
// come to match.
TrafficKey key_of(std::size_t len, std::uint8_t fill = 0x42) { return TrafficKey(Bytes(len, fill)); }

codec::TlsResult<SealedRecord> seal(RecordEncrypter& enc, ContentType type, ProtocolVersion version,
                                    const Bytes& plaintext, std::uint64_t seq) {
  // The piece is a view of the caller's bytes, so plaintext has to live until encrypt returns.
  const base::ConstByteSpan pieces[] = {plaintext};
  return enc.encrypt(PlainRecord{type, version, pieces}, seq);
}

// Returns a fresh copy without the five header bytes. Tests can then alter it, or pass it to
// decrypt as a mutable buffer, and still take an intact payload from the sealed record afterwards.
Bytes payload_of(const SealedRecord& record) {
  return Bytes(record.bytes.begin() + kRecordHeaderLen, record.bytes.end());
}

// Every AEAD with a fresh pair over the same key: the TLS 1.3 objects take
// a key and IV, the TLS 1.2 ones a key, fixed IV and explicit nonce seed.
struct AeadRow {
  std::string name;
  std::size_t key_len;
  bool tls13;
  // Exactly one of the two pointers is set, and tls13 says which. Code that reads a row must test
  // tls13 before using either.
  const Tls13Aead* aead13;
  const Tls12Aead* aead12;
  // TLS 1.3 adds a 16-byte tag and one type byte, 17 in all. TLS 1.2 AES-GCM adds an 8-byte
  // explicit nonce and the tag, 24, and TLS 1.2 ChaCha20-Poly1305 the tag alone, 16.
  std::size_t overhead;      // encrypted_payload_len(0)
  // Five header bytes on top of the overhead: 17 gives 22, 24 gives 29 and 16 gives 21.
  std::size_t empty_buffer;  // the buffer of an empty record, header room included
  bool ordered_nonces;       // AES-GCM sealers refuse a nonce that does not move on
};

std::vector<AeadRow> aead_rows() {
  return {
      {"tls13 aes128gcm", 16, true, &tls13_aes128_gcm(), nullptr, 17, 22, true},
      {"tls13 aes256gcm", 32, true, &tls13_aes256_gcm(), nullptr, 17, 22, true},
      {"tls13 chacha", 32, true, &tls13_chacha20_poly1305(), nullptr, 17, 22, false},
      {"tls12 aes128gcm", 16, false, nullptr, &tls12_aes128_gcm(), 24, 29, true},
      {"tls12 aes256gcm", 32, false, nullptr, &tls12_aes256_gcm(), 24, 29, true},
      {"tls12 chacha", 32, false, nullptr, &tls12_chacha20_poly1305(), 16, 21, false},
  };
}

struct Pair {
  std::unique_ptr<RecordEncrypter> enc;
  std::unique_ptr<RecordDecrypter> dec;
};

// Twelve different byte values, so that a wrong split or order of the IV parts changes the result.
const Bytes kIv12 = hex("000102030405060708090a0b");

// Builds both halves from equal keys and IVs. For TLS 1.2 the twelve bytes are cut at
// fixed_iv_len: AES-GCM takes four as the fixed part and eight as the nonce seed, while
// ChaCha20-Poly1305 takes all twelve and gets an empty seed. The TLS 1.2 opener is not given the
// seed, because AES-GCM records carry their explicit nonce with them.
Pair pair_of(const AeadRow& row) {
  if (row.tls13) {
    return {row.aead13->encrypter(key_of(row.key_len), iv_of(kIv12)),
            row.aead13->decrypter(key_of(row.key_len), iv_of(kIv12))};
  }
  const KeyBlockLayout shape = row.aead12->key_block_shape();
  const base::ConstByteSpan fixed = base::ConstByteSpan(kIv12).first(shape.fixed_iv_len);
  const base::ConstByteSpan explicit_nonce = base::ConstByteSpan(kIv12).subspan(shape.fixed_iv_len);
  return {row.aead12->encrypter(key_of(row.key_len), fixed, explicit_nonce),
          row.aead12->decrypter(key_of(row.key_len), fixed)};
}

TEST(RecordProtection, RoundTripsSizesAndTampering) {
  for (const AeadRow& row : aead_rows()) {
    SCOPED_TRACE(row.name);
    Pair p = pair_of(row);
    EXPECT_EQ(p.enc->encrypted_payload_len(0), row.overhead);
    EXPECT_EQ(p.enc->encrypted_payload_len(100), row.overhead + 100);

    auto empty = seal(*p.enc, kHandshake, kTls12Version, {}, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->bytes.size(), row.empty_buffer);
    // Records are sealed into pooled buffers: the smallest class here.
    EXPECT_EQ(empty->bytes.capacity(), base::buf::kMinClassSize);

    // Several pieces go out as their concatenation.
    const Bytes a = hex("0102 0304"), b = hex("05");
    // The empty piece in the middle must add nothing: four bytes, none and one make a plaintext of
    // five.
    const base::ConstByteSpan pieces[] = {a, {}, b};
    auto sealed = p.enc->encrypt(PlainRecord{kAlert, kTls12Version, pieces}, 1);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->bytes.size(), kRecordHeaderLen + row.overhead + 5);
    if (row.tls13) {
      // The outer header hides the type.
      EXPECT_EQ(sealed->content_type, ContentType::ApplicationData);
      EXPECT_EQ(sealed->version, kTls12Version);
    } else {
      EXPECT_EQ(sealed->content_type, kAlert);
    }

    Bytes payload = payload_of(*sealed);
    auto opened = p.dec->decrypt(sealed->content_type, sealed->version, payload, 1);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened->plaintext.begin(), opened->plaintext.end()), hex("0102030405"));
    EXPECT_EQ(opened->content_type, kAlert);
    // For TLS 1.3 the opener reports the real protocol version, although the record header it was
    // given says TLS 1.2.
    EXPECT_EQ(opened->version, row.tls13 ? ProtocolVersion::TLSv1_3 : kTls12Version);

    // Another sequence number, a flipped bit anywhere, a cut tag.
    payload = payload_of(*sealed);
    // The opener derives the nonce from the number it is given, so 2 in place of 1 makes
    // authentication fail.
    EXPECT_EQ(p.dec->decrypt(sealed->content_type, sealed->version, payload, 2).error(), kDecryptError);
    // The loop reaches each byte of the payload: the explicit nonce where there is one, the
    // ciphertext and the tag. Every round starts from a new copy so that exactly one bit differs.
    for (std::size_t i = 0; i < payload_of(*sealed).size(); ++i) {
      payload = payload_of(*sealed);
      payload[i] ^= 0x01;
      EXPECT_EQ(p.dec->decrypt(sealed->content_type, sealed->version, payload, 1).error(), kDecryptError)
          << "byte " << i;
    }
    payload = payload_of(*sealed);
    payload.pop_back();
    EXPECT_EQ(p.dec->decrypt(sealed->content_type, sealed->version, payload, 1).error(), kDecryptError);

    // The opener stays usable after refusals.
    payload = payload_of(*sealed);
    EXPECT_TRUE(p.dec->decrypt(sealed->content_type, sealed->version, payload, 1));
  }
}

// TLS 1.2 puts the header's type and version into the additional data;
// TLS 1.3 authenticates a fixed outer header whatever was received.
TEST(RecordProtection, HeaderFieldsInTheAdditionalData) {
  for (const AeadRow& row : aead_rows()) {
    SCOPED_TRACE(row.name);
    Pair p = pair_of(row);
    auto sealed = seal(*p.enc, kHandshake, kTls12Version, hex("aabb"), 0);
    ASSERT_TRUE(sealed);
    Bytes payload = payload_of(*sealed);
    auto retyped = p.dec->decrypt(kAlert, kTls12Version, payload, 0);
    payload = payload_of(*sealed);
    // Only the version differs from what was sealed here, as only the type did above, so each
    // field is shown to matter by itself.
    auto reversioned = p.dec->decrypt(sealed->content_type, ProtocolVersion::TLSv1_0, payload, 0);
    if (row.tls13) {
      EXPECT_TRUE(retyped);
      EXPECT_TRUE(reversioned);
    } else {
      EXPECT_EQ(retyped.error(), kDecryptError);
      EXPECT_EQ(reversioned.error(), kDecryptError);
    }
  }
}

TEST(RecordProtection, ShortestAndLongestPayloads) {
  struct Case {
    std::size_t plaintext;  // content bytes sealed
    bool opens;
    std::optional<TlsError> error;
  };
  for (const AeadRow& row : aead_rows()) {
    SCOPED_TRACE(row.name);
    // One sealer serves all the cases of a row, hence the rising seq. Starting again at 0 would
    // make the AES-GCM sealers refuse the second case.
    Pair p = pair_of(row);
    // The inner plaintext of TLS 1.3 carries one type byte more.
    const std::size_t limit = row.tls13 ? kMaxTls13InnerPlaintext - 1 : kMaxTls12Plaintext;
    const Case cases[] = {{0, true, {}}, {limit, true, {}}, {limit + 1, false, kOversized}};
    std::uint64_t seq = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.plaintext);
      auto sealed = seal(*p.enc, kHandshake, kTls12Version, Bytes(c.plaintext, 0x61), seq);
      // The sealer accepts even limit + 1 bytes. It is the opener that enforces the size, and it
      // does so on a record that is otherwise authentic.
      ASSERT_TRUE(sealed);
      Bytes payload = payload_of(*sealed);
      auto opened = p.dec->decrypt(sealed->content_type, sealed->version, payload, seq++);
      ASSERT_EQ(opened.has_value(), c.opens);
      if (c.opens) {
        EXPECT_EQ(opened->plaintext.size(), c.plaintext);
      } else {
        EXPECT_EQ(opened.error(), *c.error);
      }
    }
    // One byte below the shortest authentic payload fails before any work.
    Bytes runt(row.overhead - (row.tls13 ? 1 : 0) - 1, 0);
    // The runt is 15 bytes for TLS 1.3 and for TLS 1.2 ChaCha20-Poly1305, and 23 for TLS 1.2
    // AES-GCM. The type byte is subtracted for TLS 1.3 because a bare 16-byte tag still
    // authenticates there, over an empty inner plaintext, and fails later with a different error.
    EXPECT_EQ(p.dec->decrypt(ContentType::ApplicationData, kTls12Version, runt, 0).error(), kDecryptError);
  }
}

// Inner plaintexts the TLS 1.3 sealer never makes, sealed by hand: padding,
// unknown types and nothing but zeros.
TEST(RecordProtection, Tls13InnerPlaintextForms) {
  struct Case {
    std::string name;
    Bytes inner;
    bool opens;
    ContentType type;
    Bytes plaintext;
    std::optional<TlsError> error;
  };
  // The type is the last byte that is not zero, and what stands before it is the content. In 68 69
  // 17 00 00 00 00 00 00 the zeros are dropped, 17 is the type and 68 69 is left. If no such byte
  // exists, the record has no type and is illegal.
  const Case cases[] = {
      {"padding removed", hex("6869 17 000000000000"), true, ContentType::ApplicationData, hex("6869"), {}},
      {"heartbeat type", hex("01 18"), true, ContentType::Heartbeat, hex("01"), {}},
      {"unknown type kept", hex("01 30 00"), true, static_cast<ContentType>(0x30), hex("01"), {}},
      {"type only", hex("16"), true, ContentType::Handshake, {}, {}},
      {"empty", {}, false, {}, {}, kIllegalInner},
      {"zeros only", Bytes(40, 0), false, {}, {}, kIllegalInner},
      {"padding past the limit",
       [] {
         // The content here is empty once the padding is gone, yet the record is refused: the
         // limit counts the whole inner plaintext, padding and type byte included.
         Bytes b(kMaxTls13InnerPlaintext + 1, 0);
         b[0] = 23;
         return b;
       }(),
       false,
       {},
       {},
       kOversized},
  };
  const Bytes key(16, 0x42);
  // The raw AEAD context uses the same key as the decrypter, so these records are authentic and
  // any refusal comes from the checks made after decryption.
  auto ctx = crypto::AeadContext::create(crypto::AeadAlgorithm::Aes128Gcm, key);
  ASSERT_TRUE(ctx);
  auto dec = tls13_aes128_gcm().decrypter(TrafficKey(key), iv_of(kIv12));
  std::uint64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload = c.inner;
    // Room for the tag has to be added before the additional data is built, since the length field
    // there covers the tag too. For the type-only case that is 1 + 16 = 17, written as 00 11.
    payload.resize(c.inner.size() + kRecordTagLen);
    std::array<std::uint8_t, 5> aad{0x17, 0x03, 0x03, 0, 0};
    aad[3] = static_cast<std::uint8_t>(payload.size() >> 8);
    aad[4] = static_cast<std::uint8_t>(payload.size());
    ASSERT_TRUE(ctx->seal_in_place(record_nonce(iv_of(kIv12), seq), payload, aad));
    // seq is the number used for the nonce one line earlier and moves on only after this call, so
    // sealing and opening agree in each round.
    auto opened = dec->decrypt(ContentType::ApplicationData, kTls12Version, payload, seq++);
    ASSERT_EQ(opened.has_value(), c.opens);
    if (c.opens) {
      EXPECT_EQ(opened->content_type, c.type);
      EXPECT_EQ(Bytes(opened->plaintext.begin(), opened->plaintext.end()), c.plaintext);
    } else {
      EXPECT_EQ(opened.error(), *c.error);
    }
  }
}

TEST(RecordProtection, Tls12GcmExplicitNonceIsTheCounter) {
  const Bytes fixed = hex("a0a1a2a3"), seed = hex("b0b1b2b3b4b5b6b7");
  auto enc = tls12_aes128_gcm().encrypter(key_of(16), fixed, seed);
  auto first = seal(*enc, kHandshake, kTls12Version, hex("00"), 0);
  auto second = seal(*enc, kHandshake, kTls12Version, hex("00"), 1);
  ASSERT_TRUE(first && second);
  const auto explicit_of = [](const SealedRecord& r) {
    return Bytes(r.bytes.begin() + kRecordHeaderLen, r.bytes.begin() + kRecordHeaderLen + kGcmExplicitNonceLen);
  };
  // Sequence number 0 leaves the seed as it is under XOR.
  EXPECT_EQ(explicit_of(*first), seed);
  // The last byte is b7 XOR 01 = b6. Adding would have given b8, so this tells XOR from addition.
  EXPECT_EQ(explicit_of(*second), hex("b0b1b2b3b4b5b6b6"));
}

// With the nonce a fixed base XOR the sequence number, a sequence number
// used twice would reuse an AES-GCM nonce: those sealers refuse it.
TEST(RecordProtection, GcmSealersRefuseNoncesOutOfOrder) {
  for (const AeadRow& row : aead_rows()) {
    SCOPED_TRACE(row.name);
    Pair p = pair_of(row);
    // The numbers need to rise but not by one: starting at 5 and jumping to 7 is accepted.
    EXPECT_TRUE(seal(*p.enc, kHandshake, kTls12Version, hex("01"), 5));
    EXPECT_TRUE(seal(*p.enc, kHandshake, kTls12Version, hex("01"), 7));
    const bool again = seal(*p.enc, kHandshake, kTls12Version, hex("01"), 7).has_value();
    const bool back = seal(*p.enc, kHandshake, kTls12Version, hex("01"), 6).has_value();
    EXPECT_EQ(again, !row.ordered_nonces);
    EXPECT_EQ(back, !row.ordered_nonces);
    // The sealer stays usable after a refusal.
    EXPECT_TRUE(seal(*p.enc, kHandshake, kTls12Version, hex("01"), 8));
  }
  auto enc = tls13_aes128_gcm().encrypter(key_of(16), iv_of(kIv12));
  EXPECT_TRUE(seal(*enc, kHandshake, kTls12Version, {}, 0));
  // The largest sequence number is refused although it is higher than the 0 before it, so moving
  // forward alone is not enough.
  EXPECT_EQ(seal(*enc, kHandshake, kTls12Version, {}, std::numeric_limits<std::uint64_t>::max()).error(),
            kEncryptError);
}

TEST(RecordProtection, ExtractedKeys) {
  const Bytes fixed = hex("a0a1a2a3"), seed = hex("b0b1b2b3b4b5b6b7");
  auto gcm = tls12_aes256_gcm().extract_keys(key_of(32), fixed, seed);
  EXPECT_EQ(gcm.form, ConnectionTrafficKeys::Form::Aes256Gcm);
  // The extracted IV is the four fixed bytes followed by the eight seed bytes, making the usual
  // twelve.
  EXPECT_EQ(Bytes(gcm.iv.begin(), gcm.iv.end()), hex("a0a1a2a3 b0b1b2b3b4b5b6b7"));
  EXPECT_EQ(gcm.key.bytes().size(), 32u);
  // ChaCha20-Poly1305 takes its whole IV from the fixed part, so the explicit nonce is empty.
  auto chacha = tls12_chacha20_poly1305().extract_keys(key_of(32), kIv12, {});
  EXPECT_EQ(chacha.form, ConnectionTrafficKeys::Form::ChaCha20Poly1305);
  EXPECT_EQ(Bytes(chacha.iv.begin(), chacha.iv.end()), kIv12);
  // A fill other than the default shows that the caller's key bytes come back.
  auto tls13 = tls13_aes128_gcm().extract_keys(key_of(16, 7), iv_of(kIv12));
  EXPECT_EQ(tls13.form, ConnectionTrafficKeys::Form::Aes128Gcm);
  EXPECT_EQ(Bytes(tls13.key.bytes().begin(), tls13.key.bytes().end()), Bytes(16, 7));
  EXPECT_EQ(tls12_aes128_gcm().key_block_shape().key_len, 16u);
  EXPECT_EQ(tls12_chacha20_poly1305().key_block_shape().fixed_iv_len, 12u);
  for (const AeadRow& row : aead_rows()) EXPECT_FALSE(row.tls13 ? row.aead13->fips() : row.aead12->fips());
}

// RFC 8448's application records, with the traffic keys the trace's key
// schedule gives: our sealer writes them byte for byte and opens them.
TEST(RecordProtection, Rfc8448ApplicationRecords) {
  const auto trace = vexa::testing::rfc8448_section("Simple_1RTT_Handshake");
  struct Case {
    std::string record, plaintext;
    const char *key, *iv;
    std::uint64_t seq;
    ContentType type;
  };
  const Case cases[] = {
      {"Record_Client_AppData", "Client_AppData", "17422dda596ed5d9acd890e3c63f5051", "5b78923dee08579033e523d9", 0,
       ContentType::ApplicationData},
      {"Record_Server_AppData", "Server_AppData", "9f02283b6c9c07efc26bb9f2ac92e356", "cf782b88dd83549aadf1e984", 1,
       ContentType::ApplicationData},
      {"Record_Client_CloseNotify", "", "17422dda596ed5d9acd890e3c63f5051", "5b78923dee08579033e523d9", 1,
       ContentType::Alert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const Bytes record = trace.at(c.record);
    // An empty name stands for a plaintext the trace is not asked for: the two alert bytes 01 00,
    // a close_notify at warning level.
    const Bytes plaintext = c.plaintext.empty() ? hex("0100") : trace.at(c.plaintext);
    auto enc = tls13_aes128_gcm().encrypter(TrafficKey(hex(c.key)), iv_of(hex(c.iv)));
    auto dec = tls13_aes128_gcm().decrypter(TrafficKey(hex(c.key)), iv_of(hex(c.iv)));
    // A fresh sealer's first record may carry any sequence number.
    auto sealed = seal(*enc, c.type, kTls12Version, plaintext, c.seq);
    ASSERT_TRUE(sealed);
    // With key, nonce and additional data fixed, AES-GCM gives one possible output, so the
    // payloads can be compared byte for byte.
    EXPECT_EQ(payload_of(*sealed), Bytes(record.begin() + kRecordHeaderLen, record.end()));
    Bytes payload(record.begin() + kRecordHeaderLen, record.end());
    auto opened = dec->decrypt(static_cast<ContentType>(record[0]), kTls12Version, payload, c.seq);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->content_type, c.type);
    EXPECT_EQ(Bytes(opened->plaintext.begin(), opened->plaintext.end()), plaintext);
  }
}

}  // namespace
}  // namespace vexa::tls::keys
