// Fuzz target of the WebSocket head scanner and parsers over hostile
// bytes: the head is found alike whether the bytes came whole or in
// segments, ends at the first blank line within the limit, and parses to a
// head or one of the parsers' own texts.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "proto/websocket/handshake.hpp"

namespace {

namespace ws = vexa::proto::websocket;
using vexa::fuzz::check;

ws::HeadScan scan_in_segments(vexa::base::ConstByteSpan bytes, std::size_t segment) {
  std::size_t have = 0;
  std::size_t searched = 0;
  for (;;) {
    have = std::min(bytes.size(), have + segment);
    const ws::HeadScan scan = ws::scan_head(bytes.first(have), searched);
    if (scan.state != ws::HeadScan::State::NeedMore || have == bytes.size()) return scan;
    searched = have;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t segment = 1 + data[0];
  const vexa::base::ConstByteSpan bytes(data + 1, size - 1);
  const ws::HeadScan whole = ws::scan_head(bytes);
  const ws::HeadScan cut = scan_in_segments(bytes, segment);
  check(whole.state == cut.state && whole.length == cut.length);
  if (whole.state != ws::HeadScan::State::Complete) return 0;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), whole.length);
  check(text.size() <= ws::kMaxHead && text.ends_with("\r\n\r\n"));
  check(text.find("\r\n\r\n") == text.size() - 4);
  const auto head = bytes.first(whole.length);
  if (auto response = ws::parse_response_head(head)) {
    (void)ws::check_upgrade_response(*response);
  } else {
    check(response.error().message().starts_with("websocket: "));
  }
  if (auto request = ws::parse_request_head(head)) {
    check(request->target.find("\r\n") == std::string::npos);
    for (const auto& h : request->headers) check(h.name.find("\r\n") == std::string::npos);
  } else {
    check(request.error().message().starts_with("websocket: "));
  }
  return 0;
}
