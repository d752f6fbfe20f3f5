// The client side of a SOCKS5 exchange (RFC 1928, with RFC 1929 login), the
// part of the SOCKS5 outbound that talks over the stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "io/prefixed_conn.hpp"

namespace vexa::stream::socks5 {

using base::Bytes;
using base::ConstByteSpan;
using base::Result;

inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdUdpAssociate = 3;

struct Credentials {
  std::string username;  // offered exactly when not empty
  std::string password;
};

struct HandshakeReply {
  Bytes bound;  // the server's bound address bytes
};

// Greeting, the login when the server picks it, the request for `target`
// (address bytes) with `command`; the server's bound address bytes. Replies
// are read ahead, each read taking whatever the stream holds (up to a
// bound), so a reply and what follows it in the same segment cost one read:
// the bytes that came with the reply stay unread in `conn`. A reply
// code other than 0 fails as "socks5: server reply <n>: <RFC 1928 text>":
// what follows such a reply is no tunnel. A login field over 255 bytes
// cannot be sent and fails before anything is written.
io::Task<Result<HandshakeReply>> client_handshake(io::PrefixedConn& conn, ConstByteSpan target, std::uint8_t command,
                                                  const Credentials& credentials);
// The text of a reply code as RFC 1928 names it.
std::string_view reply_text(std::uint8_t reply_code);

}  // namespace vexa::stream::socks5
