/*
 * Opens the connections an XHTTP carrier needs and starts its stream over them. tcp_tls_connect
 * packs a dialer, an address and optional TLS into a callable that opens a new connection on each
 * call. dial_xhttp either leaves connecting to the pooled dial or runs the carrier's main callable
 * once and hands over the result.
 */
#include "outbound/vless/xhttp_carrier.hpp"

#include "tls/stream/client_connect.hpp"

namespace vexa::outbound::vless {

using base::BaseError;
using base::fail;

namespace {

// The parameters are taken by value so that the coroutine owns them: the callable that started it
// may be gone before a suspended dial resumes.
io::Task<base::Result<io::StreamConnPtr>> tcp_tls(rt::DialerPtr dialer, std::string addr,
                                                  std::optional<options::ServerTls> tls) {
  auto tcp = co_await dialer->dial_context("tcp", addr);
  if (!tcp) co_return fail(BaseError::message(addr + " connect error: " + tcp.error()->message()));
  if (!tls) co_return std::move(*tcp);
  auto secured = co_await tls::stream::client_connect(std::move(*tcp), tls->config, tls->server_name);
  if (!secured)
    co_return fail(
        BaseError::extended(addr + " connect error", std::make_shared<BaseError>(std::move(secured.error()))));
  co_return io::StreamConnPtr(std::move(*secured));
}

// The layer's text after the server's: an extended error here would read
// cause first.
BaseError named(const std::string& addr, const BaseError& cause) {
  return BaseError::message(addr + " connect error: " + cause.message());
}

}  // namespace

h2::xhttp::Connect tcp_tls_connect(rt::DialerPtr dialer, std::string addr, std::optional<options::ServerTls> tls) {
  return
      [dialer = std::move(dialer), addr = std::move(addr), tls = std::move(tls)] { return tcp_tls(dialer, addr, tls); };
}

io::Task<base::Result<io::StreamConnPtr>> dial_xhttp(const XhttpCarrier& carrier, const std::string& addr,
                                                     rt::RuntimeRandPtr rand) {
  // The upload pool alone selects the pooled path. Without a download side the upload shaping
  // serves both directions, and the download pool is passed as null if unset.
  if (carrier.upload_pool) {
    const h2::xhttp::Side& down = carrier.download ? carrier.download->side : carrier.upload;
    auto stream = co_await h2::xhttp::dial_pooled(*carrier.upload_pool, carrier.upload, carrier.download_pool.get(),
                                                  down, std::move(rand));
    if (!stream) co_return fail(named(addr, stream.error()));
    co_return stream;
  }
  auto main = co_await carrier.main();
  // Passed on unwrapped, since a connect built by tcp_tls_connect already names the server and
  // `named` would repeat it.
  if (!main) co_return fail(std::move(main.error()));
  auto stream = co_await h2::xhttp::dial_direct(std::move(*main), carrier.upload,
                                                carrier.download ? &*carrier.download : nullptr, std::move(rand));
  if (!stream) co_return fail(named(addr, stream.error()));
  co_return stream;
}

}  // namespace vexa::outbound::vless
