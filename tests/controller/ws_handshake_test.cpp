/*
 * Checks how request heads are sorted into plain, refused and WebSocket upgrade, what the
 * switching answer contains, and how the head of a text frame is encoded. Most handshake cases
 * start from one valid header list, which small helpers alter by a single header. The detector's
 * result is reduced to an enum so that one loop can compare a whole table. Frame heads are
 * compared byte for byte around the sizes where the length encoding changes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "controller/ws_frame.hpp"
#include "controller/ws_handshake.hpp"

namespace vexa::controller {
namespace {

enum class Want { Plain, Refused, Upgrade };

struct HandshakeCase {
  const char* what;
  std::string_view method;
  std::uint8_t major;
  std::vector<HeaderField> headers;
  Want want;
};

const std::vector<HeaderField> kGood = {{"Upgrade", "websocket"},
                                        {"Connection", "Upgrade"},
                                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                        {"Sec-WebSocket-Version", "13"}};

// Works on a copy, so the shared list stays intact. Names are matched in exact case, and a name
// not found is appended: adding Sec-WebSocket-Protocol to kGood gives five headers.
std::vector<HeaderField> with(std::vector<HeaderField> base, std::string_view name, std::string_view value) {
  bool replaced = false;
  for (auto& h : base) {
    if (h.name == name) {
      h.value = value;
      replaced = true;
    }
  }
  if (!replaced) base.push_back({name, value});
  return base;
}

std::vector<HeaderField> without(std::vector<HeaderField> base, std::string_view name) {
  std::erase_if(base, [&](const HeaderField& h) { return h.name == name; });
  return base;
}

Want classify(const HandshakeCase& c) {
  // The minor version follows from the major: 1 gives 1.1 and 2 gives 2.0.
  RequestHeadView head{c.method, c.major, c.major < 2 ? std::uint8_t{1} : std::uint8_t{0}, c.headers};
  const WsRequest r = detect_ws_upgrade(head);
  if (is_plain(r)) return Want::Plain;
  if (is_refused(r)) return Want::Refused;
  return Want::Upgrade;
}

TEST(WsHandshake, ClassifiesRequestHeads) {
  // A request is plain unless its Upgrade value is exactly websocket; once it is, any other flaw
  // means refusal. Connection is looser: it may be a list, and its token matches in either case.
  // HTTP/2 needs CONNECT instead of GET and does without the key.
  const std::vector<HandshakeCase> cases = {
      {"valid", "GET", 1, kGood, Want::Upgrade},
      {"no upgrade header", "GET", 1, without(kGood, "Upgrade"), Want::Plain},
      {"Upgrade spelled WebSocket is a plain request", "GET", 1, with(kGood, "Upgrade", "WebSocket"), Want::Plain},
      {"POST", "POST", 1, kGood, Want::Refused},
      {"no Connection", "GET", 1, without(kGood, "Connection"), Want::Refused},
      {"Connection keep-alive only", "GET", 1, with(kGood, "Connection", "keep-alive"), Want::Refused},
      {"Connection empty", "GET", 1, with(kGood, "Connection", ""), Want::Refused},
      {"Connection listing keep-alive and Upgrade", "GET", 1, with(kGood, "Connection", "keep-alive, Upgrade"),
       Want::Upgrade},
      {"Connection not UTF-8", "GET", 1, with(kGood, "Connection", "upgrade\xff"), Want::Refused},
      {"no key", "GET", 1, without(kGood, "Sec-WebSocket-Key"), Want::Refused},
      {"version 8", "GET", 1, with(kGood, "Sec-WebSocket-Version", "8"), Want::Refused},
      {"no version", "GET", 1, without(kGood, "Sec-WebSocket-Version"), Want::Refused},
      {"header names in any case",
       "GET",
       1,
       {{"upgrade", "websocket"},
        {"CONNECTION", "upgrade"},
        {"sec-websocket-key", "k"},
        {"SEC-WEBSOCKET-VERSION", "13"}},
       Want::Upgrade},
      {"HTTP/2 CONNECT without key", "CONNECT", 2, without(kGood, "Sec-WebSocket-Key"), Want::Upgrade},
      {"HTTP/2 GET", "GET", 2, kGood, Want::Refused},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c), c.want) << c.what;
}

TEST(WsHandshake, FirstUpgradeHeaderDecides) {
  std::vector<HeaderField> h = kGood;
  // The h2c entry goes ahead of the valid websocket one, which must not be reached.
  h.insert(h.begin(), {"Upgrade", "h2c"});
  EXPECT_TRUE(is_plain(detect_ws_upgrade({"GET", 1, 1, h})));
}

TEST(WsHandshake, AcceptAnswerAndNoSubprotocol) {
  EXPECT_EQ(ws_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  const auto h = with(kGood, "Sec-WebSocket-Protocol", "chat");
  const WsRequest r = detect_ws_upgrade({"GET", 1, 1, h});
  ASSERT_TRUE(std::holds_alternative<WsUpgrade>(r));
  const auto& up = std::get<WsUpgrade>(r);
  EXPECT_EQ(up.offered_protocols, std::optional<std::string>("chat"));
  // The offered chat protocol is kept in the request, but the answer names no subprotocol.
  EXPECT_EQ(switch_answer_head_text(switch_answer(up)),
            "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
            "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");

  WsUpgrade h2;
  h2.protocol = WsProtocol::Http2;
  const auto a2 = switch_answer(h2);
  EXPECT_EQ(a2.status, 200);
  // Over HTTP/2 the answer is a bare 200, with no accept value or upgrade headers.
  EXPECT_EQ(a2.header_count, 0u);
}

TEST(WsFrame, TextFrameHeadsInNetworkOrder) {
  struct Case {
    std::uint64_t size;
    std::vector<std::uint8_t> head;
  };
  // Sizes up to 125 fit in the second byte. From 126 that byte is a marker followed by two length
  // bytes, and from 65536 it is 127 followed by eight, highest byte first.
  const std::vector<Case> cases = {
      {0, {0x81, 0}},
      {125, {0x81, 125}},
      {126, {0x81, 126, 0, 126}},
      {65535, {0x81, 126, 0xff, 0xff}},
      {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {0x0102030405060708ULL, {0x81, 127, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, kWsMaxFrameHead> out{};
    const std::size_t n = write_text_frame_head(c.size, out);
    // Only the n bytes reported as written are compared, so a wrong head length fails as well.
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + n), c.head) << c.size;
  }
}

}  // namespace
}  // namespace vexa::controller
