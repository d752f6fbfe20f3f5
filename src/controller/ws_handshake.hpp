// The WebSocket handshake of the controller's live streams.
//
// /connections, /traffic, /memory and /logs each serve a WebSocket client
// and a plain HTTP client on the same path. detect_ws_upgrade sorts a request
// head into the three cases; the answers of the refused and the accepted
// handshake are built here too, so every stream route answers alike.
//
// Nothing here touches a socket: the HTTP server hands a view of the head in
// and writes the answer out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vexa::controller {

// Limits every stream socket is held to. The server only ever writes, so
// the read side stays unallocated and the sizes are ceilings, never
// preallocated buffers (a hundred idle subscribers must not cost megabytes).
inline constexpr std::size_t kWsReadBufferLimit = 128 * 1024;
inline constexpr std::size_t kWsWriteBufferLimit = 128 * 1024;
inline constexpr std::size_t kWsMaxMessage = 64 * 1024 * 1024;
inline constexpr std::size_t kWsMaxFrame = 16 * 1024 * 1024;

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// What the handshake reads of a request head.
struct RequestHeadView {
  std::string_view method;
  // HTTP version as major and minor digit: 1.0, 1.1 or 2.0.
  std::uint8_t major = 1;
  std::uint8_t minor = 1;
  // In the order received; names compare ASCII case-insensitively.
  std::span<const HeaderField> headers;
  // Whether the server can hand the connection over once the answer is out.
  bool can_take_over = true;

  // The first header of that name.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class WsProtocol : std::uint8_t { Http1, Http2 };

struct WsUpgrade {
  WsProtocol protocol = WsProtocol::Http1;
  std::string key;  // Sec-WebSocket-Key as sent; empty on HTTP/2
  // Kept for completeness; no sub-protocol is ever chosen.
  std::optional<std::string> offered_protocols;
};

namespace ws_request {
struct Plain {};
struct Refused {};
}  // namespace ws_request

using WsRequest = std::variant<ws_request::Plain, ws_request::Refused, WsUpgrade>;

WsRequest detect_ws_upgrade(const RequestHeadView& head);

inline bool is_plain(const WsRequest& r) { return std::holds_alternative<ws_request::Plain>(r); }
inline bool is_refused(const WsRequest& r) { return std::holds_alternative<ws_request::Refused>(r); }

// base64(SHA-1(key + RFC 6455 GUID)): 28 characters.
std::string ws_accept_value(std::string_view key);

// The answer that switches protocols. HTTP/1: 101 with Connection,
// Upgrade and Sec-WebSocket-Accept in that order; HTTP/2: 200 and nothing.
struct SwitchAnswer {
  std::uint16_t status = 101;
  std::array<std::pair<std::string_view, std::string>, 3> headers;
  std::size_t header_count = 0;
};
SwitchAnswer switch_answer(const WsUpgrade& upgrade);

// The refused handshake's answer: this status, no headers, no body (not a
// JSON error).
inline constexpr std::uint16_t kWsRefusedStatus = 400;

// "HTTP/1.1 101 Switching Protocols" and the headers, ready to write.
std::string switch_answer_head_text(const SwitchAnswer& answer);

}  // namespace vexa::controller
