/*
 * Seals and opens TLS 1.2 and TLS 1.3 records with AES-GCM or ChaCha20-Poly1305. Stateless AEAD
 * objects, one per protocol version and algorithm, turn a derived key and IV into a sealer or
 * opener that owns its cipher context. Each record then comes in with a sequence number kept by
 * the caller, from which the nonce or the additional data, or both, are built. Sealers write into
 * a new buffer with room left in front for the header, while openers decrypt in place or, for TLS
 * 1.3, also into a separate buffer.
 */
#include "tls/keys/record.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "base/buffer.hpp"
#include "base/wire.hpp"
#include "crypto/fips.hpp"
#include "crypto/wipe.hpp"

namespace vexa::tls::keys {

namespace wire = base::wire;
using codec::ContentType;
using codec::ProtocolVersion;
using codec::TlsError;
using codec::TlsResult;
using crypto::AeadAlgorithm;
using crypto::AeadContext;

TrafficKey::TrafficKey(base::ConstByteSpan bytes) {
  // The store is a fixed array, so a longer key would run past its end. A shorter one is fine, as
  // used_ keeps its real length.
  if (bytes.size() > kCapacity) std::abort();
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  used_ = bytes.size();
}

// Copying the array leaves the key behind in the source, so the source is wiped and its length set
// to zero; the key then lives in one object at a time.
TrafficKey::TrafficKey(TrafficKey&& other) noexcept : bytes_(other.bytes_), used_(other.used_) {
  crypto::secure_wipe(other.bytes_);
  other.used_ = 0;
}

TrafficKey& TrafficKey::operator=(TrafficKey&& other) noexcept {
  // Without this test a self-move would wipe the very key it is meant to keep. The old key needs
  // no wipe of its own, because the whole array is overwritten.
  if (this != &other) {
    bytes_ = other.bytes_;
    used_ = other.used_;
    crypto::secure_wipe(other.bytes_);
    other.used_ = 0;
  }
  return *this;
}

TrafficKey::~TrafficKey() { crypto::secure_wipe(bytes_); }

// The sequence number is XORed big-endian into the last eight of the twelve bytes, and the first
// four stay as they are. For seq 0x0102, i = 6 shifts by 8 and puts 0x01 into byte 10, and i = 7
// shifts by 0 and puts 0x02 into byte 11. A fixed IV thus gives a different nonce for each number.
TrafficIv record_nonce(const TrafficIv& iv, std::uint64_t seq) {
  TrafficIv nonce = iv;
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[4 + i] ^= static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  }
  return nonce;
}

namespace {

// The key context of a key the engine derived itself: a length the
// algorithm does not take is the engine's own fault. The key is wiped
// once the context holds it.
AeadContext keyed(AeadAlgorithm algorithm, TrafficKey key) {
  auto ctx = AeadContext::create(algorithm, key.bytes());
  if (!ctx) std::abort();
  return std::move(*ctx);
}

ConnectionTrafficKeys::Form form_of(AeadAlgorithm algorithm) {
  switch (algorithm) {
    case AeadAlgorithm::Aes128Gcm: return ConnectionTrafficKeys::Form::Aes128Gcm;
    case AeadAlgorithm::Aes256Gcm: return ConnectionTrafficKeys::Form::Aes256Gcm;
    case AeadAlgorithm::ChaCha20Poly1305: return ConnectionTrafficKeys::Form::ChaCha20Poly1305;
  }
  // Reached only by a value outside the three enumerators, for which there is no form to return.
  std::abort();
}

std::size_t payload_len(std::span<const base::ConstByteSpan> payload) {
  std::size_t n = 0;
  for (auto piece : payload) n += piece.size();
  return n;
}

// A sealed record's buffer: `front` bytes of room, then the payload and
// `trailer` sealed under `nonce` straight from where they lie, then the
// tag. The plaintext is read once, by the cipher; the buffer comes from the
// pool, uncleared, as every byte of it is written (the front by the caller
// and the header's encoder). None when the library fails.
std::optional<base::Bytes> sealed_buffer(AeadContext& ctx, const TrafficIv& nonce, base::ConstByteSpan aad,
                                         std::size_t front, std::span<const base::ConstByteSpan> payload,
                                         base::ConstByteSpan trailer = {}) {
  // For a TLS 1.3 record with 100 bytes of content, the trailer is the type byte and n is 101.
  // With a 5-byte header and a 16-byte tag the buffer has 122 bytes: ciphertext from 5, tag from
  // 106.
  const std::size_t n = payload_len(payload) + trailer.size();
  base::Bytes buf = base::buf::acquire(front + n + kRecordTagLen);
  const base::ByteSpan out(buf);
  bool ok = ctx.seal_start(nonce, aad);
  std::size_t at = front;
  for (auto piece : payload) {
    // After a failure the remaining cipher calls are skipped by short circuit. The offset still
    // advances, which does no harm as the buffer is then dropped and not returned.
    ok = ok && ctx.seal_update(piece, out.subspan(at, piece.size()));
    at += piece.size();
  }
  // The trailer is sealed last, so it lies directly behind the content, where a TLS 1.3 receiver
  // looks for the type. For TLS 1.2 it is empty. The tag can only be written once all the
  // plaintext has gone through.
  ok = ok && ctx.seal_update(trailer, out.subspan(at, trailer.size())) &&
       ctx.seal_finish(crypto::AeadTag(out.subspan(front + n).first<kRecordTagLen>()));
  if (!ok) return std::nullopt;
  return buf;
}

// An AES-GCM sealer refuses a sequence number that does not come after
// the one before it: with the nonce base fixed per key, a repeated number
// would reuse a GCM nonce. The last number, 2^64 - 1, is refused too.
class NonceOrder {
 public:
  bool admit(std::uint64_t seq) {
    // started_ lets the first record use number 0, which would otherwise fail against the initial
    // last_ of 0. Gaps are allowed: after 5, 9 is admitted, and then 7 or another 9 is refused. A
    // refused number leaves the state unchanged.
    if (seq == std::numeric_limits<std::uint64_t>::max() || (started_ && seq <= last_)) return false;
    started_ = true;
    last_ = seq;
    return true;
  }

 private:
  bool started_ = false;
  std::uint64_t last_ = 0;
};

// The additional data of a TLS 1.2 record: sequence number, type, version
// and plaintext length.
std::array<std::uint8_t, 13> tls12_aad(std::uint64_t seq, ContentType type, ProtocolVersion version, std::size_t n) {
  // Bytes 0 to 7 hold the sequence number, 8 the type, 9 and 10 the version, 11 and 12 the length.
  // The length is cut to 16 bits, so n must stay below 65536; 300 is stored as 0x01 0x2c.
  std::array<std::uint8_t, 13> aad{};
  wire::store_be64(aad, seq);
  aad[8] = static_cast<std::uint8_t>(type);
  wire::store_be16(base::ByteSpan(aad).subspan(9), static_cast<std::uint16_t>(version));
  wire::store_be16(base::ByteSpan(aad).subspan(11), static_cast<std::uint16_t>(n));
  return aad;
}

// The additional data of a TLS 1.3 record: the outer header, always
// application data under version 1.2, with the protected length.
std::array<std::uint8_t, 5> tls13_aad(std::size_t protected_len) {
  std::array<std::uint8_t, 5> aad{static_cast<std::uint8_t>(ContentType::ApplicationData), 0x03, 0x03, 0, 0};
  wire::store_be16(base::ByteSpan(aad).subspan(3), static_cast<std::uint16_t>(protected_len));
  return aad;
}

// The real content type travels encrypted as the last byte of the plaintext, so the outer record
// names application data whatever it carries.
class Tls13Sealer final : public RecordEncrypter {
 public:
  Tls13Sealer(AeadContext ctx, const TrafficIv& iv) : ctx_(std::move(ctx)), iv_(iv) {}

  TlsResult<SealedRecord> encrypt(const PlainRecord& record, std::uint64_t seq) override {
    const bool gcm = ctx_.algorithm() != AeadAlgorithm::ChaCha20Poly1305;
    // The check comes before any encryption, and an admitted number stays used even if the sealing
    // after it fails.
    if (gcm && !order_.admit(seq)) return std::unexpected(TlsError(TlsError::Kind::EncryptError));
    const std::size_t n = payload_len(record.payload);
    // No padding: the inner plaintext is the content and its type byte.
    const std::uint8_t type[] = {static_cast<std::uint8_t>(record.content_type)};
    // The length covers the type byte and the tag as well, since it must equal the one in the
    // header sent: 100 bytes of content give 117, stored as 0x00 0x75. The opener rebuilds the
    // same bytes from the size of the payload it receives.
    const auto aad = tls13_aad(n + 1 + kRecordTagLen);
    auto buf = sealed_buffer(ctx_, record_nonce(iv_, seq), aad, kRecordHeaderLen, record.payload, type);
    if (!buf) return std::unexpected(TlsError(TlsError::Kind::EncryptError));
    return SealedRecord{ContentType::ApplicationData, ProtocolVersion::TLSv1_2, std::move(*buf)};
  }

  std::size_t encrypted_payload_len(std::size_t plaintext_len) const override {
    return plaintext_len + 1 + kRecordTagLen;
  }

 private:
  AeadContext ctx_;
  TrafficIv iv_;
  NonceOrder order_;
};

class Tls13Opener final : public RecordDecrypter {
 public:
  Tls13Opener(AeadContext ctx, const TrafficIv& iv) : ctx_(std::move(ctx)), iv_(iv) {}

  TlsResult<OpenedRecord> decrypt(ContentType, ProtocolVersion, base::ByteSpan payload, std::uint64_t seq) override {
    // Keeps the subtraction of the tag length below from wrapping around. A payload of exactly one
    // tag passes, and if it authenticates, inner_record refuses it for having no type byte.
    if (payload.size() < kRecordTagLen) return std::unexpected(TlsError(TlsError::Kind::DecryptError));
    // The header as it should have been, whatever the received one said.
    const auto aad = tls13_aad(payload.size());
    // The plaintext may be looked at only after this succeeds, because only then has the tag been
    // verified.
    if (!ctx_.open_in_place(record_nonce(iv_, seq), payload, aad)) {
      return std::unexpected(TlsError(TlsError::Kind::DecryptError));
    }
    const base::ByteSpan inner = payload.first(payload.size() - kRecordTagLen);
    return inner_record(inner, {});
  }

  // Every byte of the inner plaintext but its last, which is the type or
  // padding: the content fits a room one byte short of the whole.
  std::optional<std::size_t> room_to_open_apart(std::size_t payload_len) const override {
    // A payload of just a tag, or less, has no type byte, so there is no room to name. A payload
    // of 117 bytes gives 100, and one of 17 gives 0, an empty content.
    if (payload_len <= kRecordTagLen) return std::nullopt;
    return payload_len - kRecordTagLen - 1;
  }

  TlsResult<OpenedRecord> decrypt_to(ContentType, ProtocolVersion, base::ConstByteSpan payload, base::ByteSpan out,
                                     std::uint64_t seq) override {
    const auto room = room_to_open_apart(payload.size());
    // This bound is what guarantees that at most one byte of the inner plaintext fails to fit into
    // out, as the split below relies on.
    if (!room || out.size() < *room) return std::unexpected(TlsError(TlsError::Kind::DecryptError));
    const auto aad = tls13_aad(payload.size());
    const std::size_t inner_len = payload.size() - kRecordTagLen;
    // With a room one short, the last byte lands here.
    std::uint8_t last = 0;
    // For a 117-byte payload the inner plaintext has 101 bytes. An out of 100 bytes takes all but
    // the last, which goes to `last`; an out of 101 or more takes everything and the tail is
    // empty.
    const base::ByteSpan tail = out.size() < inner_len ? base::ByteSpan(&last, 1) : base::ByteSpan();
    const base::ByteSpan head = out.first(inner_len - tail.size());
    if (!ctx_.open_split(record_nonce(iv_, seq), payload, head, tail, aad)) {
      return std::unexpected(TlsError(TlsError::Kind::DecryptError));
    }
    return inner_record(head, tail);
  }

 private:
  // The content and its type out of the inner plaintext, `head` then
  // `tail` (at most a byte).
  static TlsResult<OpenedRecord> inner_record(base::ByteSpan head, base::ConstByteSpan tail) {
    // The limit counts the type byte and padding as well as the content. It is applied after
    // authentication, so a forged record of any size is reported as a decryption error.
    if (head.size() + tail.size() > kMaxTls13InnerPlaintext)
      return std::unexpected(TlsError(TlsError::Kind::PeerSentOversizedRecord));
    // Scans back over zero padding to the type byte. Inner bytes 'h' 'i' 0x17 0 0 start with end
    // at 5 and stop at 3: the type is at index 2 and the content is the first 2 bytes. As the tail
    // holds at most one byte, end - 1 never exceeds the size of the head.
    std::size_t end = head.size() + tail.size();
    auto at = [&](std::size_t i) { return i < head.size() ? head[i] : tail[i - head.size()]; };
    while (end > 0 && at(end - 1) == 0) --end;
    // Nothing but zeros, or nothing at all: the peer sent a record without a content type, which
    // is its violation and not a decryption failure.
    if (end == 0) return std::unexpected(TlsError(codec::PeerMisbehaved::IllegalTlsInnerPlaintext));
    return OpenedRecord{static_cast<ContentType>(at(end - 1)), ProtocolVersion::TLSv1_3, head.first(end - 1)};
  }

  AeadContext ctx_;
  TrafficIv iv_;
};

// The nonce is the base with the sequence number XORed into its last eight bytes. Those eight are
// sent in front of the ciphertext, while the fixed first part is never sent, as the peer derives
// it itself.
class Tls12GcmSealer final : public RecordEncrypter {
 public:
  Tls12GcmSealer(AeadContext ctx, const TrafficIv& nonce_base) : ctx_(std::move(ctx)), base_(nonce_base) {}

  TlsResult<SealedRecord> encrypt(const PlainRecord& record, std::uint64_t seq) override {
    if (!order_.admit(seq)) return std::unexpected(TlsError(TlsError::Kind::EncryptError));
    const std::size_t n = payload_len(record.payload);
    const TrafficIv nonce = record_nonce(base_, seq);
    // TLS 1.2 authenticates the plaintext length, not the length on the wire, so the explicit
    // nonce and the tag are left out of n.
    const auto aad = tls12_aad(seq, record.content_type, record.version, n);
    auto buf = sealed_buffer(ctx_, nonce, aad, kRecordHeaderLen + kGcmExplicitNonceLen, record.payload);
    if (!buf) return std::unexpected(TlsError(TlsError::Kind::EncryptError));
    // The explicit nonce on the wire is the counter half of the nonce.
    std::copy(nonce.begin() + kGcmFixedIvLen, nonce.end(), buf->begin() + kRecordHeaderLen);
    return SealedRecord{record.content_type, record.version, std::move(*buf)};
  }

  // Counts what follows the record header: 100 bytes of plaintext become 8 + 100 + 16 = 124.
  std::size_t encrypted_payload_len(std::size_t plaintext_len) const override {
    return kGcmExplicitNonceLen + plaintext_len + kRecordTagLen;
  }

 private:
  AeadContext ctx_;
  TrafficIv base_;
  NonceOrder order_;
};

// The nonce comes from the record itself, so the sequence number enters only through the
// additional data. That is still enough to make a replayed or reordered record fail
// authentication.
class Tls12GcmOpener final : public RecordDecrypter {
 public:
  Tls12GcmOpener(AeadContext ctx, base::ConstByteSpan fixed_iv) : ctx_(std::move(ctx)) {
    std::copy(fixed_iv.begin(), fixed_iv.end(), fixed_.begin());
  }

  TlsResult<OpenedRecord> decrypt(ContentType content_type, ProtocolVersion version, base::ByteSpan payload,
                                  std::uint64_t seq) override {
    // Both parts must be present before the nonce is read and before the lengths are subtracted,
    // or n would wrap around.
    if (payload.size() < kGcmExplicitNonceLen + kRecordTagLen)
      return std::unexpected(TlsError(TlsError::Kind::DecryptError));
    // Whatever explicit nonce the peer chose is the nonce's second part.
    TrafficIv nonce{};
    std::copy(fixed_.begin(), fixed_.end(), nonce.begin());
    std::copy_n(payload.begin(), kGcmExplicitNonceLen, nonce.begin() + kGcmFixedIvLen);
    const std::size_t n = payload.size() - kGcmExplicitNonceLen - kRecordTagLen;
    const auto aad = tls12_aad(seq, content_type, version, n);
    // The cipher sees only ciphertext and tag; the explicit nonce was never encrypted.
    const base::ByteSpan sealed = payload.subspan(kGcmExplicitNonceLen);
    if (!ctx_.open_in_place(nonce, sealed, aad)) return std::unexpected(TlsError(TlsError::Kind::DecryptError));
    // Checked after the tag, so only a record that the holder of the key really sent is reported
    // as oversized.
    if (n > kMaxTls12Plaintext) return std::unexpected(TlsError(TlsError::Kind::PeerSentOversizedRecord));
    return OpenedRecord{content_type, version, sealed.first(n)};
  }

 private:
  AeadContext ctx_;
  std::array<std::uint8_t, kGcmFixedIvLen> fixed_{};
};

// The whole nonce comes from the IV and the sequence number, both known to the peer, so nothing is
// sent ahead of the ciphertext and a record grows only by its tag.
class Tls12ChaChaSealer final : public RecordEncrypter {
 public:
  Tls12ChaChaSealer(AeadContext ctx, const TrafficIv& iv) : ctx_(std::move(ctx)), iv_(iv) {}

  TlsResult<SealedRecord> encrypt(const PlainRecord& record, std::uint64_t seq) override {
    const std::size_t n = payload_len(record.payload);
    const auto aad = tls12_aad(seq, record.content_type, record.version, n);
    auto buf = sealed_buffer(ctx_, record_nonce(iv_, seq), aad, kRecordHeaderLen, record.payload);
    if (!buf) return std::unexpected(TlsError(TlsError::Kind::EncryptError));
    return SealedRecord{record.content_type, record.version, std::move(*buf)};
  }

  std::size_t encrypted_payload_len(std::size_t plaintext_len) const override { return plaintext_len + kRecordTagLen; }

 private:
  AeadContext ctx_;
  TrafficIv iv_;
};

class Tls12ChaChaOpener final : public RecordDecrypter {
 public:
  Tls12ChaChaOpener(AeadContext ctx, const TrafficIv& iv) : ctx_(std::move(ctx)), iv_(iv) {}

  TlsResult<OpenedRecord> decrypt(ContentType content_type, ProtocolVersion version, base::ByteSpan payload,
                                  std::uint64_t seq) override {
    if (payload.size() < kRecordTagLen) return std::unexpected(TlsError(TlsError::Kind::DecryptError));
    // The additional data needs the plaintext length before anything is decrypted, so it is worked
    // out from the payload size: 116 bytes give 100. A payload of only a tag is a valid empty
    // record.
    const std::size_t n = payload.size() - kRecordTagLen;
    const auto aad = tls12_aad(seq, content_type, version, n);
    if (!ctx_.open_in_place(record_nonce(iv_, seq), payload, aad)) {
      return std::unexpected(TlsError(TlsError::Kind::DecryptError));
    }
    if (n > kMaxTls12Plaintext) return std::unexpected(TlsError(TlsError::Kind::PeerSentOversizedRecord));
    return OpenedRecord{content_type, version, payload.first(n)};
  }

 private:
  AeadContext ctx_;
  TrafficIv iv_;
};

// ChaCha20-Poly1305 is not a FIPS-approved algorithm, so it answers false even in FIPS mode; the
// AES-GCM ones follow the mode.
bool aead_fips(AeadAlgorithm algorithm) { return algorithm != AeadAlgorithm::ChaCha20Poly1305 && crypto::fips_mode(); }

// Holds only the algorithm, so one constant object can serve many connections. Each sealer or
// opener it makes has its own cipher context, and each sealer its own record of the numbers used.
class LibTls13Aead final : public Tls13Aead {
 public:
  constexpr explicit LibTls13Aead(AeadAlgorithm algorithm) : algorithm_(algorithm) {}

  std::unique_ptr<RecordEncrypter> encrypter(TrafficKey key, const TrafficIv& iv) const override {
    return std::make_unique<Tls13Sealer>(keyed(algorithm_, std::move(key)), iv);
  }
  std::unique_ptr<RecordDecrypter> decrypter(TrafficKey key, const TrafficIv& iv) const override {
    return std::make_unique<Tls13Opener>(keyed(algorithm_, std::move(key)), iv);
  }
  std::size_t key_len() const override { return crypto::aead_key_len(algorithm_); }
  // Hands out the key and IV themselves, with no cipher context made; the form tells the receiver
  // which cipher they belong to.
  ConnectionTrafficKeys extract_keys(TrafficKey key, const TrafficIv& iv) const override {
    return ConnectionTrafficKeys{form_of(algorithm_), std::move(key), iv};
  }
  bool fips() const override { return aead_fips(algorithm_); }

 private:
  AeadAlgorithm algorithm_;
};

class LibTls12Gcm final : public Tls12Aead {
 public:
  constexpr explicit LibTls12Gcm(AeadAlgorithm algorithm) : algorithm_(algorithm) {}

  std::unique_ptr<RecordEncrypter> encrypter(TrafficKey key, base::ConstByteSpan fixed_iv,
                                             base::ConstByteSpan explicit_nonce) const override {
    const TrafficIv nonce_base = join(fixed_iv, explicit_nonce);
    return std::make_unique<Tls12GcmSealer>(keyed(algorithm_, std::move(key)), nonce_base);
  }
  std::unique_ptr<RecordDecrypter> decrypter(TrafficKey key, base::ConstByteSpan fixed_iv) const override {
    // The opener's constructor copies the whole span into an array of this size without checking
    // it, so a wrong length has to be stopped here.
    if (fixed_iv.size() != kGcmFixedIvLen) std::abort();
    return std::make_unique<Tls12GcmOpener>(keyed(algorithm_, std::move(key)), fixed_iv);
  }
  // The lengths given here must agree with those that join and decrypter insist on, or keys cut to
  // this layout would abort. For AES-128 they are 16, 4 and 8.
  KeyBlockLayout key_block_shape() const override {
    return {crypto::aead_key_len(algorithm_), kGcmFixedIvLen, kGcmExplicitNonceLen};
  }
  ConnectionTrafficKeys extract_keys(TrafficKey key, base::ConstByteSpan fixed_iv,
                                     base::ConstByteSpan explicit_nonce) const override {
    // The form is read from the key's length, 16 or 32 bytes, and before the move below empties
    // the key. The value after std::abort() is never used; it only gives that branch of the
    // conditional the right type.
    const auto form = key.bytes().size() == 16   ? ConnectionTrafficKeys::Form::Aes128Gcm
                      : key.bytes().size() == 32 ? ConnectionTrafficKeys::Form::Aes256Gcm
                                                 : (std::abort(), ConnectionTrafficKeys::Form::Aes128Gcm);
    return ConnectionTrafficKeys{form, std::move(key), join(fixed_iv, explicit_nonce)};
  }
  bool fips() const override { return aead_fips(algorithm_); }

 private:
  static TrafficIv join(base::ConstByteSpan fixed_iv, base::ConstByteSpan explicit_nonce) {
    if (fixed_iv.size() != kGcmFixedIvLen || explicit_nonce.size() != kGcmExplicitNonceLen) std::abort();
    TrafficIv iv{};
    // The inner copy returns the position after the fixed part, so the explicit part starts at
    // byte 4 and fills the IV to its end.
    std::copy(explicit_nonce.begin(), explicit_nonce.end(), std::copy(fixed_iv.begin(), fixed_iv.end(), iv.begin()));
    return iv;
  }

  AeadAlgorithm algorithm_;
};

// Ignores the explicit nonce argument that the shared interface passes, as this cipher takes its
// full 12-byte IV from the key block.
class LibTls12ChaCha final : public Tls12Aead {
 public:
  std::unique_ptr<RecordEncrypter> encrypter(TrafficKey key, base::ConstByteSpan fixed_iv,
                                             base::ConstByteSpan) const override {
    return std::make_unique<Tls12ChaChaSealer>(chacha_key(std::move(key)), whole_iv(fixed_iv));
  }
  std::unique_ptr<RecordDecrypter> decrypter(TrafficKey key, base::ConstByteSpan fixed_iv) const override {
    return std::make_unique<Tls12ChaChaOpener>(chacha_key(std::move(key)), whole_iv(fixed_iv));
  }
  // The zero means no explicit nonce is taken from the key block; 32 and 12 are the lengths that
  // chacha_key and whole_iv require.
  KeyBlockLayout key_block_shape() const override { return {32, 12, 0}; }
  ConnectionTrafficKeys extract_keys(TrafficKey key, base::ConstByteSpan fixed_iv, base::ConstByteSpan) const override {
    return ConnectionTrafficKeys{ConnectionTrafficKeys::Form::ChaCha20Poly1305, std::move(key), whole_iv(fixed_iv)};
  }
  bool fips() const override { return false; }

 private:
  static AeadContext chacha_key(TrafficKey key) {
    if (key.bytes().size() != 32) std::abort();
    return keyed(AeadAlgorithm::ChaCha20Poly1305, std::move(key));
  }
  static TrafficIv whole_iv(base::ConstByteSpan fixed_iv) {
    if (fixed_iv.size() != 12) std::abort();
    TrafficIv iv{};
    std::copy(fixed_iv.begin(), fixed_iv.end(), iv.begin());
    return iv;
  }
};

const LibTls13Aead kTls13Aes128Gcm(AeadAlgorithm::Aes128Gcm);
const LibTls13Aead kTls13Aes256Gcm(AeadAlgorithm::Aes256Gcm);
const LibTls13Aead kTls13ChaCha(AeadAlgorithm::ChaCha20Poly1305);
const LibTls12Gcm kTls12Aes128Gcm(AeadAlgorithm::Aes128Gcm);
const LibTls12Gcm kTls12Aes256Gcm(AeadAlgorithm::Aes256Gcm);
const LibTls12ChaCha kTls12ChaCha{};

}  // namespace

// These return references to constants that last as long as the program, so the suites can keep
// plain pointers to them.
const Tls13Aead& tls13_aes128_gcm() { return kTls13Aes128Gcm; }
const Tls13Aead& tls13_aes256_gcm() { return kTls13Aes256Gcm; }
const Tls13Aead& tls13_chacha20_poly1305() { return kTls13ChaCha; }
const Tls12Aead& tls12_aes128_gcm() { return kTls12Aes128Gcm; }
const Tls12Aead& tls12_aes256_gcm() { return kTls12Aes256Gcm; }
const Tls12Aead& tls12_chacha20_poly1305() { return kTls12ChaCha; }

}  // namespace vexa::tls::keys
