// Fuzz target of the vexa server decryption, which reads `server` texts
// that providers hand out. The input is cut at its first two NUL bytes into
// a server, a protocol-param and a salt:
//   - decrypting the server gives an address without ':' in its host, or
//     one refusal among the step texts;
//   - the input's bytes also make an address, domain and prefix that are
//     encrypted here (AES-256-CBC under SHA-256 of domain, protocol-param
//     and salt, as servers are made) in both writings, hex and base64, and
//     every form decrypts back to that address.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "proto/ssr/vexa_server.hpp"
#include "fuzz_check.hpp"

namespace {

using vexa::proto::ssr::decrypt_vexa_server;

using vexa::fuzz::check;

std::string_view take_until_nul(std::string_view& in) {
  const std::size_t nul = in.find('\0');
  const std::string_view head = in.substr(0, nul);
  in.remove_prefix(nul == std::string_view::npos ? in.size() : nul + 1);
  return head;
}

bool starts_with_any(std::string_view text) {
  for (std::string_view prefix : {"invalid vexa server format: ", "VexaSalt not set",
                                  "decrypt server error: ", "invalid decrypted server format: "})
    if (text.starts_with(prefix)) return true;
  return false;
}

// The server text of `plaintext` as vexa servers are written.
std::string encrypt(std::string_view plaintext, std::string_view domain, std::string_view protocol_param,
                    std::string_view salt, const std::array<std::uint8_t, 16>& iv) {
  std::string material = std::string(domain) + std::string(protocol_param) + std::string(salt);
  std::array<std::uint8_t, 32> key{};
  unsigned int key_len = 0;
  check(EVP_Digest(material.data(), material.size(), key.data(), &key_len, EVP_sha256(), nullptr) == 1);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string out(iv.begin(), iv.end());
  out.resize(16 + plaintext.size() + 16);
  int n = 0;
  int tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + 16);
  check(EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1);
  check(EVP_EncryptUpdate(c, dst, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) == 1);
  check(EVP_EncryptFinal_ex(c, dst + n, &tail) == 1);
  EVP_CIPHER_CTX_free(c);
  out.resize(16 + static_cast<std::size_t>(n + tail));
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char b : bytes) {
    out += kDigits[static_cast<unsigned char>(b) >> 4];
    out += kDigits[static_cast<unsigned char>(b) & 15];
  }
  return out;
}

std::string without(std::string_view text, std::string_view drop, std::string_view fallback) {
  std::string out;
  for (const char c : text)
    if (drop.find(c) == std::string_view::npos) out += c;
  return out.empty() ? std::string(fallback) : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view server = take_until_nul(in);
  const std::string_view protocol_param = take_until_nul(in);
  const std::string_view salt = in;

  const auto got = decrypt_vexa_server(server, protocol_param, salt);
  if (got) {
    check(got->host.find(':') == std::string::npos);
  } else {
    check(starts_with_any(got.error()));
  }

  if (salt.empty()) return 0;
  // An address of the input's bytes: the host without ':', a port from its
  // size; a domain and prefix the forms can hold.
  const std::string host = without(server, ":", "");
  const auto port = static_cast<std::uint16_t>(size * 257);
  const std::string domain = without(protocol_param, "", "d");
  const std::string dotted_domain = without(protocol_param, "-", "d");
  const std::string prefix = without(salt, "-", "p");
  std::array<std::uint8_t, 16> iv{};
  for (std::size_t i = 0; i < iv.size() && i < size; ++i) iv[i] = data[i];
  const std::string plaintext = host + ":" + std::to_string(port);
  const vexa::proto::ssr::ServerAddress want{vexa::base::utf8_lossy(vexa::base::ConstByteSpan(
                                                 reinterpret_cast<const std::uint8_t*>(host.data()), host.size())),
                                             port};
  const std::string dashed_ct = encrypt(plaintext, domain, protocol_param, salt, iv);
  const std::string dotted_ct = encrypt(plaintext, dotted_domain, protocol_param, salt, iv);
  const auto as_bytes = [](const std::string& s) {
    return vexa::base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::string b64_dashed = vexa::base::base64_encode(as_bytes(dashed_ct), vexa::base::Base64Alphabet::Standard,
                                                           vexa::base::Base64Padding::Padded);
  const std::string b64_dotted = vexa::base::base64_encode(as_bytes(dotted_ct), vexa::base::Base64Alphabet::Standard,
                                                           vexa::base::Base64Padding::Padded);
  for (const std::string& form :
       {prefix + "-" + hex(dashed_ct) + "-" + domain, prefix + "-" + b64_dashed + "-" + domain,
        prefix + "-" + hex(dotted_ct) + "." + dotted_domain, prefix + "-" + b64_dotted + "." + dotted_domain}) {
    const auto back = decrypt_vexa_server(form, protocol_param, salt);
    check(back.has_value() && *back == want);
  }
  return 0;
}
