// Record protection: the AEADs of the TLS 1.3 suites (RFC 8446 section 5)
// and of the TLS 1.2 suites (AES-GCM as RFC 5288, ChaCha20-Poly1305 as
// RFC 7905). A suite's AEAD object makes one encrypter or decrypter per key
// and direction; the record layer hands each record to it with the record's
// sequence number.
//
// Outgoing records are built in one buffer sized exactly, whose first five
// bytes are left for the record header the record layer writes later.
// Received records are opened in place and the plaintext is a window of
// the receive buffer, or (TLS 1.3) opened straight into a reader's buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "base/buffer.hpp"
#include "crypto/aead.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/error.hpp"

namespace vexa::tls::keys {

inline constexpr std::size_t kRecordHeaderLen = 5;
inline constexpr std::size_t kRecordTagLen = 16;
inline constexpr std::size_t kGcmFixedIvLen = 4;
inline constexpr std::size_t kGcmExplicitNonceLen = 8;
// Content, type byte and padding of a TLS 1.3 record.
inline constexpr std::size_t kMaxTls13InnerPlaintext = 16385;
inline constexpr std::size_t kMaxTls12Plaintext = 16384;

// AEAD key material; all 32 bytes are wiped when it goes.
class TrafficKey {
 public:
  static constexpr std::size_t kCapacity = 32;
  TrafficKey() = default;
  // More than 32 bytes is a fault of the engine's own code.
  explicit TrafficKey(base::ConstByteSpan bytes);
  TrafficKey(const TrafficKey&) = delete;
  TrafficKey& operator=(const TrafficKey&) = delete;
  TrafficKey(TrafficKey&& other) noexcept;
  TrafficKey& operator=(TrafficKey&& other) noexcept;
  ~TrafficKey();

  base::ConstByteSpan bytes() const { return base::ConstByteSpan(bytes_.data(), used_); }

 private:
  std::array<std::uint8_t, kCapacity> bytes_{};
  std::size_t used_ = 0;
};

using TrafficIv = std::array<std::uint8_t, 12>;

// A key and IV handed out whole (kernel record offload), tagged with the
// AEAD they belong to. The IV is the full 12-byte nonce base.
struct ConnectionTrafficKeys {
  enum class Form : std::uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };
  Form form;
  TrafficKey key;
  TrafficIv iv;
};

// How many key-block bytes one direction of a TLS 1.2 AEAD takes.
struct KeyBlockLayout {
  std::size_t key_len;
  std::size_t fixed_iv_len;
  std::size_t explicit_nonce_len;
};

// An outgoing record's plaintext: its content type and version as they go
// on the wire, and the payload in as many pieces as the caller holds it.
struct PlainRecord {
  codec::ContentType content_type;
  codec::ProtocolVersion version;
  std::span<const base::ConstByteSpan> payload;
};

// A protected record: the header's type and version, and the buffer whose
// first five bytes await the header.
struct SealedRecord {
  codec::ContentType content_type;
  codec::ProtocolVersion version;
  base::Bytes bytes;
};

// A received record opened in place: its plaintext is a window of the
// payload it was given.
struct OpenedRecord {
  codec::ContentType content_type;
  codec::ProtocolVersion version;
  base::ByteSpan plaintext;
};

class RecordEncrypter {
 public:
  virtual ~RecordEncrypter() = default;
  // EncryptError when the seal fails.
  virtual codec::TlsResult<SealedRecord> encrypt(const PlainRecord& record, std::uint64_t seq) = 0;
  // The protected payload's length for `plaintext_len` bytes, header excluded.
  virtual std::size_t encrypted_payload_len(std::size_t plaintext_len) const = 0;
};

class RecordDecrypter {
 public:
  virtual ~RecordDecrypter() = default;
  // `payload` is the record's body after its header, opened in place.
  // DecryptError for a record too short or not authentic,
  // PeerSentOversizedRecord for a plaintext longer than a record may carry.
  virtual codec::TlsResult<OpenedRecord> decrypt(codec::ContentType content_type, codec::ProtocolVersion version,
                                                 base::ByteSpan payload, std::uint64_t seq) = 0;
  // The room decrypt_to needs to open a `payload_len`-byte body into a
  // reader's buffer, none when this decrypter opens in place only or the
  // body is too short for the form to hold any plaintext.
  virtual std::optional<std::size_t> room_to_open_apart(std::size_t /*payload_len*/) const { return std::nullopt; }
  // As decrypt, with the plaintext opened into `out` (at least the room
  // above, apart from `payload`, which stays as it came): the opened
  // record's plaintext is a window of `out`. On a failure `out` may hold
  // unauthenticated bytes.
  virtual codec::TlsResult<OpenedRecord> decrypt_to(codec::ContentType /*content_type*/,
                                                    codec::ProtocolVersion /*version*/,
                                                    base::ConstByteSpan /*payload*/, base::ByteSpan /*out*/,
                                                    std::uint64_t /*seq*/) {
    return std::unexpected(codec::TlsError(codec::TlsError::Kind::DecryptError));
  }
};

class Tls13Aead {
 public:
  virtual ~Tls13Aead() = default;
  virtual std::unique_ptr<RecordEncrypter> encrypter(TrafficKey key, const TrafficIv& iv) const = 0;
  virtual std::unique_ptr<RecordDecrypter> decrypter(TrafficKey key, const TrafficIv& iv) const = 0;
  // The key length the schedule derives: 16 or 32.
  virtual std::size_t key_len() const = 0;
  virtual ConnectionTrafficKeys extract_keys(TrafficKey key, const TrafficIv& iv) const = 0;
  virtual bool fips() const = 0;
};

class Tls12Aead {
 public:
  virtual ~Tls12Aead() = default;
  virtual std::unique_ptr<RecordEncrypter> encrypter(TrafficKey key, base::ConstByteSpan fixed_iv,
                                                     base::ConstByteSpan explicit_nonce) const = 0;
  virtual std::unique_ptr<RecordDecrypter> decrypter(TrafficKey key, base::ConstByteSpan fixed_iv) const = 0;
  virtual KeyBlockLayout key_block_shape() const = 0;
  virtual ConnectionTrafficKeys extract_keys(TrafficKey key, base::ConstByteSpan fixed_iv,
                                             base::ConstByteSpan explicit_nonce) const = 0;
  virtual bool fips() const = 0;
};

// The AEAD objects of the suites, one each for the life of the process.
const Tls13Aead& tls13_aes128_gcm();
const Tls13Aead& tls13_aes256_gcm();
const Tls13Aead& tls13_chacha20_poly1305();
const Tls12Aead& tls12_aes128_gcm();
const Tls12Aead& tls12_aes256_gcm();
const Tls12Aead& tls12_chacha20_poly1305();

// The nonce of record `seq`: the IV with the sequence number, big-endian,
// XORed into its last eight bytes.
TrafficIv record_nonce(const TrafficIv& iv, std::uint64_t seq);

}  // namespace vexa::tls::keys
