#include "inbound/socks_server.hpp"

#include <array>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/wire.hpp"
#include "inbound/http_server.hpp"
#include "io/kernel_read.hpp"
#include "io/kernel_write.hpp"
#include "io/prefixed_conn.hpp"
#include "proto/socks5.hpp"
#include "rt/dial_guard.hpp"
#include "stream/stream_io.hpp"

namespace vexa::inbound {

namespace socks5 = proto::socks5;

std::shared_ptr<const void> UdpAssociations::hold(const base::IpAddr& ip) {
  const auto key = ip.unmap();
  {
    std::lock_guard lock(mutex_);
    ++live_[key];
  }
  return std::shared_ptr<const void>(nullptr, [self = shared_from_this(), key](const void*) {
    std::lock_guard lock(self->mutex_);
    auto it = self->live_.find(key);
    if (it != self->live_.end() && --it->second == 0) self->live_.erase(it);
  });
}

bool UdpAssociations::contains(const base::IpAddr& ip) const {
  std::lock_guard lock(mutex_);
  return live_.contains(ip.unmap());
}

namespace {

using base::BaseError;
using base::Bytes;

// What a handshake read takes from the client at most: a greeting, a
// login or a request in one read. Bytes past the handshake (a client that
// sends its payload without waiting for the reply) stay in front of the
// stream.
constexpr std::size_t kHandshakeReadAhead = 512;

std::string lossy(base::ConstByteSpan b) { return base::utf8_lossy(b); }

// A failure reply (bound address 0.0.0.0:0), and the handshake's error.
io::Task<Result<Socks5Request>> refuse(io::StreamConn& s, std::uint8_t code) {
  const Bytes refused{5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  (void)co_await stream::write_all(s, refused);
  co_return base::fail(socks5::socks_error(code));
}

// Whether a CONNECT names, as an address, this host's loopback or
// unspecified address for a client that is not on loopback. Such a request
// gets reply 2 before anything is dialled: the client learns why instead of
// a success reply and a close once the direct dial refuses it. Names are
// left to the dial, which sees what they resolve to.
bool names_loopback_off_loopback(const Bytes& dest, const base::IpAddr& client) {
  if (!rt::is_off_loopback(client)) return false;
  auto md = from_socks_addr(dest);
  if (!md.destination_ip && !md.host.empty()) md.destination_ip = base::IpAddr::parse(md.host);
  return md.destination_ip && !rt::loopback_reach_allowed(client, *md.destination_ip);
}

io::Task<Result<>> write_pair(io::StreamConn& s, std::uint8_t first, std::uint8_t second) {
  const std::array<std::uint8_t, 2> bytes{first, second};
  co_return co_await stream::write_all(s, bytes);
}

// The next `out.size()` bytes, when the wrapper in front of the socket
// already keeps them all: a message the client sent whole is taken without
// a read or a coroutine of its own. False leaves everything unread.
bool take_kept(io::PrefixedConn* kept, base::ByteSpan out) {
  if (kept == nullptr || kept->unread().size() < out.size()) return false;
  std::copy_n(kept->unread().begin(), out.size(), out.begin());
  kept->consume(out.size());
  return true;
}

// A request's command bytes and address, when they are all kept; nullopt
// leaves them unread (cut, or an ATYP the step-by-step reads refuse).
std::optional<Bytes> take_kept_request(io::PrefixedConn* kept, std::array<std::uint8_t, 3>& cmd) {
  if (kept == nullptr) return std::nullopt;
  const auto bytes = kept->unread();
  if (bytes.size() <= cmd.size()) return std::nullopt;
  const auto len = socks5::declared_addr_len(bytes.subspan(cmd.size()));
  if (!len || bytes.size() < cmd.size() + *len) return std::nullopt;
  std::copy_n(bytes.begin(), cmd.size(), cmd.begin());
  Bytes dest(bytes.begin() + cmd.size(), bytes.begin() + static_cast<std::ptrdiff_t>(cmd.size() + *len));
  kept->consume(cmd.size() + *len);
  return dest;
}

// How much of a reply one send took at once from the wrapper's socket (a
// reply of a few bytes nearly always goes whole); the rest, and any
// failure, is left for the stream's own write.
std::size_t send_now(io::PrefixedConn* kept, base::ConstByteSpan bytes) {
  io::KernelStream* socket = kept ? kept->write_socket() : nullptr;
  if (socket == nullptr || socket->closed()) return 0;
  const std::array<base::ConstByteSpan, 1> parts{bytes};
  auto took = io::write_now_gathered(*socket, parts);
  return took && *took ? **took : 0;
}

// RFC 1929 exchange; the verified name, or empty when `auth` is none (any
// credentials pass, and the name stays unverified).
io::Task<Result<std::string>> socks5_user_pass(io::StreamConn& s, const access::Authenticator* auth) {
  std::array<std::uint8_t, 255> field{};
  std::array<std::uint8_t, 2> head{};
  if (auto r = co_await stream::read_full(s, head); !r) co_return base::fail(r.error());
  const std::size_t ulen = head[1];
  if (ulen == 0) {
    (void)co_await write_pair(s, 1, 1);
    co_return base::fail(socks5::auth_failed());
  }
  if (auto r = co_await stream::read_full(s, std::span(field).first(ulen)); !r) co_return base::fail(r.error());
  std::string user = lossy(std::span(field).first(ulen));
  std::uint8_t plen = 0;
  auto n = co_await s.read(std::span(&plen, 1));
  if (!n) co_return base::fail(n.error());
  if (*n == 0) co_return base::fail(BaseError::eof());
  if (plen == 0) {
    (void)co_await write_pair(s, 1, 1);
    co_return base::fail(socks5::auth_failed());
  }
  if (auto r = co_await stream::read_full(s, std::span(field).first(plen)); !r) co_return base::fail(r.error());
  const std::string pass = lossy(std::span(field).first(plen));
  if (auth && !auth->verify(user, pass)) {
    (void)co_await write_pair(s, 1, 1);
    co_return base::fail(socks5::auth_failed());
  }
  if (auto r = co_await write_pair(s, 1, 0); !r) co_return base::fail(r.error());
  co_return auth ? std::move(user) : std::string();
}

// Bytes before a 0 byte, one read per byte so nothing after it is taken
// (the stream beneath reads ahead: these reads cost no call each).
io::Task<Result<std::string>> read_until_nul(io::StreamConn& s) {
  std::string out;
  for (;;) {
    std::uint8_t b = 0;
    auto n = co_await s.read(std::span(&b, 1));
    if (!n) co_return base::fail(n.error());
    if (*n == 0) co_return base::fail(BaseError::eof());
    if (b == 0)
      co_return base::utf8_lossy(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
    if (out.size() == kMaxSocks4Field) co_return base::fail(BaseError::message("socks4: field too long"));
    out.push_back(static_cast<char>(b));
  }
}

// `kept`: the wrapper `s` is when the caller has one, whose kept bytes and
// socket the handshake's messages then use directly; null reads and writes
// everything through `s`.
io::Task<Result<Socks5Request>> handshake5(io::StreamConn& s, io::PrefixedConn* kept, access::AuthenticatorPtr auth,
                                           UdpAssociations* udp, const base::IpAddr& client) {
  std::array<std::uint8_t, 255> methods{};
  std::array<std::uint8_t, 2> head{};
  if (!take_kept(kept, head)) {
    if (auto r = co_await stream::read_full(s, head); !r) co_return base::fail(r.error());
  }
  const std::size_t nmethods = head[1];
  if (!take_kept(kept, std::span(methods).first(nmethods))) {
    if (auto r = co_await stream::read_full(s, std::span(methods).first(nmethods)); !r)
      co_return base::fail(r.error());
  }

  Socks5Request req;
  // Without users, a client that offers user/password alone goes through
  // the exchange and any credentials pass; the server never answers 0xFF.
  const bool user_pass = auth || (nmethods == 1 && methods[0] == 2);
  const std::array<std::uint8_t, 2> method{5, static_cast<std::uint8_t>(user_pass ? 2 : 0)};
  if (const std::size_t sent = send_now(kept, method); sent < method.size()) {
    if (auto r = co_await stream::write_all(s, std::span(method).subspan(sent)); !r) co_return base::fail(r.error());
  }
  if (user_pass) {
    auto user = co_await socks5_user_pass(s, auth.get());
    if (!user) co_return base::fail(user.error());
    req.user = std::move(*user);
  }

  std::array<std::uint8_t, 3> cmd{};
  // A client that waited for the method reply sends its request now: one
  // read ahead brings it whole as a rule.
  if (kept != nullptr && kept->unread().empty()) {
    if (auto r = co_await kept->peek(); !r) co_return base::fail(r.error());
  }
  if (auto dest = take_kept_request(kept, cmd)) {
    req.dest = std::move(*dest);
  } else {
    if (auto r = co_await stream::read_full(s, cmd); !r) co_return base::fail(r.error());
    std::array<std::uint8_t, socks5::kMaxAddrLen> scratch{};
    auto read = co_await stream::socks5::read_addr(s, scratch);
    if (!read) co_return base::fail(read.error());
    req.dest = std::move(*read);
  }
  req.command = cmd[1];
  if (req.command != kSocks5Connect && req.command != kSocks5UdpAssociate)
    co_return base::fail(socks5::socks_error(socks5::kReplyCommandNotSupported));
  const auto local = s.local_addr();
  if (!local) co_return base::fail(socks5::socks_error(socks5::kReplyAddressNotSupported));
  if (req.command == kSocks5UdpAssociate && !udp) co_return co_await refuse(s, socks5::kReplyCommandNotSupported);
  if (req.command == kSocks5Connect && names_loopback_off_loopback(req.dest, client))
    co_return co_await refuse(s, socks5::kReplyNotAllowed);
  if (req.command == kSocks5UdpAssociate) req.association = udp->hold(client);
  Bytes reply;
  reply.reserve(3 + 19);
  base::WireWriter out(reply);
  out.u8(5).u8(0).u8(0);
  proto::socks::write_ip(out, local->ip, local->port);
  if (const std::size_t sent = send_now(kept, reply); sent < reply.size()) {
    if (auto r = co_await stream::write_all(s, std::span(reply).subspan(sent)); !r) co_return base::fail(r.error());
  }
  co_return req;
}

}  // namespace

io::Task<Result<Socks5Request>> socks5_handshake(io::StreamConn& s, access::AuthenticatorPtr auth, UdpAssociations* udp,
                                                 const base::IpAddr& client) {
  return handshake5(s, nullptr, std::move(auth), udp, client);
}

io::Task<Result<Socks5Request>> socks5_handshake(io::PrefixedConn& s, access::AuthenticatorPtr auth,
                                                 UdpAssociations* udp, const base::IpAddr& client) {
  return handshake5(s, &s, std::move(auth), udp, client);
}

io::Task<Result<Socks4Request>> socks4_handshake(io::StreamConn& s, access::AuthenticatorPtr auth) {
  std::array<std::uint8_t, 8> head{};
  if (auto r = co_await stream::read_full(s, head); !r) co_return base::fail(r.error());
  if (head[0] != 4) co_return base::fail(BaseError::message("version code mismatched"));
  if (head[1] != 1) co_return base::fail(BaseError::message("command not supported"));
  auto user = co_await read_until_nul(s);
  if (!user) co_return base::fail(user.error());
  std::string host;
  if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0) {
    auto h = co_await read_until_nul(s);
    if (!h) co_return base::fail(h.error());
    host = std::move(*h);
  }
  const std::uint16_t port = base::wire::load_be16(std::span(head).subspan(2));
  if (host.empty()) host = base::IpAddr::v4(head[4], head[5], head[6], head[7]).to_string();
  Socks4Request req{base::join_host_port(host, std::to_string(port)), {}};

  const bool granted = !auth || auth->verify(*user, "");
  std::array<std::uint8_t, 8> reply = head;
  reply[0] = 0;
  reply[1] = granted ? 90 : 93;
  auto w = co_await stream::write_all(s, reply);
  if (!granted)
    co_return base::fail(
        BaseError::message("request rejected because the client program and identd report different user-ids"));
  if (!w) co_return base::fail(w.error());
  if (auth) req.user = std::move(*user);
  co_return req;
}

namespace {

// What the client has sent by now, from one read of the socket that does
// not wait: a client writes its greeting as soon as it has connected, so as
// a rule it is there once the connection is accepted. Nothing when the read
// would have waited (or there is no bare socket), an empty result when it
// met the end of the stream or a failure.
std::optional<Result<Bytes>> take_sent(io::StreamConn& s) {
  io::KernelStream* socket = s.kernel_stream();
  if (socket == nullptr || socket->closed()) return std::nullopt;
  std::array<std::uint8_t, kHandshakeReadAhead> scratch;
  auto got = io::read_now(*socket, scratch);
  if (!got) return std::nullopt;
  if (!*got) return base::fail(std::move(got->error()));
  if (**got == 0) return base::fail(BaseError::eof());
  return Bytes(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(**got));
}

// Holds a UDP association open until the client ends its control
// connection; what it sends there is read and dropped.
io::Task<> hold_association(io::StreamConn& s) {
  std::array<std::uint8_t, 4096> discard{};
  for (;;) {
    auto n = co_await s.read(discard);
    if (!n || *n == 0) co_return;
  }
}

// The handshakes read the version byte again through `s`; once they are
// done, a client that waited for each answer has nothing left unread there
// and the tunnel gets the stream beneath.
io::Task<> serve_socks5(std::shared_ptr<const SocksListenerState> st, std::unique_ptr<io::PrefixedConn> s,
                        base::SocketAddr client, access::AuthenticatorPtr auth) {
  auto req = co_await socks5_handshake(*s, auth, st->udp ? st->associations.get() : nullptr, client.ip);
  if (!req) {
    (void)s->close();
    co_return;
  }
  (void)s->set_deadline(std::nullopt);
  const auto& ctx = *st->context;
  if (req->command == kSocks5UdpAssociate) {
    co_await hold_association(*s);
    req->association.reset();
    (void)s->close();
    co_return;
  }
  auto md = for_inbound(req->dest, client, local_or_unspecified(*s), constant::InboundType::Socks5, ctx.modifiers);
  md.inbound_user = std::move(req->user);
  ctx.tunnel->handle_tcp(io::PrefixedConn::unwrap(std::move(s)), md);
}

io::Task<> serve_socks4(std::shared_ptr<const SocksListenerState> st, std::unique_ptr<io::PrefixedConn> s,
                        base::SocketAddr client, access::AuthenticatorPtr auth) {
  auto req = co_await socks4_handshake(*s, auth);
  if (!req) {
    (void)s->close();
    co_return;
  }
  (void)s->set_deadline(std::nullopt);
  const auto& ctx = *st->context;
  const Bytes dest = socks5::parse_addr(req->dest).value_or(Bytes{});
  auto md = for_inbound(dest, client, local_or_unspecified(*s), constant::InboundType::Socks4, ctx.modifiers);
  md.inbound_user = std::move(req->user);
  ctx.tunnel->handle_tcp(io::PrefixedConn::unwrap(std::move(s)), md);
}

io::Task<> serve_socks_conn(std::shared_ptr<const SocksListenerState> st, io::StreamConnPtr s, base::SocketAddr client,
                            access::AuthenticatorStorePtr store) {
  (void)s->set_deadline(st->context->handshake_timeout);
  // The first read takes what the client sent, a whole greeting as a rule,
  // once it is there (a connection that sends nothing holds no buffer); the
  // handshake's later fields come out of what the wrapper reads ahead. A
  // failed or ended first read closes the connection, as the wrapper's
  // would.
  std::unique_ptr<io::PrefixedConn> conn;
  Result<std::uint8_t> first = base::fail(BaseError::eof());
  {
    // Counted with the heads being read: a burst of connections that send
    // nothing is a burst all the same.
    const rt::ByteBudget::Hold waiting(st->context->head_bytes.get());
    auto sent = take_sent(*s);
    if (sent && !*sent) {
      (void)s->close();
      co_return;
    }
    conn = std::make_unique<io::PrefixedConn>(std::move(s), sent ? std::move(**sent) : Bytes{}, kHandshakeReadAhead);
    if (sent) {
      first = conn->unread().front();
    } else if (auto ready = co_await conn->wait_readable(); !ready) {
      // The read above found nothing: waiting first spares the wrapper's
      // read a second look at an empty socket.
      first = base::fail(std::move(ready.error()));
    } else {
      first = co_await conn->peek();
    }
  }
  if (!first) {
    (void)conn->close();
    co_return;
  }
  if (*first == 5) co_return co_await serve_socks5(st, std::move(conn), client, store->get());
  if (*first == 4) co_return co_await serve_socks4(st, std::move(conn), client, store->get());
  if (!st->mixed) {
    (void)conn->close();
    co_return;
  }
  auto [stream, ahead] = io::PrefixedConn::take_apart(std::move(conn));
  s = std::move(stream);
  // The HTTP server keeps a read deadline of its own for each head; a
  // write deadline left from here would cut off any answer that has to
  // wait for the client to read once it passes (a slow download).
  (void)s->set_write_deadline(std::nullopt);
  // What was read goes into the HTTP server's own read-ahead: one wrapper
  // over the stream, which a tunnel sheds once it has been read. Named:
  // co_await temporaries (README).
  co_await serve_http_conn(st->context, std::move(s), client, std::move(store), std::move(ahead));
}

}  // namespace

net::ConnectionHandler socks_connection_handler(std::shared_ptr<const SocksListenerState> state) {
  return [state = std::move(state)](io::StreamConnPtr stream, const base::SocketAddr& client) {
    auto store = access::admit_client(state->store, state->gate, client.ip);
    if (!store) {
      (void)stream->close();
      return;
    }
    // On the worker that accepted it, where its socket is registered: each
    // worker has an accept loop of its own, so the work spreads without a
    // hop to another thread.
    state->context->runtime->spawn_detached_here(serve_socks_conn(state, std::move(stream), client, std::move(store)));
  };
}

}  // namespace vexa::inbound
