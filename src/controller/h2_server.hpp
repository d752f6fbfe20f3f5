// The controller's cleartext HTTP/2 (prior knowledge, as
// `curl --http2-prior-knowledge` speaks it): a connection that opens with
// the HTTP/2 preface. Every request goes through the same router as over
// HTTP/1.1 and gets the same status, headers and body; the headers that
// only mean something to an HTTP/1.1 connection (connection, keep-alive,
// transfer-encoding, upgrade) are left out, as HTTP/2 forbids them.
//
// The live streams answer as plain streams (HTTP/2 clients send no
// `Upgrade` header, which nghttp2 refuses anyway): the documents of
// /traffic, /memory and /logs arrive as the body's DATA frames, one
// document each, for as long as the client keeps the stream open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "controller/router.hpp"
#include "controller/server.hpp"
#include "io/conn.hpp"

namespace vexa::controller {

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Streams a client may have open at once on one connection.
inline constexpr std::uint32_t kH2MaxStreams = 32;

// Whether the connection is busy with a request (a stop grants busy
// connections their grace), given as it changes.
using BusyNotice = std::function<void(bool busy)>;

// Serves `conn` until the client or the connection ends it. `already_read`
// holds the bytes read while the protocol was told apart, the preface
// first. Every stream ends with the connection. A stream's request must
// end within `request_limit` of its first frame, or the stream is reset.
io::Task<void> serve_h2(io::StreamConn& conn, std::string already_read, std::shared_ptr<const Router> router,
                        BusyNotice busy, io::Duration request_limit = kHeadReadLimit);

}  // namespace vexa::controller
