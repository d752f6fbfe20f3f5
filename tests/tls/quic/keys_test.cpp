#include "tls/quic/keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/wire.hpp"
#include "build_paths.hpp"
#include "initial_opener.hpp"
#include "support/hex.hpp"

namespace vexa::tls::quic {
namespace {

using testing::Bytes;
using testing::packet_number_of;
using testing::unprotect;
using codec::TlsError;
using vexa::testing::hex;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "Name = hex" lines.
std::map<std::string, Bytes> appendix(const std::string& name) {
  std::map<std::string, Bytes> out;
  std::istringstream lines(read_file(std::string(build_paths::source_dir) + "/tests/data/quic/" + name));
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find(" = ");
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    out[line.substr(0, eq)] = hex(line.substr(eq + 3));
  }
  EXPECT_FALSE(out.empty()) << name;
  return out;
}

// A packet as a sender protects it: `header` ends with the packet number
// `pn` in clear, truncated to the length its first byte gives; the payload
// is sealed behind it, then the header is masked with the sample four
// bytes past the packet number's start.
Bytes protect(DirectionalKeys& keys, const Bytes& header, std::uint64_t pn, const Bytes& frames) {
  const std::size_t pn_len = (header[0] & 0x03) + 1;
  const std::size_t pn_at = header.size() - pn_len;
  Bytes packet = header;
  packet.insert(packet.end(), frames.begin(), frames.end());
  const base::ByteSpan payload = base::ByteSpan(packet).subspan(header.size());
  auto tag = keys.packet->encrypt_in_place(pn, base::ConstByteSpan(header), payload);
  EXPECT_TRUE(tag);
  if (!tag) return {};
  packet.insert(packet.end(), tag->begin(), tag->end());
  const Bytes sample(packet.begin() + static_cast<std::ptrdiff_t>(pn_at + 4),
                     packet.begin() + static_cast<std::ptrdiff_t>(pn_at + 20));
  EXPECT_TRUE(keys.header->encrypt_in_place(sample, packet[0], base::ByteSpan(packet).subspan(pn_at, pn_len)));
  return packet;
}

struct VersionRow {
  QuicVersion version;
  const char* file;
};
constexpr VersionRow kVersions[] = {{QuicVersion::Version1, "rfc9001-appendix-a.txt"},
                                    {QuicVersion::Version2, "rfc9369-appendix-a.txt"}};

// The sample client and server Initials of the two appendices, protected
// by each side's local keys and opened by the other side's remote ones.
TEST(QuicKeys, InitialPacketsOfTheAppendices) {
  const Bytes dcid = hex("8394c8f03e515708");
  for (const VersionRow& row : kVersions) {
    SCOPED_TRACE(row.file);
    auto a = appendix(row.file);
    auto client = initial_keys(row.version, keys::tls13_aes_128_gcm_sha256(), dcid, Side::Client);
    auto server = initial_keys(row.version, keys::tls13_aes_128_gcm_sha256(), dcid, Side::Server);
    ASSERT_TRUE(client && server);

    Bytes client_frames = a["ClientFrames"];
    client_frames.resize(1162, 0);
    EXPECT_EQ(protect(client->local, a["ClientHeader"], 2, client_frames), a["ClientPacket"]);
    EXPECT_EQ(unprotect(server->remote, a["ClientPacket"], a["ClientHeader"].size() - 4), client_frames);

    EXPECT_EQ(protect(server->local, a["ServerHeader"], 1, a["ServerFrames"]), a["ServerPacket"]);
    EXPECT_EQ(unprotect(client->remote, a["ServerPacket"], a["ServerHeader"].size() - 2), a["ServerFrames"]);
  }
}

// The ChaCha20-Poly1305 short-header packet of each appendix from its
// secret, and the secret's next generation.
TEST(QuicKeys, ChaChaShortHeaderAndKeyUpdate) {
  const QuicAlgorithm* chacha = quic_algorithm(codec::CipherSuite::TLS13_CHACHA20_POLY1305_SHA256);
  ASSERT_NE(chacha, nullptr);
  for (const VersionRow& row : kVersions) {
    SCOPED_TRACE(row.file);
    auto a = appendix(row.file);
    const auto secret = keys::SecretBlock::copy_of(a["ChaChaSecret"]);
    DirectionalKeys server = directional_keys(keys::hkdf_sha256(), secret, *chacha, row.version);
    EXPECT_EQ(protect(server, a["ChaChaHeader"], packet_number_of(a["ChaChaPacketNumber"]), a["ChaChaPlaintext"]),
              a["ChaChaPacket"]);

    Secrets secrets(keys::tls13_chacha20_poly1305_sha256(), *chacha, secret, secret, row.version, Side::Server);
    secrets.update_secret();
    EXPECT_EQ(Bytes(secrets.client().bytes().begin(), secrets.client().bytes().end()), a["ChaChaNextSecret"]);
    EXPECT_EQ(Bytes(secrets.server().bytes().begin(), secrets.server().bytes().end()), a["ChaChaNextSecret"]);
  }
}

// gtlsclient's first Initial, as a UDP socket caught it (see
// tests/data/sniff/regenerate.sh): a server's remote Initial keys open it,
// and its ClientHello carries the QUIC transport parameters (extension
// 57). Debian 12's libngtcp2 (0.12) predates version 2's final number: it
// sends 0x6b3343cf as an unknown version, which it protects with version
// 1's packet types and labels under the draft-29 salt, so that capture
// opens with the draft-29 keys and not with version 2's.
TEST(QuicKeys, GtlsclientInitialsOpen) {
  struct Capture {
    const char* file;
    std::uint32_t wire_version;
    QuicVersion version, not_version;
  };
  for (const Capture c :
       {Capture{"gtlsclient_initial_v1.bin", 0x00000001, QuicVersion::Version1, QuicVersion::Version2},
        Capture{"gtlsclient_initial_v2.bin", 0x6b3343cf, QuicVersion::Draft29, QuicVersion::Version2}}) {
    SCOPED_TRACE(c.file);
    const std::string raw = read_file(std::string(build_paths::sniff_data_dir) + "/" + c.file);
    const Bytes packet(raw.begin(), raw.end());
    ASSERT_GT(packet.size(), 7u);
    ASSERT_EQ(base::wire::load_be32(base::ConstByteSpan(packet).subspan(1)), c.wire_version);
    const auto crypto = testing::open_client_initial(packet, c.version);
    ASSERT_TRUE(crypto);
    EXPECT_FALSE(testing::open_client_initial(packet, c.not_version));
    ASSERT_FALSE(crypto->empty());
    EXPECT_EQ((*crypto)[0], 0x01);  // ClientHello
    const auto types = testing::client_hello_extensions(*crypto);
    EXPECT_NE(std::find(types.begin(), types.end(), 57), types.end());
  }
}

TEST(QuicKeys, AlgorithmTable) {
  struct Row {
    codec::CipherSuite suite;
    std::size_t key_len;
    std::uint64_t confidentiality, integrity;
  };
  const Row rows[] = {
      {codec::CipherSuite::TLS13_AES_128_GCM_SHA256, 16, 8388608u, 4503599627370496u},
      {codec::CipherSuite::TLS13_AES_256_GCM_SHA384, 32, 8388608u, 4503599627370496u},
      {codec::CipherSuite::TLS13_CHACHA20_POLY1305_SHA256, 32, ~std::uint64_t{0}, 68719476736u},
  };
  for (const Row& row : rows) {
    const QuicAlgorithm* algorithm = quic_algorithm(row.suite);
    ASSERT_NE(algorithm, nullptr);
    EXPECT_EQ(algorithm->aead_key_len(), row.key_len);
    EXPECT_FALSE(algorithm->fips());
    auto key = algorithm->packet_key(keys::TrafficKey(Bytes(row.key_len, 1)), keys::TrafficIv{});
    EXPECT_EQ(key->tag_len(), 16u);
    EXPECT_EQ(key->confidentiality_limit(), row.confidentiality);
    EXPECT_EQ(key->integrity_limit(), row.integrity);
    EXPECT_EQ(algorithm->header_protection_key(keys::TrafficKey(Bytes(row.key_len, 2)))->sample_len(), 16u);
  }
  EXPECT_EQ(quic_algorithm(codec::CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256), nullptr);
}

TEST(QuicKeys, NonceOfPacketNumberAndPath) {
  keys::TrafficIv iv{};
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(0xA0 + i);
  auto key =
      quic_algorithm(codec::CipherSuite::TLS13_AES_128_GCM_SHA256)->packet_key(keys::TrafficKey(Bytes(16, 1)), iv);
  keys::TrafficIv expected = iv;
  expected[10] ^= 0x01;
  expected[11] ^= 0x02;
  EXPECT_EQ(key->nonce(0, 258), expected);
  expected[3] ^= 0x01;
  EXPECT_EQ(key->nonce(1, 258), expected);
  // The whole 64 bits of a packet number reach the nonce.
  keys::TrafficIv high = iv;
  high[4] ^= 0x80;
  EXPECT_EQ(key->nonce(0, std::uint64_t{1} << 63), high);
}

TEST(QuicKeys, PacketOpenRefusals) {
  auto keys = initial_keys(QuicVersion::Version1, keys::tls13_aes_128_gcm_sha256(), hex("0102"), Side::Client);
  ASSERT_TRUE(keys);
  PacketKey& key = *keys->local.packet;
  const Bytes header = hex("c0000000");

  Bytes short_payload(15, 0);
  EXPECT_EQ(key.decrypt_in_place(1, header, short_payload).error(), TlsError(TlsError::Kind::DecryptError));

  Bytes empty_sealed;
  auto tag = key.encrypt_in_place(7, header, empty_sealed);
  ASSERT_TRUE(tag);
  empty_sealed.assign(tag->begin(), tag->end());
  Bytes tampered = empty_sealed;
  tampered[3] ^= 1;
  EXPECT_EQ(key.decrypt_in_place(7, header, tampered).error(), TlsError(TlsError::Kind::DecryptError));
  // Another packet number is another nonce.
  Bytes other = empty_sealed;
  EXPECT_FALSE(key.decrypt_in_place(8, header, other));
  // The key stays usable after refusals.
  auto plain = key.decrypt_in_place(7, header, empty_sealed);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
}

// Header protection's bounds and bit masks, for the AES and the ChaCha20
// masks alike.
TEST(QuicKeys, HeaderProtectionCases) {
  for (const auto suite : {codec::CipherSuite::TLS13_AES_128_GCM_SHA256, codec::CipherSuite::TLS13_AES_256_GCM_SHA384,
                           codec::CipherSuite::TLS13_CHACHA20_POLY1305_SHA256}) {
    SCOPED_TRACE(static_cast<int>(suite));
    const QuicAlgorithm* algorithm = quic_algorithm(suite);
    auto hp = algorithm->header_protection_key(keys::TrafficKey(Bytes(algorithm->aead_key_len(), 0x5A)));
    const Bytes sample = hex("00112233445566778899aabbccddeeff");
    // The mask itself: protect a zero first byte's low bits and zero
    // packet number bytes of a first byte that claims four.
    std::uint8_t probe = 0x83;
    Bytes zeros(4, 0);
    ASSERT_TRUE(hp->encrypt_in_place(sample, probe, zeros));
    const std::uint8_t mask0 = static_cast<std::uint8_t>((probe ^ 0x83) & 0x0F);

    for (const std::size_t bad : {std::size_t{15}, std::size_t{17}}) {
      std::uint8_t first = 0xC3;
      Bytes pn = hex("01020304");
      const auto result = hp->encrypt_in_place(Bytes(bad, 1), first, pn);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), TlsError::general("sample of invalid length"));
      EXPECT_EQ(hp->decrypt_in_place(Bytes(bad, 1), first, pn).error(), TlsError::general("sample of invalid length"));
      EXPECT_EQ(first, 0xC3);
      EXPECT_EQ(pn, hex("01020304"));
    }
    {
      std::uint8_t first = 0xC3;
      Bytes pn = hex("0102030405");
      EXPECT_EQ(hp->encrypt_in_place(sample, first, pn).error(), TlsError::general("packet number too long"));
      EXPECT_EQ(hp->decrypt_in_place(sample, first, pn).error(), TlsError::general("packet number too long"));
      EXPECT_EQ(first, 0xC3);
      EXPECT_EQ(pn, hex("0102030405"));
    }
    struct Case {
      std::uint8_t first;
      std::size_t given;
      std::uint8_t kept_bits;  // bits of the first byte the mask may not touch
    };
    for (const Case c : {Case{0x41, 4, 0xE0}, Case{0xC3, 4, 0xF0}, Case{0xC1, 4, 0xF0}, Case{0xC3, 2, 0xF0}}) {
      SCOPED_TRACE(static_cast<int>(c.first));
      std::uint8_t first = c.first;
      Bytes pn(c.given, 0);
      ASSERT_TRUE(hp->encrypt_in_place(sample, first, pn));
      EXPECT_EQ(first & c.kept_bits, c.first & c.kept_bits);
      if (c.first & 0x80) {
        EXPECT_EQ(static_cast<std::uint8_t>(first ^ c.first), mask0);
      }
      // Masked packet number bytes: as many as the clear first byte says,
      // at most those given; the rest untouched.
      const std::size_t masked = std::min<std::size_t>((c.first & 3) + 1, c.given);
      for (std::size_t i = masked; i < c.given; ++i) EXPECT_EQ(pn[i], 0) << i;
      EXPECT_EQ(Bytes(pn.begin(), pn.begin() + static_cast<std::ptrdiff_t>(masked)),
                Bytes(zeros.begin(), zeros.begin() + static_cast<std::ptrdiff_t>(masked)));
      // And back.
      ASSERT_TRUE(hp->decrypt_in_place(sample, first, pn));
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(pn, Bytes(c.given, 0));
    }
  }
}

// After a key update both secrets moved on, kept their length, and the
// keys of the old generation no longer open the new one's packets.
TEST(QuicKeys, NextPacketKeys) {
  const QuicAlgorithm* aes = quic_algorithm(codec::CipherSuite::TLS13_AES_256_GCM_SHA384);
  const auto client_secret = keys::SecretBlock::copy_of(Bytes(48, 1));
  const auto server_secret = keys::SecretBlock::copy_of(Bytes(48, 2));
  Secrets client(keys::tls13_aes_256_gcm_sha384(), *aes, client_secret, server_secret, QuicVersion::Version1,
                 Side::Client);
  Secrets server(keys::tls13_aes_256_gcm_sha384(), *aes, client_secret, server_secret, QuicVersion::Version1,
                 Side::Server);
  auto [client_1rtt_local, client_1rtt_remote] = client.one_rtt_keys();
  auto [server_1rtt_local, server_1rtt_remote] = server.one_rtt_keys();
  EXPECT_EQ(client.client().size(), 48u);
  EXPECT_NE(Bytes(client.client().bytes().begin(), client.client().bytes().end()), Bytes(48, 1));
  EXPECT_NE(Bytes(client.server().bytes().begin(), client.server().bytes().end()), Bytes(48, 2));

  const Bytes header = hex("4100");
  Bytes payload = hex("0102030405");
  auto tag = client_1rtt_local.packet->encrypt_in_place(9, header, payload);
  ASSERT_TRUE(tag);
  payload.insert(payload.end(), tag->begin(), tag->end());
  Bytes copy = payload;
  EXPECT_TRUE(server_1rtt_remote.packet->decrypt_in_place(9, header, copy));

  auto [client_next_local, client_next_remote] = client.next_packet_keys();
  auto [server_next_local, server_next_remote] = server.next_packet_keys();
  Bytes next = hex("0102030405");
  tag = client_next_local->encrypt_in_place(10, header, next);
  ASSERT_TRUE(tag);
  next.insert(next.end(), tag->begin(), tag->end());
  Bytes old_try = next;
  EXPECT_FALSE(server_1rtt_remote.packet->decrypt_in_place(10, header, old_try));
  EXPECT_TRUE(server_next_remote->decrypt_in_place(10, header, next));
  EXPECT_EQ(client.client().size(), 48u);
}

}  // namespace
}  // namespace vexa::tls::quic
