/*
 * Accepts Trojan's multiplexed carrier over KCP on a loopback port and relays its streams to
 * loopback targets. A plain thread sorts incoming datagrams by client address and passes them
 * through a relay socket to that client's own KCP server; coroutines then check the carrier
 * request, open a smux session and serve its streams. Both sides share a State held by shared_ptr,
 * so detached coroutines can outlive the server object. Its mutex guards the records, which the
 * accessors copy out for the test thread.
 */
#include "support/trojan_kcp_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <mutex>

#include "base/wire.hpp"
#include "kcp/kcp_peers.hpp"
#include "mux/smux/session.hpp"
#include "support/test_runtime.hpp"
#include "support/trojan_server.hpp"
#include "support/udp_echo.hpp"

namespace vexa::testing {

namespace {
// 56 hex characters, CR LF, one command byte, four address bytes and CR LF: 56 + 2 + 1 + 4 + 2 =
// 65. The fixed offsets in carrier_problem depend on this sum.
constexpr std::size_t kCarrierLen = 65;
}

struct TrojanKcpServer::State {
  State(TestRuntime& rt, std::string password, kcp::KcpOptions kcp_options)
      : ex(rt.strand()),
        runtime(rt.runtime_ptr()),
        field(trojan_password_field(password)),
        options(std::move(kcp_options)) {}

  void problem(std::string text) {
    std::lock_guard lock(mutex);
    problems.push_back(std::move(text));
  }

  asio::any_io_executor ex;
  io::RuntimePtr runtime;
  std::string field;
  kcp::KcpOptions options;
  // Guards the four vectors below: coroutines append to them while the test's thread copies them.
  mutable std::mutex mutex;
  std::vector<std::string> headers;
  std::vector<TrojanKcpTarget> targets;
  std::vector<std::string> problems;
  // Only grows, so an index stored in a TrojanKcpTarget keeps naming the same session, even after
  // that session is closed.
  std::vector<std::shared_ptr<mux::smux::SmuxSession>> sessions;
};

namespace {

using State = TrojanKcpServer::State;
using asio::ip::tcp;

// Reads until the span is full, since one read may bring fewer bytes than asked. An error or a
// zero-byte read gives false; an empty span gives true without reading.
io::Task<bool> fill(io::StreamConn& s, base::ByteSpan out) {
  while (!out.empty()) {
    auto r = co_await s.read(out);
    if (!r || *r == 0) co_return false;
    out = out.subspan(*r);
  }
  co_return true;
}

io::Task<bool> send_all(io::StreamConn& s, base::ConstByteSpan in) {
  while (!in.empty()) {
    auto r = co_await s.write(in);
    // A write that takes nothing counts as failure, or the loop would never end.
    if (!r || *r == 0) co_return false;
    in = in.subspan(*r);
  }
  co_return true;
}

// The stream's first bytes: type, address, big-endian port, nothing more.
io::Task<std::optional<TrojanKcpTarget>> read_target(State& st, io::StreamConn& s) {
  // Two bytes can be read before the length is known: the type, and either the first address byte
  // or, for a name, its length.
  std::uint8_t head[2];
  if (!co_await fill(s, base::ByteSpan(head, 2))) co_return std::nullopt;
  TrojanKcpTarget t;
  t.atyp = head[0];
  base::Bytes rest;
  switch (head[0]) {
    case 1:
    case 4: {
      // One address byte is already in head[1], so IPv4 still needs 3 + 2 = 5 bytes and IPv6 15 +
      // 2 = 17, port included.
      rest.resize((head[0] == 1 ? 4 : 16) - 1 + 2);
      if (!co_await fill(s, rest)) co_return std::nullopt;
      // Puts that early byte back in front, so the address starts at rest[0] and the port stays in
      // the last two bytes.
      rest.insert(rest.begin(), head[1]);
      if (head[0] == 1) {
        asio::ip::address_v4::bytes_type b;
        std::copy_n(rest.begin(), 4, b.begin());
        t.host = asio::ip::make_address_v4(b).to_string();
      } else {
        asio::ip::address_v6::bytes_type b;
        std::copy_n(rest.begin(), 16, b.begin());
        t.host = asio::ip::make_address_v6(b).to_string();
      }
      break;
    }
    case 3:
      // The name and its port: for "localhost" 9 + 2 = 11 bytes.
      rest.resize(head[1] + 2u);
      if (!co_await fill(s, rest)) co_return std::nullopt;
      t.host.assign(rest.begin(), rest.end() - 2);
      break;
    default: st.problem("stream target: unknown address type " + std::to_string(head[0])); co_return std::nullopt;
  }
  t.port = base::wire::load_be16(base::ConstByteSpan(rest).last(2));
  co_return t;
}

// The client-to-target half of a relay, detached beside the loop in relay. It shares ownership of
// both ends because either half may finish first.
io::Task<void> to_target(std::shared_ptr<io::StreamConn> s, std::shared_ptr<tcp::socket> sock) {
  base::Bytes buf(16384);
  for (;;) {
    auto r = co_await s->read(buf);
    if (!r || *r == 0) break;
    boost::system::error_code ec;
    co_await asio::async_write(*sock, asio::buffer(buf.data(), *r), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  boost::system::error_code ignored;
  // Shuts down only the sending side: the target sees the end of its input and can still answer
  // through the same socket.
  sock->shutdown(tcp::socket::shutdown_send, ignored);
}

io::Task<void> relay(std::shared_ptr<State> st, std::size_t session, io::StreamConnPtr opened) {
  auto target = co_await read_target(*st, *opened);
  if (!target) co_return;
  target->session = session;
  {
    // Recorded before the loopback check and the connect, so a refused target also shows up in
    // targets().
    std::lock_guard lock(st->mutex);
    st->targets.push_back(*target);
  }
  boost::system::error_code ec;
  // make_address takes literals only, so localhost is mapped by hand. Other names set ec and are
  // reported like an address off loopback; nothing is resolved.
  const auto ip = asio::ip::make_address(target->host == "localhost" ? "127.0.0.1" : target->host, ec);
  if (ec || !ip.is_loopback()) {
    st->problem("target not on loopback: " + target->host);
    co_return;
  }
  auto sock = std::make_shared<tcp::socket>(st->ex);
  const tcp::endpoint to(ip, target->port);
  co_await sock->async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    st->problem("target refused: " + target->host + ":" + std::to_string(target->port));
    co_return;
  }
  // Two coroutines use the stream from here on, so its ownership becomes shared.
  std::shared_ptr<io::StreamConn> stream(std::move(opened));
  asio::co_spawn(st->ex, to_target(stream, sock), asio::detached);
  base::Bytes buf(16384);
  for (;;) {
    const std::size_t n =
        co_await sock->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0 || !co_await send_all(*stream, base::ConstByteSpan(buf).first(n))) break;
  }
  (void)stream->close();
}

// Gives the first deviation found, or an empty string for a correct request. The span must hold
// all 65 bytes, as the offsets are not checked here.
std::string carrier_problem(const std::string& field, base::ConstByteSpan h) {
  if (!std::equal(field.begin(), field.end(), h.begin())) return "wrong password";
  if (h[56] != 0x0D || h[57] != 0x0A) return "no CR LF after the password field";
  if (h[58] != 0x7F) return "carrier command " + std::to_string(h[58]);
  // Type 3 is a name; the next byte is its length, 0, and the last two are port 0.
  if (h[59] != 3 || h[60] != 0 || h[61] != 0 || h[62] != 0) return "carrier address is not the empty name";
  if (h[63] != 0x0D || h[64] != 0x0A) return "no CR LF after the address";
  return {};
}

io::Task<void> serve(std::shared_ptr<State> st, std::shared_ptr<KcpTestServer> kcp) {
  auto stream = co_await kcp->accept(st->options);
  base::Bytes head(kCarrierLen);
  if (!co_await fill(*stream, head)) {
    st->problem("carrier request cut");
    co_return;
  }
  {
    // Kept before the check, so a rejected request can still be inspected; one cut short is not
    // kept.
    std::lock_guard lock(st->mutex);
    st->headers.emplace_back(head.begin(), head.end());
  }
  if (auto p = carrier_problem(st->field, head); !p.empty()) {
    st->problem(std::move(p));
    co_return;
  }
  auto session = mux::smux::SmuxSession::server(std::move(stream), st->ex, st->runtime);
  std::size_t index = 0;
  {
    // Index and insertion share one lock, so the number handed to relay is this session's own
    // place in the vector.
    std::lock_guard lock(st->mutex);
    index = st->sessions.size();
    st->sessions.push_back(session);
  }
  while (auto s = co_await session->accept()) asio::co_spawn(st->ex, relay(st, index, std::move(*s)), asio::detached);
}

}  // namespace

TrojanKcpServer::TrojanKcpServer(TestRuntime& rt, std::string password, kcp::KcpOptions options)
    : state_(std::make_shared<State>(rt, std::move(password), std::move(options))) {
  fd_ = bound_loopback_udp(&port_);
  // Started last, because demux uses fd_ and state_ from its first round.
  demux_ = std::thread([this] { demux(); });
}

TrojanKcpServer::~TrojanKcpServer() {
  stop_ = true;
  // The thread polls and sends on fd_, so it must have ended before that descriptor is closed. It
  // notices stop_ after at most about one poll timeout.
  demux_.join();
  close_sessions();
  ::close(fd_);
}

// Every client address gets a KCP server of its own, behind a socket that
// carries its datagrams there and the answers back.
void TrojanKcpServer::demux() {
  struct Client {
    sockaddr_in address;
    int relay;
  };
  std::vector<Client> clients;
  std::uint8_t buf[65536];
  while (!stop_) {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    for (const auto& c : clients) fds.push_back({c.relay, POLLIN, 0});
    // The 100 ms limit bounds how long a change of stop_ goes unseen; a timeout or an error just
    // starts another round.
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    if (fds[0].revents != 0) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      auto it = std::find_if(clients.begin(), clients.end(), [&](const Client& c) {
        return c.address.sin_port == from.sin_port && c.address.sin_addr.s_addr == from.sin_addr.s_addr;
      });
      if (n >= 0 && it == clients.end()) {
        auto kcp = std::make_shared<KcpTestServer>(state_->ex);
        std::uint16_t unused = 0;
        const int relay = bound_loopback_udp(&unused);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kcp->port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(relay, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // The coroutine takes its own share of kcp, which keeps the KCP server alive after this
        // block ends.
        asio::co_spawn(state_->ex, serve(state_, kcp), asio::detached);
        // The iterator now names the new client, so its first datagram is forwarded by the same
        // send as later ones.
        it = clients.insert(clients.end(), {from, relay});
      }
      if (n >= 0) ::send(it->relay, buf, static_cast<std::size_t>(n), 0);
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (fds[i + 1].revents == 0) continue;
      const auto n = ::recv(clients[i].relay, buf, sizeof buf, 0);
      if (n >= 0)
        ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&clients[i].address),
                 sizeof clients[i].address);
    }
  }
  for (const auto& c : clients) ::close(c.relay);
}

std::vector<std::string> TrojanKcpServer::carrier_headers() const {
  std::lock_guard lock(state_->mutex);
  return state_->headers;
}

std::vector<TrojanKcpTarget> TrojanKcpServer::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

std::vector<std::string> TrojanKcpServer::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}

void TrojanKcpServer::close_sessions() {
  std::vector<std::shared_ptr<mux::smux::SmuxSession>> sessions;
  {
    std::lock_guard lock(state_->mutex);
    // Closes a copy of the list, so the mutex is not held while session code runs. The list itself
    // stays, and the destructor goes through the same sessions again.
    sessions = state_->sessions;
  }
  for (const auto& s : sessions) s->close();
}

}  // namespace vexa::testing
