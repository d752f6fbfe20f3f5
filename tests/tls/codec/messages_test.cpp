// Messages as received and as written: the shape errors of every payload,
// the wire forms of the messages the engine writes, and real traffic
// (ClientHellos of openssl, gnutls and curl; RFC 8448's handshakes) read and
// written back byte for byte.
#include "tls/codec/messages.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "codec_data.hpp"
#include "support/hex.hpp"
#include "tls/codec/writer.hpp"

namespace vexa::tls::codec {
namespace {

using testing::hex;
using IM = InvalidMessage;
using CT = ContentType;
using PV = ProtocolVersion;

// Decodes payloads given as hex, encodes messages built in code, and compares the two directions.
// For decoding, outcome() passes a content type, a version and the bytes to read_message_payload()
// and turns the result into a line of text for a table. For encoding, encoded() gives the hex of a
// handshake message with its header, and flat() takes the spaces out of the expected hex. The last
// test joins both by encoding messages and reading them back. The version matters throughout,
// because some handshake types have a different body in TLS 1.2 and 1.3.
const std::string kRandom(64, '1');
// A HelloRetryRequest has the wire type of a ServerHello, and this fixed random is what tells them
// apart. Like kRandom, it is 64 hex digits for 32 bytes.
const std::string kHrrRandom = base::hex_lower(kHelloRetryRequestRandom);

// What decoding made of the bytes: the body's wire type and the message's
// own type, or the error.
std::string outcome(CT type, PV version, const std::string& input) {
  const auto bytes = hex(input);
  auto decoded = read_message_payload(type, version, bytes);
  if (!decoded) return "error " + decoded.error().debug();
  // get_if gives null for the other kinds of payload, which then fall through to the plain
  // "payload" line.
  if (const auto* m = std::get_if<HandshakeMessage>(&*decoded)) {
    // Both types are shown because they can differ: a HelloRetryRequest reads "handshake
    // HelloRetryRequest as ServerHello". The index tells which body type was chosen, for example a
    // parsed body or the one for unknown messages.
    return "handshake " + debug_text(m->payload.handshake_type) + " as " + debug_text(wire_type(m->payload.body)) +
           " index " + std::to_string(m->payload.body.index());
  }
  // The number is the position in the payload variant: the cases expect 0 for an alert, 3 for
  // ChangeCipherSpec and 4 for application data.
  return "payload " + std::to_string(decoded->index());
}

// Input that is cut, too long or not allowed must end in a specific error, and the accepted inputs
// beside it mark the border.
TEST(MessageDecoding, ShapeErrors) {
  // These indexes are computed from the variant, so they follow a reordering of HandshakeBody.
  // Cases with a literal index, such as 11 for ServerHelloDone, have to be updated by hand.
  const std::string tls13_index = std::to_string(HandshakeBody(Tls13CertificatePayload{}).index());
  const std::string chain_index = std::to_string(HandshakeBody(CertificateChain{}).index());
  const std::string nst12_index = std::to_string(HandshakeBody(NewSessionTicketPayload{}).index());
  const std::string unknown_index = std::to_string(HandshakeBody(UnknownHandshakePayload{}).index());
  struct Case {
    CT type;
    PV version;
    std::string input;
    std::string want;
  };
  // Version, random, empty session id, cipher suite and compression make 38 bytes. It stops before
  // the extensions, which a ServerHello may leave out.
  const std::string server_hello = "0303" + kRandom + "00 1301 00";
  // This one stops before the compression byte, so that a case can add 01 for a refused method or
  // 00 to go on to the extensions.
  const std::string hrr = "0303" + kHrrRandom + "00 1301";
  // Puts the type and a three-byte length in front of a body, counting decoded bytes because the
  // body's text may contain spaces. The 38 bytes of server_hello get the length 000026.
  const auto hs = [](std::string type, const std::string& body) {
    const std::size_t n = hex(body).size();
    // Six hex digits and the terminating zero. Any body shorter than 2^24 bytes fits.
    char len[7];
    std::snprintf(len, sizeof len, "%06zx", n);
    return type + len + body;
  };
  // The same bytes can change meaning with the version. In 0b 000003 000000, TLS 1.2 finds an
  // empty chain, while TLS 1.3 takes the first byte as the context length and has only two left
  // for a three-byte list length. A length beyond the input, as in 14 000004 aabb, gives
  // MessageTooShort. The list length 010001 is 65537 and is refused as too large before any
  // certificate is looked for. A HelloRequest with a body is kept as an unknown message instead of
  // failing.
  const Case cases[] = {
      {CT::Handshake, PV::TLSv1_3, "0e000000", "handshake ServerHelloDone as ServerHelloDone index 11"},
      {CT::Handshake, PV::TLSv1_3, "0e00000100", "error TrailingData(\"ServerHelloDone\")"},
      {CT::Handshake, PV::TLSv1_3, "05000001ff", "error TrailingData(\"EndOfEarlyData\")"},
      {CT::Handshake, PV::TLSv1_3, "14000004aabb", "error MessageTooShort"},
      {CT::Handshake, PV::TLSv1_3, "", "error MissingData(\"HandshakeType\")"},
      {CT::Handshake, PV::TLSv1_3, "1400", "error MissingData(\"u24\")"},
      {CT::Handshake, PV::TLSv1_3, "18000002 0100", "error TrailingData(\"HandshakeMessagePayload\")"},
      {CT::Handshake, PV::TLSv1_3, "18000001 02", "handshake KeyUpdate as KeyUpdate index 17"},
      {CT::Handshake, PV::TLSv1_3, "18000000", "error MissingData(\"KeyUpdateRequest\")"},
      {CT::Handshake, PV::TLSv1_3, hs("02", hrr + "01"), "error UnsupportedCompression"},
      {CT::Handshake, PV::TLSv1_3, hs("02", hrr + "00"), "error MissingData(\"u16\")"},
      {CT::Handshake, PV::TLSv1_3, hs("02", hrr + "00 0006 002b00020304"),
       "handshake HelloRetryRequest as ServerHello index 3"},
      {CT::Handshake, PV::TLSv1_3, hs("02", server_hello), "handshake ServerHello as ServerHello index 2"},
      {CT::Handshake, PV::TLSv1_3, hs("02", server_hello + "0000 ff"), "error TrailingData(\"ServerHelloPayload\")"},
      {CT::Handshake, PV::TLSv1_3, hs("02", "0303" + kRandom + "00 13"), "error MissingData(\"CipherSuite\")"},
      {CT::Handshake, PV::TLSv1_3, hs("02", "0303" + kRandom + "00 1301"), "error MissingData(\"Compression\")"},
      {CT::Handshake, PV::TLSv1_3, hs("02", "03"), "error MissingData(\"ProtocolVersion\")"},
      {CT::Handshake, PV::TLSv1_3, hs("02", "0303" + kRandom.substr(2)), "error MissingData(\"Random\")"},
      {CT::Handshake, PV::TLSv1_2, "0b000003000000", "handshake Certificate as Certificate index " + chain_index},
      {CT::Handshake, PV::TLSv1_3, "0b000003000000", "error MissingData(\"u24\")"},
      {CT::Handshake, PV::TLSv1_3, "0b00000400000000", "handshake Certificate as Certificate index " + tls13_index},
      {CT::Handshake, PV::TLSv1_2, "0b000003010001", "error CertificatePayloadTooLarge"},
      {CT::Handshake, PV::TLSv1_2, "0b00000500000201aa", "error MissingData(\"u24\")"},
      {CT::Handshake, PV::TLSv1_3, "0b00000f 00 00000b 000002 aabb 0004 00120000", "error UnknownCertificateExtension"},
      {CT::Handshake, PV::TLSv1_3, "0400000d 00000001 00000002 00 0000 0000", "error IllegalEmptyValue"},
      {CT::Handshake, PV::TLSv1_2, "04000006 00000001 0000",
       "handshake NewSessionTicket as NewSessionTicket index " + nst12_index},
      {CT::Handshake, PV::TLSv1_2, "04000003 000000", "error MissingData(\"u32\")"},
      {CT::Handshake, PV::TLSv1_3, "16000001 02", "error InvalidCertificateStatusType"},
      {CT::Handshake, PV::TLSv1_3, "16000000", "error MissingData(\"CertificateStatusType\")"},
      {CT::Handshake, PV::TLSv1_3, "16000003 010000", "error MissingData(\"u24\")"},
      {CT::Handshake, PV::TLSv1_3, "19000001 00", "error MissingData(\"CertificateCompressionAlgorithm\")"},
      {CT::Handshake, PV::TLSv1_3, "19000007 0002 000010 0000", "error MissingData(\"u24\")"},
      {CT::Handshake, PV::TLSv1_3, "19000009 0002 000010 000001", "error MessageTooShort"},
      {CT::Handshake, PV::TLSv1_3, "fe000000", "error UnexpectedMessage(\"MessageHash\")"},
      {CT::Handshake, PV::TLSv1_3, "06000000", "error UnexpectedMessage(\"HelloRetryRequest\")"},
      {CT::Handshake, PV::TLSv1_3, "00000001 aa", "handshake HelloRequest as HelloRequest index " + unknown_index},
      {CT::Handshake, PV::TLSv1_3, "00000000", "handshake HelloRequest as HelloRequest index 0"},
      {CT::Handshake, PV::TLSv1_3, "63000002 aabb",
       "handshake HandshakeType(0x63) as HandshakeType(0x63) index " + unknown_index},
      {CT::Handshake, PV::TLSv1_3, "0f000003 0804 00", "error MissingData(\"u16\")"},
      {CT::Handshake, PV::TLSv1_3, "0f000001 08", "error MissingData(\"SignatureScheme\")"},
      {CT::Handshake, PV::TLSv1_2, "0d000005 01 01 0000 00", "error NoSignatureSchemes"},
      {CT::Handshake, PV::TLSv1_2, "0d000007 00 0002 0401 0000", "error IllegalEmptyList(\"ClientCertificateTypes\")"},
      {CT::Handshake, PV::TLSv1_2, "0d00000a 01 01 0002 0401 0002 0000", "error IllegalEmptyValue"},
      {CT::Handshake, PV::TLSv1_3, "0d000009 00 0006 000d00020000", "error NoSignatureSchemes"},
      {CT::Handshake, PV::TLSv1_3, "08000002 0000", "handshake EncryptedExtensions as EncryptedExtensions index 16"},
      {CT::ChangeCipherSpec, PV::TLSv1_3, "0101", "error TrailingData(\"ChangeCipherSpecPayload\")"},
      {CT::ChangeCipherSpec, PV::TLSv1_3, "02", "error InvalidCcs"},
      {CT::ChangeCipherSpec, PV::TLSv1_3, "", "error MissingData(\"u8\")"},
      {CT::ChangeCipherSpec, PV::TLSv1_3, "01", "payload 3"},
      {CT::Alert, PV::TLSv1_3, "022800", "error TrailingData(\"AlertMessagePayload\")"},
      {CT::Alert, PV::TLSv1_3, "02", "error MissingData(\"AlertDescription\")"},
      {CT::Alert, PV::TLSv1_3, "", "error MissingData(\"AlertLevel\")"},
      {CT::Alert, PV::TLSv1_3, "0728", "payload 0"},
      {CT::Heartbeat, PV::TLSv1_3, "01", "error InvalidContentType"},
      {from_code<CT>(0x63), PV::TLSv1_3, "01", "error InvalidContentType"},
      {CT::ApplicationData, PV::TLSv1_3, "", "payload 4"},
  };
  // The input hex labels a failed case, since several cases share a type and a version.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.type, c.version, c.input), c.want) << c.input;
}

TEST(MessageDecoding, ServerHelloWithoutExtensionsAndHandshakeBytesKept) {
  // The header announces 0x26 bytes, which is 38, so the message ends after the compression byte
  // and the two ff bytes lie outside it.
  const auto bytes = hex("02000026 0303" + kRandom + "00 1302 00 ffff");
  auto decoded = read_message_payload(CT::Handshake, PV::TLSv1_3, bytes);
  ASSERT_TRUE(decoded) << decoded.error().debug();
  const auto& m = std::get<HandshakeMessage>(*decoded);
  const auto& hello = std::get<ServerHelloPayload>(m.payload.body);
  // A missing extension block reads as an empty set, not as an error. A HelloRetryRequest cut at
  // the same place is refused in the table above.
  EXPECT_EQ(hello.extensions, ServerExtensions{});
  EXPECT_EQ(hello.cipher_suite, CipherSuite::TLS13_AES_256_GCM_SHA384);
  // The bytes after the message are the record layer's: the transcript
  // takes the message alone.
  base::Bytes transcript;
  add_to_transcript(*decoded, transcript);
  EXPECT_EQ(transcript, base::Bytes(bytes.begin(), bytes.end() - 2));
  // An alert adds nothing to the transcript.
  add_to_transcript(AlertMessagePayload{AlertLevel::Fatal, AlertDescription::DecodeError}, transcript);
  // A flight adds its bytes as they are, here two of them.
  add_to_transcript(HandshakeFlight{{1, 2}}, transcript);
  // The sum is 42 bytes of the message, none for the alert and 2 for the flight, which happens to
  // equal the 44 bytes of the input. Only the size is checked at this point.
  EXPECT_EQ(transcript.size(), bytes.size());
}

// Hex written with spaces, as encoded() gives it.
std::string flat(const std::string& spaced) { return base::hex_lower(hex(spaced)); }

// The result includes the type byte and the three-byte length, so expected strings start with
// those four bytes.
std::string encoded(const HandshakeMessagePayload& m) {
  base::Bytes out;
  m.encode(out);
  return base::hex_lower(out);
}

// Expected bytes are written out in full, because a mistake made in both encode() and read() would
// get past a round trip.
TEST(MessageEncoding, WireForms) {
  HelloRetryRequest hrr;
  hrr.cipher_suite = CipherSuite::TLS13_AES_128_GCM_SHA256;
  hrr.extensions.key_share = NamedGroup::secp384r1;
  hrr.extensions.cookie = hex("aabb");
  hrr.extensions.supported_versions = PV::TLSv1_3;
  // The fixed part of 38 bytes: version, random, empty session id, suite 1301 and null
  // compression.
  const std::string hrr_head = "0303" + kHrrRandom + "00130100";
  // Without an explicit order, the key share comes first, then the cookie, then the version. The
  // extensions take 6 + 8 + 6 = 20 bytes, hence 0014, and the body takes 38 + 2 + 20 = 60, hence
  // 00003c.
  EXPECT_EQ(encoded(HandshakeMessagePayload(hrr)), "0200003c" + hrr_head +
                                                       "0014"
                                                       "003300020018"
                                                       "002c00040002aabb"
                                                       "002b00020304");
  // An explicit order also selects: the cookie is still set but is not named here, so it is not
  // written. The extensions shrink from 20 bytes to 12.
  hrr.extensions.order = std::vector{ExtensionType::SupportedVersions, ExtensionType::KeyShare};
  EXPECT_EQ(encoded(HandshakeMessagePayload(hrr)), "02000034" + hrr_head +
                                                       "000c"
                                                       "002b00020304"
                                                       "003300020018");
  // The payload reports its own type even though the first byte written above is 02, the type of a
  // ServerHello.
  EXPECT_EQ(HandshakeMessagePayload(hrr).handshake_type, HandshakeType::HelloRetryRequest);

  // An empty set still writes its length, so the body is 0000 and not empty.
  EXPECT_EQ(encoded(HandshakeMessagePayload(EncryptedExtensionsPayload{})), "080000020000");

  ServerHelloPayload sh;
  // A zeroed random, which cannot be mistaken for the fixed one of a HelloRetryRequest and is easy
  // to spell out in the expected hex.
  sh.random = Random{};
  sh.cipher_suite = CipherSuite::TLS13_AES_128_GCM_SHA256;
  sh.extensions.supported_versions = PV::TLSv1_3;
  sh.extensions.pre_shared_key = 0;
  sh.extensions.key_share = KeyShareEntry{NamedGroup::X25519, hex("01")};
  const std::string zeros(64, '0');
  // The key share, PSK index and version take 9 + 6 + 6 = 21 bytes, which is 0015. With 38 fixed
  // bytes and the two-byte length, the body is 61 bytes, or 00003d.
  EXPECT_EQ(encoded(HandshakeMessagePayload(sh)),
            flat("0200003d 0303" + zeros + "00 1301 00 0015 0033000500 1d000101 002900020000 002b00020304"));

  // An empty context and two entries, the second with a status extension. The entries take 7 and
  // 15 bytes, so the list length is 22, or 000016.
  Tls13CertificatePayload cert{{}, {{hex("3082"), {}}, {hex("30"), {CertificateStatus{hex("ab")}}}}};
  EXPECT_EQ(encoded(HandshakeMessagePayload(cert)),
            flat("0b00001a 00 000016 000002 3082 0000 000001 30 0009 0005 0005 01 000001 ab"));

  // In wire order: two four-byte numbers, a value with a one-byte length, one with a two-byte
  // length, and the extensions. That makes 4 + 4 + 2 + 4 + 2 = 16 bytes.
  NewSessionTicketTls13Payload ticket{7, 9, hex("01"), hex("aabb"), {}};
  EXPECT_EQ(encoded(HandshakeMessagePayload(ticket)), flat("04000010 00000007 00000009 0101 0002aabb 0000"));
  // The limit is written as a four-byte number, so the extension adds 8 bytes and the message
  // length goes from 0x10 to 0x18.
  ticket.extensions.max_early_data_size = 0x4000;
  EXPECT_EQ(encoded(HandshakeMessagePayload(ticket)),
            flat("04000018 00000007 00000009 0101 0002aabb 0008 002a0004 00004000"));

  // The length prefixes differ between lists: schemes and authorities have two bytes, compression
  // algorithms one. The three extensions take 8 + 10 + 7 = 25 bytes, or 0019.
  CertificateRequestTls13Payload request{{}, {}};
  request.extensions.signature_algorithms = std::vector{SignatureScheme::ED25519};
  request.extensions.certificate_authorities = std::vector<base::Bytes>{hex("3000")};
  request.extensions.compress_certificate = std::vector{CertificateCompressionAlgorithm::Brotli};
  EXPECT_EQ(encoded(HandshakeMessagePayload(request)),
            flat("0d00001c 00 0019 000d000400020807 002f0006000400023000 001b0003020002"));

  EXPECT_EQ(encoded(HandshakeMessagePayload(KeyUpdatePayload{KeyUpdateRequest::UpdateRequested})), "1800000101");
  EXPECT_EQ(encoded(HandshakeMessagePayload(FinishedPayload{hex("0102")})), "140000020102");
  // This message can be written but not read: the decoding table refuses type fe, so it has no
  // place in the round trips below.
  EXPECT_EQ(encoded(HandshakeMessagePayload(MessageHashPayload{hex("ff")})), "fe000001ff");
  // A type without a name keeps its numeric code and body, so it is written out unchanged.
  EXPECT_EQ(encoded(HandshakeMessagePayload(UnknownHandshakePayload{from_code<HandshakeType>(0x63), hex("01")})),
            "6300000101");
  // The middle number is the length before compression. It is written as given, 123456, and is not
  // checked against the single byte of data that follows.
  EXPECT_EQ(encoded(HandshakeMessagePayload(
                CompressedCertificatePayload{CertificateCompressionAlgorithm::Zlib, 0x123456, hex("ee")})),
            flat("19000009 0001 123456 000001 ee"));
  // The second certificate is empty and still takes its three-byte length, so the list is 4 + 3 =
  // 7 bytes.
  EXPECT_EQ(encoded(HandshakeMessagePayload(CertificateChain{{hex("30"), {}}})),
            flat("0b00000a 000007 00000130 000000"));
  EXPECT_EQ(encoded(HandshakeMessagePayload(DigitallySignedStruct{SignatureScheme::RSA_PSS_SHA256, hex("aa")})),
            flat("0f000005 0804 0001aa"));
}

// Every message the engine writes reads back as itself.
TEST(MessageEncoding, RoundTrips) {
  // One set with many fields filled in is used for two messages, so a field lost by either
  // encode() or read() breaks the comparison.
  ServerExtensions all;
  all.ec_point_formats = true;
  all.server_name = all.session_ticket = all.extended_master_secret = all.status_request = all.early_data = true;
  // Present but empty, which must come back different from a field that was not set.
  all.renegotiation_info = base::Bytes{};
  all.application_layer_protocol_negotiation = hex("6832");
  all.key_share = KeyShareEntry{NamedGroup::secp256r1, hex("04aa")};
  all.pre_shared_key = 1;
  all.client_certificate_type = CertificateType::RawPublicKey;
  // A code with no name, which has to survive the trip as the same number.
  all.server_certificate_type = from_code<CertificateType>(0x7f);
  all.supported_versions = PV::TLSv1_3;
  all.quic_transport_parameters = hex("0102");
  all.quic_transport_parameters_draft = hex("0304");
  all.encrypted_client_hello = hex("0000");
  // The version stored with each message is the one it must be read with. The TLS 1.2 ticket and
  // certificate request have another layout in TLS 1.3 and would not come back as the same body.
  const std::vector<std::pair<PV, HandshakeMessagePayload>> messages = {
      {PV::TLSv1_3, HandshakeMessagePayload(EncryptedExtensionsPayload{all})},
      {PV::TLSv1_3, HandshakeMessagePayload(ServerHelloPayload{PV::TLSv1_2, Random{}, SessionId(hex("0102")),
                                                               CipherSuite::TLS13_CHACHA20_POLY1305_SHA256,
                                                               Compression::Null, all})},
      {PV::TLSv1_2, HandshakeMessagePayload(CertificateRequestPayload{
                        {ClientCertificateType::ECDSASign}, {SignatureScheme::ECDSA_NISTP256_SHA256}, {hex("30")}})},
      {PV::TLSv1_2, HandshakeMessagePayload(NewSessionTicketPayload{5, {}})},
      {PV::TLSv1_3, HandshakeMessagePayload(CertificateStatus{hex("3003")})},
      {PV::TLSv1_3, HandshakeMessagePayload(HelloRequest{})},
      {PV::TLSv1_3, HandshakeMessagePayload(ServerHelloDone{})},
      {PV::TLSv1_3, HandshakeMessagePayload(EndOfEarlyData{})},
      {PV::TLSv1_2, HandshakeMessagePayload(ServerKeyExchangePayload{hex("030017")})},
      {PV::TLSv1_2, HandshakeMessagePayload(ClientKeyExchangePayload{hex("4104")})},
  };
  for (const auto& [version, message] : messages) {
    base::Bytes bytes;
    message.encode(bytes);
    Reader r(bytes);
    auto back = HandshakeMessagePayload::read(r, version);
    // This check has to stop the test, because the next line dereferences the result.
    ASSERT_TRUE(back) << base::hex_lower(bytes) << ": " << back.error().debug();
    // Comparing the whole payload covers the message type and the kind of body as well as the
    // fields.
    EXPECT_EQ(*back, message) << base::hex_lower(bytes);
  }
}

}  // namespace
}  // namespace vexa::tls::codec
