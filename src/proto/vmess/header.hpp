// The VMess request header (destination and the body secrets, sealed under
// keys of the user's command key behind its AuthID) and the response header
// the server seals with keys of the body secrets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "proto/vmess/auth_id.hpp"
#include "proto/vmess/cmd_key.hpp"
#include "proto/vmess/kdf.hpp"

namespace vexa::proto::vmess {

// The body cipher code the header carries.
enum class Security : std::uint8_t { Aes128Gcm = 3, Chacha20Poly1305 = 4, None = 5 };

enum class Command : std::uint8_t { Tcp = 1, Udp = 2, Mux = 3 };

// The VMess address types (not the SOCKS5 ones).
enum class AddressType : std::uint8_t { Ipv4 = 1, Domain = 2, Ipv6 = 3 };

// The destination as the header writes it: for a name, its length byte
// and the name; none at all for a Mux request.
struct RequestTarget {
  base::Bytes address = {};
  std::uint16_t port = 0;
  AddressType type = AddressType::Ipv4;
};

// The per-connection secrets, in the order a client draws them.
struct RequestSecrets {
  Key16 body_iv = {};
  Key16 body_key = {};
  std::uint8_t response_auth = 0;  // V, echoed by the response
  base::Bytes padding = {};        // 0 to 15 bytes
  std::array<std::uint8_t, 4> auth_id_random = {};
  std::array<std::uint8_t, 8> nonce = {};
};

// The only option a request sets: the body is a chunk stream.
inline constexpr std::uint8_t kOptionChunkStream = 0x01;

// The sealed AuthID, length and nonce in front of the sealed header.
inline constexpr std::size_t kRequestPreludeLen = 16 + 18 + 8;
inline constexpr std::size_t kResponseHeaderLen = 38;

// The plaintext header: L = 45 + address + padding bytes (42 + padding for
// Mux, which carries no destination), checksum last. None for a name of
// more than 255 bytes.
base::Result<base::Bytes> request_plaintext(const RequestSecrets& secrets, Security security, Command command,
                                            const RequestTarget& target);

// AuthID, sealed length, nonce and sealed header: L + 58 bytes.
base::Result<base::Bytes> seal_request_header(const CommandKey& key, const RequestSecrets& secrets,
                                              std::uint64_t unix_seconds, Security security, Command command,
                                              const RequestTarget& target);

// What a server learns from the front of a request: the user and the
// length of the sealed header that follows (L + 16 bytes).
struct RequestPrelude {
  std::size_t user = 0;
  std::size_t sealed_len = 0;
  AuthId auth_id = {};
  std::array<std::uint8_t, 8> nonce = {};
};

struct OpenedRequest {
  Key16 body_iv = {};
  Key16 body_key = {};
  std::uint8_t response_auth = 0;
  std::uint8_t option = 0;
  std::uint8_t security = 0;
  Command command = Command::Tcp;
  RequestTarget target = {};
};

base::Result<RequestPrelude> open_request_prelude(std::span<const std::uint8_t, kRequestPreludeLen> in,
                                                  AuthIdChecker& checker, std::span<const CommandKey> keys,
                                                  std::uint64_t now);
// `sealed` is the prelude's sealed_len bytes; opened in place.
base::Result<OpenedRequest> open_request_body(const CommandKey& key, const RequestPrelude& prelude,
                                              base::ByteSpan sealed);

// The response side's key and IV: the first 16 bytes of SHA-256 of the
// request's.
Key16 response_secret(const Key16& request_secret);

std::array<std::uint8_t, kResponseHeaderLen> seal_response_header(const Key16& response_key, const Key16& response_iv,
                                                                  std::uint8_t response_auth, std::uint8_t option);

// The client's two steps: the length M the first 18 bytes announce, then
// the check of the M + 16 bytes behind them (opened in place).
inline constexpr std::size_t kResponseLengthBlockLen = 18;
base::Result<std::size_t> open_response_length(const Key16& response_key, const Key16& response_iv,
                                               std::span<const std::uint8_t, kResponseLengthBlockLen> block);
base::Result<> open_response_payload(const Key16& response_key, const Key16& response_iv, std::uint8_t response_auth,
                                     base::ByteSpan sealed);

}  // namespace vexa::proto::vmess
