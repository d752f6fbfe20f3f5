// The controller's view of one HTTP exchange: the request as parsed from
// the wire, and the answer a handler gives. Handlers never touch a socket;
// the server (server.hpp) reads and writes, and everything between is a
// function from a Request to a Response.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/conn.hpp"
#include "proto/http1/headers.hpp"

namespace vexa::controller {

// Header names compare ignoring ASCII case; values are kept as sent.
using Header = proto::http1::Header;
using proto::http1::HeaderList;

// Why a request body could not be collected; the body routes answer it
// instead of running.
struct BodyError {
  unsigned status = 400;  // 413 when the size limit was exceeded
  std::string cause;
};

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // path and query as sent
  unsigned version = 11;  // 10 or 11 (HTTP/1.x); 20 for HTTP/2
  HeaderList headers;
  std::string body;
  std::optional<BodyError> body_error;

  std::string_view path() const;
  // The text after the first '?', or none when the target has no '?'.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> header(std::string_view name) const { return headers.find(name); }
};

// What a route that takes the connection over gets once the answer's head
// has been written: the connection (over HTTP/2, the response's stream),
// valid until the takeover's task returns. It is not reused afterwards,
// and the controller's stop ends the task and closes it.
struct Handoff {
  io::StreamConn& conn;
};

using Takeover = std::function<io::Task<void>(Handoff)>;

// A body too large to hold at once, written after the head by its route:
// `write` sends exactly `size` bytes to the connection, or gives false,
// after which the connection is closed (its head promised them all).
struct PartedBody {
  std::size_t size = 0;
  std::function<io::Task<bool>(io::StreamConn&)> write;
};

struct Response {
  // Room for the usual few headers (a type, the CORS pair) at once rather
  // than growing one at a time.
  static constexpr std::size_t kUsualHeaders = 4;
  Response() { headers.reserve(kUsualHeaders); }

  unsigned status = 200;
  HeaderList headers;
  std::string body;
  // Set by routes that keep the connection after the head (101 upgrades,
  // endless chunked streams): the server writes the status line and the
  // headers exactly as given (no content-length of its own), then runs it.
  Takeover takeover;
  // Set instead of `body` for a body written in parts.
  std::optional<PartedBody> parted;

  // The body's length, whichever way it is held.
  std::size_t body_size() const { return parted ? parted->size : body.size(); }
  Response& set(std::string name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const { return headers.find(name); }
};

// The head (status line and headers, then the blank line) and, unless the
// request was HEAD or the response takes the connection over, the body with
// its content-length. A parted body is left to the caller to write.
std::string serialize_response(const Response& resp, bool head_request, bool keep_alive);
// The status line and headers alone, with room reserved for `room_after`
// more bytes.
std::string serialize_head(const Response& resp, bool keep_alive, std::size_t room_after = 0);

}  // namespace vexa::controller
