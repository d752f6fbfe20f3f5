// One HTTP/2 connection of the XHTTP carrier: the handle that opens its
// request streams (every copy keeps the connection up) and the addresses of
// the stream it runs over, read at the handshake.
#pragma once

#include <memory>
#include <optional>

#include "h2/connection.hpp"

namespace vexa::h2::xhttp {

struct H2Conn {
  std::shared_ptr<Connection> sender;
  std::optional<base::SocketAddr> local;
  std::optional<base::SocketAddr> remote;
};

// The client handshake with the layer's default settings, its driver
// started; the failure reads "xhttp h2 handshake: ...".
io::Task<Result<H2Conn>> connect_h2(io::StreamConnPtr stream);

}  // namespace vexa::h2::xhttp
