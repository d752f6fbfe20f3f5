#include "h2/request_stream.hpp"

#include <algorithm>
#include <array>
#include <vector>
#include <string>

#include "io/runtime.hpp"
#include "net/fair_lock.hpp"
#include "proto/gun/gun.hpp"

namespace vexa::h2 {

using base::BaseError;
using base::fail;

struct RequestStreamConn::Shared {
  Shared(const StreamPolicy& p, StreamPtr s, std::shared_ptr<void> c, bool release)
      : policy(p), stream(std::move(s)), carrier(std::move(c)), release_carrier_on_close(release) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  BaseError error(std::string_view what, const std::string& detail) const {
    return base::message(std::string(policy.prefix) + std::string(what) + detail);
  }

  // One of the carriers' constants, which outlive every stream: a copy per
  // stream would cost an idle one its room.
  const StreamPolicy& policy;
  StreamPtr stream;
  std::shared_ptr<void> carrier;  // touched only by what follows the close after construction
  net::FairLock send_lock;
  net::FairLock recv_lock;
  // Under recv_lock; a gun stream's only, in the same block (GunShared):
  // the other framings keep no reader for the life of every stream.
  proto::gun::Reader* gun = nullptr;

  // The receive half, under recv_lock.
  bool response_pending = true;
  bool body = false;  // an accepted head arrived
  bool ended = false;
  const bool release_carrier_on_close;

  bool status_passes(int status) const {
    switch (policy.status) {
      case StatusRule::Any: return true;
      case StatusRule::Exactly200: return status == 200;
      case StatusRule::Success: return status >= 200 && status < 300;
    }
    return false;
  }

  // Under recv_lock: the next bytes of a gun frame's head into the
  // reader, and no more than the head still needs, so that the payload
  // behind it goes from the stream straight into a caller's buffer; false
  // at the end of the body.
  io::Task<Result<bool>> take_head_bytes() {
    std::array<std::uint8_t, proto::gun::kFixedHeader + 1> bite{};
    const std::size_t have = gun->buffered();
    const std::size_t want = have < proto::gun::kFixedHeader ? bite.size() - have : 1;
    auto n = co_await read_raw(base::ByteSpan(bite).first(want));
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return false;
    gun->feed(base::ConstByteSpan(bite).first(*n));
    co_return true;
  }

  // The head, the body's bytes and their errors in one coroutine: a read
  // is a layer of frames fewer than with a step of its own for each.
  io::Task<Result<std::size_t>> read(base::ByteSpan out) {
    if (out.empty() && policy.empty_read_at_once) co_return 0;
    auto held = recv_lock.try_lock();
    if (!held) held.emplace(co_await recv_lock.lock());
    if (response_pending) {
      // Taken whatever comes of the wait: a read abandoned here leaves none.
      response_pending = false;
      int status = 0;
      if (policy.response_timeout.count() == 0) {
        auto head = co_await stream->response();
        if (!head) co_return fail(error(" response: ", head.error().message()));
        status = head->status;
      } else {
        auto head = co_await stream->response_within(policy.response_timeout);
        if (!head) co_return fail(error(" response: ", head.error().message()));
        if (!*head) co_return fail(error(": stream response timeout", ""));
        status = (*head)->status;
      }
      if (!status_passes(status)) co_return fail(error(policy.status_text, std::to_string(status)));
      body = true;
    }
    for (;;) {
      if (policy.framing == Framing::Gun) {
        const auto step = gun->read(out);
        if (step.kind == proto::gun::Reader::Kind::Data) co_return step.n;
        if (step.kind == proto::gun::Reader::Kind::Invalid) co_return fail(base::message("gun: invalid frame length"));
        if (ended) {
          if (step.started) co_return fail(base::message("gun: invalid frame length (truncated)"));
          co_return 0;
        }
        if (gun->payload_left() > 0) {
          auto n = co_await read_raw(
              out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), gun->payload_left()))));
          if (!n) co_return fail(n.error());
          gun->took_payload(*n);
          if (*n > 0) co_return *n;
          continue;
        }
        auto more = co_await take_head_bytes();
        if (!more) co_return fail(more.error());
        continue;
      }
      // Body bytes straight into `out`.
      if (ended || out.empty()) co_return 0;
      if (!body) co_return fail(error(": response body not initialized", ""));
      auto n = co_await stream->read_body(out);
      if (!n) co_return fail(error(" recv: ", n.error().message()));
      if (*n == 0) ended = true;
      co_return *n;
    }
  }

  // Under recv_lock: body bytes of a gun frame straight into `out`.
  io::Task<Result<std::size_t>> read_raw(base::ByteSpan out) {
    if (!body) co_return fail(error(": response body not initialized", ""));
    auto n = co_await stream->read_body(out);
    if (!n) co_return fail(error(" recv: ", n.error().message()));
    if (*n == 0) ended = true;
    co_return *n;
  }

  // Under recv_lock: bytes taken from the stream and not yet read.
  bool holds_bytes() const { return policy.framing == Framing::Gun && gun->buffered() > 0; }

  io::Task<Result<>> send(base::ConstByteSpan bytes) {
    // A gun frame's head goes in front of the bytes as they are.
    std::array<std::uint8_t, proto::gun::kMaxFrameHead> head{};
    const std::size_t head_len = policy.framing == Framing::Gun ? proto::gun::write_frame_head(bytes.size(), head) : 0;
    const std::array<base::ConstByteSpan, 2> parts{base::ConstByteSpan(head).first(head_len), bytes};
    auto held = send_lock.try_lock();
    if (!held) held.emplace(co_await send_lock.lock());
    if (stream->try_send_parts(parts, false)) co_return Result<>{};
    co_return co_await send_body_parts(*stream, parts, false, policy.prefix);
  }

  // The buffer joins the queue as it is, nothing copied: the layer owns
  // what it sends, so a write abandoned midway leaves it nothing of the
  // caller's to send from.
  io::Task<Result<>> send_buffer(base::Buffer buf) {
    std::array<base::Buffer, 2> bufs;
    if (policy.framing == Framing::Gun) {
      const std::size_t len = buf.len();
      const std::size_t head_len = proto::gun::frame_head_size(len);
      if (buf.headroom() >= head_len) {
        proto::gun::write_frame_head(len, buf.prepend(head_len));
      } else {
        bufs[0] = base::Buffer::with_size(head_len);
        proto::gun::write_frame_head(len, bufs[0].free_bytes());
        bufs[0].extend(head_len);
      }
    } else if (buf.empty()) {
      co_return Result<>{};
    }
    bufs[1] = std::move(buf);
    auto held = send_lock.try_lock();
    if (!held) held.emplace(co_await send_lock.lock());
    co_return co_await send_body_buffers(*stream, bufs, policy.prefix);
  }
};

namespace {

// A gun stream's books and its frame reader in one block.
struct GunShared final : RequestStreamConn::Shared {
  GunShared(const StreamPolicy& p, StreamPtr s, std::shared_ptr<void> c, bool release)
      : Shared(p, std::move(s), std::move(c), release) {
    gun = &reader;
  }
  proto::gun::Reader reader;
};

std::shared_ptr<RequestStreamConn::Shared> make_shared_books(const StreamPolicy& policy, StreamPtr stream,
                                                             std::shared_ptr<void> carrier, bool release) {
  if (policy.framing == Framing::Gun)
    return std::make_shared<GunShared>(policy, std::move(stream), std::move(carrier), release);
  return std::make_shared<RequestStreamConn::Shared>(policy, std::move(stream), std::move(carrier), release);
}

}  // namespace

io::Task<Result<>> send_body(Stream& stream, base::ConstByteSpan bytes, bool end_stream, std::string_view prefix) {
  const std::array<base::ConstByteSpan, 1> parts{bytes};
  co_return co_await send_body_parts(stream, parts, end_stream, prefix);
}

io::Task<Result<>> send_body_parts(Stream& stream, std::span<const base::ConstByteSpan> parts, bool end_stream,
                                   std::string_view prefix) {
  const auto failed = [&](std::string_view what, const BaseError& e) {
    return fail(base::message(std::string(prefix) + std::string(what) + e.message()));
  };
  std::size_t left = 0;
  for (base::ConstByteSpan part : parts) left += part.size();
  // parts[at] is sent up to `cut`.
  std::size_t at = 0;
  std::size_t cut = 0;
  std::vector<base::ConstByteSpan> grant;
  while (left > 0) {
    auto capacity = co_await stream.wait_capacity();
    if (!capacity) {
      if (capacity.error().is(BaseError::Kind::Closed)) co_return fail(BaseError::closed());
      co_return failed(" send capacity: ", capacity.error());
    }
    // What the grant covers, from where the last one stopped.
    grant.clear();
    for (std::size_t room = std::min(*capacity, left); room > 0;) {
      const base::ConstByteSpan rest = parts[at].subspan(cut);
      const std::size_t k = std::min(room, rest.size());
      if (k > 0) grant.push_back(rest.first(k));
      room -= k;
      left -= k;
      cut += k;
      if (cut == parts[at].size()) {
        ++at;
        cut = 0;
      }
    }
    if (auto sent = co_await stream.lend_parts(grant, end_stream && left == 0); !sent)
      co_return failed(" send_data: ", sent.error());
    if (left == 0) co_return Result<>{};
  }
  if (end_stream) {
    if (auto sent = stream.send_data({}, true); !sent) co_return failed(" send_data: ", sent.error());
  }
  co_return Result<>{};
}

io::Task<Result<>> send_body_buffers(Stream& stream, std::span<base::Buffer> bufs, std::string_view prefix,
                                     bool end_stream) {
  const auto failed = [&](std::string_view what, const BaseError& e) {
    return fail(base::message(std::string(prefix) + std::string(what) + e.message()));
  };
  for (;;) {
    auto queued = stream.send_buffers(bufs, end_stream);
    if (queued && *queued) co_return Result<>{};
    // Refused or no room: the wait tells which, in the texts a write of
    // spans gives.
    auto capacity = co_await stream.wait_capacity();
    if (!capacity) {
      if (capacity.error().is(BaseError::Kind::Closed)) co_return fail(BaseError::closed());
      co_return failed(" send capacity: ", capacity.error());
    }
    if (!queued) co_return failed(" send_data: ", queued.error());
  }
}

namespace {

io::Task<> watch(std::shared_ptr<RequestStreamConn::Shared> shared) {
  auto held = co_await shared->recv_lock.lock();
  shared->response_pending = false;
  auto head = co_await shared->stream->response();
  if (head && shared->status_passes(head->status)) {
    // The driver drains the rest: an idle upload keeps no task waiting.
    shared->stream->discard_body();
    co_return;
  }
  if (head) {
    for (;;) {
      auto chunk = co_await shared->stream->next_chunk();
      if (!chunk || !*chunk) {
        shared->ended = true;
        break;
      }
      shared->stream->release((*chunk)->size());
    }
  }
  auto sending = co_await shared->send_lock.lock();
  shared->stream->reset(NGHTTP2_CANCEL);
}

io::Task<Result<>> end_body(RequestStreamConn::Shared& shared) {
  auto held = co_await shared.send_lock.lock();
  co_return shared.stream->send_data({}, true);
}

// Keeps the stream (and what it rides on) a little longer after its body
// ended, on the connection's timer; a read still waiting then ends.
void linger(std::shared_ptr<RequestStreamConn::Shared> shared) {
  Stream& stream = *shared->stream;
  stream.end_reads_after(kCloseLinger, [shared = std::move(shared)] {
    if (shared->release_carrier_on_close) shared->carrier.reset();
  });
}

// Ends the request body once the writes before it are through, then
// lingers.
io::Task<> close_stream(std::shared_ptr<RequestStreamConn::Shared> shared) {
  (void)co_await end_body(*shared);
  linger(std::move(shared));
}

}  // namespace

RequestStreamConn::RequestStreamConn(const StreamPolicy& policy, StreamPtr stream, StreamLinks links)
    : shared_(make_shared_books(policy, std::move(stream), std::move(links.carrier), links.release_carrier_on_close)),
      ticket_(std::move(links.ticket)) {
  if (links.local != shared_->stream->local_addr() || links.remote != shared_->stream->remote_addr())
    addresses_ = std::make_unique<const Addresses>(Addresses{links.local, links.remote});
  if (links.response_taken) {
    shared_->response_pending = false;
    shared_->body = true;
  }
}

RequestStreamConn::~RequestStreamConn() {
  // The watch holds the stream past this handle: one never closed is
  // abandoned here, as dropping it would have done.
  if (watched_ && !closed_.load()) shared_->stream->reset(NGHTTP2_CANCEL);
  // Closed and lingering: with this handle gone nobody reads on, and a
  // stream closed both ways has nothing left to linger for.
  if (closed_.load()) {
    shared_->stream->no_more_readers();
    // Nor does anything take what comes meanwhile, unless the watch still
    // drains a refused answer: bytes received and kept go now.
    if (!watched_) {
      shared_->stream->drop_received();
      if (shared_->gun != nullptr) *shared_->gun = proto::gun::Reader();
    }
  }
  if (ticket_.release != nullptr) ticket_.release(ticket_.owner.get());
}

std::optional<base::SocketAddr> RequestStreamConn::local_addr() const {
  return addresses_ ? addresses_->local : shared_->stream->local_addr();
}

std::optional<base::SocketAddr> RequestStreamConn::remote_addr() const {
  return addresses_ ? addresses_->remote : shared_->stream->remote_addr();
}

void RequestStreamConn::watch_response() {
  watched_ = true;
  io::spawn_detached_task(shared_->stream->executor(), watch(shared_));
}

io::Task<Result<std::size_t>> RequestStreamConn::read(base::ByteSpan out) { return shared_->read(out); }

io::Task<Result<>> RequestStreamConn::read_buffer(base::Buffer& buf) {
  if (buf.free_len() == 0) co_return Result<>{};
  auto n = co_await shared_->read(buf.free_bytes());
  if (!n) co_return fail(n.error());
  if (*n == 0) co_return fail(BaseError::eof());
  buf.extend(*n);
  co_return Result<>{};
}

namespace {

io::Task<Result<>> ready_now() { co_return Result<>{}; }

io::Task<Result<>> wait_readable_after_reader(std::shared_ptr<RequestStreamConn::Shared> shared) {
  {
    auto held = co_await shared->recv_lock.lock();
    if (shared->holds_bytes() || shared->ended) co_return Result<>{};
  }
  co_return co_await shared->stream->wait_readable();
}

}  // namespace

// Not a coroutine: with no reader running, an idle relay direction waits in
// the stream's own wait alone, holding no buffer and no frame here.
io::Task<Result<>> RequestStreamConn::wait_readable() {
  auto held = shared_->recv_lock.try_lock();
  if (!held) return wait_readable_after_reader(shared_);
  if (shared_->holds_bytes() || shared_->ended) return ready_now();
  return shared_->stream->wait_readable();
}

io::ParkedReadable* RequestStreamConn::parked_readable() {
  auto held = shared_->recv_lock.try_lock();
  if (!held || shared_->holds_bytes() || shared_->ended || shared_->stream->readable_now()) return nullptr;
  return shared_->stream.get();
}

io::Task<Result<std::size_t>> RequestStreamConn::write(base::ConstByteSpan in) {
  if (auto r = co_await shared_->send(in); !r) co_return fail(r.error());
  co_return in.size();
}

io::Task<Result<>> RequestStreamConn::write_buffer(base::Buffer buf) {
  co_return co_await shared_->send_buffer(std::move(buf));
}

io::Task<Result<>> RequestStreamConn::close_write() {
  if (auto ended = co_await end_body(*shared_); !ended && !ended.error().is(BaseError::Kind::Closed))
    co_return fail(base::message(std::string(shared_->policy.prefix) + " close_write: " + ended.error().message()));
  co_return Result<>{};
}

Result<> RequestStreamConn::close() {
  if (closed_.exchange(true)) return {};
  // With no write in progress the body ends here, and no task is needed.
  if (auto held = shared_->send_lock.try_lock()) {
    (void)shared_->stream->send_data({}, true);
    held.reset();
    linger(shared_);
    return {};
  }
  io::spawn_detached_task(shared_->stream->executor(), close_stream(shared_));
  return {};
}

}  // namespace vexa::h2
