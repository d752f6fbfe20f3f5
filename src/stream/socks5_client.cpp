/*
 * Runs the client's SOCKS5 handshake as strict turns of write and reply on one connection:
 * greeting, login if the server asks for it, then the request. For each reply, fill makes sure
 * enough bytes are unread before they are indexed, and consume drops just those, so tunnel bytes
 * that came early stay in the connection for the caller. The first failure ends the exchange, and
 * nothing here closes the connection.
 */
#include "stream/socks5_client.hpp"

#include <optional>
#include <string>

#include "base/wire.hpp"
#include "proto/socks5.hpp"
#include "stream/stream_io.hpp"

namespace vexa::stream::socks5 {

using base::BaseError;
using proto::socks5::auth_failed;
using proto::socks5::declared_addr_len;
using proto::socks5::kAtypDomain;
using proto::socks5::kReplyAddressNotSupported;
using proto::socks5::socks_error;

// Covers codes 0 to 8; any other, such as 9, gives "unassigned", so the caller always has text for
// its error.
std::string_view reply_text(std::uint8_t reply_code) {
  switch (reply_code) {
    case 0: return "succeeded";
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unassigned";
  }
}

io::Task<Result<HandshakeReply>> client_handshake(io::PrefixedConn& conn, ConstByteSpan target, std::uint8_t command,
                                                  const Credentials& credentials) {
  // Replies are short; a bigger read takes the first tunnel bytes along
  // when the server sends them in the same segment.
  constexpr std::size_t kChunk = 512;
  // The username alone decides: a password without one is never sent.
  const bool login = !credentials.username.empty();
  // Each field goes out behind a one-byte length, which holds at most 255.
  if (credentials.username.size() > 255 || credentials.password.size() > 255)
    co_return base::fail(BaseError::message("socks5: username or password longer than 255 bytes"));
  // Offers a single method: 5, 1, 2 with a login, 5, 1, 0 without. A server may still answer 0 to
  // a login offer, and the login is then skipped.
  const std::uint8_t greeting[] = {5, 1, static_cast<std::uint8_t>(login ? 2 : 0)};
  if (auto w = co_await write_all(conn, greeting); !w) co_return base::fail(std::move(w.error()));
  io::PrefixedConn& in = conn;
  if (auto r = co_await in.fill(2, kChunk); !r) co_return base::fail(std::move(r.error()));
  const std::uint8_t version = in.unread()[0], method = in.unread()[1];
  in.consume(2);
  if (version != 5) co_return base::fail(BaseError::message("SOCKS version error"));
  if (method == 2) {
    if (!login) co_return base::fail(auth_failed());
    Bytes request;
    // The 3 is the version byte and two length bytes: "user" and "pass" make 11 in all.
    request.reserve(3 + credentials.username.size() + credentials.password.size());
    base::WireWriter login_request(request);
    login_request.u8(1);
    // Both fit: their lengths were checked before the greeting.
    (void)login_request.u8_prefixed(credentials.username);
    (void)login_request.u8_prefixed(credentials.password);
    if (auto w = co_await write_all(conn, request); !w) co_return base::fail(std::move(w.error()));
    if (auto r = co_await in.fill(2, kChunk); !r) co_return base::fail(std::move(r.error()));
    const std::uint8_t status = in.unread()[1];
    in.consume(2);
    if (status != 0) co_return base::fail(BaseError::message("rejected username/password"));
  } else if (method != 0) {
    co_return base::fail(BaseError::message("SOCKS need auth"));
  }
  Bytes request{5, command, 0};
  // target is appended as it stands, so it must already be in SOCKS5 address form.
  request.insert(request.end(), target.begin(), target.end());
  if (auto w = co_await write_all(conn, request); !w) co_return base::fail(std::move(w.error()));
  if (auto r = co_await in.fill(3, kChunk); !r) co_return base::fail(std::move(r.error()));
  const std::uint8_t reply = in.unread()[1];
  // Fails before the address is read, so a refusing server need not send one. Code 5 reads
  // "socks5: server reply 5: connection refused".
  if (reply != 0)
    co_return base::fail(
        BaseError::message("socks5: server reply " + std::to_string(reply) + ": " + std::string(reply_text(reply))));
  in.consume(3);
  if (auto r = co_await in.fill(1, kChunk); !r) co_return base::fail(std::move(r.error()));
  std::optional<std::size_t> len = declared_addr_len(in.unread());
  // A domain's length is in the byte after its type, so the first measure, made with perhaps one
  // byte at hand, is repeated once two are there.
  if (len && in.unread()[0] == kAtypDomain) {
    if (auto r = co_await in.fill(2, kChunk); !r) co_return base::fail(std::move(r.error()));
    len = declared_addr_len(in.unread());
  }
  if (!len) co_return base::fail(socks_error(kReplyAddressNotSupported));
  if (auto r = co_await in.fill(*len, kChunk); !r) co_return base::fail(std::move(r.error()));
  HandshakeReply out;
  // Copied out before consume gives the bytes up; whatever follows them belongs to the tunnel.
  out.bound.assign(in.unread().begin(), in.unread().begin() + static_cast<std::ptrdiff_t>(*len));
  in.consume(*len);
  co_return out;
}

}  // namespace vexa::stream::socks5
