// The server side of a VMess stream, for the servers tests stand up: the
// request read and opened for one of the configured users, then the chunk
// stream whose first write carries the response header.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.hpp"
#include "io/conn.hpp"
#include "outbound/vmess/client.hpp"
#include "proto/vmess/auth_id.hpp"
#include "proto/vmess/header.hpp"

namespace vexa::outbound::vmess {

using VmessServerConn = VmessConn;

struct AcceptedRequest {
  std::size_t user = 0;
  proto::vmess::OpenedRequest request = {};
  std::unique_ptr<VmessServerConn> conn = {};
};

// Reads the request from `transport`; a request no user's key opens, out of
// the time window, replayed or malformed is refused with nothing written.
io::Task<base::Result<AcceptedRequest>> accept_request(io::StreamConnPtr transport,
                                                       proto::vmess::AuthIdChecker& checker,
                                                       std::span<const proto::vmess::CommandKey> keys,
                                                       std::uint64_t now);

}  // namespace vexa::outbound::vmess
