/*
 * Answers questions about cipher methods from two constant tables. AEAD names are matched exactly
 * and several share a kind, while stream ciphers are matched without regard to case and their row
 * position is the kind's number. The name views returned point at string literals in the tables,
 * so they never dangle.
 */
#include "proto/shadowsocks/cipher_kind.hpp"

#include <array>

#include "base/text.hpp"

namespace vexa::proto::shadowsocks {

namespace {

struct AeadRow {
  std::string_view method;
  AeadKind kind;
};

// Classic and 2022 names share kinds, so a kind alone cannot tell the key schedules apart;
// is_2022_method needs the name.
constexpr std::array kAeadMethods = {
    AeadRow{"aes-128-gcm", AeadKind::Aes128Gcm},
    AeadRow{"aes-256-gcm", AeadKind::Aes256Gcm},
    AeadRow{"chacha20-ietf-poly1305", AeadKind::ChaCha20Poly1305},
    AeadRow{"2022-blake3-aes-128-gcm", AeadKind::Aes128Gcm},
    AeadRow{"2022-blake3-aes-256-gcm", AeadKind::Aes256Gcm},
    AeadRow{"2022-blake3-chacha20-poly1305", AeadKind::ChaCha20Poly1305},
};

struct StreamRow {
  std::string_view name;
  std::uint8_t key_len;
  std::uint8_t iv_len;
};

// Indexed by the kind's number.
constexpr std::array kStreamCiphers = {
    StreamRow{"AES-128-CTR", 16, 16}, StreamRow{"AES-192-CTR", 24, 16},   StreamRow{"AES-256-CTR", 32, 16},
    StreamRow{"AES-128-CFB", 16, 16}, StreamRow{"AES-192-CFB", 24, 16},   StreamRow{"AES-256-CFB", 32, 16},
    StreamRow{"RC4-MD5", 16, 16},     StreamRow{"CHACHA20-IETF", 32, 12}, StreamRow{"XCHACHA20", 32, 24},
    StreamRow{"CHACHA20", 32, 8},     StreamRow{"DUMMY", 16, 0},
};
// Checks the count only, 10 + 1 = 11 rows; the order must be kept by hand, since lookups cast
// between index and kind.
static_assert(kStreamCiphers.size() == static_cast<std::size_t>(StreamCipherKind::Dummy) + 1);

const StreamRow& row(StreamCipherKind kind) { return kStreamCiphers[static_cast<std::size_t>(kind)]; }

}  // namespace

AeadKind aead_kind_from_method(std::string_view method) {
  for (const auto& r : kAeadMethods)
    if (r.method == method) return r.kind;
  return AeadKind::Unsupported;
}

std::string_view aead_method_name(std::string_view method) {
  // Returns the row's view, not the argument, whose storage may end sooner.
  for (const auto& r : kAeadMethods)
    if (r.method == method) return r.method;
  return {};
}

std::size_t aead_key_len(AeadKind kind) { return kind == AeadKind::Aes128Gcm ? 16 : 32; }

// Tests the prefix alone, so a 2022 name missing from the table passes here while its kind is
// Unsupported.
bool is_2022_method(std::string_view method) { return method.starts_with("2022-blake3-"); }

std::optional<StreamCipherKind> stream_cipher_from_name(std::string_view name) {
  // The table's names are upper case, so a case-blind comparison is the
  // upper-cased name compared exactly.
  for (std::size_t i = 0; i < kStreamCiphers.size(); ++i)
    if (base::ascii_iequals(name, kStreamCiphers[i].name)) return static_cast<StreamCipherKind>(i);
  return std::nullopt;
}

std::string_view stream_cipher_name(StreamCipherKind kind) { return row(kind).name; }
std::size_t stream_cipher_key_len(StreamCipherKind kind) { return row(kind).key_len; }
std::size_t stream_cipher_iv_len(StreamCipherKind kind) { return row(kind).iv_len; }

}  // namespace vexa::proto::shadowsocks
