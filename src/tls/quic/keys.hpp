// The keys a QUIC connection protects its packets with, derived from TLS
// 1.3 traffic secrets (RFC 9001 section 5; RFC 9369 for version 2): the
// Initial keys of a client's Destination Connection ID, the keys of one
// direction from a secret, and the key update. Packet protection works in
// place on the caller's buffer; nonces and masks stay on the stack.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/buffer.hpp"
#include "crypto/aead.hpp"
#include "crypto/aes_block.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/error.hpp"
#include "tls/keys/hkdf.hpp"
#include "tls/keys/provider.hpp"
#include "tls/keys/record.hpp"
#include "tls/keys/secret_block.hpp"

namespace vexa::tls::quic {

// The value indexes the Initial salts; version 2 has labels of its own.
enum class QuicVersion : std::uint8_t { Draft29 = 0, Version1 = 1, Version2 = 2 };

enum class Side : std::uint8_t { Client = 0, Server = 1 };

enum class HeaderProtection : std::uint8_t { Aes128, Aes256, ChaCha20 };

using AeadTag = std::array<std::uint8_t, crypto::kAeadTagLen>;

class PacketKey {
 public:
  static constexpr std::size_t kTagLen = crypto::kAeadTagLen;

  PacketKey(crypto::AeadContext aead, const keys::TrafficIv& iv, std::uint64_t confidentiality_limit,
            std::uint64_t integrity_limit);

  // Seals `payload` in place with `header` as associated data; the tag is
  // the caller's to append.
  codec::TlsResult<AeadTag> encrypt_in_place(std::uint64_t packet_number, base::ConstByteSpan header,
                                             base::ByteSpan payload);
  codec::TlsResult<AeadTag> encrypt_in_place_for_path(std::uint32_t path_id, std::uint64_t packet_number,
                                                      base::ConstByteSpan header, base::ByteSpan payload);
  // `payload` ends with its tag; the plaintext is its first size - 16
  // bytes. DecryptError for a payload shorter than a tag or not authentic;
  // the key stays usable.
  codec::TlsResult<base::ByteSpan> decrypt_in_place(std::uint64_t packet_number, base::ConstByteSpan header,
                                                    base::ByteSpan payload);
  codec::TlsResult<base::ByteSpan> decrypt_in_place_for_path(std::uint32_t path_id, std::uint64_t packet_number,
                                                             base::ConstByteSpan header, base::ByteSpan payload);

  std::size_t tag_len() const { return kTagLen; }
  // Packets a key may seal, and failed opens it may see, before it must
  // change; counting them is the connection's business.
  std::uint64_t confidentiality_limit() const { return confidentiality_limit_; }
  std::uint64_t integrity_limit() const { return integrity_limit_; }

  // The IV XOR the path id (32 bits) and the packet number (64 bits),
  // both big-endian and right-aligned.
  keys::TrafficIv nonce(std::uint32_t path_id, std::uint64_t packet_number) const;

 private:
  crypto::AeadContext aead_;
  keys::TrafficIv iv_;
  std::uint64_t confidentiality_limit_;
  std::uint64_t integrity_limit_;
};

class HeaderProtectionKey {
 public:
  static constexpr std::size_t kSampleLen = 16;

  static std::unique_ptr<HeaderProtectionKey> create(HeaderProtection kind, base::ConstByteSpan key);
  HeaderProtectionKey(const HeaderProtectionKey&) = delete;
  HeaderProtectionKey& operator=(const HeaderProtectionKey&) = delete;
  ~HeaderProtectionKey();

  // Masks the low bits of the first byte (four of a long header, five of a
  // short one) and as many packet number bytes as the unmasked first byte
  // says, at most those given. "sample of invalid length" unless the sample
  // is 16 bytes, "packet number too long" past 4 bytes; either leaves both
  // untouched.
  codec::TlsResult<void> encrypt_in_place(base::ConstByteSpan sample, std::uint8_t& first,
                                          base::ByteSpan packet_number);
  codec::TlsResult<void> decrypt_in_place(base::ConstByteSpan sample, std::uint8_t& first,
                                          base::ByteSpan packet_number);
  std::size_t sample_len() const { return kSampleLen; }

 private:
  HeaderProtectionKey(HeaderProtection kind, std::optional<crypto::AesBlock> aes, base::ConstByteSpan chacha_key);
  codec::TlsResult<void> apply(base::ConstByteSpan sample, std::uint8_t& first, base::ByteSpan packet_number,
                               bool masked);

  HeaderProtection kind_;
  std::optional<crypto::AesBlock> aes_;
  std::array<std::uint8_t, 32> chacha_key_{};
};

// What QUIC takes of a TLS 1.3 suite.
struct QuicAlgorithm {
  codec::CipherSuite suite;
  crypto::AeadAlgorithm aead;
  HeaderProtection header_protection;
  std::uint64_t confidentiality_limit;
  std::uint64_t integrity_limit;

  std::size_t aead_key_len() const { return crypto::aead_key_len(aead); }
  std::unique_ptr<PacketKey> packet_key(keys::TrafficKey key, const keys::TrafficIv& iv) const;
  std::unique_ptr<HeaderProtectionKey> header_protection_key(keys::TrafficKey key) const;
  bool fips() const;
};

// The suite's entry; none for a suite QUIC cannot use.
const QuicAlgorithm* quic_algorithm(codec::CipherSuite suite);

struct DirectionalKeys {
  std::unique_ptr<HeaderProtectionKey> header;
  std::unique_ptr<PacketKey> packet;
};

struct InitialKeys {
  DirectionalKeys local;
  DirectionalKeys remote;
};

// The header-protection and packet keys of one direction's secret.
DirectionalKeys directional_keys(const keys::Hkdf& hkdf, const keys::SecretBlock& secret,
                                 const QuicAlgorithm& algorithm, QuicVersion version);
// The packet key alone, from an expander over the secret.
std::unique_ptr<PacketKey> packet_key(const keys::HkdfExpander& secret, const QuicAlgorithm& algorithm,
                                      QuicVersion version);

// The Initial keys of a client's Destination Connection ID (at most 20
// bytes): local are the client's on the client side, remote the other's.
// None for a suite QUIC cannot use.
std::optional<InitialKeys> initial_keys(QuicVersion version, const keys::Tls13Suite& suite,
                                        base::ConstByteSpan client_dcid, Side side);
// One side's half of those: the keys that protect `sender`'s Initials, for
// a reader of one direction only.
std::optional<DirectionalKeys> initial_keys_of(QuicVersion version, const keys::Tls13Suite& suite,
                                               base::ConstByteSpan client_dcid, Side sender);

// The two traffic secrets a connection keeps after the handshake, one
// generation ahead of the packet keys in use.
class Secrets {
 public:
  Secrets(const keys::Tls13Suite& suite, const QuicAlgorithm& algorithm, keys::SecretBlock client,
          keys::SecretBlock server, QuicVersion version, Side side)
      : suite_(&suite),
        algorithm_(&algorithm),
        client_(std::move(client)),
        server_(std::move(server)),
        version_(version),
        side_(side) {}

  // Both secrets become their next generation; the old ones are wiped.
  void update_secret();
  // The packet keys of the stored generation (local, remote), then the
  // secrets advance. Header-protection keys never change.
  std::pair<std::unique_ptr<PacketKey>, std::unique_ptr<PacketKey>> next_packet_keys();
  // The 1-RTT keys (local, remote) of the application traffic secrets
  // these were made with; the secrets then advance once, ready for the
  // first key update.
  std::pair<DirectionalKeys, DirectionalKeys> one_rtt_keys();

  const keys::SecretBlock& client() const { return client_; }
  const keys::SecretBlock& server() const { return server_; }

 private:
  const keys::Tls13Suite* suite_;
  const QuicAlgorithm* algorithm_;
  keys::SecretBlock client_;
  keys::SecretBlock server_;
  QuicVersion version_;
  Side side_;
};

}  // namespace vexa::tls::quic
