// Real traffic read and written back: the first ClientHello of openssl,
// gnutls and curl, and the handshakes of RFC 8448.
#include <gtest/gtest.h>

#include <set>

#include "base/text.hpp"
#include "codec_data.hpp"
#include "tls/codec/messages.hpp"
#include "tls/codec/writer.hpp"

namespace vexa::tls::codec {
namespace {

// A ClientHello's extensions as they are on the wire.
std::vector<PresetExtensionEntry> raw_extensions(base::ConstByteSpan body) {
  // The body must start after the 4-byte handshake header, at the version. Version and random (2 +
  // 32 bytes), session id, suites and compressions are skipped to reach the extension block. Their
  // results are dropped because both callers have already decoded the same message successfully.
  Reader r(body);
  (void)r.next_bytes(2 + 32);
  (void)SessionId::read(r);
  (void)read_list_body(lists::kCipherSuites, r);
  (void)read_list_body(lists::kCompressions, r);
  std::vector<PresetExtensionEntry> out;
  auto ok = read_extension_block(r, [&](ExtensionType type, Reader& b, const Reader&) -> DecodeResult<> {
    // Taking the remaining bytes also consumes them, so the extension's reader is left at its end.
    // They are copied into the entry unparsed.
    const auto bytes = b.remaining();
    out.push_back({type, base::Bytes(bytes.begin(), bytes.end())});
    return {};
  });
  EXPECT_TRUE(ok);
  return out;
}

// The one extension's typed value written back, or nothing when the set
// has no field for it.
std::optional<base::Bytes> typed_body(const PresetExtensionEntry& entry) {
  // Builds a block holding just this extension: block length, type, body length, body. A 3-byte
  // body gives 0007, the type, 0003 and the three bytes. The block length has to be finished
  // before the reader is made over the block.
  base::Bytes block;
  LengthPrefixedWriter len(block, 2);
  write_enum(block, entry.type);
  write_prefixed(block, 2, entry.body);
  len.finish();
  Reader r(block);
  auto set = ClientExtensions::read(r);
  EXPECT_TRUE(set) << debug_text(entry.type) << ": " << set.error().debug();
  // A type without a field in the set parses without error but leaves no extension in use.
  // Returning here also keeps the slice below from running on an encoding without an entry.
  if (!set || set->collect_used().empty()) return std::nullopt;
  base::Bytes out;
  set->encode(out);
  // Drops the 2-byte block length, the 2-byte type and the 2-byte body length, leaving the bytes
  // to compare with the entry's body.
  return base::Bytes(out.begin() + 6, out.end());
}

struct Capture {
  const char* file;
  // Extensions whose typed form keeps less than the wire says.
  std::set<ExtensionType> lossy;
};

TEST(CapturedClientHellos, ReadAndWrittenBackByteForByte) {
  using ET = ExtensionType;
  const Capture captures[] = {
      // Both list more point formats than the uncompressed one, and
      // versions below TLS 1.2.
      {"client_hello_openssl.bin", {ET::ECPointFormats, ET::SupportedVersions}},
      {"client_hello_openssl_tls13.bin", {ET::ECPointFormats}},
      {"client_hello_gnutls.bin", {ET::SupportedVersions}},
      {"client_hello_curl.bin", {ET::ECPointFormats, ET::SupportedVersions}},
  };
  for (const auto& capture : captures) {
    SCOPED_TRACE(capture.file);
    const auto records = testdata::read_file(capture.file);
    // A TLS record header is five bytes, so a capture must be longer than that to hold any
    // message.
    ASSERT_GT(records.size(), 5u);
    const auto message = testdata::record_payloads(records);
    auto decoded = read_message_payload(ContentType::Handshake, ProtocolVersion::TLSv1_3, message);
    ASSERT_TRUE(decoded) << decoded.error().debug();
    const auto& handshake = std::get<HandshakeMessage>(*decoded);
    EXPECT_EQ(handshake.encoded, message);
    // A copy, because the raw extensions are attached to it further down.
    auto hello = std::get<ClientHelloPayload>(handshake.payload.body);
    ASSERT_TRUE(hello.extensions.server_name);
    EXPECT_EQ(hello.extensions.server_name->kind, ServerNamePayload::Kind::DnsName);
    EXPECT_EQ(std::string(hello.extensions.server_name->name.begin(), hello.extensions.server_name->name.end()),
              "example.com");
    ASSERT_TRUE(hello.extensions.supported_versions);
    EXPECT_TRUE(hello.extensions.supported_versions->tls13);

    // Every extension with a field gives its own bytes back.
    const auto raw = raw_extensions(base::ConstByteSpan(message).subspan(4));
    // Without an entry the loop below would pass having compared nothing.
    ASSERT_FALSE(raw.empty());
    for (const auto& entry : raw) {
      const auto typed = typed_body(entry);
      // A lossy extension is still parsed by typed_body, which expects that to succeed; just the
      // byte comparison is skipped.
      if (!typed || capture.lossy.contains(entry.type)) continue;
      EXPECT_EQ(base::hex_lower(*typed), base::hex_lower(entry.body)) << debug_text(entry.type);
    }

    // In its received order (the pre-encoded form) the hello is the same
    // message again.
    hello.extensions.preset_extensions = raw;
    base::Bytes again;
    // The wrapping payload writes the handshake header as well, so the result is comparable with
    // the whole message.
    HandshakeMessagePayload(hello).encode(again);
    EXPECT_EQ(base::hex_lower(again), base::hex_lower(message));
  }
}

// Each message goes through read, write and read again. The two parsed values must be equal, and
// the bytes must match too except where the branches below skip that comparison.
TEST(Rfc8448Handshakes, MessagesReadAndWrittenBack) {
  const auto sections = testdata::rfc8448_sections();
  ASSERT_EQ(sections.size(), 7u);
  std::size_t messages = 0;
  for (const auto& [name, entries] : sections) {
    SCOPED_TRACE(name);
    // False for the two sections whose ServerHello bytes are not compared; the parsed values still
    // are.
    const bool rfc =
        name != "Externally_Provided_PSK_with_Ephemeral_Key" && name != "RawPublicKey_With_Client_Authentication";
    for (const auto& [key, bytes] : entries) {
      // The hellos are taken from their records and need the record layer removed, while entries
      // named Message_ are used as bare handshake messages. Other keys are skipped.
      const bool record =
          key.starts_with("Record_ClientHello") || key == "Record_ServerHello" || key == "Record_HelloRetryRequest";
      if (!record && !key.starts_with("Message_")) continue;
      SCOPED_TRACE(key);
      const auto message = record ? testdata::record_payloads(bytes) : bytes;
      auto decoded = read_message_payload(ContentType::Handshake, ProtocolVersion::TLSv1_3, message);
      ASSERT_TRUE(decoded) << decoded.error().debug();
      ++messages;
      auto payload = std::get<HandshakeMessage>(*decoded).payload;
      // Copied before the raw extensions are attached, so the comparison is with the payload as
      // first read and not with the form prepared for writing.
      auto expected = payload;
      if (auto* hello = std::get_if<ClientHelloPayload>(&payload.body)) {
        hello->extensions.preset_extensions = raw_extensions(base::ConstByteSpan(message).subspan(4));
      }
      base::Bytes again;
      payload.encode(again);
      Reader r(again);
      auto reread = HandshakeMessagePayload::read(r, ProtocolVersion::TLSv1_3);
      ASSERT_TRUE(reread) << reread.error().debug();
      // What the server's set has no field for is not written back.
      if (auto* ee = std::get_if<EncryptedExtensionsPayload>(&expected.body)) {
        if (!ee->extensions.other_extensions.empty()) {
          // The rewritten bytes lack these extensions, so they are removed from the expected
          // value, and the byte comparison is skipped because the lengths differ.
          ee->extensions.other_extensions.clear();
          EXPECT_EQ(*reread, expected);
          continue;
        }
      }
      EXPECT_EQ(*reread, expected);
      // A ServerHello is written in the engine's one order; servers may use
      // another (the resumed handshake's puts pre_shared_key first, and so
      // do Botan's own additions).
      if (std::holds_alternative<ServerHelloPayload>(payload.body) && (!rfc || name == "Resumed_0RTT_Handshake")) {
        continue;
      }
      EXPECT_EQ(base::hex_lower(again), base::hex_lower(message));
    }
  }
  // Guards against key filters that match too little and let the loop succeed without work.
  EXPECT_GT(messages, 40u);
}

TEST(Rfc8448Handshakes, HelloRetryRequestAndItsSecondHello) {
  const auto sections = testdata::rfc8448_sections();
  const auto& hrr_section = sections.at("HelloRetryRequest_Handshake");
  const auto hrr_bytes = testdata::record_payloads(hrr_section.at("Record_HelloRetryRequest"));
  auto hrr = read_message_payload(ContentType::Handshake, ProtocolVersion::TLSv1_3, hrr_bytes);
  ASSERT_TRUE(hrr) << hrr.error().debug();
  const auto& payload = std::get<HandshakeMessage>(*hrr).payload;
  // On the wire a HelloRetryRequest carries the ServerHello type and is recognised by its fixed
  // random value. The payload reports the distinct type.
  EXPECT_EQ(payload.handshake_type, HandshakeType::HelloRetryRequest);
  const auto& request = std::get<HelloRetryRequest>(payload.body);
  EXPECT_EQ(request.extensions.key_share, NamedGroup::secp256r1);
  EXPECT_EQ(request.extensions.cookie, hrr_section.at("HelloRetryRequest_Cookie"));
  // The order of arrival is kept beside the typed fields, and this sequence is what a byte-exact
  // rewrite depends on.
  EXPECT_EQ(request.extensions.order,
            (std::vector{ExtensionType::KeyShare, ExtensionType::Cookie, ExtensionType::SupportedVersions}));

  const auto second = testdata::record_payloads(hrr_section.at("Record_ClientHello_2"));
  auto hello = read_message_payload(ContentType::Handshake, ProtocolVersion::TLSv1_3, second);
  ASSERT_TRUE(hello) << hello.error().debug();
  const auto& extensions = std::get<ClientHelloPayload>(std::get<HandshakeMessage>(*hello).payload.body).extensions;
  // The second hello has to return the server's cookie unchanged and offer a single key share, for
  // the group the server asked for.
  EXPECT_EQ(extensions.cookie, request.extensions.cookie);
  ASSERT_TRUE(extensions.key_share);
  ASSERT_EQ(extensions.key_share->size(), 1u);
  EXPECT_EQ(extensions.key_share->front().group, NamedGroup::secp256r1);
}

}  // namespace
}  // namespace vexa::tls::codec
