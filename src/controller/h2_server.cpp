#include "controller/h2_server.hpp"

#include <sys/types.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <map>

#include "base/text.hpp"
#include "controller/server.hpp"
#include "h2/session.hpp"
#include "io/runtime.hpp"
#include "io/waker.hpp"
#include "io/with_timeout.hpp"

namespace vexa::controller {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Headers that belong to one HTTP/1.1 connection; HTTP/2 forbids them.
bool connection_specific(std::string_view name) {
  for (const std::string_view h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"})
    if (base::ascii_iequals(name, h)) return true;
  return false;
}

struct H2Stream {
  std::int32_t id = 0;
  Request req;
  std::size_t head_bytes = 0;
  // When its first frame came: the request must end within the limit.
  Clock::time_point begun;
  // The layers' verdict on the head; a request they end is answered at
  // once and its body, if any, is passed over, never stored.
  std::optional<Router::Decision> decision;
  bool refused() const { return decision && decision->answer; }
  bool request_ended = false;
  // An answer is under way (or the stream was reset for being too slow).
  bool dispatched = false;
  bool open = true;
  // What the response's DATA frames still have to carry; `out_done` once
  // nothing follows it.
  std::string out;
  std::size_t out_at = 0;
  bool out_done = false;
  io::WakerPtr drained = io::make_waker();
  io::WakerPtr closed = io::make_waker();

  bool has_pending() const { return out_at < out.size(); }
};
using H2StreamPtr = std::shared_ptr<H2Stream>;

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(io::StreamConn& conn, std::shared_ptr<const Router> router, BusyNotice busy, io::Duration limit)
      : conn_(conn),
        router_(std::move(router)),
        busy_(std::move(busy)),
        limit_(std::chrono::duration_cast<Clock::duration>(limit)),
        session_(h2::Role::Server, kCallbacks, this, conn, kSettings) {}

  io::Task<void> run(std::string already_read) {
    executor_ = co_await asio::this_coro::executor;
    watch_timer_.emplace(executor_);
    io::spawn_detached_task(executor_, watch_requests(shared_from_this()));
    // No request open: the next one must come within the limit, as between
    // HTTP/1.1 requests. Open requests have their limits watched apart, so
    // that a slow one does not end the streams beside it.
    std::function<void()> deadline = [this] {
      (void)conn_.set_read_deadline(streams_.empty() ? io::OptDuration(limit_) : io::OptDuration());
    };
    const std::span<const std::uint8_t> first(reinterpret_cast<const std::uint8_t*>(already_read.data()),
                                              already_read.size());
    // Named: co_await temporaries.
    (void)co_await session_.pump(first, std::move(deadline));
    closed_ = true;
    watch_timer_->cancel();
    for (auto& [id, s] : streams_) end_stream(*s);
    streams_.clear();
    // The connection goes with the caller: no write may still be on it.
    while (flushing_ > 0) co_await flushed_->wait();
  }

  io::Task<std::optional<std::string>> flush() {
    if (closed_) co_return std::string("connection closed");
    ++flushing_;
    auto failed = co_await session_.flush();
    if (--flushing_ == 0) flushed_->wake();
    if (failed) (void)conn_.close();
    co_return failed;
  }

  bool closed() const { return closed_; }
  io::StreamConn& conn() { return conn_; }

  // More body for a stream whose response is under way.
  void queue(H2Stream& s) {
    if (!closed_ && s.open) nghttp2_session_resume_data(session_.get(), s.id);
  }

 private:
  static void end_stream(H2Stream& s) {
    s.open = false;
    s.drained->wake();
    s.closed->wake();
  }

  H2Stream* find(std::int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static H2Connection& self(void* user) { return *static_cast<H2Connection*>(user); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& c = self(user);
    auto s = std::make_shared<H2Stream>();
    s->id = frame->hd.stream_id;
    s->req.version = 20;
    s->begun = Clock::now();
    // The watch sleeps until the earliest limit; a stream that begins
    // later has a later one, unless none was watched.
    if (c.watch_timer_ && c.watch_timer_->expiry() > s->begun + c.limit_)
      c.watch_timer_->expires_at(s->begun + c.limit_);
    c.streams_[s->id] = std::move(s);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    H2Stream* s = self(user).find(frame->hd.stream_id);
    if (s == nullptr || s->decision) return 0;  // trailers are not read
    s->head_bytes += namelen + valuelen;
    if (s->head_bytes > kHeadLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->req.method = std::move(v);
    } else if (n == ":path") {
      s->req.target = std::move(v);
    } else if (n == ":authority") {
      s->req.headers.emplace_back("host", std::move(v));
    } else if (!n.starts_with(':')) {
      s->req.headers.emplace_back(std::string(n), std::move(v));
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t len,
                     void* user) {
    H2Stream* s = self(user).find(stream_id);
    if (s == nullptr || s->req.body_error || s->refused()) return 0;
    if (len > kBodyLimit - s->req.body.size()) {
      // The rest is dropped as it comes; the route answers 413.
      s->req.body_error = BodyError{413, "length limit exceeded"};
      std::string().swap(s->req.body);
      return 0;
    }
    s->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto& c = self(user);
    const auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end()) return 0;
    H2Stream& s = *it->second;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
      s.decision = c.router_->decide(s.req);
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) s.request_ended = true;
    if (s.dispatched || !s.decision || !(s.request_ended || s.refused())) return 0;
    s.dispatched = true;
    io::spawn_detached_task(c.executor_, answer(c.shared_from_this(), it->second));
    return 0;
  }

  // Once a refused request's answer has ended while its client still sends
  // the body: the client is asked to stop, without an error.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
      return 0;
    const H2Stream* s = self(user).find(frame->hd.stream_id);
    if (s != nullptr && s->refused() && !s->request_ended)
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  // Resets every stream whose request has not ended within the limit of
  // its first frame, as an HTTP/1.1 request that slow is cut; a connection
  // left with no stream then ends, since its pending read has no deadline.
  static io::Task<void> watch_requests(std::shared_ptr<H2Connection> self) {
    while (!self->closed_) {
      if (self->reset_slow_requests()) {
        (void)co_await self->flush();
        if (!self->closed_ && self->streams_.empty()) (void)self->conn_.close();
        continue;
      }
      self->watch_timer_->expires_at(self->next_request_limit());
      (void)co_await self->watch_timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  bool reset_slow_requests() {
    const auto now = Clock::now();
    bool any = false;
    for (auto& [id, s] : streams_) {
      if (s->dispatched || s->begun + limit_ > now) continue;
      s->dispatched = true;
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      any = true;
    }
    return any;
  }
  Clock::time_point next_request_limit() const {
    auto next = Clock::time_point::max();
    for (const auto& [id, s] : streams_)
      if (!s->dispatched) next = std::min(next, s->begun + limit_);
    return next;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto& c = self(user);
    const auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    end_stream(*it->second);
    c.streams_.erase(it);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto& s = *static_cast<H2Stream*>(source->ptr);
    if (!s.has_pending()) {
      if (!s.out_done) return NGHTTP2_ERR_DEFERRED;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    const std::size_t n = std::min(length, s.out.size() - s.out_at);
    std::memcpy(buf, s.out.data() + s.out_at, n);
    s.out_at += n;
    if (!s.has_pending()) {
      s.out.clear();
      s.out_at = 0;
      s.drained->wake();
      if (s.out_done) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

  void set_busy(int delta) {
    const bool was = running_ > 0;
    running_ += delta;
    if (busy_ && was != (running_ > 0)) busy_(running_ > 0);
  }

  static io::Task<void> answer(std::shared_ptr<H2Connection> self, H2StreamPtr s);

  static constexpr h2::Callbacks kCallbacks{on_begin_headers, on_header,       on_data,
                                            on_frame,         on_stream_close, on_frame_send};
  static constexpr nghttp2_settings_entry kSettings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeadLimit)},
  };

  io::StreamConn& conn_;
  std::shared_ptr<const Router> router_;
  BusyNotice busy_;
  const Clock::duration limit_;
  h2::Session session_;
  std::optional<asio::steady_timer> watch_timer_;
  asio::any_io_executor executor_;
  std::map<std::int32_t, H2StreamPtr> streams_;
  bool closed_ = false;
  int running_ = 0;
  int flushing_ = 0;
  io::WakerPtr flushed_ = io::make_waker();
};

// The body of one response as the connection a streaming route writes to:
// each write becomes DATA frames and completes once nghttp2 has taken it
// (the client's flow-control window decides when), or fails at the write
// deadline, or when the stream or the connection ends. Nothing is ever
// read.
class H2BodyConn final : public io::StreamConn {
 public:
  H2BodyConn(std::shared_ptr<H2Connection> c, H2StreamPtr s) : c_(std::move(c)), s_(std::move(s)) {}

  io::Task<io::Result<std::size_t>> read(io::ByteSpan) override { co_return base::fail(base::BaseError::eof()); }
  io::Task<io::Result<>> read_buffer(io::Buffer&) override { co_return base::fail(base::BaseError::eof()); }

  io::Task<io::Result<std::size_t>> write(io::ConstByteSpan in) override {
    if (!usable()) co_return base::fail(base::BaseError::closed());
    s_->out.append(reinterpret_cast<const char*>(in.data()), in.size());
    c_->queue(*s_);
    if (auto failed = co_await c_->flush()) co_return base::fail(base::BaseError::closed());
    const auto deadline = deadline_;
    while (usable() && s_->has_pending()) {
      if (!deadline) {
        co_await s_->drained->wait();
        continue;
      }
      if (!co_await io::with_deadline(s_->drained->wait(), *deadline)) co_return base::fail(base::BaseError::timeout());
    }
    if (!usable()) co_return base::fail(base::BaseError::closed());
    co_return in.size();
  }
  io::Task<io::Result<>> write_buffer(io::Buffer buf) override {
    auto w = co_await write(buf.data());
    if (!w) co_return base::fail(std::move(w.error()));
    co_return io::Result<>{};
  }

  io::Result<> close() override {
    // Called on the stream's own executor by the routes that end a stream.
    if (usable()) {
      s_->out_done = true;
      c_->queue(*s_);
    }
    return {};
  }
  std::optional<io::SocketAddr> local_addr() const override { return c_->conn().local_addr(); }
  std::optional<io::SocketAddr> remote_addr() const override { return c_->conn().remote_addr(); }
  io::Result<> set_deadline(io::OptDuration d) override { return set_write_deadline(d); }
  io::Result<> set_read_deadline(io::OptDuration) override { return {}; }
  io::Result<> set_write_deadline(io::OptDuration d) override {
    deadline_ = d ? std::optional<Clock::time_point>(Clock::now() + std::chrono::duration_cast<Clock::duration>(*d))
                  : std::nullopt;
    return {};
  }
  io::CloseWrite* as_close_write() override { return nullptr; }

 private:
  bool usable() const { return !c_->closed() && s_->open && !s_->out_done; }

  std::shared_ptr<H2Connection> c_;
  H2StreamPtr s_;
  std::optional<Clock::time_point> deadline_;
};

io::Task<void> stream_ended(H2StreamPtr s) {
  while (s->open) co_await s->closed->wait();
}

io::Task<void> H2Connection::answer(std::shared_ptr<H2Connection> self, H2StreamPtr s) {
  self->set_busy(+1);
  // Not a conditional expression: g++ 12 destroys a co_await operand of
  // one twice.
  Response resp;
  if (s->refused()) {
    resp = std::move(*s->decision->answer);
  } else {
    resp = co_await self->router_->dispatch(s->req, s->decision->match);
  }
  self->set_busy(-1);
  if (self->closed_ || !s->open) co_return;

  std::vector<h2::Field> fields;
  fields.emplace_back(":status", std::to_string(resp.status));
  for (const auto& [name, value] : resp.headers)
    if (!connection_specific(name)) fields.emplace_back(h2::field_name(name), value);
  // As over HTTP/1.1: the GET body's length, for HEAD too.
  if (!resp.takeover && resp.status != 204 && resp.status >= 200)
    fields.emplace_back("content-length", std::to_string(resp.body_size()));
  const bool head = s->req.method == "HEAD";
  const bool parted = resp.parted && !head && resp.parted->size > 0;
  const bool with_body = resp.takeover || (!head && resp.body_size() > 0);
  if (!resp.takeover && !parted) {
    s->out = std::move(resp.body);
    s->out_done = true;
  }
  nghttp2_data_provider body{};
  body.source.ptr = s.get();
  body.read_callback = read_body;
  const auto nva = h2::name_values(fields);
  if (nghttp2_submit_response(self->session_.get(), s->id, nva.data(), nva.size(), with_body ? &body : nullptr) != 0)
    co_return;
  if (co_await self->flush() || !(resp.takeover || parted)) co_return;

  H2BodyConn conn(self, s);
  if (parted) {
    // A body cut short must not look whole: the stream is reset.
    if (!co_await resp.parted->write(conn)) {
      if (!self->closed_ && s->open) {
        nghttp2_submit_rst_stream(self->session_.get(), NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
        (void)co_await self->flush();
      }
      co_return;
    }
  } else {
    // Named: co_await temporaries.
    io::Task<void> stream = resp.takeover(Handoff{conn});
    io::Task<void> ended = stream_ended(s);
    co_await (std::move(stream) || std::move(ended));
  }
  // The route ended its stream: the body ends too.
  if (!self->closed_ && s->open) {
    s->out_done = true;
    self->queue(*s);
    (void)co_await self->flush();
  }
}

}  // namespace

io::Task<void> serve_h2(io::StreamConn& conn, std::string already_read, std::shared_ptr<const Router> router,
                        BusyNotice busy, io::Duration request_limit) {
  auto c = std::make_shared<H2Connection>(conn, std::move(router), std::move(busy), request_limit);
  co_await c->run(std::move(already_read));
}

}  // namespace vexa::controller
