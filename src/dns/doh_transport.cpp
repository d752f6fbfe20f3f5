#include "dns/doh_transport.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <variant>

#include "dns/udp_tcp_client.hpp"
#include "rt/ext_io.hpp"
#include "rt/http_get.hpp"

namespace vexa::dns {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using base::BaseError;
using Clock = std::chrono::steady_clock;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;

std::unexpected<Error> http_error(const std::string& text) {
  return fail_with(BaseError::message("doh http error: " + text));
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// One HTTP/2 session over a TLS stream, driven by the request that holds
// it: nghttp2 keeps the protocol state, the request moves the bytes.
class H2Session {
 public:
  H2Session() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Session() { nghttp2_session_del(session_); }
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  bool usable() const {
    return !broken_ && (nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0);
  }

  io::Task<DnsResult<DohResponse>> get(io::StreamConn& stream, const std::string& authority, const std::string& path,
                                       const DohHeaders& headers) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", "GET"}, {":scheme", "https"}, {":authority", authority}, {":path", path}};
    for (const auto& [name, value] : headers) fields.emplace_back(lower(name), value);
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    current_ = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    if (current_ < 0) co_return http_error(nghttp2_strerror(current_));
    status_ = 0;
    body_.clear();
    done_ = false;
    reset_code_ = 0;
    std::vector<std::uint8_t> buf(kReadChunk);
    for (;;) {
      for (;;) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) co_return fail(nghttp2_strerror(static_cast<int>(n)));
        if (n == 0) break;
        if (auto w = co_await dns_write_all(stream, {data, static_cast<std::size_t>(n)}); !w)
          co_return fail_io(w.error());
      }
      if (done_) break;
      if (!usable()) co_return fail("connection closed by the server");
      auto n = co_await stream.read(buf);
      if (!n) co_return fail_io(n.error());
      if (*n == 0) co_return fail("connection closed by the server");
      if (const auto r = nghttp2_session_mem_recv(session_, buf.data(), *n); r < 0)
        co_return fail(nghttp2_strerror(static_cast<int>(r)));
    }
    if (reset_code_ != 0 || status_ == 0) co_return fail(std::string("stream closed: ") + nghttp2_http2_strerror(reset_code_));
    co_return DohResponse{static_cast<std::uint16_t>(status_), std::move(body_)};
  }

 private:
  std::unexpected<Error> fail(const std::string& text) {
    broken_ = true;
    return http_error(text);
  }
  std::unexpected<Error> fail_io(const BaseError& e) {
    broken_ = true;
    if (base::is_timeout_error(e)) return fail_with(BaseError::timeout());
    return http_error(e.message());
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != self->current_) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    if (n == ":status") {
      int v = 0;
      for (std::size_t i = 0; i < valuelen; ++i) v = v * 10 + (value[i] - '0');
      self->status_ = v;
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                     std::size_t len, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (stream_id == self->current_) self->body_.insert(self->body_.end(), data, data + len);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (stream_id == self->current_) {
      self->done_ = true;
      self->reset_code_ = error_code;
    }
    return 0;
  }

  nghttp2_session* session_ = nullptr;
  std::int32_t current_ = -1;
  int status_ = 0;
  Bytes body_;
  bool done_ = false;
  std::uint32_t reset_code_ = 0;
  bool broken_ = false;
};

// One pooled connection: a TLS stream speaking HTTP/2, or an HTTP/1.1 one
// read through Beast (whose adapter, like the session, stays on the
// executor it was made on).
struct PooledConn {
  PooledConn() = default;
  PooledConn(const PooledConn&) = delete;
  PooledConn& operator=(const PooledConn&) = delete;
  ~PooledConn() {
    if (h1) asio::dispatch(home, [io = std::move(h1)]() mutable { io.reset(); });
  }
  asio::any_io_executor home;
  Clock::time_point idle_since;
  std::unique_ptr<tls::TlsStream> h2_stream;
  std::unique_ptr<H2Session> h2;
  std::unique_ptr<rt::ExtendedConnIo> h1;
  beast::flat_buffer h1_buf;
  bool reusable = false;
};

io::Task<DnsResult<DohResponse>> h1_get(PooledConn& c, std::string head) {
  auto [wec, wn] = co_await asio::async_write(*c.h1, asio::buffer(head), as_result);
  if (wec) co_return http_error(wec.message());
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  parser.body_limit(boost::none);
  auto [rec, rn] = co_await http::async_read(*c.h1, c.h1_buf, parser, as_result);
  if (rec == asio::error::timed_out) co_return fail_with(BaseError::timeout());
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

  io::Task<DnsResult<DohResponse>> send(std::string url, DohHeaders headers) override {
    using namespace asio::experimental::awaitable_operators;
    auto parsed = rt::parse_http_url(url);
    if (!parsed) co_return fail_with(BaseError::message("doh: build request: " + parsed.error()));
    for (const auto& [name, value] : headers)
      if (name.empty() || name.find_first_of(":\r\n ") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
        co_return fail_with(BaseError::message("doh: build request: invalid header " + name));
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout_);
    auto self = shared_from_this();
    auto outcome = co_await (self->request(std::move(*parsed), std::move(headers)) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return fail_with(BaseError::timeout());
    co_return std::move(std::get<0>(outcome));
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

  io::Task<DnsResult<std::unique_ptr<PooledConn>>> open(const rt::HttpUrl& url) {
    const std::string authority = (url.ipv6_literal || url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) +
                                  ":" + std::to_string(url.port);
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
    auto c = std::make_unique<PooledConn>();
    c->home = co_await asio::this_coro::executor;
    if ((*secured)->alpn() == "h2") {
      c->h2_stream = std::move(*secured);
      c->h2 = std::make_unique<H2Session>();
    } else {
      c->h1 = std::make_unique<rt::ExtendedConnIo>(c->home, std::move(*secured));
    }
    co_return std::move(c);
  }

  io::Task<DnsResult<DohResponse>> request(rt::HttpUrl url, DohHeaders headers) {
    const std::string host = url.ipv6_literal ? "[" + url.host + "]" : url.host;
    const std::string authority = url.port == 443 ? host : host + ":" + std::to_string(url.port);
    // A pooled connection may have been closed by the server meanwhile: a
    // failure on one is tried again once on a new connection.
    for (int attempt = 0;; ++attempt) {
      auto c = attempt == 0 ? take() : nullptr;
      const bool pooled = c != nullptr;
      if (!c) {
        auto fresh = co_await open(url);
        if (!fresh) co_return std::unexpected(std::move(fresh.error()));
        c = std::move(*fresh);
      }
      DnsResult<DohResponse> r;
      if (c->h2) {
        r = co_await c->h2->get(*c->h2_stream, authority, url.target, headers);
        c->reusable = r.has_value() && c->h2->usable();
      } else {
        std::string head = "GET " + url.target + " HTTP/1.1\r\nHost: " + authority + "\r\n";
        for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
        head += "\r\n";
        c->reusable = false;
        // Beast's adapter stays on the executor it was made on.
        auto op = h1_get(*c, std::move(head));
        const asio::any_io_executor here = co_await asio::this_coro::executor;
        if (here == c->home) {
          r = co_await std::move(op);
        } else {
          r = co_await asio::co_spawn(c->home, std::move(op), asio::use_awaitable);
        }
      }
      if (!r && pooled) continue;
      if (r && c->reusable) give_back(std::move(c));
      co_return r;
    }
  }

  std::vector<std::string> alpn_;
  rt::DialerPtr dialer_;
  tls::TlsStreamConnectorPtr tls_;
  bool skip_;
  std::chrono::nanoseconds timeout_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<PooledConn>> pool_;
};

}  // namespace

DohHttpConnector::DohHttpConnector(std::vector<std::string> alpn, rt::DialerPtr dialer,
                                   tls::TlsStreamConnectorPtr tls, bool skip_cert_verify,
                                   std::chrono::nanoseconds request_timeout)
    : alpn_(std::move(alpn)),
      dialer_(std::move(dialer)),
      tls_(std::move(tls)),
      skip_cert_verify_(skip_cert_verify),
      request_timeout_(request_timeout) {}

io::Task<DnsResult<DohConnectionPtr>> DohHttpConnector::connect() {
  co_return std::make_shared<DohHttpConnection>(alpn_, dialer_, tls_, skip_cert_verify_, request_timeout_);
}

}  // namespace vexa::dns
