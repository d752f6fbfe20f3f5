// The server's end of a Snell stream for scripted tests, on a blocking
// socket: it opens what the client sends chunk by chunk and seals what the
// script answers, keyed by Argon2id of the pre-shared key directly.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "crypto/argon2.hpp"
#include "proto/shadowsocks/chunk_frames.hpp"
#include "proto/snell/kdf.hpp"
#include "support/loopback_server.hpp"

namespace vexa::outbound::snell::test {

namespace ss = proto::shadowsocks;

inline ss::ChunkCipher cipher_for(const std::string& psk, std::uint8_t version, base::ConstByteSpan salt) {
  std::array<std::uint8_t, 32> tag{};
  EXPECT_TRUE(crypto::argon2id(base::text_bytes(psk), salt, crypto::Argon2Cost{}, tag));
  const auto kind = version == 1 ? ss::AeadKind::ChaCha20Poly1305 : ss::AeadKind::Aes128Gcm;
  auto cipher = ss::ChunkCipher::create(kind, base::ConstByteSpan(tag).first(ss::aead_key_len(kind)));
  EXPECT_TRUE(cipher.has_value());
  return std::move(*cipher);
}

// A whole read of `n` bytes, or none when the stream ends first.
inline std::optional<std::string> read_exactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t at = 0; at < n;) {
    const ssize_t got = ::recv(fd, out.data() + at, n - at, 0);
    if (got <= 0) return std::nullopt;
    at += static_cast<std::size_t>(got);
  }
  return out;
}

class SnellPeer {
 public:
  SnellPeer(int fd, std::string psk, std::uint8_t version, std::uint8_t salt_seed = 0xA0)
      : fd_(fd), psk_(std::move(psk)), version_(version) {
    for (auto& b : salt_) b = salt_seed++;
  }

  // The client's next chunk ("" for a zero length), or none at its end
  // (a stream cut or forged counts as an end, failing the test).
  std::optional<std::string> chunk() {
    if (!reader_) {
      auto salt = read_exactly(fd_, proto::snell::kSaltLen);
      if (!salt) return std::nullopt;
      reader_.emplace(cipher_for(psk_, version_, base::text_bytes(*salt)));
    }
    auto len = read_exactly(fd_, ss::kSealedLenSize);
    if (!len) return std::nullopt;
    base::ByteSpan l(reinterpret_cast<std::uint8_t*>(len->data()), len->size());
    if (!reader_->open(l)) return fault();
    const std::size_t n = (std::size_t{l[0]} << 8 | l[1]) & 0x3FFF;
    if (n == 0) return std::string();
    auto body = read_exactly(fd_, n + ss::kTagLen);
    if (!body) return fault();
    if (!reader_->open(base::ByteSpan(reinterpret_cast<std::uint8_t*>(body->data()), body->size()))) return fault();
    return body->substr(0, n);
  }

  // The wire bytes of `chunks` ("" a zero length), the salt in front of the
  // first.
  std::string sealed(const std::vector<std::string>& chunks) {
    std::string out;
    if (!writer_) {
      writer_.emplace(cipher_for(psk_, version_, salt_));
      out.assign(salt_.begin(), salt_.end());
    }
    for (const std::string& c : chunks) {
      std::string len(ss::kSealedLenSize, '\0');
      ss::seal_length(*writer_, c.size(), base::ByteSpan(reinterpret_cast<std::uint8_t*>(len.data()), len.size()));
      out += len;
      if (c.empty()) continue;
      std::string body = c + std::string(ss::kTagLen, '\0');
      base::ByteSpan b(reinterpret_cast<std::uint8_t*>(body.data()), body.size());
      ss::seal_unit(*writer_, b.first(c.size()), b.subspan(c.size()));
      out += body;
    }
    return out;
  }
  void send(const std::vector<std::string>& chunks) { vexa::testing::write_all(fd_, sealed(chunks)); }

 private:
  std::optional<std::string> fault() {
    ADD_FAILURE() << "the client's chunk did not open";
    return std::nullopt;
  }

  int fd_;
  std::string psk_;
  std::uint8_t version_;
  std::array<std::uint8_t, proto::snell::kSaltLen> salt_{};
  std::optional<ss::ChunkCipher> reader_;
  std::optional<ss::ChunkCipher> writer_;
};

}  // namespace vexa::outbound::snell::test
