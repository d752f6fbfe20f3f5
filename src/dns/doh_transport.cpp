#include "dns/doh_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/asio/detached.hpp>
#include <atomic>
#include <map>
#include <variant>

#include "dns/udp_tcp_client.hpp"
#include "fetch/direct_http_get.hpp"
#include "h2/session.hpp"
#include "io/ext_io.hpp"
#include "io/waker.hpp"
#include "io/with_timeout.hpp"

namespace vexa::dns {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using base::BaseError;
using Clock = std::chrono::steady_clock;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

std::unexpected<Error> http_error(const std::string& text) {
  return fail_with(BaseError::message("doh http error: " + text));
}

const std::string& too_large_text() {
  static const std::string text = "doh: read body: body larger than " + std::to_string(kDohMaxBody) + " bytes";
  return text;
}

std::unexpected<Error> body_too_large() { return fail_with(BaseError::message(too_large_text())); }

// One HTTP/2 connection shared by every query of a pool: nghttp2 keeps the
// protocol state, a reader task feeds it what arrives, and each request
// waits for its own stream to close. All of it runs on the executor the
// connection was made on (requests from elsewhere hop over), so nghttp2
// is never entered from two threads.
class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(asio::any_io_executor home, std::unique_ptr<tls::TlsStream> stream)
      : home_(std::move(home)), stream_(std::move(stream)), session_(h2::Role::Client, kCallbacks, this, *stream_) {}
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  const asio::any_io_executor& home() const { return home_; }
  // Whether new requests may start here (read from any thread: a stale
  // answer only costs a request that fails and is tried again).
  bool usable() const { return !dead_.load() && !goaway_.load(); }
  // Ends the connection: the reader fails every open request and stops.
  void close() { (void)stream_->close(); }

  // Starts the reader; call once, on the home executor.
  void start() { asio::co_spawn(home_, read_loop(shared_from_this()), asio::detached); }

  // On the home executor.
  io::Task<DnsResult<DohResponse>> get(std::string authority, std::string path, HeaderList headers) {
    auto self = shared_from_this();
    if (!usable()) co_return http_error("connection closed by the server");
    std::vector<h2::Field> fields = {
        {":method", "GET"}, {":scheme", "https"}, {":authority", std::move(authority)}, {":path", std::move(path)}};
    for (auto& [name, value] : headers) fields.emplace_back(h2::field_name(name), std::move(value));
    const auto nva = h2::name_values(fields);
    const std::int32_t id = nghttp2_submit_request(session_.get(), nullptr, nva.data(), nva.size(), nullptr, nullptr);
    if (id < 0) co_return http_error(nghttp2_strerror(id));
    auto pending = std::make_shared<Pending>();
    pending_[id] = pending;
    // Dropped before its answer (the caller's time limit): the stream is
    // reset so that the server stops working on it.
    struct Abandon {
      H2Connection* conn;
      std::int32_t id;
      bool armed = true;
      ~Abandon() {
        if (!armed) return;
        conn->pending_.erase(id);
        nghttp2_submit_rst_stream(conn->session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        asio::co_spawn(conn->home_, conn->flush(conn->shared_from_this()), asio::detached);
      }
    } abandon{this, id};
    co_await flush(self);
    while (!pending->done) co_await pending->woken->wait();
    abandon.armed = false;
    pending_.erase(id);
    if (pending->too_large) co_return body_too_large();
    if (!pending->error.empty()) co_return http_error(pending->error);
    if (pending->reset_code != 0 || pending->status == 0)
      co_return http_error(std::string("stream closed: ") + nghttp2_http2_strerror(pending->reset_code));
    co_return DohResponse{static_cast<std::uint16_t>(pending->status), std::move(pending->body)};
  }

 private:
  struct Pending {
    io::WakerPtr woken = io::make_waker();
    int status = 0;
    Bytes body;
    bool done = false;
    bool too_large = false;
    std::uint32_t reset_code = 0;
    std::string error;
  };

  // Writes out whatever nghttp2 has queued; a failure ends every request.
  io::Task<void> flush(std::shared_ptr<H2Connection> self) {
    if (auto failed = co_await session_.flush()) fail_all(*failed);
  }

  static io::Task<void> read_loop(std::shared_ptr<H2Connection> self) {
    const auto why = co_await self->session_.pump();
    self->fail_all(why.value_or("connection closed by the server"));
    (void)self->stream_->close();
  }

  void fail_all(const std::string& why) {
    dead_ = true;
    for (auto& [id, p] : pending_) {
      if (p->done) continue;
      p->done = true;
      p->error = why;
      p->woken->wake();
    }
  }

  Pending* find(std::int32_t id) {
    const auto it = pending_.find(id);
    return it == pending_.end() ? nullptr : it->second.get();
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* p = static_cast<H2Connection*>(user)->find(frame->hd.stream_id);
    if (p == nullptr || frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      int v = 0;
      for (std::size_t i = 0; i < valuelen && v < 1000; ++i) v = v * 10 + (value[i] - '0');
      p->status = v;
    }
    return 0;
  }
  static int on_data(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                     std::size_t len, void* user) {
    auto* p = static_cast<H2Connection*>(user)->find(stream_id);
    if (p == nullptr || p->too_large) return 0;
    if (len > kDohMaxBody - p->body.size()) {
      // Past the cap the stream is reset: nothing more of it is kept, and
      // the server is told to stop sending. The rest of the connection
      // goes on.
      p->too_large = true;
      p->done = true;
      p->woken->wake();
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
      return 0;
    }
    p->body.insert(p->body.end(), data, data + len);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
    if (auto* p = static_cast<H2Connection*>(user)->find(stream_id)) {
      p->done = true;
      p->reset_code = error_code;
      p->woken->wake();
    }
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<H2Connection*>(user)->goaway_ = true;
    return 0;
  }

  static constexpr h2::Callbacks kCallbacks{nullptr, on_header, on_data, on_frame, on_close};

  asio::any_io_executor home_;
  std::unique_ptr<tls::TlsStream> stream_;
  h2::Session session_;
  std::map<std::int32_t, std::shared_ptr<Pending>> pending_;
  std::atomic<bool> dead_{false};
  std::atomic<bool> goaway_{false};
};

// A new connection: HTTP/2 (shared by every request), or HTTP/1.1 read
// through Beast (one request at a time; pooled between requests; its
// adapter stays on the executor it was made on).
struct PooledConn {
  PooledConn() = default;
  PooledConn(const PooledConn&) = delete;
  PooledConn& operator=(const PooledConn&) = delete;
  ~PooledConn() {
    if (h1) asio::dispatch(home, [io = std::move(h1)]() mutable { io.reset(); });
  }
  asio::any_io_executor home;
  Clock::time_point idle_since;
  std::unique_ptr<io::ExtendedConnIo> h1;
  beast::flat_buffer h1_buf;
  bool reusable = false;
};

// Runs `op` on `home`, hopping over from another executor when need be.
template <class T>
io::Task<T> run_on(asio::any_io_executor home, io::Task<T> op) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  if (here == home) co_return co_await std::move(op);
  co_return co_await asio::co_spawn(home, std::move(op), asio::use_awaitable);
}

io::Task<DnsResult<DohResponse>> h1_get(PooledConn& c, std::string head) {
  auto [wec, wn] = co_await asio::async_write(*c.h1, asio::buffer(head), as_result);
  if (wec) co_return http_error(wec.message());
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  // A declared length past the cap fails with the head; a body without one
  // fails once it passes the cap, with no more of it read.
  parser.body_limit(kDohMaxBody);
  auto [rec, rn] = co_await http::async_read(*c.h1, c.h1_buf, parser, as_result);
  if (rec == asio::error::timed_out) co_return fail_with(BaseError::timeout());
  if (rec == http::error::body_limit) {
    // Whatever else the server sends is refused too: the connection is not
    // to read on through its release.
    c.h1->abort();
    co_return body_too_large();
  }
  if (rec) co_return http_error(rec.message());
  c.reusable = parser.keep_alive();
  auto res = parser.release();
  co_return DohResponse{static_cast<std::uint16_t>(res.result_int()), std::move(res.body())};
}

class DohHttpConnection final : public DohConnection, public std::enable_shared_from_this<DohHttpConnection> {
 public:
  DohHttpConnection(std::vector<std::string> alpn, rt::DialerPtr dialer, tls::TlsStreamConnectorPtr tls,
                    bool skip_cert_verify, std::chrono::nanoseconds timeout)
      : alpn_(std::move(alpn)),
        dialer_(std::move(dialer)),
        tls_(std::move(tls)),
        skip_(skip_cert_verify),
        timeout_(timeout) {}
  ~DohHttpConnection() override {
    if (h2_) h2_->close();
  }

  io::Task<DnsResult<DohResponse>> send(std::string url, HeaderList headers) override {
    auto parsed = fetch::parse_http_url(url);
    if (!parsed) co_return fail_with(BaseError::message("doh: build request: " + parsed.error()));
    for (const auto& [name, value] : headers)
      if (name.empty() || name.find_first_of(":\r\n ") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos)
        co_return fail_with(BaseError::message("doh: build request: invalid header " + name));
    auto self = shared_from_this();
    auto outcome = co_await io::with_timeout(self->request(std::move(*parsed), std::move(headers)), timeout_);
    if (!outcome) co_return fail_with(BaseError::timeout());
    co_return std::move(*outcome);
  }

 private:
  std::unique_ptr<PooledConn> take() {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    while (!pool_.empty()) {
      auto c = std::move(pool_.back());
      pool_.pop_back();
      if (now - c->idle_since < kDohIdleLimit) return c;
    }
    return nullptr;
  }

  void give_back(std::unique_ptr<PooledConn> c) {
    c->idle_since = Clock::now();
    std::lock_guard lock(mutex_);
    pool_.push_back(std::move(c));
  }

  struct Opened {
    std::shared_ptr<H2Connection> h2;
    std::unique_ptr<PooledConn> h1;
  };

  io::Task<DnsResult<Opened>> open(const fetch::HttpUrl& url) {
    const std::string authority =
        (url.ipv6_literal || url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" +
        std::to_string(url.port);
    auto conn = co_await dialer_->dial_context("tcp", authority);
    if (!conn) {
      if (base::is_timeout_error(*conn.error())) co_return fail_with(BaseError::timeout());
      co_return http_error(conn.error()->message());
    }
    auto secured = co_await tls_->connect(std::move(*conn), url.host, alpn_, skip_);
    if (!secured) {
      if (base::is_timeout_error(*secured.error())) co_return fail_with(BaseError::timeout());
      co_return http_error(secured.error()->message());
    }
    Opened out;
    auto home = co_await asio::this_coro::executor;
    if ((*secured)->alpn() == "h2") {
      out.h2 = std::make_shared<H2Connection>(home, std::move(*secured));
      out.h2->start();
    } else {
      out.h1 = std::make_unique<PooledConn>();
      out.h1->home = home;
      out.h1->h1 = std::make_unique<io::ExtendedConnIo>(home, std::move(*secured));
    }
    co_return std::move(out);
  }

  io::Task<DnsResult<DohResponse>> request(fetch::HttpUrl url, HeaderList headers) {
    const std::string host = url.ipv6_literal ? "[" + url.host + "]" : url.host;
    const std::string authority = url.port == 443 ? host : host + ":" + std::to_string(url.port);
    // A kept connection may have been closed by the server meanwhile: a
    // failure on one is tried again once on a new connection. A time-out
    // or an oversized answer came from a live server and is not.
    for (int attempt = 0;; ++attempt) {
      std::shared_ptr<H2Connection> h2;
      std::unique_ptr<PooledConn> h1;
      if (attempt == 0) {
        {
          std::lock_guard lock(mutex_);
          if (h2_ && h2_->usable()) h2 = h2_;
        }
        if (!h2) h1 = take();
      }
      const bool kept = h2 || h1;
      if (!kept) {
        auto fresh = co_await open(url);
        if (!fresh) co_return std::unexpected(std::move(fresh.error()));
        h2 = std::move(fresh->h2);
        h1 = std::move(fresh->h1);
        if (h2) {
          std::lock_guard lock(mutex_);
          h2_ = h2;
        }
      }
      DnsResult<DohResponse> r;
      if (h2) {
        r = co_await run_on(h2->home(), h2->get(authority, url.target, headers));
      } else {
        std::string head = "GET " + url.target + " HTTP/1.1\r\nHost: " + authority + "\r\n";
        for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
        head += "\r\n";
        h1->reusable = false;
        r = co_await run_on(h1->home, h1_get(*h1, std::move(head)));
        if (r && h1->reusable) give_back(std::move(h1));
      }
      if (!r && kept && !base::is_timeout_error(*r.error()) && r.error()->message() != too_large_text()) continue;
      co_return r;
    }
  }

  std::vector<std::string> alpn_;
  rt::DialerPtr dialer_;
  tls::TlsStreamConnectorPtr tls_;
  bool skip_;
  std::chrono::nanoseconds timeout_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<PooledConn>> pool_;  // idle HTTP/1.1 connections
  std::shared_ptr<H2Connection> h2_;               // the HTTP/2 connection, once there is one
};

}  // namespace

DohHttpConnector::DohHttpConnector(std::vector<std::string> alpn, rt::DialerPtr dialer, tls::TlsStreamConnectorPtr tls,
                                   bool skip_cert_verify, std::chrono::nanoseconds request_timeout)
    : alpn_(std::move(alpn)),
      dialer_(std::move(dialer)),
      tls_(std::move(tls)),
      skip_cert_verify_(skip_cert_verify),
      request_timeout_(request_timeout) {}

io::Task<DnsResult<DohConnectionPtr>> DohHttpConnector::connect() {
  co_return std::make_shared<DohHttpConnection>(alpn_, dialer_, tls_, skip_cert_verify_, request_timeout_);
}

}  // namespace vexa::dns
