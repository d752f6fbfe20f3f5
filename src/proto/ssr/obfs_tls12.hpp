// The tls1.2_ticket_auth disguise: a TLS 1.2 session resumed with a ticket,
// in looks only. The ClientHello's random and the client's Finished carry
// tags under the user key and the connection's client id, the server's
// hello is checked with the same key, and the stream then travels in
// application-data records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/buffer.hpp"
#include "base/error.hpp"

namespace vexa::proto::ssr {

inline constexpr std::size_t kClientIdLen = 32;
inline constexpr std::size_t kTagLen = 10;
inline constexpr std::size_t kHelloRandomLen = 18;
inline constexpr std::size_t kFinishRandomLen = 22;
// A ticket is 16 × (kTicketUnitsMin + a draw below kTicketUnitsSpread) bytes.
inline constexpr std::size_t kTicketUnitsMin = 8;
inline constexpr std::size_t kTicketUnitsSpread = 17;
inline constexpr std::size_t kTicketUnit = 16;
// The least the server's hello may be.
inline constexpr std::size_t kServerHelloMin = 76;
inline constexpr std::size_t kRecordHeaderLen = 5;
// A write of the established stream longer than this is cut into records
// of kRecordBase + a draw below kRecordSpread bytes, the last one whole.
inline constexpr std::size_t kSplitAbove = 2048;
inline constexpr std::size_t kRecordBase = 100;
inline constexpr std::size_t kRecordSpread = 4096;
// During the handshake a write becomes one record, or records of this
// size when one record's length cannot hold it.
inline constexpr std::size_t kQueuedRecordMax = 16384;

enum class Tls12Error : std::uint8_t { TooShort, Hmac, Magic };
// "tls1.2_ticket_auth too short data", "... hmac verify failed",
// "... incorrect magic number".
std::string_view tls12_error_text(Tls12Error e);

// The user key followed by the connection's client id.
base::Bytes tls12_auth_key(base::ConstByteSpan key, base::ConstByteSpan client_id);

// The server_name the hello carries for the `param` text or else `host`:
// none for a text that ends in a digit (an address) or is longer than a
// host name can be.
std::string_view tls12_sni_hosts(std::string_view host, std::string_view param);

struct ClientHelloParts {
  std::uint32_t unix_time = 0;  // low 32 bits of the time in seconds
  std::array<std::uint8_t, kHelloRandomLen> random = {};
  base::ConstByteSpan ticket = {};
  std::string_view host = {};  // at most 255 bytes
};
base::Bytes tls12_client_hello(base::ConstByteSpan auth_key, base::ConstByteSpan client_id,
                               const ClientHelloParts& parts);

// The ChangeCipherSpec and Finished records, then `queued` as it stands.
base::Bytes tls12_client_finish(base::ConstByteSpan auth_key, const std::array<std::uint8_t, kFinishRandomLen>& random,
                                base::ConstByteSpan queued);

// The server's hello, as one read delivered it.
std::expected<void, Tls12Error> tls12_check_server_hello(base::ConstByteSpan auth_key, base::ConstByteSpan hello);

// Appends `payload` as one application-data record (at most 65535 bytes).
void tls12_append_record(base::Bytes& out, base::ConstByteSpan payload);

// The payloads of the whole records at the front of `in`, appended to
// `plain`: how many bytes of `in` they took. A record is taken once a byte
// beyond its header has come; any head but 17 03 03 is Magic as soon as its
// three bytes have come, and nothing from it on is taken.
struct Deframed {
  std::size_t used = 0;
  std::optional<Tls12Error> error = std::nullopt;
};
Deframed tls12_deframe(base::ConstByteSpan in, base::Bytes& plain);

// The same with the payloads moved to the front of `bytes` itself, in
// order, where a reader that read the records into its own buffer wants
// them: `plain` is how many bytes they take there. The bytes from `used`
// on are those of the records not taken, as they came.
Deframed tls12_deframe_in_place(base::ByteSpan bytes, std::size_t& plain);

}  // namespace vexa::proto::ssr
