/*
 * Takes the reply that the server sends ahead of each answer out of the caller's sight. Both read
 * and wait_readable can be the first to meet it, so they claim it through reply_consumed_ and
 * whichever wins runs read_reply; next_request clears the flag for the following request.
 * write_header sends the request that the reply answers.
 */
#include "outbound/snell/snell_conn.hpp"

#include <array>

#include "mux/stream_base.hpp"
#include "proto/snell/head.hpp"
#include "stream/stream_io.hpp"

namespace vexa::outbound::snell {

// Asks reply_needs how many more bytes the reply wants and reads no more than that, so the
// answer's first bytes stay in the stream; a short read just goes round again.
io::Task<base::Result<>> SnellConn::read_reply() {
  std::array<std::uint8_t, proto::snell::kMaxReplyLen> head{};
  std::size_t have = 0;
  for (;;) {
    auto need = proto::snell::reply_needs(base::ConstByteSpan(head).first(have));
    if (!need) co_return base::fail(std::move(need.error()));
    if (*need == 0) co_return base::Result<>{};
    auto n = co_await SnellStream::read(base::ByteSpan(head).subspan(have, *need));
    if (!n) co_return base::fail(std::move(n.error()));
    if (*n == 0) co_return base::fail(base::BaseError::eof());
    have += *n;
  }
}

io::Task<base::Result<std::size_t>> SnellConn::read(base::ByteSpan out) {
  if (refused_) co_return base::fail(*refused_);
  if (!reply_consumed_.exchange(true, std::memory_order_acq_rel)) {
    if (auto reply = co_await read_reply(); !reply) co_return base::fail(std::move(reply.error()));
  }
  co_return co_await SnellStream::read(out);
}

io::Task<base::Result<>> SnellConn::wait_readable() {
  if (refused_) co_return base::fail(*refused_);
  if (!reply_consumed_.load(std::memory_order_acquire)) {
    // Waits before claiming the reply, so a wait that fails here leaves it for a later read.
    if (auto ready = co_await SnellStream::wait_readable(); !ready) co_return ready;
    if (!reply_consumed_.exchange(true, std::memory_order_acq_rel)) {
      if (auto reply = co_await read_reply(); !reply) {
        // An end (of the stream, or of a pooled stream's last answer) is
        // what a read would find again; a refusal is not.
        if (!reply.error().is(base::BaseError::Kind::Eof)) refused_ = reply.error();
        co_return reply;
      }
    }
  }
  co_return co_await SnellStream::wait_readable();
}

io::Task<base::Result<>> SnellConn::read_buffer(base::Buffer& buf) { return mux::read_buffer_via_read(*this, buf); }

io::Task<base::Result<>> write_header(SnellConn& conn, std::string_view host, std::uint16_t port) {
  auto header = proto::snell::request_header(conn.version(), host, port);
  if (!header) co_return base::fail(std::move(header.error()));
  co_return co_await stream::write_all(conn, *header);
}

}  // namespace vexa::outbound::snell
