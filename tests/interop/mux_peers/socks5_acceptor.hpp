// The SOCKS5 side of an in-test acceptor that plays a protocol server: no
// authentication, CONNECT only, always granted.
#pragma once

#include <optional>

#include "proto/socks/addr.hpp"
#include "stream/stream_io.hpp"

namespace vexa::testing {

// The destination the client asked for.
inline io::Task<std::optional<base::Bytes>> socks5_accept(io::StreamConn& conn) {
  base::Bytes head(2);
  if (auto ok = co_await stream::read_full(conn, head); !ok) co_return std::nullopt;
  base::Bytes methods(head[1]);
  if (auto ok = co_await stream::read_full(conn, methods); !ok) co_return std::nullopt;
  const base::Bytes choice{5, 0};
  if (auto ok = co_await stream::write_all(conn, choice); !ok) co_return std::nullopt;
  base::Bytes request(3);
  if (auto ok = co_await stream::read_full(conn, request); !ok) co_return std::nullopt;
  base::Bytes scratch(proto::socks::kMaxAddrLen);
  auto dest = co_await stream::socks5::read_addr(conn, scratch);
  if (!dest) co_return std::nullopt;
  const base::Bytes granted{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  if (auto ok = co_await stream::write_all(conn, granted); !ok) co_return std::nullopt;
  co_return std::move(*dest);
}

}  // namespace vexa::testing
