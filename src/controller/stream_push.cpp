#include "controller/stream_push.hpp"

#include <array>
#include <cstdio>
#include <span>

#include "controller/ws_frame.hpp"
#include "stream/stream_io.hpp"

namespace vexa::controller {
namespace {

// Messages from this size on are written after their frame head instead of
// being copied behind it; smaller ones stay one write, since two small
// writes could meet Nagle's wait for an acknowledgement.
constexpr std::size_t kSeparatePayloadWrite = 64 * 1024;

}  // namespace

base::Result<io::StreamConn*> ConnSink::armed() {
  if (auto r = conn_.set_write_deadline(stall_limit_); !r) return base::fail(std::move(r.error()));
  return &conn_;
}

io::Task<base::Result<>> ConnSink::write(std::string_view bytes) {
  auto conn = armed();
  if (!conn) co_return base::fail(std::move(conn.error()));
  co_return co_await stream::write_all(**conn, base::text_bytes(bytes));
}

std::string ws_text_frame(std::string_view message) {
  std::array<std::uint8_t, kWsMaxFrameHead> head{};
  const std::size_t n = write_text_frame_head(message.size(), head);
  std::string out;
  out.reserve(n + message.size());
  out.append(reinterpret_cast<const char*>(head.data()), n).append(message);
  return out;
}

std::string http_chunk(std::string_view message) {
  std::array<char, 24> size{};
  const int n = std::snprintf(size.data(), size.size(), "%zx\r\n", message.size());
  std::string out;
  out.reserve(static_cast<std::size_t>(n) + message.size() + 2);
  out.append(size.data(), static_cast<std::size_t>(n)).append(message).append("\r\n");
  return out;
}

io::Task<base::Result<>> WsTextSink::send(std::string_view message) {
  if (message.size() < kSeparatePayloadWrite) {
    // Named: co_await temporaries.
    const std::string frame = ws_text_frame(message);
    co_return co_await write(frame);
  }
  // A large message goes after its head from where it lies: a framed copy
  // would double what a connections document holds, and faulting in its
  // fresh pages would stall the worker that also serves tunnels.
  std::array<std::uint8_t, kWsMaxFrameHead> head{};
  const std::size_t n = write_text_frame_head(message.size(), head);
  if (auto r = co_await write(std::string_view(reinterpret_cast<const char*>(head.data()), n)); !r) co_return r;
  co_return co_await write(message);
}

std::string_view SharedMessage::ws_frame() const {
  std::call_once(ws_once_, [this] { ws_frame_ = ws_text_frame(document_); });
  return ws_frame_;
}

std::string_view SharedMessage::chunk() const {
  std::call_once(chunk_once_, [this] { chunk_ = http_chunk(document_); });
  return chunk_;
}

io::Task<base::Result<>> WsTextSink::send_shared(const SharedMessage& message) {
  // A large one is written after its head from where it lies, as send does.
  if (message.document().size() >= kSeparatePayloadWrite) co_return co_await send(message.document());
  co_return co_await write(message.ws_frame());
}

io::Task<base::Result<>> ChunkedSink::send_shared(const SharedMessage& message) {
  if (message.document().empty()) co_return base::Result<>{};
  co_return co_await write(message.chunk());
}

io::Task<base::Result<>> WsTextSink::send_parted(const PartedBody& body) {
  std::array<std::uint8_t, kWsMaxFrameHead> head{};
  const std::size_t n = write_text_frame_head(body.size, head);
  if (auto r = co_await write(std::string_view(reinterpret_cast<const char*>(head.data()), n)); !r) co_return r;
  auto conn = armed();
  if (!conn) co_return base::fail(std::move(conn.error()));
  if (!co_await body.write(**conn)) co_return base::fail(base::BaseError::closed());
  co_return base::Result<>{};
}

io::Task<base::Result<>> ChunkedSink::send(std::string_view message) {
  if (message.empty()) co_return base::Result<>{};
  const std::string chunk = http_chunk(message);
  co_return co_await write(chunk);
}

io::Task<base::Result<>> BodySink::send(std::string_view message) {
  if (message.empty()) co_return base::Result<>{};
  co_return co_await write(message);
}

io::Task<base::Result<>> ChunkedSink::finish() { co_return co_await write("0\r\n\r\n"); }

io::Duration next_tick(io::Duration tick, io::Duration step, io::Duration now) {
  const io::Duration following = tick + step;
  if (following >= now) return following;
  // Whole steps past `following` up to the first tick not before `now`.
  const auto behind = (now - following + step - io::Duration(1)) / step;
  return following + behind * step;
}

io::Task<void> step_on_interval(io::Timer& timer, std::chrono::milliseconds period, bool immediate, PushStep step) {
  // Any positive interval is accepted; past a century it is as good as
  // never, and the clock arithmetic must not overflow.
  constexpr std::chrono::hours kLongestPeriod{24 * 365 * 100};
  const io::Duration every = period > kLongestPeriod ? io::Duration(kLongestPeriod) : io::Duration(period);
  if (immediate && !co_await step()) co_return;
  io::Duration tick = timer.now() + every;
  for (;;) {
    const io::Duration now = timer.now();
    if (tick > now) co_await timer.sleep(tick - now);
    if (!co_await step()) co_return;
    tick = next_tick(tick, every, timer.now());
  }
}

io::Task<void> forward_logs(MessageSink& sink, LogReceiver receiver, LogStreamOptions options,
                            const base::WallClock& clock) {
  for (;;) {
    auto delivery = co_await receiver.recv();
    auto line = format_log_line(*delivery.value, options, clock.unix_time_now());
    if (!line) continue;
    if (!co_await sink.send(*line)) co_return;
  }
}

}  // namespace vexa::controller
