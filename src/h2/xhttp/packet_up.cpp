/*
 * Carries writes as a numbered series of POSTs, while reads go to the download stream. The
 * constructor prepares the shared part of the heads once; a write then takes the upload lock, cuts
 * its bytes to the per-POST size and runs `post` for each piece until its answer has ended. The
 * lock keeps the pieces of concurrent writes from mixing and guards the sequence number. An error
 * stops the write at that piece, when earlier ones may already have been delivered.
 */
#include "h2/xhttp/packet_up.hpp"

#include <algorithm>
#include <limits>

namespace vexa::h2::xhttp {

using base::fail;

std::uint32_t per_post_size(std::int64_t max_each_post) {
  if (max_each_post == 0) return 1'000'000;
  if (max_each_post < 0) return 1;
  constexpr auto kMost = std::numeric_limits<std::uint32_t>::max();
  // The clamp is done in 64 bits before the cast: 4,294,967,296 would otherwise become 0, and the
  // loop in write_all would not advance.
  return static_cast<std::uint32_t>(std::min<std::int64_t>(max_each_post, kMost));
}

namespace {

Result<PreparedRequest> prepare_posts(const PostTemplate& post) {
  return PreparedRequest::prepare(RequestSpec{.method = "POST",
                                              .host = post.host,
                                              .base_path = post.base_path,
                                              .session_id = post.session_id,
                                              .headers = post.headers,
                                              .x_padding_bytes = post.x_padding_bytes,
                                              .rand = post.rand.get()});
}

}  // namespace

// A constructor has no result to return, so a failed preparation is kept in `head_` and reported
// by every `post`.
PacketUpConn::PacketUpConn(std::shared_ptr<Connection> upload, PostTemplate post, std::int64_t max_each_post,
                           io::StreamConnPtr download, std::shared_ptr<void> lease)
    : upload_(std::move(upload)),
      head_(prepare_posts(post)),
      rand_(std::move(post.rand)),
      chunk_(per_post_size(max_each_post)),
      download_(std::move(download)),
      lease_(std::move(lease)) {}

PacketUpConn::~PacketUpConn() {
  if (!lease_) upload_->close();
}

io::Task<Result<>> PacketUpConn::post(base::ConstByteSpan bytes, base::Buffer* whole) {
  // A POST that fails later still uses its number up.
  const std::string seq = std::to_string(seq_++);
  if (!head_) co_return fail(head_.error());
  auto head = head_->build(seq, static_cast<std::uint32_t>(bytes.size()), rand_.get());
  // The head and what the windows take of the body leave in one write: a
  // buffer of our own is queued behind the head before the driver's next
  // round, spans are copied in with it.
  auto opened =
      whole ? upload_->open_request(std::move(head), {}, false) : upload_->open_request(std::move(head), bytes, true);
  if (!opened) co_return fail(base::message("xhttp packet-up send_request: " + opened.error().message()));
  auto& stream = opened->stream;
  if (whole) {
    if (auto sent = co_await send_body_buffers(*stream, std::span(whole, 1), "xhttp", true); !sent) co_return sent;
  } else if (opened->queued < bytes.size()) {
    // What open_request has queued is skipped: of 1,000 bytes with 600 queued, the last 400 go out
    // here.
    if (auto sent = co_await send_body(*stream, bytes.subspan(opened->queued), true, "xhttp"); !sent) co_return sent;
  }
  auto response = co_await stream->response();
  if (!response) co_return fail(base::message("xhttp packet-up response: " + response.error().message()));
  if (response->status != 200)
    co_return fail(base::message("xhttp packet-up bad status: " + std::to_string(response->status)));
  // The answer's body is discarded but read to its end, so that the next POST starts after this
  // one is over; an empty chunk result marks the end.
  for (;;) {
    auto chunk = co_await stream->next_chunk();
    if (!chunk) co_return fail(base::message("xhttp packet-up drain: " + chunk.error().message()));
    if (!*chunk) co_return Result<>{};
    stream->release((*chunk)->size());
  }
}

io::Task<Result<>> PacketUpConn::write_all(base::ConstByteSpan bytes) {
  auto held = co_await upload_lock_.lock();
  // An empty write goes this way and still sends one POST, of length 0. Past the size the loop
  // cuts: at 1,000,000 per POST, 2,500,000 bytes become three, the last of 500,000.
  if (bytes.size() < chunk_) co_return co_await post(bytes);
  for (std::size_t off = 0; off < bytes.size(); off += chunk_) {
    if (auto r = co_await post(bytes.subspan(off, std::min<std::size_t>(chunk_, bytes.size() - off))); !r) co_return r;
  }
  co_return Result<>{};
}

io::Task<Result<std::size_t>> PacketUpConn::write(base::ConstByteSpan in) {
  if (auto r = co_await write_all(in); !r) co_return fail(r.error());
  co_return in.size();
}

io::Task<Result<>> PacketUpConn::write_buffer(base::Buffer buf) {
  // A relay's chunk is one POST: its buffer becomes the body as it is.
  if (buf.empty() || buf.len() > chunk_) co_return co_await write_all(std::as_const(buf).data());
  // write_all takes this lock itself, so the call to it above has to come before the lock is taken
  // here.
  auto held = co_await upload_lock_.lock();
  const base::ConstByteSpan bytes = std::as_const(buf).data();
  co_return co_await post(bytes, &buf);
}

Result<> PacketUpConn::close() {
  (void)download_->close();
  if (!lease_) upload_->close();
  return {};
}

}  // namespace vexa::h2::xhttp
