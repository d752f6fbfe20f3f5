// The `server` of a `type: vexa` entry: the real "host:port", encrypted
// with AES-256-CBC under a key made from the entry's domain, its
// `protocol-param` and the build's salt, and written as
// prefix-<ciphertext>-domain or prefix-<ciphertext>.domain, the ciphertext
// (IV first) in hex or in standard base64.
//
// The texts come from providers: every function here takes any bytes and
// answers the address or the reason it cannot.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/buffer.hpp"

namespace vexa::proto::ssr {

struct VexaServerParts {
  std::string_view encrypted = {};
  std::string_view domain = {};

  bool operator==(const VexaServerParts&) const = default;
};

// prefix-encrypted-domain (all three non-empty; the domain may hold more
// '-'), else prefix-encrypted.domain (split at the first '.', which must
// have text on both sides). The prefix only has to be there.
std::expected<VexaServerParts, std::string> split_vexa_server(std::string_view server);

// The bytes without their PKCS#7 padding (1 to 16 bytes, each holding the
// count): "invalid padding: empty data", "invalid padding" (a count of 0,
// above 16 or above the length) or "invalid padding bytes".
std::expected<base::ConstByteSpan, std::string> pkcs7_unpad(base::ConstByteSpan data);

struct ServerAddress {
  std::string host = {};  // may be empty
  std::uint16_t port = 0;

  bool operator==(const ServerAddress&) const = default;
};

// "host:port" with exactly one ':' and a decimal port (one '+' allowed)
// within 16 bits: "invalid decrypted server format: <text> (expected
// host:port)" otherwise. An IPv6 literal has more than one ':' and fails.
std::expected<ServerAddress, std::string> decrypt_server_address(std::string_view plaintext);

// The whole road from `server` to the address, the salt given: the split,
// the salt's presence, the key (SHA-256 of domain, `protocol-param` and
// salt), the ciphertext's decoding and decryption, the address. Failures of
// the decoding and decryption read "decrypt server error: ...". No text
// carries the salt.
std::expected<ServerAddress, std::string> decrypt_vexa_server(std::string_view server, std::string_view protocol_param,
                                                              std::string_view salt);

}  // namespace vexa::proto::ssr
