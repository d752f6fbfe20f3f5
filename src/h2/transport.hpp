// The "h2" network of the stream protocols: one PUT request stream on an
// HTTP/2 connection of its own, over a stream the outbound has already
// opened (TCP or TLS). Writes are the request body, reads the response
// body, whatever its status; nothing is pooled or reused.
#pragma once

#include <string_view>

#include "io/conn.hpp"

namespace vexa::h2::transport {

// Handshakes on `conn` and sends the request head "https://{host}{path}"
// ("/" for an empty path); the response is not waited for.
io::Task<base::Result<io::StreamConnPtr>> dial(io::StreamConnPtr conn, std::string_view host, std::string_view path);

}  // namespace vexa::h2::transport
