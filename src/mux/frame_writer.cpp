#include "mux/frame_writer.hpp"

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

}  // namespace vexa::mux
