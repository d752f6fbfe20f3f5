/*
 * Decides from a request head whether it asks for a WebSocket, and builds the answer that accepts
 * it. detect_ws_upgrade sorts the head into plain, refused or an upgrade; switch_answer turns an
 * upgrade into a status and headers, and switch_answer_head_text writes these out as HTTP/1.1
 * text. The key travels from the request through WsUpgrade into the accept header.
 */
#include "controller/ws_handshake.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "proto/websocket/handshake.hpp"

namespace vexa::controller {
namespace {

// The lossy conversion replaces malformed bytes, so its result equals the input only when there
// were none.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  return base::utf8_lossy({p, s.size()}) == s;
}

// Whether the lower-cased text holds "upgrade" anywhere ("keep-alive, Upgrade"
// passes; "keep-alive" and "" do not).
bool names_upgrade(std::string_view value) { return base::ascii_lower(value).find("upgrade") != std::string::npos; }

}  // namespace

std::optional<std::string_view> RequestHeadView::header(std::string_view name) const {
  for (const auto& h : headers) {
    // The first header of that name wins, whatever its case; later duplicates are not looked at.
    if (base::ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

WsRequest detect_ws_upgrade(const RequestHeadView& head) {
  // Only the exact lower-case token asks for a WebSocket; "WebSocket" gets
  // the plain answer.
  const auto upgrade = head.header("upgrade");
  // From here on a failed check refuses the request; it does not fall back to the plain answer.
  if (!upgrade || *upgrade != "websocket") return ws_request::Plain{};

  WsUpgrade out;
  const bool http1 = head.major < 2;
  if (http1) {
    out.protocol = WsProtocol::Http1;
    if (head.method != "GET") return ws_request::Refused{};
    const auto connection = head.header("connection");
    if (!connection || !valid_utf8(*connection) || !names_upgrade(*connection)) return ws_request::Refused{};
    if (!base::ascii_iequals(*upgrade, "websocket")) return ws_request::Refused{};
    const auto key = head.header("sec-websocket-key");
    if (!key) return ws_request::Refused{};
    out.key = std::string(*key);
  } else {
    out.protocol = WsProtocol::Http2;
    // Over HTTP/2 a WebSocket opens with an extended CONNECT, which carries no key, so none is
    // asked for.
    if (head.method != "CONNECT") return ws_request::Refused{};
  }
  const auto version = head.header("sec-websocket-version");
  if (!version || !base::ascii_iequals(*version, "13")) return ws_request::Refused{};
  if (!head.can_take_over) return ws_request::Refused{};
  if (const auto offered = head.header("sec-websocket-protocol")) out.offered_protocols = std::string(*offered);
  return out;
}

std::string ws_accept_value(std::string_view key) { return proto::websocket::accept_digest(key); }

SwitchAnswer switch_answer(const WsUpgrade& upgrade) {
  SwitchAnswer a;
  if (upgrade.protocol == WsProtocol::Http2) {
    // HTTP/2 has no 101 status; a 200 accepts the CONNECT, and no accept value is sent since there
    // is no key to answer.
    a.status = 200;
    return a;
  }
  a.status = 101;
  a.headers[0] = {"connection", "upgrade"};
  a.headers[1] = {"upgrade", "websocket"};
  a.headers[2] = {"sec-websocket-accept", ws_accept_value(upgrade.key)};
  a.header_count = 3;
  return a;
}

std::string switch_answer_head_text(const SwitchAnswer& answer) {
  std::string out = answer.status == 101 ? "HTTP/1.1 101 Switching Protocols\r\n" : "HTTP/1.1 200 OK\r\n";
  // Only the first header_count entries are filled in; the blank line after them ends the head.
  for (std::size_t i = 0; i < answer.header_count; ++i) {
    out.append(answer.headers[i].first).append(": ").append(answer.headers[i].second).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

}  // namespace vexa::controller
