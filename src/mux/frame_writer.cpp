#include "mux/frame_writer.hpp"

#include <algorithm>
#include <array>

#include "io/runtime.hpp"
#include "stream/stream_io.hpp"

namespace vexa::mux {

io::Task<bool> write_frames(FrameQueue& frames, io::StreamConn& carrier) {
  for (;;) {
    auto f = co_await frames.recv();
    if (!f) break;
    auto ok = co_await stream::write_all(carrier, f->head);
    if (ok && !f->body.empty()) ok = co_await stream::write_all(carrier, f->body);
    if (!ok) co_return false;
  }
  if (auto* half = carrier.as_close_write()) (void)co_await half->close_write();
  co_return true;
}

void queue_soon(FrameQueue& frames, OutFrame f, const io::asio::any_io_executor& ex, std::shared_ptr<void> keep) {
  if (frames.is_closed() || frames.try_send(f)) return;
  io::spawn_detached_task(ex, [](FrameQueue& q, OutFrame f, std::shared_ptr<void> keep) -> io::Task<> {
    (void)co_await q.send(std::move(f));
    keep.reset();
  }(frames, std::move(f), std::move(keep)));
}

io::Task<bool> skip_bytes(io::StreamRead& in, std::size_t n) {
  std::array<std::uint8_t, 4096> scratch{};
  while (n > 0) {
    const std::size_t k = std::min(n, scratch.size());
    const auto ok = co_await stream::read_full(in, base::ByteSpan(scratch).first(k));
    if (!ok) co_return false;
    n -= k;
  }
  co_return true;
}

}  // namespace vexa::mux
