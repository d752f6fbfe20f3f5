// bench-anytls-server: the far end of the TLS-carried client benchmarks,
// on the product's own TLS server engine: AnyTLS sessions (the prologue
// checked, then Syn, Push and Fin frames, each stream relayed to the
// loopback target its first bytes name, or echoed when they name the
// UDP-over-TCP marker), Trojan (the request header checked, then a relay)
// and, as the yardstick those two are held to, SOCKS5 without
// authentication in TLS. Connections are spread over
// several single-thread workers, as the daemon spreads its own, so that
// the server keeps up with a client that runs on several cores.
//
//   bench-anytls-server anytls|trojan|socks5 PASSWORD PORT CERT KEY
//
// The server sends no ServerSettings, so the client expects no SynAck
// (the first version of the protocol). On SIGTERM or SIGINT it prints
// the payload bytes it relayed from its targets and its CPU seconds per
// GiB of them.
#include <atomic>
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/wire.hpp"
#include "crypto/digest.hpp"
#include "crypto/hash.hpp"
#include "io/semaphore.hpp"
#include "net/listener.hpp"
#include "net/tcp_conn.hpp"
#include "outbound/trojan/password.hpp"
#include "proto/anytls/anytls.hpp"
#include "proto/socks/addr.hpp"
#include "proto/uot/uot.hpp"
#include "relay/relay.hpp"
#include "rt/worker_loops.hpp"
#include "srv_sockets.hpp"
#include "stream/stream_io.hpp"
#include "support/test_runtime.hpp"
#include "tls/keys/provider.hpp"
#include "tls/stream/server_accept.hpp"

namespace {

namespace asio = boost::asio;
namespace anytls = vexa::proto::anytls;
using vexa::base::Bytes;
using vexa::base::ConstByteSpan;
using vexa::io::StreamConn;
using vexa::io::StreamConnPtr;
using vexa::io::Task;

struct Shared {
  std::string mode;
  std::string password;
  vexa::tls::stream::ServerTlsAcceptorPtr acceptor;
  std::atomic<std::uint64_t> relayed{0};
};

// Counts what the targets send back.
class RelayedCount final : public vexa::relay::TrafficObserver {
 public:
  explicit RelayedCount(std::atomic<std::uint64_t>& relayed) : relayed_(relayed) {}
  void uploaded(std::uint64_t) override {}
  void downloaded(std::uint64_t n) override { relayed_.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t>& relayed_;
};

// The loopback connection to the SOCKS5 address `addr` (a name goes to
// 127.0.0.1); null when it cannot be had.
Task<StreamConnPtr> connect_target(ConstByteSpan addr) {
  vexa::base::WireReader in(addr);
  const auto parts = vexa::proto::socks::read_addr_parts(in);
  if (!parts) co_return nullptr;
  asio::ip::address ip = asio::ip::address_v4::loopback();
  if (parts->atyp == vexa::proto::socks::kAtypIpv4 && parts->host.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), parts->host.data(), 4);
    ip = asio::ip::address_v4(b);
  } else if (parts->atyp == vexa::proto::socks::kAtypIpv6 && parts->host.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), parts->host.data(), 16);
    ip = asio::ip::address_v6(b);
  }
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect({ip, parts->port}, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return nullptr;
  co_return vexa::net::RuntimeTcpConn::create(std::move(socket), false);
}

Task<void> relay_to(Shared& shared, StreamConn& client, ConstByteSpan addr) {
  auto target = co_await connect_target(addr);
  if (!target) co_return;
  RelayedCount count(shared.relayed);
  (void)co_await vexa::relay::relay_streams(client, *target, &count);
}

Task<void> serve_trojan(Shared& shared, StreamConn& client) {
  Bytes head(56 + 2 + 1);
  if (!co_await vexa::stream::read_full(client, head)) co_return;
  if (std::string(head.begin(), head.begin() + 56) != vexa::outbound::trojan::hex_sha224(shared.password)) co_return;
  Bytes scratch(vexa::proto::socks::kMaxAddrLen);
  auto addr = co_await vexa::stream::socks5::read_addr(client, scratch);
  Bytes crlf(2);
  if (!addr || !co_await vexa::stream::read_full(client, crlf)) co_return;
  co_await relay_to(shared, client, *addr);
}

Task<void> serve_socks5(Shared& shared, StreamConn& client) {
  Bytes greeting(2);
  if (!co_await vexa::stream::read_full(client, greeting) || greeting[0] != 5) co_return;
  Bytes methods(greeting[1]);
  static constexpr std::uint8_t kNoAuth[] = {5, 0};
  if (!co_await vexa::stream::read_full(client, methods) || !co_await vexa::stream::write_all(client, kNoAuth))
    co_return;
  Bytes request(3);
  Bytes scratch(vexa::proto::socks::kMaxAddrLen);
  if (!co_await vexa::stream::read_full(client, request) || request[1] != 1) co_return;
  auto addr = co_await vexa::stream::socks5::read_addr(client, scratch);
  static constexpr std::uint8_t kGranted[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  if (!addr || !co_await vexa::stream::write_all(client, kGranted)) co_return;
  co_await relay_to(shared, client, *addr);
}

// One AnyTLS session: the frame loop reads the carrier, each stream's
// target is read by a task of its own; their frames go out one at a time.
class AnyTlsSession : public std::enable_shared_from_this<AnyTlsSession> {
 public:
  // The stream tasks hold the session, and so the carrier, until they end.
  AnyTlsSession(Shared& shared, std::shared_ptr<StreamConn> carrier, const asio::any_io_executor& ex)
      : shared_(shared), carrier_(std::move(carrier)), ex_(ex), write_lock_(ex, 1) {}

  Task<void> run() {
    Bytes buf(64 * 1024);
    anytls::FrameReader frames;
    for (bool open = true; open;) {
      auto n = co_await carrier_->read(buf);
      if (!n || *n == 0) break;
      frames.feed(ConstByteSpan(buf.data(), *n));
      while (open) {
        auto frame = frames.next();
        if (!frame) break;
        open = co_await take(*frame);
      }
    }
    write_lock_.close();
    for (auto& [id, s] : streams_)
      if (s.target) (void)s.target->close();
    streams_.clear();
    (void)carrier_->close();
  }

 private:
  struct Stream {
    Bytes head;  // the address's bytes while they are coming
    std::shared_ptr<StreamConn> target;
    // To the UDP-over-TCP marker: after its request, every packet goes
    // back as it came, as from the address it was sent to (an echo).
    bool datagrams = false;
    bool echoing = false;
  };

  // A datagram stream's bytes: its request taken from the front, then all
  // of them back. False ends the session (a malformed request).
  Task<bool> echo(std::uint32_t id, Stream& s, ConstByteSpan payload) {
    if (s.echoing) co_return co_await send(anytls::FrameCommand::Push, id, payload);
    s.head.insert(s.head.end(), payload.begin(), payload.end());
    if (s.head.size() < 2) co_return true;
    const auto addr = vexa::proto::socks::declared_addr_len(ConstByteSpan(s.head).subspan(1));
    if (!addr) co_return false;
    if (s.head.size() < 1 + *addr) co_return true;
    s.echoing = true;
    const Bytes rest(s.head.begin() + static_cast<std::ptrdiff_t>(1 + *addr), s.head.end());
    s.head = {};
    co_return rest.empty() || co_await send(anytls::FrameCommand::Push, id, rest);
  }

  static bool is_datagram_marker(ConstByteSpan addr) {
    const std::string_view marker = vexa::proto::uot::kMarkerV2;
    return addr.size() == marker.size() + 4 && addr[0] == vexa::proto::socks::kAtypDomain && addr[1] == marker.size() &&
           std::equal(marker.begin(), marker.end(), addr.begin() + 2);
  }

  Task<bool> take(anytls::FrameReader::Frame& frame) {
    const auto id = frame.header.stream_id;
    switch (static_cast<anytls::FrameCommand>(frame.header.command)) {
      case anytls::FrameCommand::Syn: streams_[id]; break;
      case anytls::FrameCommand::Push: {
        const auto it = streams_.find(id);
        if (it == streams_.end()) break;
        Stream& s = it->second;
        if (s.datagrams) {
          if (!co_await echo(id, s, frame.payload)) co_return false;
          break;
        }
        if (s.target) {
          // The stream's task may drop it from the map meanwhile.
          const auto target = s.target;
          if (!co_await vexa::stream::write_all(*target, frame.payload)) (void)target->close();
          break;
        }
        s.head.insert(s.head.end(), frame.payload.begin(), frame.payload.end());
        const auto need = vexa::proto::socks::declared_addr_len(s.head);
        if (!need) co_return false;
        if (s.head.size() < *need) break;
        if (is_datagram_marker(ConstByteSpan(s.head).first(*need))) {
          s.datagrams = true;
          const Bytes rest(s.head.begin() + static_cast<std::ptrdiff_t>(*need), s.head.end());
          s.head = {};
          if (!co_await echo(id, s, rest)) co_return false;
          break;
        }
        auto target = co_await connect_target(s.head);
        if (!target) {
          co_await send(anytls::FrameCommand::Fin, id, {});
          streams_.erase(id);
          break;
        }
        s.target = std::move(target);
        const auto held = s.target;
        const Bytes rest(s.head.begin() + static_cast<std::ptrdiff_t>(*need), s.head.end());
        s.head = {};
        vexa::io::spawn_detached_task(ex_, downstream(id, held));
        if (!rest.empty() && !co_await vexa::stream::write_all(*held, rest)) (void)held->close();
        break;
      }
      case anytls::FrameCommand::Fin: {
        const auto it = streams_.find(id);
        if (it != streams_.end() && it->second.target) (void)it->second.target->close();
        if (it != streams_.end()) streams_.erase(it);
        break;
      }
      default: break;
    }
    co_return true;
  }

  // The target's bytes as Push frames, then a Fin.
  Task<void> downstream(std::uint32_t id, std::shared_ptr<StreamConn> target) {
    auto self = shared_from_this();
    Bytes buf(anytls::kMaxFramePayload);
    for (;;) {
      auto n = co_await target->read(buf);
      if (!n || *n == 0) break;
      if (!co_await send(anytls::FrameCommand::Push, id, ConstByteSpan(buf.data(), *n))) co_return;
      shared_.relayed.fetch_add(*n, std::memory_order_relaxed);
    }
    if (streams_.contains(id)) {
      streams_.erase(id);
      co_await send(anytls::FrameCommand::Fin, id, {});
    }
  }

  // One write per frame, as a server that puts each frame into one TLS
  // write does: the TLS stream writes each part of a gathered write as
  // records of its own, which would send the 7-byte head alone.
  Task<bool> send(anytls::FrameCommand command, std::uint32_t id, ConstByteSpan payload) {
    if (!co_await write_lock_.acquire()) co_return false;
    frame_.clear();
    anytls::append_frame(frame_, command, id, payload);
    const bool ok = static_cast<bool>(co_await vexa::stream::write_all(*carrier_, frame_));
    write_lock_.release();
    co_return ok;
  }

  Shared& shared_;
  std::shared_ptr<StreamConn> carrier_;
  asio::any_io_executor ex_;
  vexa::io::Semaphore write_lock_;
  Bytes frame_;  // the frame being written, under the write lock
  std::map<std::uint32_t, Stream> streams_;
};

Task<void> serve_anytls(Shared& shared, std::shared_ptr<StreamConn> carrier) {
  StreamConn& client = *carrier;
  Bytes head(32 + 2);
  if (!co_await vexa::stream::read_full(client, head)) co_return;
  std::uint8_t digest[32];
  vexa::crypto::hash(vexa::crypto::Digest::Sha256, vexa::base::text_bytes(shared.password), digest);
  if (std::memcmp(head.data(), digest, sizeof digest) != 0) co_return;
  Bytes padding(vexa::base::wire::load_be16(ConstByteSpan(head).subspan(32)));
  if (!co_await vexa::stream::read_full(client, padding)) co_return;
  auto session = std::make_shared<AnyTlsSession>(shared, std::move(carrier), co_await asio::this_coro::executor);
  co_await session->run();
}

Task<void> serve(Shared& shared, StreamConnPtr conn) {
  auto tls = co_await shared.acceptor->accept(std::move(conn));
  if (!tls) co_return;
  if (shared.mode == "anytls") {
    co_await serve_anytls(shared, std::move(*tls));
    co_return;
  }
  StreamConn& client = **tls;
  if (shared.mode == "trojan") {
    co_await serve_trojan(shared, client);
  } else {
    co_await serve_socks5(shared, client);
  }
  (void)client.close();
}

Task<void> accept_loop(Shared& shared, vexa::net::SharedStreamListener listener, asio::any_io_executor ex) {
  for (;;) {
    auto conn = co_await listener->accept();
    if (conn) vexa::io::spawn_detached_task(ex, serve(shared, std::move(conn->first)));
  }
}

std::string file_text(const char* path) {
  std::ostringstream out;
  out << std::ifstream(path).rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 6 ? argv[1] : "";
  if (mode != "anytls" && mode != "trojan" && mode != "socks5") {
    std::fprintf(stderr, "usage: bench-anytls-server anytls|trojan|socks5 PASSWORD PORT CERT KEY\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  vexa::bench::srv_block_stop_signals();
  Shared shared;
  shared.mode = mode;
  shared.password = argv[2];
  auto acceptor = vexa::tls::stream::ServerTlsFactory(vexa::tls::keys::aws_lc_provider())
                      .build(file_text(argv[4]), file_text(argv[5]), {}, "", "");
  if (!acceptor) {
    std::fprintf(stderr, "bench-anytls-server: the certificate and key give no TLS server\n");
    return 2;
  }
  shared.acceptor = *acceptor;

  const unsigned workers = std::max(4u, std::min(8u, std::thread::hardware_concurrency() / 2));
  vexa::testing::TestRuntime runtime(workers);
  const auto loops = vexa::rt::worker_loops(runtime.runtime_ptr());
  const vexa::base::SocketAddr addr{*vexa::base::IpAddr::parse("127.0.0.1"),
                                    static_cast<std::uint16_t>(std::atoi(argv[3]))};
  auto listeners = vexa::net::DefaultTcpListenFactory(loops.front()).listen_tcp_shared(addr, loops);
  if (!listeners) {
    std::fprintf(stderr, "bench-anytls-server: listen: %s\n", listeners.error().message().c_str());
    return 1;
  }
  for (std::size_t i = 0; i < listeners->size(); ++i)
    vexa::io::spawn_detached_task(loops[i], accept_loop(shared, (*listeners)[i], loops[i]));
  vexa::bench::srv_wait_for_stop();
  vexa::bench::srv_print_relayed("bench-anytls-server", shared.relayed.load());
  std::fflush(stdout);
  // Connection tasks may still run: leave without destroying what they use.
  std::_Exit(0);
}
