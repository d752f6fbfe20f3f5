// Fuzz target of the WebSocket frame reader: a server stream reads hostile
// client bytes, handed over in reads of any size, into a buffer of any
// size. What it delivers, how it ends and the pongs it writes match a
// plain walk over the frames with the pure codec; no read goes past the
// end of its frame.
#include <cstdint>
#include <string>
#include <variant>

#include "bytes_conn.hpp"
#include "proto/websocket/frame.hpp"
#include "stream/websocket/websocket_conn.hpp"

namespace {

namespace ws = vexa::proto::websocket;
using vexa::fuzz::check;

struct Outcome {
  std::string data;
  std::string end;  // "" for a clean end, else the error's text
  std::string pongs;
};

// The frames walked one after the other over the whole input.
Outcome walk(vexa::base::ConstByteSpan in) {
  Outcome out;
  std::size_t at = 0;
  for (;;) {
    if (at == in.size()) return out;
    auto parsed = ws::parse_frame_head(in.subspan(at));
    if (!parsed) {
      out.end = parsed.error().message();
      return out;
    }
    if (std::holds_alternative<ws::NeedBytes>(*parsed)) {
      out.end = "EOF";
      return out;
    }
    const ws::FrameHead h = std::get<ws::FrameHead>(*parsed);
    at += h.head_len;
    const std::size_t have = std::min<std::size_t>(h.payload_len, in.size() - at);
    std::string payload(reinterpret_cast<const char*>(in.data() + at), have);
    if (h.key)
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= static_cast<char>((*h.key)[i % 4]);
    const bool data = h.op <= ws::opcode::kBinary;
    if (data) out.data += payload;
    if (have < h.payload_len) {
      out.end = "EOF";
      return out;
    }
    at += have;
    if (h.op == ws::opcode::kClose) return out;
    if (h.op == ws::opcode::kPing) {
      const auto pong = ws::encode_frame(ws::opcode::kPong, vexa::base::text_bytes(payload), nullptr);
      out.pongs.append(pong.begin(), pong.end());
    }
  }
}

boost::asio::awaitable<void> read_all(const std::uint8_t* data, std::size_t size, std::size_t chunk,
                                      std::size_t buf_size, Outcome& out) {
  auto inner = std::make_unique<vexa::fuzz::BytesConn>(data, size, chunk, &out.pongs);
  auto kept = std::make_unique<vexa::io::PrefixedConn>(std::move(inner), vexa::base::Bytes{},
                                                       vexa::io::PrefixedConn::kRefillChunk);
  vexa::stream::websocket::WebSocketConn conn(std::move(kept), nullptr);
  out.end = co_await vexa::fuzz::read_to_end(conn, buf_size, out.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = vexa::fuzz::reader_input(data, size);
  if (!in) return 0;
  const Outcome want = walk(in->wire);
  Outcome got;
  vexa::fuzz::run(read_all(in->wire.data(), in->wire.size(), in->chunk, in->buf_size, got));
  check(got.data == want.data && got.end == want.end);
  check(got.pongs == want.pongs);
  return 0;
}
