// Whole-message reads and writes over a stream, shared by the SOCKS and
// HTTP speakers. A read that ends the stream early is Eof (an in-memory
// stream reports that end as a read of 0 bytes, a kernel one as Eof).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "io/conn.hpp"
#include "io/prefixed_conn.hpp"

namespace vexa::proto {

using base::BaseError;
using base::Bytes;
using base::ConstByteSpan;
using base::Result;

// Fills all of `out`; bytes already read stay consumed on failure.
io::Task<Result<>> read_full(io::StreamRead& in, base::ByteSpan out);
// Writes all of `in` through repeated writes; a write of 0 bytes is Closed.
io::Task<Result<>> write_all(io::StreamWrite& out, ConstByteSpan in);

namespace socks5 {

// One address (ATYP, address, port) read into `scratch` and returned as a
// copy of exactly its bytes; nothing past it is read. `scratch` must hold
// kMaxAddrLen bytes. An unknown ATYP is socks_error(8).
io::Task<Result<Bytes>> read_addr(io::StreamRead& in, base::ByteSpan scratch);

inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdUdpAssociate = 3;

struct Credentials {
  std::string username;  // offered exactly when not empty
  std::string password;
};

struct HandshakeReply {
  Bytes bound;  // the server's bound address bytes
};

// The client side of a SOCKS5 exchange (RFC 1928, with RFC 1929 login):
// greeting, the login when the server picks it, the request for `target`
// (address bytes) with `command`; the server's bound address bytes. Replies
// are read ahead, each read taking whatever the stream holds (up to a
// bound), so a reply and what follows it in the same segment cost one read:
// the bytes that came with the reply stay unread in `conn`. A reply
// code other than 0 fails as "socks5: server reply <n>: <RFC 1928 text>":
// what follows such a reply is no tunnel. A login field over 255 bytes
// cannot be sent and fails before anything is written.
io::Task<Result<HandshakeReply>> client_handshake(io::PrefixedConn& conn, ConstByteSpan target,
                                                  std::uint8_t command, const Credentials& credentials);
// The text of a reply code as RFC 1928 names it.
std::string_view reply_text(std::uint8_t reply_code);

}  // namespace socks5
}  // namespace vexa::proto
