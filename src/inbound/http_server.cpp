#include "inbound/http_server.hpp"

#include <sys/socket.h>

#include <array>

#include <boost/asio/this_coro.hpp>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "io/child_task.hpp"
#include "io/duplex_conn.hpp"
#include "io/syscall_step.hpp"
#include "proto/socks5.hpp"
#include "relay/relay.hpp"
#include "stream/stream_io.hpp"

namespace vexa::inbound {

using base::BaseError;
using base::Bytes;

namespace http1 = proto::http1;
using http1::declared_content_length;
using http1::DeclaredLength;
using http1::has_token;
using http1::parse_absolute_uri;
using http1::remove_hop_by_hop_headers;
using http1::remove_proxy_headers;
using http1::strip_default_http_port;

namespace {

// Piece of an upstream answer's body copied to the client at once: each
// piece costs a read and a write that may run on different workers, so
// small pieces make a big download slow.
constexpr std::size_t kForwardBodyChunk = 64 * 1024;

// The answer to one request.
struct Answer {
  // No answer at all: the connection closes without a word.
  bool silent = false;
  std::uint16_t status = 200;
  HeaderList headers;
  bool close = false;
  bool body_unfinished = false;
  // Written by this server, not passed on from an upstream.
  bool own = false;
  std::optional<std::uint64_t> content_length;
  std::unique_ptr<BodyReader> body;
};

Answer status_answer(std::uint16_t status, bool close = false) {
  Answer a;
  a.status = status;
  a.close = close;
  a.own = true;
  return a;
}

Answer no_answer() {
  Answer a;
  a.silent = true;
  return a;
}

std::string version_text(const RequestHead& r) { return http1::version_text(r.major, r.minor); }

// The status line and header lines of an answer to `req`, ending in the
// empty line.
std::string answer_head(const RequestHead& req, std::uint16_t status, const HeaderList& headers) {
  std::string head;
  http1::append_status_line(head, req.major, req.minor, status, http1::reason_phrase(status));
  http1::append_headers(head, headers);
  return head + "\r\n";
}

// Writes the answer; false when the connection is to end.
io::Task<bool> write_response(io::StreamConn& s, const RequestHead& req, bool keep_alive, Answer a) {
  bool close = true;
  if (keep_alive) {
    close = a.close;
    if (a.content_length && *a.content_length > 0) close = false;
    if (a.body && !a.content_length) close = true;
    if (a.body_unfinished) close = true;
  }
  if (!close) {
    a.headers.set("Proxy-Connection", "keep-alive");
    a.headers.set("Connection", "keep-alive");
    a.headers.set("Keep-Alive", "timeout=4");
    // Our own answers have no body; on a kept connection the client must
    // be told so, or it waits for a close that never comes. One that
    // closes keeps the bytes it has always had.
    if (a.own) a.headers.set("Content-Length", "0");
  }
  if (!co_await write_text(s, answer_head(req, a.status, a.headers))) co_return false;
  if (a.body) {
    std::array<std::uint8_t, kForwardBodyChunk> chunk{};
    for (;;) {
      auto n = co_await a.body->read(chunk);
      if (!n) co_return false;
      if (*n == 0) break;
      if (!co_await stream::write_all(s, std::span(chunk).first(*n))) co_return false;
    }
  }
  co_return !close;
}

// Accepted with the user name to record (empty unless verified), or the
// answer 407/403.
std::expected<std::string, std::uint16_t> authenticate(const RequestHead& req, const access::Authenticator* auth) {
  std::optional<std::string_view> credential;
  if (const auto* v = req.headers.get("Proxy-Authorization");
      v && v->size() > 6 && base::ascii_iequals(std::string_view(*v).substr(0, 6), "basic "))
    credential = std::string_view(*v).substr(6);
  if (!auth) return std::string();
  if (!credential) return std::unexpected(std::uint16_t{407});
  auto decoded = base::base64_decode_skipping(*credential);
  if (!decoded) return std::unexpected(std::uint16_t{403});
  const auto colon = std::find(decoded->begin(), decoded->end(), std::uint8_t{':'});
  if (colon == decoded->end()) return std::unexpected(std::uint16_t{403});
  std::string user =
      base::utf8_lossy(base::ConstByteSpan(decoded->data(), static_cast<std::size_t>(colon - decoded->begin())));
  std::string pass =
      base::utf8_lossy(base::ConstByteSpan(&*colon + 1, static_cast<std::size_t>(decoded->end() - colon - 1)));
  if (!auth->verify(user, pass)) return std::unexpected(std::uint16_t{403});
  return user;
}

std::string join_destination(std::string host, std::string port) { return base::join_host_port(host, port); }

Metadata http_metadata(base::ConstByteSpan dest, const base::SocketAddr& client, const io::StreamConn& s,
                       const ServeContext& ctx, std::string user) {
  auto md = for_inbound(dest, client, local_or_unspecified(s), constant::InboundType::Http, ctx.modifiers);
  md.inbound_user = std::move(user);
  return md;
}

io::Task<> serve_connect(const ServeContext& ctx, std::unique_ptr<io::PrefixedConn> s, const base::SocketAddr& client,
                         const RequestHead& req, std::string user) {
  if (!co_await write_text(*s, version_text(req) + " 200 Connection established\r\n\r\n")) {
    (void)s->close();
    co_return;
  }
  std::string_view target = req.target;
  std::string host, port;
  if (target.starts_with('[') && target.find(']') != std::string_view::npos) {
    const auto close = target.find(']');
    host = target.substr(1, close - 1);
    if (close + 1 < target.size() && target[close + 1] == ':') port = target.substr(close + 2);
  } else if (const auto colon = target.rfind(':'); colon != std::string_view::npos) {
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  } else {
    host = target;
  }
  if (port.empty()) port = "80";
  while (!host.empty() && host.back() == '.') host.pop_back();
  Metadata md;
  md.network = constant::NetworkKind::Tcp;
  md.type = constant::InboundType::Http;
  (void)md.set_remote_address(join_destination(host, port));
  set_source_addr(md, client);
  set_inbound_addr(md, local_or_unspecified(*s));
  apply_modifiers(md, ctx.modifiers);
  md.inbound_user = std::move(user);
  (void)s->set_deadline(std::nullopt);
  ctx.tunnel->handle_tcp(std::move(s), md);
}

io::Task<> serve_upgrade(const ServeContext& ctx, std::unique_ptr<io::PrefixedConn> s, const base::SocketAddr& client,
                         RequestHead req, std::string user) {
  remove_proxy_headers(req.headers);
  const auto* host_header = req.headers.get("Host");
  std::string dest_text = strip_default_http_port(host_header ? *host_header : "");
  if (!base::split_host_port(dest_text)) dest_text += ":80";
  const auto dest = proto::socks5::parse_addr(dest_text);
  if (!dest) {
    (void)s->close();
    co_return;
  }
  auto [mine, theirs] = io::DuplexConn::pair();
  (void)s->set_deadline(std::nullopt);
  ctx.tunnel->handle_tcp(std::move(theirs), http_metadata(*dest, client, *s, ctx, std::move(user)));
  const std::string head = http1::serialize(req);
  io::PrefixedConn upstream(std::move(mine));
  if (!co_await write_text(upstream, head)) {
    (void)s->close();
    co_return;
  }
  auto resp = co_await read_response_head(upstream);
  if (!resp) {
    (void)s->close();
    co_return;
  }
  remove_proxy_headers(resp->headers);
  if (!co_await write_text(*s, http1::serialize(*resp)) || resp->status != 101) {
    (void)s->close();
    co_return;
  }
  (void)co_await relay::relay_streams(*s, upstream);
}

// Whether the request announced a body (which an answer given without
// reading it leaves in the stream).
bool announces_body(const RequestHead& req) {
  if (req.headers.get("Transfer-Encoding")) return true;
  const auto length = declared_content_length(req.headers);
  return length.kind == DeclaredLength::Kind::Invalid || length.value > 0;
}

// Ends when the client has closed or reset its connection (true), or has
// sent more (false: it is still there, and its bytes stay unread). A
// stream that cannot tell counts as one still there.
io::Task<bool> client_left(io::PrefixedConn& s) {
  for (;;) {
    if (!co_await s.wait_readable()) co_return true;
    // None while bytes of it are kept here, which shows a live client.
    io::KernelStream* kernel = s.kernel_stream();
    if (!kernel) co_return false;
    const std::uint32_t mark = kernel->readiness_mark(io::Direction::Read);
    std::uint8_t byte;
    const auto peeked =
        io::syscall_step([&] { return ::recv(kernel->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT); });
    if (!peeked) {
      kernel->would_block(io::Direction::Read, mark);
      continue;
    }
    co_return !*peeked || **peeked == 0;
  }
}

// The wait for the upstream's answer, cut short when the client leaves:
// an origin that never answers would otherwise hold the client's socket
// and the tunnel's for as long as it stays silent. Closing the pipe ends
// the forwarder's wait, and the tunnel's end reads the end of the stream.
// A streamed body is read by the forwarder: the watch starts once `whole`
// says all of it has come (none: at once).
io::Task<std::pair<Result<ForwardResponse>, bool>> forward_watched(HttpForwarder& forwarder, ForwardRequest fwd,
                                                                   io::StreamConnPtr pipe, io::PrefixedConn& client,
                                                                   io::WakerPtr whole) {
  const io::SharedStreamConn shared = std::move(pipe);
  const auto ex = co_await boost::asio::this_coro::executor;
  struct Outcome {
    bool answered = false;  // the watch's own end, once aborted, is no departure
    bool left = false;
  } outcome;
  io::ChildTask<void> watcher(
      ex, [](io::PrefixedConn& c, io::SharedStreamConn p, io::WakerPtr w, Outcome& o) -> io::Task<> {
        if (w) co_await w->wait();
        if (o.answered) co_return;  // woken as the answer came
        if (co_await client_left(c) && !o.answered) {
          o.left = true;
          (void)p->close();
        }
      }(client, shared, std::move(whole), outcome));
  auto resp = co_await forwarder.forward(std::move(fwd), std::make_unique<io::SharedConn>(shared));
  outcome.answered = true;
  watcher.abort();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await watcher.join();
  co_await boost::asio::this_coro::throw_if_cancelled(true);
  co_return std::pair{std::move(resp), outcome.left};
}

// The plain path: the answer to write back.
io::Task<Answer> forward_plain(const ServeContext& ctx, io::PrefixedConn& s, const base::SocketAddr& client,
                               const RequestHead& req, std::string user) {
  const auto uri = parse_absolute_uri(req.target);
  if (!uri) co_return status_answer(400, announces_body(req));
  if (!ctx.forwarder) co_return status_answer(501, announces_body(req));
  // A body framed any other way than by Content-Length is not read: the
  // bytes left in the stream must not be taken for the next request.
  if (req.headers.get("Transfer-Encoding")) co_return status_answer(501, true);
  // Lengths that disagree (or one that is not a number) leave the body's
  // end unknown: refused, and the connection ends with it.
  const auto declared = declared_content_length(req.headers);
  if (declared.kind == DeclaredLength::Kind::Invalid) co_return status_answer(400, true);
  const std::uint64_t length = declared.value;
  RequestBody body;
  std::shared_ptr<std::atomic<std::uint64_t>> consumed;
  io::WakerPtr whole;
  if (length > 0 && length <= kMaxBufferedBody) {
    Bytes bytes(static_cast<std::size_t>(length));
    (void)s.set_read_deadline(ctx.handshake_timeout);
    if (auto r = co_await stream::read_full(s, bytes); !r) {
      // A client that stopped sending is not answered, as at every other
      // deadline; one whose body ended early is told.
      if (r.error().is(BaseError::Kind::Timeout)) co_return no_answer();
      co_return status_answer(400, true);
    }
    body = std::move(bytes);
  } else if (length > kMaxBufferedBody) {
    consumed = std::make_shared<std::atomic<std::uint64_t>>(0);
    whole = io::make_waker();
    body = StreamBody{&s, length, consumed, whole};
  }
  const std::string joined = join_destination(uri->host, uri->port);
  const auto dest = proto::socks5::parse_addr(joined);
  if (!dest) co_return status_answer(502, length > kMaxBufferedBody);
  (void)s.set_read_deadline(std::nullopt);

  auto [mine, theirs] = io::DuplexConn::pair();
  ctx.tunnel->handle_tcp(std::move(theirs), http_metadata(*dest, client, s, ctx, std::move(user)));
  ForwardRequest fwd;
  fwd.method = req.method;
  fwd.headers = req.headers;
  remove_hop_by_hop_headers(fwd.headers);
  for (auto& [n, v] : fwd.headers.entries())
    if (base::ascii_iequals(n, "Host")) v = strip_default_http_port(v);
  fwd.url = uri->scheme + "://" + joined + uri->path;
  fwd.major = req.major;
  fwd.minor = req.minor;
  fwd.body = std::move(body);
  // An HTTP/1.0 client is sent no interim answers: it would take one for
  // the answer.
  if (req.major > 1 || (req.major == 1 && req.minor >= 1)) {
    fwd.interim = [&s, &req](std::uint16_t status, HeaderList headers) -> io::Task<Result<>> {
      remove_hop_by_hop_headers(headers);
      co_return co_await write_text(s, answer_head(req, status, headers));
    };
  }
  auto [resp, client_gone] =
      co_await forward_watched(*ctx.forwarder, std::move(fwd), std::move(mine), s, std::move(whole));
  if (client_gone) co_return no_answer();
  const bool unfinished = consumed && consumed->load() < length;
  if (!resp) {
    auto a = status_answer(502);
    a.body_unfinished = unfinished;
    co_return a;
  }
  Answer a;
  a.status = resp->status;
  a.headers = std::move(resp->headers);
  remove_hop_by_hop_headers(a.headers);
  // 101 switches protocols only on the upgrade path; here it was not asked
  // for, and nothing after it could be read as HTTP.
  a.close = resp->close || resp->status == 101;
  a.content_length = resp->content_length;
  a.body = std::move(resp->body);
  a.body_unfinished = unfinished;
  co_return a;
}

}  // namespace

io::Task<> serve_http_conn(ServeContextPtr ctx, io::StreamConnPtr stream, base::SocketAddr client,
                           access::AuthenticatorStorePtr store, base::Bytes read_ahead) {
  const access::AuthenticatorPtr auth = store->get();
  auto s = std::make_unique<io::PrefixedConn>(std::move(stream), std::move(read_ahead));
  for (;;) {
    (void)s->set_read_deadline(ctx->handshake_timeout);
    auto req = co_await read_request_head(*s, ctx->head_bytes.get());
    if (!req) {
      (void)s->close();
      co_return;
    }
    const auto* pc = req->headers.get("Proxy-Connection");
    const bool keep_alive = pc && base::ascii_iequals(base::trim(*pc), "keep-alive");
    auto user = authenticate(*req, auth.get());
    if (!user) {
      Answer a = status_answer(user.error(), announces_body(*req));
      if (user.error() == 407) a.headers.add("Proxy-Authenticate", "Basic");
      if (!co_await write_response(*s, *req, keep_alive, std::move(a))) {
        (void)s->close();
        co_return;
      }
      continue;
    }
    if (req->method == "CONNECT") co_return co_await serve_connect(*ctx, std::move(s), client, *req, std::move(*user));
    if (has_token(req->headers.get("Connection"), "upgrade"))
      co_return co_await serve_upgrade(*ctx, std::move(s), client, std::move(*req), std::move(*user));
    auto answer = co_await forward_plain(*ctx, *s, client, *req, std::move(*user));
    if (answer.silent || !co_await write_response(*s, *req, keep_alive, std::move(answer))) {
      (void)s->close();
      co_return;
    }
  }
}

net::ConnectionHandler http_connection_handler(std::shared_ptr<const HttpListenerState> state) {
  return [state = std::move(state)](io::StreamConnPtr stream, const base::SocketAddr& client) {
    auto store = access::admit_client(state->store, state->gate, client.ip);
    if (!store) {
      (void)stream->close();
      return;
    }
    // On the worker that accepted it, where its socket is registered: each
    // worker has an accept loop of its own, so the work spreads without a
    // hop to another thread.
    state->context->runtime->spawn_detached_here(
        serve_http_conn(state->context, std::move(stream), client, std::move(store)));
  };
}

}  // namespace vexa::inbound
