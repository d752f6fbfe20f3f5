// The extension sets of a server's messages: duplicates known or not, the
// codes each set refuses, and the body errors.
#include "tls/codec/extensions.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/text.hpp"
#include "codec_data.hpp"
#include "support/hex.hpp"

namespace vexa::tls::codec {
namespace {

using testing::hex;
using testdata::block;
using ET = ExtensionType;

// Reads hand-built extension blocks into the sets that belong to different server messages, and
// checks what is refused, kept and written. This helper reduces a read to "ok" or the error's
// debug text, which lets one table cover five set types. The remaining tests look at the parsed
// fields and at the bytes from encode(), including the order of the extensions.
template <class Set>
std::string outcome(const base::Bytes& bytes) {
  Reader r(bytes);
  auto set = Set::read(r);
  return set ? "ok" : set.error().debug();
}

// The same extension may be accepted by one set and refused by another, so each case names its set
// as well as its bytes.
TEST(ServerExtensionSets, Refusals) {
  using Read = std::function<std::string(const base::Bytes&)>;
  // Each instantiation of outcome() is a function of its own; std::function gives them one type
  // that a table can hold.
  const Read server = outcome<ServerExtensions>;
  const Read retry = outcome<HelloRetryRequestExtensions>;
  const Read cert = outcome<CertificateExtensions>;
  const Read request = outcome<CertificateRequestExtensions>;
  const Read ticket = outcome<NewSessionTicketExtensions>;
  struct Case {
    const char* what;
    // The reference points at one of the named readers above, which are declared before the table
    // and so outlive it.
    const Read& read;
    base::Bytes input;
    std::string want;
  };
  // A whole key share: group 001d, key length 0002, then the key aabb. Cases repeat it or add a
  // byte to it.
  const std::string share = "001d 0002 aabb";
  // Codes are decimal, so 51 is key_share, and an unknown code repeated is still a duplicate,
  // 0x1234 showing as 4660. An empty input fails on the block's two-byte length. In "key_share one
  // byte long" the body has 7 bytes and the entry takes 6, so the last one is trailing data. Code
  // 13 passes in a ServerHello but not in a HelloRetryRequest.
  const Case cases[] = {
      {"no block", server, {}, "MissingData(\"u16\")"},
      {"key_share twice", server, block({{51, share}, {51, share}}), "DuplicateExtension(51)"},
      {"unknown code twice", server, block({{0x1234, ""}, {0x1234, ""}}), "DuplicateExtension(4660)"},
      {"unknown code twice, CertificateRequest", request, block({{0x1234, ""}, {0x1234, "01"}}),
       "DuplicateExtension(4660)"},
      {"unknown code twice, NewSessionTicket", ticket, block({{0x1234, ""}, {0x1234, ""}}), "DuplicateExtension(4660)"},
      {"signature_algorithms in a ServerHello", server, block({{13, "0002 0403"}}), "ok"},
      {"signature_algorithms in a HelloRetryRequest", retry, block({{13, "0002 0403"}}),
       "UnknownHelloRetryRequestExtension"},
      {"early_data with a body", server, block({{42, "00"}}), "TrailingData(\"Empty\")"},
      {"key_share one byte long", server, block({{51, share + "00"}}), "TrailingData(\"ServerExtensions\")"},
      {"key_share cut", server, block({{51, "00"}}), "MissingData(\"NamedGroup\")"},
      {"key_share empty key", server, block({{51, "001d 0000"}}), "IllegalEmptyValue"},
      {"alpn of two", server, block({{16, "0005 026832 0161"}}), "TrailingData(\"SingleProtocolName\")"},
      {"alpn empty name", server, block({{16, "0001 00"}}), "IllegalEmptyValue"},
      {"alpn empty list", server, block({{16, "0000"}}), "IllegalEmptyList(\"ProtocolNames\")"},
      {"psk index cut", server, block({{41, "00"}}), "MissingData(\"u16\")"},
      {"version cut", server, block({{43, "03"}}), "MissingData(\"ProtocolVersion\")"},
      {"certificate type empty", server, block({{20, ""}}), "MissingData(\"CertificateType\")"},
      {"point formats empty", server, block({{11, "00"}}), "IllegalEmptyList(\"ECPointFormats\")"},
      {"sct in a certificate entry", cert, block({{18, ""}}), "UnknownCertificateExtension"},
      {"status twice in a certificate entry", cert, block({{5, "01 000001 aa"}, {5, "01 000001 aa"}}),
       "DuplicateExtension(5)"},
      {"status of another type", cert, block({{5, "02 000001 aa"}}), "InvalidCertificateStatusType"},
      {"empty cookie", retry, block({{44, "0000"}}), "IllegalEmptyValue"},
      {"cookie cut", retry, block({{44, "00"}}), "MissingData(\"u16\")"},
      {"key_share twice, HelloRetryRequest", retry, block({{51, "0017"}, {51, "0017"}}), "DuplicateExtension(51)"},
      {"max_early_data cut", ticket, block({{42, "000040"}}), "MissingData(\"u32\")"},
      {"request schemes empty", request, block({{13, "0000"}}), "NoSignatureSchemes"},
      {"request compression empty", request, block({{27, "00"}}),
       "IllegalEmptyList(\"CertificateCompressionAlgorithms\")"},
      {"request signature_algorithms_cert", request, block({{50, "ffff"}}), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.want) << c.what;
}

TEST(ServerExtensionSets, ValuesKept) {
  // The block mixes known and unknown codes in no particular order, to tell sorting from arrival
  // order in the fields below.
  const auto bytes = block({{0x1234, ""}, {13, "0002 0403"}, {11, "02 0100"}, {0xfe0d, "0000"}, {43, "0304"}});
  Reader r(bytes);
  auto set = ServerExtensions::read(r);
  ASSERT_TRUE(set) << set.error().debug();
  // Codes without a field of their own keep only their number. They arrived as 0x1234 and then 13,
  // yet come back in ascending order.
  EXPECT_EQ(set->other_extensions, (std::vector<std::uint16_t>{13, 0x1234}));
  // The body 02 0100 lists two formats, 1 and 0, and the set keeps a single flag instead of the
  // list.
  EXPECT_EQ(set->ec_point_formats, true);
  EXPECT_EQ(set->encrypted_client_hello, hex("0000"));
  EXPECT_EQ(set->supported_versions, ProtocolVersion::TLSv1_3);

  const auto retry = block({{44, "0001 ff"}, {51, "0017"}, {43, "0304"}});
  Reader rr(retry);
  auto hrr = HelloRetryRequestExtensions::read(rr);
  ASSERT_TRUE(hrr) << hrr.error().debug();
  // This order differs from the default one, which puts key_share before the cookie, so the byte
  // comparison below would fail if the received order were lost.
  EXPECT_EQ(hrr->order, (std::vector{ET::Cookie, ET::KeyShare, ET::SupportedVersions}));
  // Written back in the order received.
  base::Bytes again;
  hrr->encode(again);
  EXPECT_EQ(again, retry);
}

// Fields are set in a different sequence from the expected output, which shows that encode() and
// not the caller fixes the order.
TEST(ServerExtensionSets, WriteOrder) {
  ServerExtensions set;
  set.supported_versions = ProtocolVersion::TLSv1_3;
  // Zero is a real index and not an absent value: it is written as 0029 0002 0000.
  set.pre_shared_key = 0;
  set.key_share = KeyShareEntry{NamedGroup::X25519, hex("aa")};
  // A false flag still writes the extension, with an empty list as its body: 000b 0001 00.
  set.ec_point_formats = false;
  set.early_data = true;
  // These codes are a record of what was read. They are not written, and 0x1234 does not show up
  // in the bytes below.
  set.other_extensions = {0x1234};
  base::Bytes out;
  set.encode(out);
  // The length 001e is 30, the sum of the five extensions: 5 + 9 + 6 + 6 + 4.
  EXPECT_EQ(base::hex_lower(out),
            "001e"
            "000b000100"
            "00330005001d0001aa"
            "002900020000"
            "002b00020304"
            "002a0000");

  // All four sets append to one buffer. Each empty set still writes its two-byte length, which
  // makes eight zero bytes.
  base::Bytes empty;
  CertificateExtensions{}.encode(empty);
  NewSessionTicketExtensions{}.encode(empty);
  HelloRetryRequestExtensions{}.encode(empty);
  CertificateRequestExtensions{}.encode(empty);
  EXPECT_EQ(base::hex_lower(empty), "0000000000000000");
}

}  // namespace
}  // namespace vexa::tls::codec
