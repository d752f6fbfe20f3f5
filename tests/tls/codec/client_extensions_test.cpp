// A ClientHello's extension set: what reading refuses, and the order the
// block is written in.
#include "tls/codec/client_extensions.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "codec_data.hpp"
#include "support/hex.hpp"
#include "tls/codec/extensions.hpp"
#include "tls/codec/writer.hpp"

namespace vexa::tls::codec {
namespace {

using testing::hex;
using testdata::block;
using IM = InvalidMessage;
using ET = ExtensionType;

DecodeResult<ClientExtensions> read(const base::Bytes& bytes) {
  Reader r(bytes);
  return ClientExtensions::read(r);
}

std::string error_of(const base::Bytes& bytes) {
  auto set = read(bytes);
  return set ? "ok" : set.error().debug();
}

TEST(ClientExtensionsRead, Refusals) {
  struct Case {
    const char* what;
    base::Bytes input;
    std::string want;
  };
  const Case cases[] = {
      {"one byte", hex("00"), "MissingData(\"u16\")"},
      {"block longer than the input", hex("0005 0000"), "MessageTooShort"},
      {"half a type", hex("0001 00"), "MissingData(\"ExtensionType\")"},
      {"type without length", hex("0002 0017"), "MissingData(\"u16\")"},
      {"body longer than the block", hex("0005 0017 0002 00"), "MessageTooShort"},
      {"two server_names", block({{0, "0004 00000161"}, {0, "0004 00000161"}}), "DuplicateExtension(0)"},
      {"two unknown codes alike", block({{0x1234, ""}, {0x1234, "01"}}), "DuplicateExtension(4660)"},
      {"two unknown codes that differ", block({{0x1234, ""}, {0x0a0a, ""}}), "ok"},
      {"psk not last", block({{41, "0006 0000 00000000 0003 0201ff"}, {23, ""}}), "PreSharedKeyIsNotFinalExtension"},
      {"psk last", block({{23, ""}, {41, "000a 0004 aabbccdd 00000001 0003 0201ff"}}), "ok"},
      {"ems with a body", block({{23, "00"}}), "TrailingData(\"Empty\")"},
      {"early_data with a body", block({{42, "00"}}), "TrailingData(\"Empty\")"},
      {"bytes after a field's body", block({{10, "0002001d ff"}}), "TrailingData(\"ClientExtensions\")"},
      {"versions cut", block({{43, "03 0304 03"}}), "MissingData(\"ProtocolVersion\")"},
      {"versions empty", block({{43, "00"}}), "IllegalEmptyList(\"ProtocolVersions\")"},
      {"ech type 2", block({{0xfe0d, "02"}}), "InvalidContentType"},
      {"ech empty", block({{0xfe0d, ""}}), "MissingData(\"EchClientHelloType\")"},
      {"ech outer cut", block({{0xfe0d, "00 0001"}}), "MissingData(\"HpkeAead\")"},
      {"ech outer empty payload", block({{0xfe0d, "00 0001 0001 07 0000 0000"}}), "IllegalEmptyValue"},
      {"two host names", block({{0, "0009 000001 61 00 0002 6262"}}), "InvalidServerName"},
      {"server names empty", block({{0, "0000"}}), "IllegalEmptyList(\"ServerNames\")"},
      {"host name empty", block({{0, "0003 000000"}}), "IllegalEmptyValue"},
      {"status type missing", block({{5, ""}}), "MissingData(\"CertificateStatusType\")"},
      {"groups empty", block({{10, "0000"}}), "IllegalEmptyList(\"NamedGroups\")"},
      {"groups odd", block({{10, "0001 00"}}), "MissingData(\"NamedGroup\")"},
      {"point formats empty", block({{11, "00"}}), "IllegalEmptyList(\"ECPointFormats\")"},
      {"schemes empty", block({{13, "0000"}}), "NoSignatureSchemes"},
      {"alpn empty", block({{16, "0000"}}), "IllegalEmptyList(\"ProtocolNames\")"},
      {"alpn empty name", block({{16, "0001 00"}}), "IllegalEmptyValue"},
      {"certificate types empty", block({{20, "00"}}), "IllegalEmptyList(\"CertificateTypes\")"},
      {"compression algorithms empty", block({{27, "00"}}), "IllegalEmptyList(\"CertificateCompressionAlgorithms\")"},
      {"psk identities empty", block({{41, "0000 0003 0201ff"}}), "IllegalEmptyList(\"PskIdentities\")"},
      {"psk binders empty", block({{41, "0006 0000 00000000 0000"}}), "IllegalEmptyList(\"PskBinders\")"},
      {"psk binder empty", block({{41, "0006 0000 00000000 0001 00"}}), "IllegalEmptyValue"},
      {"cookie empty", block({{44, "0000"}}), "IllegalEmptyValue"},
      {"psk modes empty", block({{45, "00"}}), "IllegalEmptyList(\"PskKeyExchangeModes\")"},
      {"authority empty", block({{47, "0002 0000"}}), "IllegalEmptyValue"},
      {"authorities empty", block({{47, "0000"}}), "ok"},
      {"key share empty", block({{51, "0004 001d 0000"}}), "IllegalEmptyValue"},
      {"key shares none", block({{51, "0000"}}), "ok"},
      {"outer extensions empty", block({{0xfd00, "00"}}), "IllegalEmptyList(\"ExtensionTypes\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.want) << c.what;
}

TEST(ClientExtensionsRead, Values) {
  auto empty = read({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->collect_used().empty());

  auto set = read(block({{43, "04 0304 7f7f"},
                         {45, "02 0102"},
                         {11, "02 0100"},
                         {0, "000c 00 0009 3139322e302e322e31"},
                         {5, "01 0000 0000"},
                         {0xfe0d, "01"},
                         {35, ""}}));
  ASSERT_TRUE(set) << set.error().debug();
  EXPECT_EQ(set->supported_versions, (SupportedProtocolVersions{true, false}));
  EXPECT_EQ(set->psk_key_exchange_modes, (PskKeyExchangeModes{true, false}));
  EXPECT_EQ(set->ec_point_formats, true);
  ASSERT_TRUE(set->server_name);
  EXPECT_EQ(set->server_name->kind, ServerNamePayload::Kind::IpAddress);
  EXPECT_EQ(set->status_request, (CertificateStatusRequest{CertificateStatusType::OCSP, {}, {}, {}}));
  EXPECT_TRUE(std::holds_alternative<EchInnerHello>(*set->encrypted_client_hello));
  EXPECT_EQ(set->session_ticket, base::Bytes{});

  // An address given as a name goes back as an empty list.
  base::Bytes name;
  set->server_name->encode(name);
  EXPECT_EQ(base::hex_lower(name), "0000");

  // A name of another type ends the list; without a host_name the name is
  // the invalid form.
  auto other = read(block({{0, "0004 01 00 01 61"}}));
  ASSERT_TRUE(other) << other.error().debug();
  EXPECT_EQ(other->server_name, ServerNamePayload{});
  auto invalid = read(block({{0, "0006 00 0003 61 2021"}}));
  ASSERT_TRUE(invalid) << invalid.error().debug();
  EXPECT_EQ(invalid->server_name->kind, ServerNamePayload::Kind::Invalid);
}

// The types of a written block, in its order.
std::vector<ET> written_types(const base::Bytes& block) {
  std::vector<ET> out;
  Reader r(block);
  auto ok = read_extension_block(r, [&](ET type, Reader&, const Reader&) -> DecodeResult<> {
    out.push_back(type);
    return {};
  });
  EXPECT_TRUE(ok);
  return out;
}

TEST(ClientExtensionsOrder, JenkinsHash) {
  EXPECT_EQ(order_hash(0), 0x6B4ED927u);
  EXPECT_EQ(order_hash(0x33), 0xD51D68E6u);
}

ClientExtensions thirteen() {
  ClientExtensions e;
  e.server_name = ServerNamePayload::dns_name("example.com");
  e.status_request = CertificateStatusRequest{};
  e.supported_groups = std::vector{NamedGroup::X25519};
  e.ec_point_formats = true;
  e.signature_algorithms = std::vector{SignatureScheme::ED25519};
  e.alpn_protocols = std::vector<base::Bytes>{hex("6832")};
  e.extended_master_secret = true;
  e.compress_certificate = std::vector{CertificateCompressionAlgorithm::Brotli};
  e.session_ticket = base::Bytes{};
  e.supported_versions = SupportedProtocolVersions{true, false};
  e.psk_key_exchange_modes = PskKeyExchangeModes{true, false};
  e.key_share = std::vector{KeyShareEntry{NamedGroup::X25519, hex("01")}};
  e.renegotiation_info = base::Bytes{};
  return e;
}

TEST(ClientExtensionsOrder, SeedDecides) {
  using V = std::vector<ET>;
  auto e = thirteen();
  EXPECT_EQ(e.encoding_order(),
            (V{ET::StatusRequest, ET::ALProtocolNegotiation, ET::RenegotiationInfo, ET::SupportedVersions,
               ET::ECPointFormats, ET::CompressCertificate, ET::EllipticCurves, ET::ServerName, ET::SignatureAlgorithms,
               ET::SessionTicket, ET::ExtendedMasterSecret, ET::KeyShare, ET::PSKKeyExchangeModes}));
  e.order_seed = 1;
  EXPECT_EQ(e.encoding_order(),
            (V{ET::CompressCertificate, ET::ALProtocolNegotiation, ET::EllipticCurves, ET::PSKKeyExchangeModes,
               ET::SignatureAlgorithms, ET::ServerName, ET::SupportedVersions, ET::ExtendedMasterSecret,
               ET::StatusRequest, ET::SessionTicket, ET::ECPointFormats, ET::RenegotiationInfo, ET::KeyShare}));
  auto twin = thirteen();
  twin.order_seed = 1;
  EXPECT_EQ(twin.encoding_order(), e.encoding_order());

  // The block follows the order, and reads back as the same set.
  base::Bytes out;
  e.encode(out);
  Reader r(out);
  auto back = ClientExtensions::read(r);
  ASSERT_TRUE(back) << back.error().debug();
  back->order_seed = 1;
  EXPECT_EQ(*back, e);
  EXPECT_EQ(written_types(out), e.encoding_order());
}

TEST(ClientExtensionsOrder, LastAndContiguous) {
  using V = std::vector<ET>;
  ClientExtensions e;
  e.key_share = std::vector<KeyShareEntry>{};
  e.supported_versions = SupportedProtocolVersions{true, false};
  e.server_name = ServerNamePayload::dns_name("a");
  e.pre_shared_key = PresharedKeyOffer{{{hex("01"), 2}}, {hex("03")}};
  e.encrypted_client_hello = EchInnerHello{};
  e.ech_outer_extensions = V{ET::KeyShare};
  e.order_seed = 7;
  auto order = e.encoding_order();
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(V(order.end() - 3, order.end()),
            (V{ET::EncryptedClientHelloOuterExtensions, ET::EncryptedClientHello, ET::PreSharedKey}));

  for (std::uint16_t seed : {0, 1, 2, 3, 0x33, 0xffff}) {
    e.order_seed = seed;
    e.contiguous_extensions = {ET::KeyShare, ET::SupportedVersions};
    order = e.encoding_order();
    EXPECT_EQ(V(order.begin(), order.begin() + 3), (V{ET::ServerName, ET::KeyShare, ET::SupportedVersions})) << seed;
  }
  // An absent contiguous field takes no place in the block.
  e.key_share.reset();
  base::Bytes out;
  e.encode(out);
  EXPECT_EQ(written_types(out), (V{ET::ServerName, ET::SupportedVersions, ET::EncryptedClientHelloOuterExtensions,
                                   ET::EncryptedClientHello, ET::PreSharedKey}));
}

TEST(ClientExtensionsWrite, EmptyBlocksAndPresets) {
  const auto written = [](const ClientExtensions& e) {
    base::Bytes out;
    e.encode(out);
    return base::hex_lower(out);
  };
  ClientExtensions e;
  EXPECT_EQ(written(e), "");
  e.contiguous_extensions = {ET::KeyShare};
  EXPECT_EQ(written(e), "0000");

  auto preset = thirteen();
  preset.pre_shared_key = PresharedKeyOffer{{{hex("01"), 2}}, {hex("03")}};
  preset.preset_extensions = std::vector<PresetExtensionEntry>{};
  EXPECT_EQ(written(preset), "0000");
  preset.preset_extensions = std::vector<PresetExtensionEntry>{
      {from_code<ET>(0x0a0a), {}}, {ET::ServerName, hex("0000")}, {from_code<ET>(0x4469), hex("0003026832")}};
  EXPECT_EQ(written(preset),
            "0013"
            "0a0a0000"
            "000000020000"
            "446900050003026832");
  EXPECT_EQ(preset.encoding_order(), (std::vector{from_code<ET>(0x0a0a), ET::ServerName, from_code<ET>(0x4469)}));

  // Every typed body as the wire has it.
  ClientExtensions one;
  one.key_share = std::vector{KeyShareEntry{NamedGroup::X25519, hex("aa")}};
  one.encrypted_client_hello = EchOuterHello{{HpkeKdf::HKDF_SHA256, HpkeAead::AES_128_GCM}, 9, {}, hex("bb")};
  one.status_request = CertificateStatusRequest{CertificateStatusType::OCSP, {hex("01")}, hex("02"), {}};
  EXPECT_EQ(written(one),
            "0027"
            "00050009010003000101000102"
            "003300070005001d0001aa"
            "fe0d000b00000100010900000001bb");
}

TEST(ClientExtensionsWrite, ClearAndCollect) {
  auto e = thirteen();
  EXPECT_EQ(e.collect_used().size(), 13u);
  EXPECT_EQ(e.collect_used().front(), ET::ServerName);
  e.clear(ET::KeyShare);
  e.clear(ET::ExtendedMasterSecret);
  e.clear(from_code<ET>(0x0a0a));
  EXPECT_FALSE(e.key_share);
  EXPECT_FALSE(e.extended_master_secret);
  EXPECT_EQ(e.collect_used().size(), 11u);
}

}  // namespace
}  // namespace vexa::tls::codec
