/*
 * Runs a TLS client session over a connection the caller hands in. connect checks its inputs,
 * takes a shared context from context_for, wraps the connection in a stream, sets the server name
 * on the session and only then shakes hands; the stream is returned only if all of that worked.
 * Reads and writes on the finished stream go through at_home, which moves them to the executor the
 * session was made on. The connector's cached contexts are guarded by its mutex, and each stream
 * keeps its own reference to the one it uses.
 */
#include "tls/openssl_connector.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "base/ip.hpp"
#include "io/ext_io.hpp"

namespace vexa::tls {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using base::BaseError;
using base::IoError;
using base::IoErrorKind;
using boost::system::error_code;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// A failure of a stream operation under TLS, as a connection error: the
// inner connection's own kinds come back as they went in; the TLS library's
// own failures carry its text.
BaseError stream_error(const error_code& ec, const std::string& detail = {}) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return BaseError::eof();
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::not_connected)
    return BaseError::closed();
  if (ec == asio::error::timed_out) return BaseError::timeout();
  if (ec == asio::error::operation_aborted) return BaseError::canceled();
  // The reset, timeout and cancel codes above are in the system category too, so they must be
  // matched first or they would come out as plain errno errors.
  if (ec.category() == boost::system::system_category()) return BaseError::from_errno(ec.value());
  if (ec.category() == io::conn_error_category()) return BaseError::message(ec.message());
  std::string text = ec.message();
  if (!detail.empty()) text += ": " + detail;
  return BaseError::io(IoError::with_message(IoErrorKind::InvalidData, std::move(text)));
}

base::ErrorPtr boxed(BaseError e) { return std::make_shared<BaseError>(std::move(e)); }

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  // ERR_get_error took the oldest entry of this thread's queue; the rest is dropped so that a
  // later failure does not report it as its own.
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The TLS session and the adapter beneath it belong to the executor the
// stream was made on: every operation runs there (hopping over when the
// caller is elsewhere, as with a pooled stream picked up by another task),
// and so does the teardown, so no two threads ever touch the session.
class OpensslTlsStream final : public TlsStream {
 public:
  OpensslTlsStream(asio::any_io_executor ex, io::StreamConnPtr inner, std::shared_ptr<ssl::context> ctx)
      : ex_(ex),
        inner_(inner.get()),
        local_(inner->local_addr()),
        remote_(inner->remote_addr()),
        core_(std::make_unique<Core>(std::move(ctx), io::ExtendedConnIo(ex, std::move(inner)))) {}

  ~OpensslTlsStream() override {
    // Runs at once when already on the executor, otherwise later; the lambda owns the core, so the
    // session can outlive this object until its turn comes.
    asio::dispatch(ex_, [core = std::move(core_)]() mutable { core.reset(); });
  }

  SSL* native() { return core_->stream.native_handle(); }

  // Runs on the stream's own executor, which is where it is made.
  io::Task<io::Result<>> handshake() {
    auto [ec] = co_await core_->stream.async_handshake(ssl::stream_base::client, as_result);
    if (ec) {
      std::string detail;
      // The library's error says only that the check failed; the verify result says why, for
      // example an expired certificate.
      if (const long verify = SSL_get_verify_result(native()); verify != X509_V_OK)
        detail = X509_verify_cert_error_string(verify);
      (void)inner_->close();
      co_return base::fail(stream_error(ec, detail));
    }
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    // The name points into the session and has no terminating zero, so it is copied by length. It
    // is null when no protocol was chosen, and alpn_ then stays empty.
    SSL_get0_alpn_selected(native(), &proto, &len);
    if (proto != nullptr) alpn_.assign(reinterpret_cast<const char*>(proto), len);
    co_return io::Result<>{};
  }

  std::string_view alpn() const override { return alpn_; }

  io::Task<io::Result<std::size_t>> read(io::ByteSpan out) override {
    if (out.empty()) co_return std::size_t{0};
    co_return co_await at_home(read_some(*core_, out));
  }

  io::Task<io::Result<>> read_buffer(io::Buffer& buf) override {
    auto room = buf.free_bytes();
    // A full buffer counts as success with nothing read, so the caller must make room before it
    // calls again.
    if (room.empty()) co_return io::Result<>{};
    auto n = co_await read(room);
    if (!n) co_return base::fail(std::move(n.error()));
    buf.extend(*n);
    co_return io::Result<>{};
  }

  io::Task<io::Result<std::size_t>> write(io::ConstByteSpan in) override {
    if (in.empty()) co_return std::size_t{0};
    co_return co_await at_home(write_some(*core_, in));
  }

  // Unlike write, this finishes only when the whole buffer is sent or an error occurs. The buffer
  // moves into the coroutine, which keeps its bytes alive meanwhile.
  io::Task<io::Result<>> write_buffer(io::Buffer buf) override {
    co_return co_await at_home(write_all(*core_, std::move(buf)));
  }

  io::Result<> close() override { return inner_->close(); }
  io::Result<> abort() override { return inner_->abort(); }
  std::optional<base::SocketAddr> local_addr() const override { return local_; }
  std::optional<base::SocketAddr> remote_addr() const override { return remote_; }
  io::Result<> set_deadline(io::OptDuration d) override { return inner_->set_deadline(d); }
  io::Result<> set_read_deadline(io::OptDuration d) override { return inner_->set_read_deadline(d); }
  io::Result<> set_write_deadline(io::OptDuration d) override { return inner_->set_write_deadline(d); }
  io::CloseWrite* as_close_write() override { return nullptr; }

 private:
  struct Core {
    Core(std::shared_ptr<ssl::context> c, io::ExtendedConnIo io) : ctx(std::move(c)), stream(std::move(io), *ctx) {}
    // The SSL object holds a reference of its own on the OpenSSL context;
    // this keeps the Asio wrapper alive as long as the session.
    std::shared_ptr<ssl::context> ctx;
    // Must follow ctx: it is built from *ctx and has to be destroyed before it.
    ssl::stream<io::ExtendedConnIo> stream;
  };

  // Tasks start only when awaited, so building the operation on the caller's executor does not yet
  // touch the session. On the same executor it is simply awaited; otherwise it is spawned on ex_
  // and the caller resumes on its own executor with the result.
  template <class T>
  io::Task<T> at_home(io::Task<T> op) {
    // Named: a temporary in a co_await expression may be destroyed twice.
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    if (here == ex_) co_return co_await std::move(op);
    co_return co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }

  static io::Task<io::Result<std::size_t>> read_some(Core& core, io::ByteSpan out) {
    auto [ec, n] = co_await core.stream.async_read_some(asio::buffer(out.data(), out.size()), as_result);
    // Bytes that came with the failure still count.
    if (ec && n == 0) co_return base::fail(stream_error(ec));
    co_return n;
  }

  static io::Task<io::Result<std::size_t>> write_some(Core& core, io::ConstByteSpan in) {
    auto [ec, n] = co_await core.stream.async_write_some(asio::buffer(in.data(), in.size()), as_result);
    if (ec) co_return base::fail(stream_error(ec));
    co_return n;
  }

  static io::Task<io::Result<>> write_all(Core& core, io::Buffer buf) {
    const auto bytes = buf.data();
    auto [ec, n] = co_await asio::async_write(core.stream, asio::buffer(bytes.data(), bytes.size()), as_result);
    if (ec) co_return base::fail(stream_error(ec));
    co_return io::Result<>{};
  }

  asio::any_io_executor ex_;
  // Owned by the adapter inside core_, which lives as long as this.
  io::StreamConn* inner_;
  std::optional<base::SocketAddr> local_;
  std::optional<base::SocketAddr> remote_;
  std::string alpn_;
  // Declared last because members are built in this order: the constructor moves the inner
  // connection into the core after inner_, local_ and remote_ have been taken from it.
  std::unique_ptr<Core> core_;
};

}  // namespace

std::expected<std::shared_ptr<ssl::context>, base::ErrorPtr> OpensslTlsConnector::context_for(
    const std::vector<std::string>& alpn, bool skip_cert_verify) {
  // Outside the lock: the first use may load the default store.
  verify::RootCertStorePtr store = roots_ ? roots_->current() : nullptr;
  std::lock_guard lock(mutex_);
  // A new store drops every cached context. Sessions already running keep theirs through their own
  // shared pointer. Without roots_ both sides stay null and nothing is dropped.
  if (store != contexts_store_) {
    contexts_.clear();
    contexts_store_ = store;
  }
  ContextKey key{alpn, skip_cert_verify};
  if (auto it = contexts_.find(key); it != contexts_.end()) return it->second;
  std::string wire;
  // Each protocol is 1 to 255 bytes: the connect checked them.
  for (const auto& p : alpn) {
    // One length byte goes before each name: h2 and http/1.1 become 02 h2 08 http/1.1, 12 bytes in
    // all.
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return std::unexpected(boxed(BaseError::message(std::string("tls context: ") + e.what())));
  }
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  if (skip_cert_verify) {
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  } else if (store) {
    X509_STORE* anchors = store->x509_store();
    if (anchors == nullptr) return std::unexpected(boxed(BaseError::message("tls roots: " + openssl_error_text())));
    SSL_CTX_set1_cert_store(c, anchors);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  } else {
    // The system roots, or SSL_CERT_FILE / SSL_CERT_DIR when set.
    if (SSL_CTX_set_default_verify_paths(c) != 1)
      return std::unexpected(boxed(BaseError::message("tls roots: " + openssl_error_text())));
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  }
  // This call returns 0 on success, the reverse of its neighbours. With an empty list it is
  // skipped and no ALPN is offered.
  if (!wire.empty() && SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(wire.data()),
                                               static_cast<unsigned>(wire.size())) != 0)
    return std::unexpected(boxed(BaseError::message("tls alpn: " + openssl_error_text())));
  // Reached only by a fully set up context; a failure above caches nothing, and the next connect
  // tries again.
  contexts_.emplace(std::move(key), ctx);
  return ctx;
}

io::Task<ConnectResult> OpensslTlsConnector::connect(io::StreamConnPtr inner, std::string server_name,
                                                     std::vector<std::string> alpn, bool skip_cert_verify) {
  // connect owns the connection from here, so each early return closes it.
  auto name = check_connect_inputs(server_name, alpn);
  if (!name) {
    (void)inner->close();
    co_return std::unexpected(boxed(std::move(name.error())));
  }
  auto ctx = context_for(alpn, skip_cert_verify);
  if (!ctx) {
    (void)inner->close();
    co_return std::unexpected(ctx.error());
  }
  // The session is bound to the executor connect runs on, so the name setup and the handshake
  // below can use it directly, without at_home.
  auto stream = std::make_unique<OpensslTlsStream>(co_await asio::this_coro::executor, std::move(inner), *ctx);
  SSL* s = stream->native();
  bool set_up = true;
  if (const base::IpAddr* ip = name->ip()) {
    if (!skip_cert_verify) set_up = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), ip->to_string().c_str()) == 1;
  } else {
    const std::string& dns = *name->dns_name();
    set_up = SSL_set_tlsext_host_name(s, dns.c_str()) == 1;
    if (set_up && !skip_cert_verify) {
      // A wildcard has to fill its whole label: *.example.com can match, w*.example.com cannot.
      SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      set_up = SSL_set1_host(s, dns.c_str()) == 1;
    }
  }
  if (!set_up) {
    (void)stream->close();
    co_return std::unexpected(boxed(BaseError::message("tls server name: " + openssl_error_text())));
  }
  // handshake has already closed the connection when it fails.
  if (auto r = co_await stream->handshake(); !r) co_return std::unexpected(boxed(std::move(r.error())));
  co_return TlsStreamPtr(std::move(stream));
}

}  // namespace vexa::tls
