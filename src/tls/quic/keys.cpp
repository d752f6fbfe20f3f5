/*
 * Derives the keys that protect QUIC packets and applies them. A secret is expanded under
 * version-specific labels into a packet key, an IV and a header protection key; initial_keys gets
 * its secrets from a connection ID, while Secrets holds a pair of its own and moves it forward
 * after each derivation. PacketKey seals and opens payloads, HeaderProtectionKey masks and unmasks
 * the first byte and the packet number. Bad packet data comes back as an error, whereas a wrong
 * key length or a failed expansion aborts the process.
 */
#include "tls/quic/keys.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/wire.hpp"
#include "crypto/chacha.hpp"
#include "crypto/fips.hpp"
#include "crypto/wipe.hpp"

namespace vexa::tls::quic {

namespace {

using codec::TlsError;

struct Labels {
  std::string_view key, iv, hp, ku;
};

// Indexed by the numeric value of QuicVersion, as is kInitialSalts, so a new version needs a row
// at the same place in both. The first two versions share labels and differ only in salt.
constexpr std::array<Labels, 3> kLabels{{
    {"quic key", "quic iv", "quic hp", "quic ku"},
    {"quic key", "quic iv", "quic hp", "quic ku"},
    {"quicv2 key", "quicv2 iv", "quicv2 hp", "quicv2 ku"},
}};

// Draft 29, RFC 9001 section 5.2, RFC 9369 section 3.3.1.
constexpr std::array<std::array<std::uint8_t, 20>, 3> kInitialSalts{{
    {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
     0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99},
    {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
     0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a},
    {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
     0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9},
}};

const Labels& labels_of(QuicVersion version) { return kLabels[static_cast<std::size_t>(version)]; }

// The last two numbers are the confidentiality and integrity limits. PacketKey stores them, but
// its encrypt and decrypt functions do not count packets against them.
constexpr std::array<QuicAlgorithm, 3> kAlgorithms{{
    {codec::CipherSuite::TLS13_AES_128_GCM_SHA256, crypto::AeadAlgorithm::Aes128Gcm, HeaderProtection::Aes128,
     std::uint64_t{1} << 23, std::uint64_t{1} << 52},
    {codec::CipherSuite::TLS13_AES_256_GCM_SHA384, crypto::AeadAlgorithm::Aes256Gcm, HeaderProtection::Aes256,
     std::uint64_t{1} << 23, std::uint64_t{1} << 52},
    {codec::CipherSuite::TLS13_CHACHA20_POLY1305_SHA256, crypto::AeadAlgorithm::ChaCha20Poly1305,
     HeaderProtection::ChaCha20, ~std::uint64_t{0}, std::uint64_t{1} << 36},
}};

// An n-byte HKDF-Expand-Label with an empty context as a key.
keys::TrafficKey expand_key(const keys::HkdfExpander& secret, std::string_view label, std::size_t n) {
  std::array<std::uint8_t, keys::TrafficKey::kCapacity> bytes{};
  if (n > bytes.size() || !keys::expand_label(secret, label, {}, base::ByteSpan(bytes).first(n))) std::abort();
  keys::TrafficKey key(base::ConstByteSpan(bytes).first(n));
  crypto::secure_wipe(bytes);
  return key;
}

TlsError general(const char* text) { return TlsError::general(text); }

}  // namespace

PacketKey::PacketKey(crypto::AeadContext aead, const keys::TrafficIv& iv, std::uint64_t confidentiality_limit,
                     std::uint64_t integrity_limit)
    : aead_(std::move(aead)),
      iv_(iv),
      confidentiality_limit_(confidentiality_limit),
      integrity_limit_(integrity_limit) {}

// The path ID fills the first 4 bytes and the packet number the last 8, both big-endian, and the
// result is XORed into the IV. Path 1 with packet 0x0102 changes byte 3 by 01, byte 10 by 01 and
// byte 11 by 02. Sealing twice with the same path and number under one key would repeat the nonce.
keys::TrafficIv PacketKey::nonce(std::uint32_t path_id, std::uint64_t packet_number) const {
  std::array<std::uint8_t, 12> mix{};
  base::wire::store_be32(mix, path_id);
  base::wire::store_be64(base::ByteSpan(mix).subspan(4), packet_number);
  keys::TrafficIv out = iv_;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= mix[i];
  return out;
}

codec::TlsResult<AeadTag> PacketKey::encrypt_in_place(std::uint64_t packet_number, base::ConstByteSpan header,
                                                      base::ByteSpan payload) {
  return encrypt_in_place_for_path(0, packet_number, header, payload);
}

codec::TlsResult<AeadTag> PacketKey::encrypt_in_place_for_path(std::uint32_t path_id, std::uint64_t packet_number,
                                                               base::ConstByteSpan header, base::ByteSpan payload) {
  const keys::TrafficIv n = nonce(path_id, packet_number);
  AeadTag tag{};
  // The payload is overwritten with its ciphertext; the tag comes back apart and has to be placed
  // right behind it, where decryption looks. The header is authenticated as given, so it must be
  // complete and not yet masked.
  if (!aead_.seal(n, payload, tag, header)) return std::unexpected(TlsError(TlsError::Kind::EncryptError));
  return tag;
}

codec::TlsResult<base::ByteSpan> PacketKey::decrypt_in_place(std::uint64_t packet_number, base::ConstByteSpan header,
                                                             base::ByteSpan payload) {
  return decrypt_in_place_for_path(0, packet_number, header, payload);
}

codec::TlsResult<base::ByteSpan> PacketKey::decrypt_in_place_for_path(std::uint32_t path_id,
                                                                      std::uint64_t packet_number,
                                                                      base::ConstByteSpan header,
                                                                      base::ByteSpan payload) {
  const keys::TrafficIv n = nonce(path_id, packet_number);
  // Here the payload includes the tag at its end. The length test comes first, so that the
  // subtraction below cannot wrap.
  if (payload.size() < kTagLen || !aead_.open_in_place(n, payload, header))
    return std::unexpected(TlsError(TlsError::Kind::DecryptError));
  return payload.first(payload.size() - kTagLen);
}

// The key must be exactly as long as the kind asks. AES is set up for encryption only, because the
// mask is made by encrypting the sample whether protection is being added or removed.
std::unique_ptr<HeaderProtectionKey> HeaderProtectionKey::create(HeaderProtection kind, base::ConstByteSpan key) {
  if (kind == HeaderProtection::ChaCha20) {
    if (key.size() != crypto::kChaChaKeyLen) std::abort();
    return std::unique_ptr<HeaderProtectionKey>(new HeaderProtectionKey(kind, std::nullopt, key));
  }
  auto aes = crypto::AesBlock::create_encrypt_only(key);
  if (!aes || key.size() != (kind == HeaderProtection::Aes128 ? 16u : 32u)) std::abort();
  return std::unique_ptr<HeaderProtectionKey>(new HeaderProtectionKey(kind, std::move(aes), {}));
}

HeaderProtectionKey::HeaderProtectionKey(HeaderProtection kind, std::optional<crypto::AesBlock> aes,
                                         base::ConstByteSpan chacha_key)
    : kind_(kind), aes_(std::move(aes)) {
  std::copy(chacha_key.begin(), chacha_key.end(), chacha_key_.begin());
}

HeaderProtectionKey::~HeaderProtectionKey() { crypto::secure_wipe(chacha_key_); }

codec::TlsResult<void> HeaderProtectionKey::encrypt_in_place(base::ConstByteSpan sample, std::uint8_t& first,
                                                             base::ByteSpan packet_number) {
  return apply(sample, first, packet_number, false);
}

codec::TlsResult<void> HeaderProtectionKey::decrypt_in_place(base::ConstByteSpan sample, std::uint8_t& first,
                                                             base::ByteSpan packet_number) {
  return apply(sample, first, packet_number, true);
}

codec::TlsResult<void> HeaderProtectionKey::apply(base::ConstByteSpan sample, std::uint8_t& first,
                                                  base::ByteSpan packet_number, bool masked) {
  if (sample.size() != kSampleLen) return std::unexpected(general("sample of invalid length"));
  // Byte 0 masks the first header byte, bytes 1 to 4 the packet number; the rest is not used, so
  // ChaCha20 produces only five.
  std::array<std::uint8_t, 16> mask{};
  if (kind_ == HeaderProtection::ChaCha20) {
    // The sample's first four bytes are the block counter, the rest the nonce.
    crypto::chacha_xor(20, chacha_key_, crypto::AeadNonce(sample.subspan(4).data(), crypto::kAeadNonceLen),
                       base::wire::load_le32(sample), base::ByteSpan(mask).first(5));
  } else if (!aes_->encrypt(std::span<const std::uint8_t, 16>(sample.data(), 16), mask)) {
    std::abort();
  }
  if (packet_number.size() > 4) return std::unexpected(general("packet number too long"));
  // The top bit marks a long header, where the low 4 bits are masked; in a short header it is the
  // low 5. That bit itself is never masked, so it reads the same in both directions.
  const std::uint8_t bits = (first & 0x80) != 0 ? 0x0F : 0x1F;
  // The packet number's length sits in the low two bits and must be read unmasked. Take first 0xC1
  // and mask 0x5A: adding protection reads 0xC1, so 2 bytes, and writes 0xCB. Removing it computes
  // 0xCB ^ 0x5A = 0x91, whose low bits again give 2; only those bits are used.
  const std::uint8_t clear_first = masked ? static_cast<std::uint8_t>(first ^ mask[0]) : first;
  first ^= static_cast<std::uint8_t>(mask[0] & bits);
  // When protection is removed the length is not known beforehand, so a caller can pass four
  // bytes; those past the real length stay untouched.
  const std::size_t count = std::min<std::size_t>((clear_first & 0x03) + 1, packet_number.size());
  for (std::size_t i = 0; i < count; ++i) packet_number[i] ^= mask[1 + i];
  return {};
}

std::unique_ptr<PacketKey> QuicAlgorithm::packet_key(keys::TrafficKey key, const keys::TrafficIv& iv) const {
  auto aead = crypto::AeadContext::create(this->aead, key.bytes());
  if (!aead) std::abort();
  return std::make_unique<PacketKey>(std::move(*aead), iv, confidentiality_limit, integrity_limit);
}

std::unique_ptr<HeaderProtectionKey> QuicAlgorithm::header_protection_key(keys::TrafficKey key) const {
  return HeaderProtectionKey::create(header_protection, key.bytes());
}

bool QuicAlgorithm::fips() const { return crypto::fips_mode(); }

// Points into a static table, so the caller does not own it. A suite without a row, such as a TLS
// 1.2 one, gives null.
const QuicAlgorithm* quic_algorithm(codec::CipherSuite suite) {
  for (const QuicAlgorithm& algorithm : kAlgorithms) {
    if (algorithm.suite == suite) return &algorithm;
  }
  return nullptr;
}

std::unique_ptr<PacketKey> packet_key(const keys::HkdfExpander& secret, const QuicAlgorithm& algorithm,
                                      QuicVersion version) {
  const Labels& labels = labels_of(version);
  keys::TrafficIv iv{};
  if (!keys::expand_label(secret, labels.iv, {}, iv)) std::abort();
  return algorithm.packet_key(expand_key(secret, labels.key, algorithm.aead_key_len()), iv);
}

DirectionalKeys directional_keys(const keys::Hkdf& hkdf, const keys::SecretBlock& secret,
                                 const QuicAlgorithm& algorithm, QuicVersion version) {
  const auto expander = hkdf.expander_for_okm(secret);
  // The header key has the same length as the packet key in all three algorithms, hence
  // aead_key_len for both.
  return DirectionalKeys{
      algorithm.header_protection_key(expand_key(*expander, labels_of(version).hp, algorithm.aead_key_len())),
      packet_key(*expander, algorithm, version)};
}

namespace {

// Named by sender, not by local side, so both ends derive the same secret for one direction.
const char* initial_label(Side sender) { return sender == Side::Client ? "client in" : "server in"; }

std::unique_ptr<keys::HkdfExpander> initial_secret(QuicVersion version, const keys::Tls13Suite& suite,
                                                   base::ConstByteSpan client_dcid) {
  return suite.hkdf->extract_from_secret(base::ConstByteSpan(kInitialSalts[static_cast<std::size_t>(version)]),
                                         client_dcid);
}

}  // namespace

std::optional<InitialKeys> initial_keys(QuicVersion version, const keys::Tls13Suite& suite,
                                        base::ConstByteSpan client_dcid, Side side) {
  const QuicAlgorithm* algorithm = quic_algorithm(suite.suite);
  if (algorithm == nullptr) return std::nullopt;
  const auto initial = initial_secret(version, suite, client_dcid);
  const Side remote = side == Side::Client ? Side::Server : Side::Client;
  const keys::SecretBlock local_secret = keys::expand_label_block(*initial, initial_label(side), {});
  const keys::SecretBlock remote_secret = keys::expand_label_block(*initial, initial_label(remote), {});
  // Local keys come first. The client takes them from "client in" and the server from "server in",
  // so one end's local keys match the other's remote keys.
  return InitialKeys{directional_keys(*suite.hkdf, local_secret, *algorithm, version),
                     directional_keys(*suite.hkdf, remote_secret, *algorithm, version)};
}

std::optional<DirectionalKeys> initial_keys_of(QuicVersion version, const keys::Tls13Suite& suite,
                                               base::ConstByteSpan client_dcid, Side sender) {
  const QuicAlgorithm* algorithm = quic_algorithm(suite.suite);
  if (algorithm == nullptr) return std::nullopt;
  const keys::SecretBlock secret =
      keys::expand_label_block(*initial_secret(version, suite, client_dcid), initial_label(sender), {});
  return directional_keys(*suite.hkdf, secret, *algorithm, version);
}

void Secrets::update_secret() {
  for (keys::SecretBlock* secret : {&client_, &server_}) {
    const auto expander = suite_->hkdf->expander_for_okm(*secret);
    *secret = keys::expand_label_block(*expander, labels_of(version_).ku, {});
  }
}

std::pair<std::unique_ptr<PacketKey>, std::unique_ptr<PacketKey>> Secrets::next_packet_keys() {
  const keys::SecretBlock& local = side_ == Side::Client ? client_ : server_;
  const keys::SecretBlock& remote = side_ == Side::Client ? server_ : client_;
  // Only packet keys are made: a key update leaves header protection as it was.
  auto keys = std::pair{packet_key(*suite_->hkdf->expander_for_okm(local), *algorithm_, version_),
                        packet_key(*suite_->hkdf->expander_for_okm(remote), *algorithm_, version_)};
  // local and remote refer to the members themselves, so updating before the keys are made would
  // skip a generation.
  update_secret();
  return keys;
}

std::pair<DirectionalKeys, DirectionalKeys> Secrets::one_rtt_keys() {
  const keys::SecretBlock& local = side_ == Side::Client ? client_ : server_;
  const keys::SecretBlock& remote = side_ == Side::Client ? server_ : client_;
  auto keys = std::pair{directional_keys(*suite_->hkdf, local, *algorithm_, version_),
                        directional_keys(*suite_->hkdf, remote, *algorithm_, version_)};
  // The secrets move on already here, so the first next_packet_keys call gives the keys after
  // these: this call uses generation 0 and stores 1, the next uses 1 and stores 2.
  update_secret();
  return keys;
}

}  // namespace vexa::tls::quic
