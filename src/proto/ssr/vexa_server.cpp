/*
 * Recovers a host and port from an encrypted server text. The text is split into ciphertext and
 * domain, the domain helps derive the AES key, and the ciphertext is decoded, decrypted, unpadded
 * and parsed as host:port. Each step returns either its value or an error text, and the first
 * error ends the run. The split yields views into the caller's text, which must therefore stay
 * alive until decryption is done.
 */
#include "proto/ssr/vexa_server.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace vexa::proto::ssr {

namespace {

// Serves as the AES block size, the length of the leading IV and the largest padding count, which
// CBC with PKCS#7 makes the same number.
constexpr std::size_t kBlock = 16;
constexpr std::size_t kKeyLen = 32;
using Key = std::array<std::uint8_t, kKeyLen>;

std::string format_error(std::string_view server, std::string_view expected) {
  return "invalid vexa server format: " + std::string(server) + " (expected format: " + std::string(expected) + ")";
}

// An odd length is refused because each byte takes two digits. An empty text counts as hex and
// decodes to no bytes.
bool is_hex_text(std::string_view text) {
  if (text.size() % 2 != 0) return false;
  for (const char c : text)
    if (base::hex_value(c) < 0) return false;
  return true;
}

// Call only after is_hex_text has accepted the text: a negative digit value would spoil the sum.
// For example, "4f" becomes 4 * 16 + 15 = 79.
base::Bytes hex_decode(std::string_view text) {
  base::Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(base::hex_value(text[2 * i]) * 16 + base::hex_value(text[2 * i + 1]));
  return out;
}

// Takes the oldest entry of the thread's OpenSSL error queue and empties the rest, so a later
// failure does not report leftovers from this one.
std::string openssl_error() {
  std::array<char, 256> text{};
  ERR_error_string_n(ERR_get_error(), text.data(), text.size());
  ERR_clear_error();
  return text.data();
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Hashes the three texts back to back, with no separator or length between them. Their order is
// part of the key, so changing it would make existing server texts undecryptable. The SHA-256
// digest fills all 32 bytes of Key.
std::expected<Key, std::string> derive_key(std::string_view domain, std::string_view protocol_param,
                                           std::string_view salt) {
  std::unique_ptr<EVP_MD_CTX, CtxFree> md(EVP_MD_CTX_new());
  Key key{};
  unsigned int len = 0;
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), domain.data(), domain.size()) != 1 ||
      EVP_DigestUpdate(md.get(), protocol_param.data(), protocol_param.size()) != 1 ||
      EVP_DigestUpdate(md.get(), salt.data(), salt.size()) != 1 || EVP_DigestFinal_ex(md.get(), key.data(), &len) != 1)
    return std::unexpected("sha256: " + openssl_error());
  return key;
}

// Whole blocks, no padding removed: the caller checks the padding itself,
// so that its three refusals can be told apart.
std::expected<base::Bytes, std::string> cbc_decrypt(const Key& key, base::ConstByteSpan iv, base::ConstByteSpan data) {
  // The output gets one spare block because OpenSSL may ask for that much room beyond the input
  // during decryption. The key and IV are passed without lengths, so they must be 32 and 16 bytes.
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  base::Bytes out(data.size() + kBlock);
  int n = 0;
  int tail = 0;
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 ||
      EVP_DecryptUpdate(c.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(c.get(), out.data() + n, &tail) != 1)
    return std::unexpected("cbc decrypt error: " + openssl_error());
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

std::expected<std::string, std::string> decrypt_text(std::string_view encrypted, const Key& key) {
  base::Bytes data;
  // Hex is tried first, so a text that would be valid in both encodings is read as hex.
  if (is_hex_text(encrypted)) {
    data = hex_decode(encrypted);
  } else {
    auto decoded = base::base64_decode_lenient(encrypted, base::Base64Mode::Standard);
    if (!decoded) return std::unexpected("base64 decode error: " + base::base64_error_text(decoded.error()));
    data = std::move(*decoded);
  }
  // The first block is the IV and the rest is ciphertext: 48 bytes mean two blocks of text, while
  // 40 are refused. Exactly 16 bytes pass here but leave no text, which pkcs7_unpad then refuses
  // as empty.
  if (data.size() < kBlock) return std::unexpected(std::string("ciphertext too short"));
  if (data.size() % kBlock != 0) return std::unexpected(std::string("ciphertext length invalid"));
  const base::ConstByteSpan all(data);
  auto plain = cbc_decrypt(key, all.first(kBlock), all.subspan(kBlock));
  if (!plain) return std::unexpected(std::move(plain.error()));
  // CBC does not detect a wrong key itself, so a mismatched domain, parameter or salt usually
  // first shows here as a padding error. The unpadded view points into `plain`.
  auto unpadded = pkcs7_unpad(*plain);
  if (!unpadded) return std::unexpected("unpad error: " + unpadded.error());
  return base::utf8_lossy(*unpadded);
}

}  // namespace

std::expected<VexaServerParts, std::string> split_vexa_server(std::string_view server) {
  const std::size_t first = server.find('-');
  if (first != std::string_view::npos) {
    const std::size_t second = server.find('-', first + 1);
    // Tries the dashed form first: "p-abcd-x-y" gives "abcd" and "x-y". When one of the three
    // pieces is empty, the text falls through to the dotted form, where "p-abcd.x.y" gives "abcd"
    // and "x.y".
    if (second != std::string_view::npos && first > 0 && second > first + 1 && second + 1 < server.size())
      return VexaServerParts{server.substr(first + 1, second - first - 1), server.substr(second + 1)};
    if (first > 0) {
      const std::string_view rest = server.substr(first + 1);
      const std::size_t dot = rest.find('.');
      if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size())
        return std::unexpected(format_error(server, "prefix-encrypted.domain"));
      return VexaServerParts{rest.substr(0, dot), rest.substr(dot + 1)};
    }
  }
  return std::unexpected(format_error(server, "prefix-encrypted[-|.]domain"));
}

std::expected<base::ConstByteSpan, std::string> pkcs7_unpad(base::ConstByteSpan data) {
  if (data.empty()) return std::unexpected(std::string("invalid padding: empty data"));
  const std::size_t count = data.back();
  // Bounding the count by the data length keeps the last() and first() calls below in range. A
  // block of sixteen bytes of 16 is all padding and yields an empty result.
  if (count == 0 || count > kBlock || count > data.size()) return std::unexpected(std::string("invalid padding"));
  for (const std::uint8_t b : data.last(count))
    if (b != count) return std::unexpected(std::string("invalid padding bytes"));
  return data.first(data.size() - count);
}

std::expected<ServerAddress, std::string> decrypt_server_address(std::string_view plaintext) {
  auto refuse = [&] {
    return std::unexpected("invalid decrypted server format: " + std::string(plaintext) + " (expected host:port)");
  };
  const std::size_t colon = plaintext.find(':');
  if (colon == std::string_view::npos || plaintext.find(':', colon + 1) != std::string_view::npos) return refuse();
  std::string_view digits = plaintext.substr(colon + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return refuse();
  std::uint32_t port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return refuse();
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the sum from overflowing: port is at most 65535 before a
    // step, so at most 655359 after it. Leading zeros are accepted, and "00080" reads as 80.
    if (port > 0xffff) return refuse();
  }
  return ServerAddress{std::string(plaintext.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

std::expected<ServerAddress, std::string> decrypt_vexa_server(std::string_view server, std::string_view protocol_param,
                                                              std::string_view salt) {
  auto parts = split_vexa_server(server);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // Tested after the split, so a malformed server text is reported as such even when the salt is
  // empty.
  if (salt.empty()) {
    return std::unexpected(
        std::string("VexaSalt not set, please set PELZAN_VEXA_SALT at build time (recommended) or compile with "
                    "-DPELZAN_VEXA_SALT=<salt>"));
  }
  auto key = derive_key(parts->domain, protocol_param, salt);
  if (!key) return std::unexpected("decrypt server error: " + key.error());
  auto plaintext = decrypt_text(parts->encrypted, *key);
  if (!plaintext) return std::unexpected("decrypt server error: " + plaintext.error());
  return decrypt_server_address(*plaintext);
}

}  // namespace vexa::proto::ssr
