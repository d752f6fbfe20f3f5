// What the record tests share: records sealed and opened with libcrypto's
// EVP directly (never through the engine's own protection), a scripted
// transport, and a handshake state that writes down what it is handed.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/wire.hpp"
#include "support/hex.hpp"
#include "tls/keys/record.hpp"
#include "tls/record/common_state.hpp"
#include "tls/record/connection.hpp"

namespace vexa::tls::record::testing {

using Bytes = std::vector<std::uint8_t>;
using vexa::testing::hex;

inline Bytes bytes_of(base::ConstByteSpan s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A record as it goes on the wire.
inline Bytes record(std::uint8_t type, std::uint16_t version, const Bytes& payload) {
  Bytes out{type, 0, 0, 0, 0};
  base::wire::store_be16(base::ByteSpan(out).subspan(1), version);
  base::wire::store_be16(base::ByteSpan(out).subspan(3), static_cast<std::uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A handshake message: type, 24-bit length, body.
inline Bytes handshake(std::uint8_t type, const Bytes& body) {
  Bytes out{type, 0, 0, 0};
  base::wire::store_be24(base::ByteSpan(out).subspan(1), static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// TLS 1.3 AES-128-GCM traffic keys of one direction.
struct Tls13Keys {
  Bytes key;
  Bytes iv;

  Bytes nonce(std::uint64_t seq) const {
    Bytes n = iv;
    for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
    return n;
  }
  std::unique_ptr<keys::RecordEncrypter> encrypter() const {
    return keys::tls13_aes128_gcm().encrypter(keys::TrafficKey(key), iv_array());
  }
  std::unique_ptr<keys::RecordDecrypter> decrypter() const {
    return keys::tls13_aes128_gcm().decrypter(keys::TrafficKey(key), iv_array());
  }
  keys::TrafficIv iv_array() const {
    keys::TrafficIv out{};
    std::copy(iv.begin(), iv.end(), out.begin());
    return out;
  }
};

inline const Tls13Keys kKeys{hex("00112233445566778899aabbccddeeff"), hex("0102030405060708090a0b0c")};

// Seals content of `type` as record `seq`: the inner plaintext with its
// type byte and `padding` zeros, under an 17 03 03 header.
inline Bytes seal13(const Tls13Keys& k, std::uint64_t seq, std::uint8_t type, const Bytes& content,
                    std::size_t padding = 0) {
  Bytes inner = content;
  inner.push_back(type);
  inner.resize(inner.size() + padding, 0);
  Bytes out = record(0x17, 0x0303, Bytes(inner.size() + 16));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  const Bytes nonce = k.nonce(seq);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, k.key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, out.data(), 5), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data() + 5, &len, inner.data(), static_cast<int>(inner.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + 5 + len, &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + out.size() - 16), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// A TLS 1.2 AES-128-GCM record: the explicit nonce (the sequence number)
// in front, the additional data of RFC 5246.
inline Bytes seal12(const Bytes& key, const Bytes& fixed_iv, std::uint64_t seq, std::uint8_t type,
                    const Bytes& content) {
  Bytes nonce = fixed_iv;
  nonce.resize(12);
  base::wire::store_be64(base::ByteSpan(nonce).subspan(4), seq);
  Bytes aad(13);
  base::wire::store_be64(aad, seq);
  aad[8] = type;
  base::wire::store_be16(base::ByteSpan(aad).subspan(9), 0x0303);
  base::wire::store_be16(base::ByteSpan(aad).subspan(11), static_cast<std::uint16_t>(content.size()));
  Bytes out = record(type, 0x0303, Bytes(8 + content.size() + 16));
  std::copy(nonce.begin() + 4, nonce.end(), out.begin() + 5);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), 13), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data() + 13, &len, content.data(), static_cast<int>(content.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + 13 + len, &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + out.size() - 16), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

struct Opened {
  std::uint8_t type;
  Bytes content;
};

// Opens a whole 17 03 03 record sealed as record `seq`; nothing when it
// does not authenticate.
inline std::optional<Opened> open13(const Tls13Keys& k, std::uint64_t seq, const Bytes& rec) {
  if (rec.size() < 5 + 17) return std::nullopt;
  Bytes inner(rec.size() - 5 - 16);
  Bytes tag(rec.end() - 16, rec.end());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  const Bytes nonce = k.nonce(seq);
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, k.key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, rec.data(), 5) == 1 &&
            EVP_DecryptUpdate(ctx, inner.data(), &len, rec.data() + 5, static_cast<int>(inner.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, inner.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  while (!inner.empty() && inner.back() == 0) inner.pop_back();
  if (inner.empty()) return std::nullopt;
  const std::uint8_t type = inner.back();
  inner.pop_back();
  return Opened{type, inner};
}

// The records of a byte stream, each whole with its header.
inline std::vector<Bytes> split_records(base::ConstByteSpan bytes) {
  std::vector<Bytes> out;
  while (bytes.size() >= 5) {
    const std::size_t n = 5 + base::wire::load_be16(bytes.subspan(3));
    out.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
  }
  EXPECT_TRUE(bytes.empty()) << "a partial record is queued";
  return out;
}

// Everything queued for the transport, drained.
inline Bytes drain(ChunkQueue& queue) {
  Bytes out(queue.len());
  queue.read(out);
  return out;
}

// Hands out the given chunks, at most one per read; then would-block, or
// the end of the stream once `eof` is set.
class ScriptedReader final : public TransportReader {
 public:
  void push(Bytes chunk) { chunks_.push_back(std::move(chunk)); }
  bool eof = false;
  IoResult read(base::ByteSpan into) override {
    if (chunks_.empty()) {
      if (eof) return 0;
      return std::unexpected(base::IoError::from_kind(base::IoErrorKind::WouldBlock));
    }
    Bytes& front = chunks_.front();
    const std::size_t n = std::min(front.size(), into.size());
    std::copy_n(front.begin(), n, into.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) chunks_.pop_front();
    return n;
  }

 private:
  std::deque<Bytes> chunks_;
};

struct Seen {
  codec::ContentType typ;
  codec::ProtocolVersion version;
  Bytes payload;
};

// Writes down every message; application data goes to the reader, and an
// error set beforehand is returned once.
class RecordingState final : public HandshakeState {
 public:
  explicit RecordingState(std::vector<Seen>& seen, int* decrypt_errors = nullptr)
      : seen_(seen), decrypt_errors_(decrypt_errors) {}
  codec::TlsResult<std::unique_ptr<HandshakeState>> handle(CommonState& common, const InboundMessage& m) override {
    seen_.push_back(Seen{m.typ, m.version, Bytes(m.payload.begin(), m.payload.end())});
    if (fail_with) return std::unexpected(*std::exchange(fail_with, std::nullopt));
    if (m.typ == codec::ContentType::ApplicationData) common.take_received_plaintext(m.payload);
    return nullptr;
  }
  void handle_decrypt_error() override {
    if (decrypt_errors_) ++*decrypt_errors_;
  }
  std::optional<codec::TlsError> fail_with;

 private:
  std::vector<Seen>& seen_;
  int* decrypt_errors_;
};

// A connection over a recording state, fed whole byte strings.
struct Harness {
  std::vector<Seen> seen;
  int decrypt_errors = 0;
  RecordingState* state = nullptr;
  std::unique_ptr<Connection> conn;

  explicit Harness(Side side = Side::Client) {
    auto s = std::make_unique<RecordingState>(seen, &decrypt_errors);
    state = s.get();
    conn = std::make_unique<Connection>(std::move(*CommonState::create(side, std::nullopt)), std::move(s));
  }
  CommonState& common() { return conn->common(); }
  // TLS 1.3 with the peer's records protected by kKeys.
  void tls13_decrypting() {
    common().negotiated_version = codec::ProtocolVersion::TLSv1_3;
    common().record_layer.prepare_decrypter(kKeys.decrypter());
    common().record_layer.start_decrypting();
  }
  // Feeds `bytes` in pieces of at most `step` bytes, processing after
  // each read; stops at the first failure.
  codec::TlsResult<IoStatus> feed(const Bytes& bytes, std::size_t step = 1 << 20) {
    ScriptedReader reader;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      reader.push(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + step))));
    }
    codec::TlsResult<IoStatus> last = conn->process_new_packets();
    while (last) {
      auto n = conn->read_tls(reader);
      if (!n) {
        // Plaintext nobody drains stops the reading, as it should.
        const bool blocked = n.error().kind() == base::IoErrorKind::WouldBlock ||
                             n.error().message() == "received plaintext buffer full";
        EXPECT_TRUE(blocked) << n.error().message();
        break;
      }
      last = conn->process_new_packets();
      if (*n == 0) break;
    }
    return last;
  }
  Bytes sent() { return drain(common().sendable_tls); }
};

}  // namespace vexa::tls::record::testing
