/*
 * Splits a host and path into the parts of an HTTP/2 PUT request, runs the client handshake over
 * the given connection, sends the request head and returns the request stream as a connection. The
 * URI is checked before the handshake, so a bad one puts nothing on the wire.
 */
#include "h2/transport.hpp"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <string>

#include "h2/connection.hpp"
#include "h2/request_stream.hpp"

namespace vexa::h2::transport {

namespace {

using base::fail;

// A byte no URI carries: a control byte, a space or past ASCII.
bool bad_uri_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b >= 0x7F;
}

}  // namespace

io::Task<base::Result<io::StreamConnPtr>> dial(io::StreamConnPtr conn, std::string_view host, std::string_view path) {
  // Both addresses are read here because the handshake below takes the connection over.
  const auto local = conn->local_addr();
  const auto remote = conn->remote_addr();
  // The URI is the host and the path as they stand, nothing between them:
  // its authority runs to the first '/', '?' or '#'.
  const std::string uri = std::string(host) + std::string(path.empty() ? "/" : path);
  // Host "h" with path "/x?y#z" gives authority "h" and target "/x?y". Path "?q" gives target
  // "/?q", since a target has to start with a slash.
  const auto cut = uri.find_first_of("/?#");
  const std::string authority = uri.substr(0, cut);
  std::string target = cut == std::string::npos ? "/" : uri.substr(cut);
  target = target.substr(0, target.find('#'));
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  if (authority.empty() || std::ranges::any_of(uri, bad_uri_byte))
    co_return fail(base::message("h2 build request: invalid uri https://" + uri));

  auto h2 =
      co_await Connection::handshake(Role::Client, std::move(conn), Settings{.max_frame_size = kCarrierFrameSize});
  if (!h2) co_return fail(base::message("h2 handshake: " + h2.error().message()));
  // The links built below take this handle, so the connection stays up while the returned stream
  // connection holds it.
  std::shared_ptr<Connection> shared(std::move(*h2));
  auto stream = shared->request({{":method", "PUT"},
                                 {":scheme", "https"},
                                 {":authority", authority},
                                 {":path", target},
                                 {"accept-encoding", "identity"},
                                 {"user-agent", "Go-http-client/2.0"}},
                                false);
  if (!stream) co_return fail(base::message("h2 send_request: " + stream.error().message()));
  co_return std::make_unique<RequestStreamConn>(kH2Stream, std::move(*stream),
                                                StreamLinks{std::move(shared), nullptr, local, remote, true});
}

}  // namespace vexa::h2::transport
