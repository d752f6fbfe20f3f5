// The codec's primitives: what each read of received bytes gives, and the
// exact error of every shortfall; the wire enumerations carry any code.
#include "tls/codec/reader.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/text.hpp"
#include "support/hex.hpp"
#include "tls/codec/writer.hpp"

namespace vexa::tls::codec {
namespace {

using testing::hex;
using IM = InvalidMessage;

// What a read made of the input: the bytes it gave, in hex, or its error,
// and how much input a successful read left.
struct Outcome {
  // A failed read is stored as "error " plus the error's debug text, and ReadsAndTheirErrors tells
  // the two kinds of row apart by that prefix. Hex digits and decimal numbers cannot begin that
  // way.
  std::string value;
  std::size_t left = 0;
};

// Turns a read value into the text the tables compare. The branches must be `if constexpr`:
// std::to_string has no overload for byte strings or lists, so a plain `if` would not compile for
// them. Integer results fall through to decimal text.
template <class T>
std::string shown(const T& value) {
  if constexpr (std::is_same_v<T, base::Bytes>) return base::hex_lower(value);
  else if constexpr (std::is_same_v<T, Random>) return base::hex_lower(value);
  else if constexpr (std::is_same_v<T, SessionId>) return base::hex_lower(value.bytes());
  else if constexpr (std::is_same_v<T, std::vector<CipherSuite>>) {
    std::string out;
    // Each suite ends in a semicolon, so the text pins order and repeats as well as membership.
    for (const auto s : value) out += debug_text(s) + ";";
    return out;
  } else return std::to_string(value);
}

// T cannot be deduced from a lambda or function pointer through std::function, which is why both
// callers below name it explicitly as run<T>.
template <class T>
Outcome run(std::function<DecodeResult<T>(Reader&)> read, const base::Bytes& input) {
  Reader r(input);
  auto v = read(r);
  // The read has already happened when left() is called, so the count is what remains after it, on
  // failure too.
  return {v ? shown(*v) : "error " + v.error().debug(), r.left()};
}

using Read = std::function<Outcome(const base::Bytes&)>;
// Takes a plain function of the codec and deduces T from its signature, so a reader such as
// read_payload_u8 can be passed by name alone.
template <class T>
Read reading(DecodeResult<T> (*read)(Reader&)) {
  return [read](const base::Bytes& in) { return run<T>(read, in); };
}
// The form for lambdas, whose closure type gives nothing to deduce T from: the caller writes T and
// F is deduced.
template <class T, class F>
Read reading_with(F f) {
  return [f](const base::Bytes& in) { return run<T>(f, in); };
}

TEST(CodecPrimitives, ReadsAndTheirErrors) {
  const Read u8 = reading_with<std::uint8_t>([](Reader& r) { return r.u8(); });
  const Read u16 = reading_with<std::uint16_t>([](Reader& r) { return r.u16(); });
  const Read u24 = reading_with<std::uint32_t>([](Reader& r) { return r.u24(); });
  const Read u32 = reading_with<std::uint32_t>([](Reader& r) { return r.u32(); });
  const Read p8 = reading(read_payload_u8);
  const Read p16 = reading(read_payload_u16);
  const Read n8 = reading(read_non_empty_payload_u8);
  const Read n16 = reading(read_non_empty_payload_u16);
  const Read random = reading(read_random);
  const Read session = reading(SessionId::read);
  const Read suites = reading_with<std::vector<CipherSuite>>(
      [](Reader& r) { return read_enum_list<CipherSuite>(lists::kCipherSuites, r); });
  struct Case {
    const char* what;
    // Refers to one of the Read objects above, which have to outlive the table.
    const Read& read;
    std::string input;
    std::string want;
    std::size_t left;
  };
  // Two hex digits make a byte: 62 digits are 31 bytes of 0xaa, one short of a Random or a full
  // session id, and the 64 digits below are 32.
  const std::string r31(62, 'a');
  const std::string r32(64, 'a');
  // Integers are big-endian: 010203 is 1*65536 + 2*256 + 3 = 66051. A session id length of 0x21 is
  // 33, above the limit of 32, and is refused although all 33 bytes are there, whereas 0x20 with
  // 31 bytes is a shortfall. The odd suite list has a complete 3-byte body: 1302-style codes take
  // two bytes each, so the first is read and the lone third byte gives MissingData for the
  // element, not MessageTooShort.
  const Case cases[] = {
      {"u8", u8, "", "error MissingData(\"u8\")", 0},
      {"u8", u8, "ff 01", "255", 1},
      {"u16", u16, "01", "error MissingData(\"u16\")", 1},
      {"u16", u16, "0102", "258", 0},
      {"u24", u24, "0102", "error MissingData(\"u24\")", 2},
      {"u24", u24, "010203", "66051", 0},
      {"u32", u32, "010203", "error MissingData(\"u32\")", 3},
      {"u32", u32, "ffffffff", "4294967295", 0},
      {"PayloadU8 empty input", p8, "", "error MissingData(\"u8\")", 0},
      {"PayloadU8 zero", p8, "00", "", 0},
      {"PayloadU8", p8, "02 aabb cc", "aabb", 1},
      {"PayloadU8 short", p8, "03 aabb", "error MessageTooShort", 3},
      {"PayloadU16 short prefix", p16, "00", "error MissingData(\"u16\")", 1},
      {"PayloadU16 short body", p16, "0005 aabbcc", "error MessageTooShort", 5},
      {"PayloadU16", p16, "0001 aa", "aa", 0},
      {"NonEmptyPayloadU8 missing", n8, "", "error MissingData(\"u8\")", 0},
      {"NonEmptyPayloadU8 zero at end", n8, "00", "error IllegalEmptyValue", 1},
      {"NonEmptyPayloadU16 zero", n16, "0000", "error IllegalEmptyValue", 2},
      {"NonEmptyPayloadU16 short", n16, "0002 aa", "error MessageTooShort", 3},
      {"NonEmptyPayloadU16", n16, "0002 aabb", "aabb", 0},
      {"Random short", random, r31, "error MissingData(\"Random\")", 31},
      {"Random", random, r32 + "bb", r32, 1},
      {"SessionID no length", session, "", "error MissingData(\"u8\")", 0},
      {"SessionID 33", session, "21" + r32 + "aa", "error TrailingData(\"SessionID\")", 33},
      {"SessionID 32 short", session, "20" + r31, "error MissingData(\"SessionID\")", 32},
      {"SessionID 32", session, "20" + r32, r32, 0},
      {"SessionID empty", session, "00", "", 0},
      {"suites empty", suites, "0000", "error IllegalEmptyList(\"CipherSuites\")", 0},
      {"suites odd", suites, "0003 130113", "error MissingData(\"CipherSuite\")", 0},
      {"suites short", suites, "0004 1301", "error MessageTooShort", 2},
      {"suites no prefix", suites, "00", "error MissingData(\"u16\")", 1},
      {"suites keep order and unknown codes", suites, "0006 1302 0a0a 1302",
       "TLS13_AES_256_GCM_SHA384;CipherSuite(0xa0a);TLS13_AES_256_GCM_SHA384;", 0},
  };
  for (const auto& c : cases) {
    const auto got = c.read(hex(c.input));
    EXPECT_EQ(got.value, c.want) << c.what;
    // The count of bytes left is compared for successful reads; how much input a failed read has
    // consumed is not pinned.
    if (!got.value.starts_with("error")) {
      EXPECT_EQ(got.left, c.left) << c.what;
    }
  }
}

// Whether an empty list is an error, and which one, depends on the rule passed to read_list_body
// and not on the reader: signature schemes and compressions refuse it with different errors, key
// shares and names accept it.
TEST(CodecPrimitives, ListPrefixRules) {
  struct Case {
    const char* what;
    ListRule rule;
    std::string input;
    // Holds nullopt when the read must succeed.
    std::optional<IM> error;
  };
  // 0x10001 bytes, 65537. With prefix 010001 the whole body is present, so the error can come from
  // the size limit alone. With prefix 010000 the body is exactly 65536 bytes, which is accepted,
  // and one byte of the filler stays unread.
  const std::string body(0x10001 * 2, '0');
  const Case cases[] = {
      {"signature schemes empty", lists::kSignatureSchemes, "0000", IM(IM::Kind::NoSignatureSchemes)},
      {"compressions empty", lists::kCompressions, "00", IM::illegal_empty_list("Compressions")},
      {"key shares empty", lists::kKeyShares, "0000", std::nullopt},
      {"names empty", lists::kDistinguishedNames, "0000", std::nullopt},
      {"certificates above the maximum, bytes present", lists::kCertificates, "010001" + body,
       IM(IM::Kind::CertificatePayloadTooLarge)},
      {"certificates at the maximum", lists::kCertificates, "010000" + body, std::nullopt},
      {"certificates short", lists::kCertificates, "000005 aabb", IM(IM::Kind::MessageTooShort)},
      {"certificates no prefix", lists::kCertificates, "0000", IM::missing_data("u24")},
  };
  for (const auto& c : cases) {
    const auto input = hex(c.input);
    Reader r(input);
    auto body = read_list_body(c.rule, r);
    if (c.error) {
      ASSERT_FALSE(body) << c.what;
      EXPECT_EQ(body.error(), *c.error) << c.what << ": " << body.error().debug();
    } else {
      // gtest evaluates the streamed text when the check fails, so error() is not called on a body
      // that holds a value.
      EXPECT_TRUE(body) << c.what << ": " << body.error().debug();
    }
  }
}

// One reader is carried through the whole test, so the steps depend on their order: each expected
// count follows from what the earlier calls took.
TEST(CodecPrimitives, ReaderOperations) {
  const auto input = hex("01 0203 040506");
  Reader r(input);
  // Asking for 7 of 6 bytes fails without consuming any, as the next check shows.
  EXPECT_FALSE(r.next_bytes(7));
  EXPECT_EQ(r.left(), 6u);
  // Takes 01 0203 out of the outer reader, which then stands at 040506. The inner reader keeps its
  // own position, so its unread bytes are trailing data for it alone.
  auto sub = r.sub_reader(3);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->left(), 3u);
  EXPECT_EQ(sub->expect_end("Inner"), std::unexpected(IM::trailing_data("Inner")));
  // 4 bytes are asked of the 3 left. The refusal leaves them in place for remaining() on the next
  // line.
  EXPECT_EQ(r.sub_reader(4).error(), IM(IM::Kind::MessageTooShort));
  // remaining() hands out the rest and also consumes it, hence the empty result of the second call
  // below.
  EXPECT_EQ(base::hex_lower(r.remaining()), "040506");
  EXPECT_FALSE(r.has_more());
  EXPECT_TRUE(r.expect_end("Outer"));
  EXPECT_EQ(r.remaining().size(), 0u);
}

// A code without a name survives the trip through the enum type, and its debug text is the type
// name with the code in lowercase hex without leading zeros: 0x0A0A prints as 0xa0a.
TEST(WireEnums, UnknownCodesRoundTrip) {
  EXPECT_EQ(code_of(from_code<NamedGroup>(0x6399)), 0x6399);
  EXPECT_FALSE(is_known(from_code<NamedGroup>(0x6399)));
  EXPECT_EQ(debug_text(from_code<NamedGroup>(0x6399)), "NamedGroup(0x6399)");
  EXPECT_EQ(debug_text(from_code<ExtensionType>(0x0A0A)), "ExtensionType(0xa0a)");
  EXPECT_EQ(debug_text(from_code<CipherSuite>(0x0A0A)), "CipherSuite(0xa0a)");
  EXPECT_EQ(debug_text(from_code<ContentType>(0x19)), "ContentType(0x19)");
  EXPECT_EQ(debug_text(from_code<HandshakeType>(0x63)), "HandshakeType(0x63)");
  EXPECT_EQ(debug_text(from_code<ProtocolVersion>(0x7F1C)), "ProtocolVersion(0x7f1c)");
  EXPECT_EQ(debug_text(from_code<EchVersion>(0xFE0A)), "EchVersion(0xfe0a)");
  EXPECT_EQ(debug_text(from_code<AlertDescription>(0)), "CloseNotify");
  EXPECT_EQ(debug_text(AlertDescription::UnknownCA), "UnknownCA");
  EXPECT_EQ(debug_text(AlertDescription::EncryptedClientHelloRequired), "EncryptedClientHelloRequired");
  EXPECT_EQ(debug_text(CipherSuite::TLS13_CHACHA20_POLY1305_SHA256), "TLS13_CHACHA20_POLY1305_SHA256");
  EXPECT_EQ(debug_text(ExtensionType::EncryptedClientHelloOuterExtensions), "EncryptedClientHelloOuterExtensions");
  EXPECT_EQ(debug_text(NamedGroup::X25519MLKEM768), "X25519MLKEM768");
  // Pins the size of the name table, so adding or removing an alert name means changing this
  // number.
  EXPECT_EQ(WireEnumInfo<AlertDescription>::names().size(), 35u);

  // No byte and one byte are both too few for a two-byte code. The error names the enum, unlike
  // u16() itself, which reports "u16".
  for (const std::string_view input : {"", "0a"}) {
    const auto bytes = hex(input);
    Reader r(bytes);
    EXPECT_EQ(read_enum<ExtensionType>(r).error(), IM::missing_data("ExtensionType")) << input;
  }
  const auto bytes = hex("0a0a");
  Reader r(bytes);
  base::Bytes out;
  write_enum(out, *read_enum<ExtensionType>(r));
  EXPECT_EQ(out, bytes);
}

// Checks one enum's name table for strictly rising codes, which rules out duplicates too, then
// looks each entry up by its code and expects the same name back. A table with fewer than two
// entries passes the first loop untouched.
template <class E>
void expect_sorted() {
  const auto names = WireEnumInfo<E>::names();
  for (std::size_t i = 1; i < names.size(); ++i)
    EXPECT_LT(names[i - 1].code, names[i].code) << WireEnumInfo<E>::type_name << " " << names[i].name;
  // Every enumerator the engine names is a registry member.
  for (const auto& n : names) EXPECT_EQ(name_of(from_code<E>(static_cast<std::underlying_type_t<E>>(n.code))), n.name);
}

// Coverage is by explicit instantiation: a new wire enum is checked once it has a line here.
TEST(WireEnums, NameTablesAreSortedForLookup) {
  expect_sorted<ContentType>();
  expect_sorted<HandshakeType>();
  expect_sorted<ProtocolVersion>();
  expect_sorted<AlertLevel>();
  expect_sorted<AlertDescription>();
  expect_sorted<CipherSuite>();
  expect_sorted<SignatureScheme>();
  expect_sorted<NamedGroup>();
  expect_sorted<ExtensionType>();
  expect_sorted<Compression>();
  expect_sorted<KeyUpdateRequest>();
  expect_sorted<CertificateStatusType>();
  expect_sorted<CertificateCompressionAlgorithm>();
  expect_sorted<HpkeKdf>();
  expect_sorted<HpkeAead>();
  expect_sorted<HpkeKem>();
  expect_sorted<EchVersion>();
  expect_sorted<ECPointFormat>();
  expect_sorted<CertificateType>();
  expect_sorted<ClientCertificateType>();
  expect_sorted<PskKeyExchangeMode>();
  expect_sorted<ServerNameType>();
  expect_sorted<ECCurveType>();
}

TEST(CodecWriter, PrefixesAreFilledInAndNest) {
  // The byte already present shows that a prefix goes at the current end of the buffer and leaves
  // earlier output alone.
  base::Bytes out{0xAA};
  LengthPrefixedWriter outer(out, 2);
  LengthPrefixedWriter inner(out, ListLengthKind::U24);
  out.push_back(0x01);
  inner.finish();
  write_prefixed(out, 1, hex("bbcc"));
  // The outer length is known once everything inside is written: 3 prefix bytes and 1 byte from
  // the inner writer, then 1 prefix byte and 2 bytes of payload, 7 in all.
  outer.finish();
  EXPECT_EQ(base::hex_lower(out),
            "aa0007000001"
            "0102bbcc");

  base::Bytes lists;
  const CipherSuite suites[] = {CipherSuite::TLS13_AES_128_GCM_SHA256, from_code<CipherSuite>(0x0A0A)};
  write_enum_list<CipherSuite>(lists, ListLengthKind::NonEmptyU16, suites);
  // An empty payload still costs its own length byte: 02 6832 and 00 make 4 bytes, the value of
  // the list's prefix.
  write_payload_list(lists, ListLengthKind::NonEmptyU16, 1, std::vector<base::Bytes>{hex("6832"), {}});
  EXPECT_EQ(base::hex_lower(lists),
            "000413010a0a"
            "0004026832"
            "00");

  KeyShareEntry share{NamedGroup::X25519, hex("0102")};
  base::Bytes encoded;
  share.encode(encoded);
  Reader r(encoded);
  EXPECT_EQ(KeyShareEntry::read(r), share);
  // The group 001d is followed by a key length of zero. An entry without key bytes is refused,
  // although an empty list of entries is allowed by the key share rule.
  const auto empty_share = hex("001d 0000");
  Reader e(empty_share);
  EXPECT_EQ(KeyShareEntry::read(e).error(), IM(IM::Kind::IllegalEmptyValue));
}

}  // namespace
}  // namespace vexa::tls::codec
