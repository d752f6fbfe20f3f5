// Shadowsocks 2022 datagrams, client side. The AES methods send a
// separate header (session id, packet id) as one AES block under the
// pre-shared key, then the body sealed under the session's subkey; the
// ChaCha methods seal header and body together under the pre-shared key
// with a random 24-byte nonce (XChaCha20-Poly1305, or its 8-round form).
// Errors read "ss2022 udp conn: <cause>".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "base/socks_addr.hpp"
#include "proto/shadowsocks/cipher_error.hpp"

namespace vexa::proto::shadowsocks {

// The numbers are fixed (2 is unused).
enum class Udp2022Kind : std::uint8_t { Aes128Gcm = 0, Aes256Gcm = 1, ChaCha20Poly1305 = 3, ChaCha8Poly1305 = 4 };

inline constexpr std::size_t kUdp2022NonceLen = 24;
inline constexpr std::size_t kUdp2022HeaderLen = 16;
using Udp2022Nonce = std::array<std::uint8_t, kUdp2022NonceLen>;

// The 2022 method names datagrams may use, chacha8 among them; none for
// any other name.
std::optional<Udp2022Kind> udp_2022_kind(std::string_view method);
bool udp_2022_uses_nonce(Udp2022Kind kind);

// A method's kind and its pre-shared key (or PskDecode, kept for each
// datagram to report).
struct Udp2022Keys {
  Udp2022Kind kind = Udp2022Kind::Aes128Gcm;
  std::expected<base::Bytes, CipherError> psk = base::Bytes{};
};

// UnsupportedMethod for a name outside the table.
std::expected<Udp2022Keys, CipherError> udp_2022_keys(std::string_view method, std::string_view password);

struct Udp2022Request {
  std::uint64_t client_session = 0;
  std::uint64_t packet_id = 0;
  std::uint64_t timestamp = 0;
  std::size_t padding = 0;  // zero bytes before the address
};

// One client datagram to `address` (SOCKS5 form). `nonce` is used by the
// ChaCha methods only.
base::Result<base::Bytes> seal_udp_2022_request(const Udp2022Keys& keys, const Udp2022Request& request,
                                                base::ConstByteSpan address, base::ConstByteSpan payload,
                                                const Udp2022Nonce& nonce);

// A server datagram opened in place, up to the body's type and timestamp.
struct Udp2022Reply {
  std::uint64_t server_session = 0;
  std::uint64_t packet_id = 0;
  std::uint64_t timestamp = 0;
  base::ConstByteSpan body = {};  // type first
};

base::Result<Udp2022Reply> open_udp_2022_reply(const Udp2022Keys& keys, base::ByteSpan datagram);

// The rest of a reply's body: the client session it answers (else "bad
// client session"), padding, the payload's source and the payload.
struct Udp2022ReplyBody {
  base::SocksAddr source = {};
  base::ConstByteSpan payload = {};
};

base::Result<Udp2022ReplyBody> parse_udp_2022_reply_body(base::ConstByteSpan body, std::uint64_t client_session);

// The server sessions a client follows: the current one and the one before,
// each with a window of the last 8192 packet ids. A session is replaced at
// most once a minute; a packet id passes once, within 8128 of the highest.
class ServerSessionTracker {
 public:
  static constexpr std::uint64_t kReplayReach = 8128;
  static constexpr std::int64_t kTimestampSlack = 30;
  static constexpr std::int64_t kSessionTurnover = 60;

  // Accepts packet `id` of session `session` stamped `timestamp` at `now`
  // and marks it seen, or says why not.
  std::expected<void, CipherError> check(std::uint64_t session, std::uint64_t id, std::int64_t now,
                                         std::uint64_t timestamp);

 private:
  static constexpr std::size_t kWords = 128;
  struct Slot {
    std::uint64_t session = 0;
    std::uint64_t highest = 0;
    std::array<std::uint64_t, kWords> window{};
  };

  static bool seen(const Slot& slot, std::uint64_t id);
  static void mark(Slot& slot, std::uint64_t id);

  Slot current_;
  // Made at the first turnover: most sessions never see a second server
  // session, and a window is 1 KiB.
  std::unique_ptr<Slot> previous_;
  std::optional<std::int64_t> previous_seen_;
};

}  // namespace vexa::proto::shadowsocks
