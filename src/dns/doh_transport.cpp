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

#include "dns/udp_tcp_client.hpp"
#include "fetch/direct_http_get.hpp"
#include "h2/connection.hpp"
#include "io/ext_io.hpp"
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

constexpr std::string_view kTooLarge = "doh: read body: response body too large";

std::unexpected<Error> body_too_large() { return fail_with(BaseError::message(std::string(kTooLarge))); }

// One HTTP/2 connection shared by every query of a pool, on the stream
// layer: each request is a stream of its own, and a body past the cap
// resets only that stream.
class H2Connection {
 public:
  explicit H2Connection(h2::ConnectionPtr conn) : conn_(std::move(conn)) {}

  // Whether new requests may start here (a stale answer only costs a
  // request that fails and is tried again).
  bool usable() const { return conn_->usable(); }
  void close() { conn_->close(); }

  io::Task<DnsResult<DohResponse>> get(std::string authority, std::string path, HeaderList headers) {
    std::vector<h2::Field> fields = {
        {":method", "GET"}, {":scheme", "https"}, {":authority", std::move(authority)}, {":path", std::move(path)}};
    for (auto& [name, value] : headers) fields.emplace_back(h2::field_name(name), std::move(value));
    // Dropped before its answer (the caller's time limit), the stream
    // resets itself so that the server stops working on it.
    auto stream = conn_->request(std::move(fields), true);
    if (!stream) co_return http_error(stream.error().message());
    auto head = co_await (*stream)->response();
    if (!head) co_return http_error(head.error().message());
    Bytes body;
    for (;;) {
      auto chunk = co_await (*stream)->next_chunk();
      if (!chunk) co_return fail_with(BaseError::message("doh: read body: " + chunk.error().message()));
      if (!*chunk) break;
      (*stream)->release((*chunk)->size());
      if ((*chunk)->size() > kDohMaxBody - body.size()) {
        (*stream)->reset(NGHTTP2_CANCEL);
        co_return body_too_large();
      }
      body.insert(body.end(), (*chunk)->begin(), (*chunk)->end());
    }
    co_return DohResponse{static_cast<std::uint16_t>(head->status), std::move(body)};
  }

 private:
  h2::ConnectionPtr conn_;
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
      auto conn = co_await h2::Connection::handshake(h2::Role::Client, std::move(*secured));
      if (!conn) co_return http_error(conn.error().message());
      out.h2 = std::make_shared<H2Connection>(std::move(*conn));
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
        r = co_await h2->get(authority, url.target, headers);
      } else {
        std::string head = "GET " + url.target + " HTTP/1.1\r\nHost: " + authority + "\r\n";
        for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
        head += "\r\n";
        h1->reusable = false;
        r = co_await run_on(h1->home, h1_get(*h1, std::move(head)));
        if (r && h1->reusable) give_back(std::move(h1));
      }
      if (!r && kept && !base::is_timeout_error(*r.error()) && r.error()->message() != kTooLarge) continue;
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
