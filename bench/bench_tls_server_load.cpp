// What our TLS server keeps per connection and per cached session, counted
// by the wrapped malloc:
//
//   idle     1000 connections accepted on a worker, each through the server
//            handshake and one byte each way, then held: heap per
//            connection above the same connections held as plain TCP
//            (<= 12 KiB). The clients (OpenSSL's SSL_connect) run in a
//            process of their own, so none of their heap is counted.
//   cache    a full session cache (256 sessions, TLS 1.2 by session id and
//            TLS 1.3 by ticket) after more full handshakes than it holds:
//            its heap (<= 128 KiB).
//
//   serve    our acceptor on one worker, relaying to a plain origin, against
//            nginx `stream { listen ssl; proxy_pass origin; }` with one
//            worker, the same certificate and TLS 1.3: full handshakes per
//            second from 8 client threads (>= 1.0x nginx; CPU per handshake
//            printed), and one bulk download (>= 0.9x nginx).
//
//   bench-tls-server-load [--connections N] [--seconds N] [--mib N]
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "base/wire.hpp"
#include "counting_malloc.hpp"
#include "cpu_time.hpp"
#include "loopback_sockets.hpp"
#include "net/tcp_conn.hpp"
#include "process_tree.hpp"
#include "relay/relay.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"
#include "support/tls_certs.hpp"
#include "tls/keys/provider.hpp"
#include "tls/server/server_fixture.hpp"
#include "tls/stream/server_accept.hpp"
#include "tls_memory_pair.hpp"
#include "verdicts.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using vexa::bench::median_of;
using vexa::bench::process_cpu_seconds;
using vexa::bench::thread_cpu_seconds;
using vexa::io::Task;
using vexa::tls::handshake::testing::made_certs;

long long heap_in_use() { return static_cast<long long>(vexa::bench::g_in_use.load()); }

// The client process: `count` connections to `port`, each sending one byte
// and waiting for one back (through TLS 1.3 when `tls`), all held until the
// process is killed. Forked before any thread of the parent exists.
pid_t start_clients(std::uint16_t port, int count, bool tls) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  std::vector<int> fds;
  std::vector<SSL*> held;
  for (int i = 0; i < count; ++i) {
    const int fd = vexa::bench::connect_from(2 + i % 250, port);
    if (fd < 0) break;
    fds.push_back(fd);
    const char byte = 'i';
    char back = 0;
    if (tls) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      SSL_set_tlsext_host_name(ssl, "example.com");
      if (SSL_connect(ssl) != 1 || SSL_write(ssl, &byte, 1) != 1 || SSL_read(ssl, &back, 1) != 1) break;
      held.push_back(ssl);
    } else if (!vexa::bench::write_all(fd, &byte, 1) || !vexa::bench::read_exact(fd, &back, 1)) {
      break;
    }
  }
  for (;;) ::pause();
}

void stop_clients(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A blocking accept on the listener, then the socket as the runtime's TCP
// connection on this coroutine's worker.
Task<vexa::io::StreamConnPtr> accept_one(int listener) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) co_return nullptr;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex, asio::ip::tcp::v4(), fd);
  socket.non_blocking(true);
  co_return vexa::net::RuntimeTcpConn::create(std::move(socket), false);
}

// One byte read and one written back: the connection has carried data
// both ways before it idles.
Task<bool> echo_one(vexa::io::StreamConn& conn) {
  std::uint8_t byte = 0;
  auto got = co_await conn.read(vexa::base::ByteSpan(&byte, 1));
  if (!got || *got != 1) co_return false;
  auto sent = co_await conn.write(vexa::base::ConstByteSpan(&byte, 1));
  co_return sent&&* sent == 1;
}

// Heap per connection of `count` accepted and held, plain or through the
// acceptor; negative when a connection failed.
Task<double> hold(int listener, int count, const vexa::tls::stream::ServerTlsAcceptor* acceptor) {
  std::vector<vexa::io::StreamConnPtr> held;
  held.reserve(static_cast<std::size_t>(count));
  const long long before = heap_in_use();
  for (int i = 0; i < count; ++i) {
    auto conn = co_await accept_one(listener);
    if (!conn) co_return -1.0;
    if (acceptor) {
      auto tls = co_await acceptor->accept(std::move(conn));
      if (!tls) {
        std::printf("    (accept %d: %s)\n", i, tls.error().message().c_str());
        co_return -1.0;
      }
      conn = std::move(*tls);
    }
    if (!co_await echo_one(*conn)) co_return -1.0;
    held.push_back(std::move(conn));
  }
  const long long after = heap_in_use();
  co_return static_cast<double>(after - before) / count;
}

// Heap the server's configuration holds once `handshakes` full handshakes
// have each left a session in its cache.
double cache_heap(vexa::bench::Version version, int handshakes) {
  const auto config = vexa::tls::handshake::testing::server_config(made_certs()->ecdsa);
  const vexa::bench::CtxPtr ctx = vexa::bench::client_ctx(version);
  const long long before = heap_in_use();
  for (int i = 0; i < handshakes; ++i) {
    vexa::bench::Client client(ctx.get());
    vexa::bench::OurServer server(config);
    if (!vexa::bench::handshake(client, server)) return -1.0;
    // TLS 1.3 tickets come after the handshake.
    client.give(server.take());
    char byte;
    (void)SSL_read(client.ssl, &byte, 1);
  }
  return static_cast<double>(heap_in_use() - before);
}

// ---- Handshakes and bulk over sockets ----

// The origin both servers relay to, in a process of its own: after a
// command byte 'h' it answers one byte; after 'w' and an 8-byte length it
// writes that many bytes; then it reads until the client goes away.
pid_t start_origin(int listener) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd] {
      std::uint8_t command = 0;
      if (vexa::bench::read_exact(fd, &command, 1)) {
        if (command == 'w') {
          std::uint8_t len[8];
          if (vexa::bench::read_exact(fd, len, 8)) {
            std::uint64_t left = vexa::base::wire::load_be64(vexa::base::ConstByteSpan(len, 8));
            static const std::vector<char> chunk(256 * 1024, 'x');
            while (left > 0) {
              const std::size_t n = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
              if (!vexa::bench::write_all(fd, chunk.data(), n)) break;
              left -= n;
            }
          }
        } else {
          (void)vexa::bench::write_all(fd, &command, 1);
        }
        char sink[4096];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
      }
      ::close(fd);
    }).detach();
  }
}

Task<void> relay_to_origin(asio::ip::tcp::socket socket, const vexa::tls::stream::ServerTlsAcceptor& acceptor,
                           std::uint16_t origin) {
  socket.non_blocking(true);
  auto tls = co_await acceptor.accept(vexa::net::RuntimeTcpConn::create(std::move(socket), false));
  if (!tls) co_return;
  const int fd = vexa::bench::connect_from(2, origin);
  if (fd < 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket up(ex, asio::ip::tcp::v4(), fd);
  up.non_blocking(true);
  auto upstream = vexa::net::RuntimeTcpConn::create(std::move(up), false);
  (void)co_await vexa::relay::relay_streams(**tls, *upstream);
}

Task<void> serve_ours(asio::ip::tcp::acceptor& listener, const vexa::tls::stream::ServerTlsAcceptor& acceptor,
                      std::uint16_t origin) {
  for (;;) {
    auto socket = co_await listener.async_accept(asio::use_awaitable);
    asio::co_spawn(listener.get_executor(), relay_to_origin(std::move(socket), acceptor, origin), asio::detached);
  }
}

// One TLS 1.3 client connection from the bench's own threads.
struct TlsClient {
  SSL* ssl = nullptr;
  int fd = -1;
  TlsClient(SSL_CTX* ctx, std::uint16_t port, int source) {
    fd = vexa::bench::connect_from(source, port);
    if (fd < 0) return;
    vexa::bench::no_linger(fd);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "example.com");
    if (SSL_connect(ssl) != 1) {
      SSL_free(ssl);
      ssl = nullptr;
    }
  }
  ~TlsClient() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
};

struct Figure {
  double rate = -1;  // per second
  double cpu = -1;   // server CPU seconds per unit
};

// `server_cpu` reads the server's CPU seconds so far; `clients_own` is
// taken out of it (our server shares the bench's process with the clients).
Figure handshakes(SSL_CTX* ctx, std::uint16_t port, std::chrono::seconds window,
                  const std::function<double()>& server_cpu, bool clients_own) {
  constexpr int kThreads = 8;
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<double> own(kThreads, 0);
  const double cpu0 = server_cpu();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const double c0 = thread_cpu_seconds();
      for (int i = 0; !stop.load(); ++i) {
        TlsClient c(ctx, port, 2 + (t * 31 + i) % 250);
        const char command = 'h';
        char back = 0;
        if (c.ssl && SSL_write(c.ssl, &command, 1) == 1 && SSL_read(c.ssl, &back, 1) == 1) done.fetch_add(1);
        else failed.fetch_add(1);
      }
      own[static_cast<std::size_t>(t)] = thread_cpu_seconds() - c0;
    });
  std::this_thread::sleep_for(window);
  stop = true;
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = server_cpu() - cpu0;
  if (clients_own)
    for (double c : own) cpu -= c;
  if (failed.load() > 0) std::printf("    (%ld handshakes failed)\n", failed.load());
  if (done.load() == 0) return {};
  return {static_cast<double>(done.load()) / secs, cpu / static_cast<double>(done.load())};
}

Figure bulk(SSL_CTX* ctx, std::uint16_t port, std::uint64_t bytes, const std::function<double()>& server_cpu,
            bool clients_own) {
  const double cpu0 = server_cpu();
  const double own0 = thread_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  TlsClient c(ctx, port, 2);
  if (!c.ssl) return {};
  std::uint8_t ask[9] = {'w'};
  vexa::base::wire::store_be64(vexa::base::ByteSpan(ask + 1, 8), bytes);
  if (SSL_write(c.ssl, ask, 9) != 9) return {};
  std::vector<char> buf(256 * 1024);
  std::uint64_t got = 0;
  while (got < bytes) {
    const int n = SSL_read(c.ssl, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) return {};
    got += static_cast<std::uint64_t>(n);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = server_cpu() - cpu0;
  if (clients_own) cpu -= thread_cpu_seconds() - own0;
  const double gib = static_cast<double>(bytes) / (1024.0 * 1024 * 1024);
  return {static_cast<double>(bytes) / secs / 1e6, cpu / gib};
}

void serve_rows(vexa::bench::Verdicts& verdicts, std::chrono::seconds window, std::uint64_t bytes,
                std::uint16_t origin) {
  auto certs = vexa::testing::TestCerts::make();
  if (!certs) {
    std::printf("openssl could not make the run's certificates: serve rows left out\n");
    return;
  }
  const std::uint16_t nginx_port = vexa::testing::free_tcp_port();
  auto nginx = vexa::testing::NginxPeer::start(vexa::testing::NginxOptions{
      .workers = 1,
      .stream_block = "  server { listen 127.0.0.1:" + std::to_string(nginx_port) +
                      " ssl backlog=4096; ssl_certificate " + certs->cert() + "; ssl_certificate_key " + certs->key() +
                      "; ssl_protocols TLSv1.3; proxy_pass 127.0.0.1:" + std::to_string(origin) + "; }"});
  if (!nginx) {
    std::printf("nginx did not start: serve rows left out\n");
    return;
  }
  vexa::tls::stream::ServerTlsFactory factory(vexa::tls::keys::aws_lc_provider());
  auto acceptor =
      factory.build(vexa::testing::read_file(certs->cert()), vexa::testing::read_file(certs->key()), {}, "", "");
  if (!acceptor) {
    std::printf("our acceptor was not built: %s\n", acceptor.error().message().c_str());
    return;
  }
  vexa::testing::TestRuntime rt(1);
  asio::ip::tcp::acceptor listener(rt.context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  listener.listen(4096);
  const auto our_port = listener.local_endpoint().port();
  asio::co_spawn(rt.context(), serve_ours(listener, **acceptor, origin), asio::detached);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  const pid_t nginx_pid = nginx->pid();
  const auto nginx_cpu = [nginx_pid] { return vexa::bench::tree_cpu_seconds(nginx_pid); };
  const int floor = vexa::bench::time_wait_count();
  std::vector<double> ours_rate, ours_cpu, their_rate, their_cpu;
  for (int round = 0; round < 3; ++round) {
    vexa::bench::drain_time_wait(floor);
    const Figure o = handshakes(ctx, our_port, window, process_cpu_seconds, true);
    vexa::bench::drain_time_wait(floor);
    const Figure n = handshakes(ctx, nginx_port, window, nginx_cpu, false);
    ours_rate.push_back(o.rate);
    ours_cpu.push_back(o.cpu);
    their_rate.push_back(n.rate);
    their_cpu.push_back(n.cpu);
  }
  std::printf(
      "handshakes (TLS 1.3, 8 clients, one server core): ours %.0f/s at %.0f us CPU each, nginx %.0f/s at "
      "%.0f us\n",
      median_of(ours_rate), median_of(ours_cpu) * 1e6, median_of(their_rate), median_of(their_cpu) * 1e6);
  verdicts.check("handshakes/s ours / nginx",
                 median_of(their_rate) > 0 ? median_of(ours_rate) / median_of(their_rate) : -1, 1.0, true);
  std::vector<double> ours_bulk, ours_bulk_cpu, their_bulk, their_bulk_cpu;
  for (int round = 0; round < 3; ++round) {
    const Figure o = bulk(ctx, our_port, bytes, process_cpu_seconds, true);
    const Figure n = bulk(ctx, nginx_port, bytes, nginx_cpu, false);
    ours_bulk.push_back(o.rate);
    ours_bulk_cpu.push_back(o.cpu);
    their_bulk.push_back(n.rate);
    their_bulk_cpu.push_back(n.cpu);
  }
  std::printf("bulk %llu MiB: ours %.0f MB/s at %.2f CPU-s/GiB, nginx %.0f MB/s at %.2f\n",
              static_cast<unsigned long long>(bytes >> 20), median_of(ours_bulk), median_of(ours_bulk_cpu),
              median_of(their_bulk), median_of(their_bulk_cpu));
  verdicts.check("bulk ours / nginx", median_of(their_bulk) > 0 ? median_of(ours_bulk) / median_of(their_bulk) : -1,
                 0.9, true);
  SSL_CTX_free(ctx);
  nginx.reset();
  listener.close();
}

}  // namespace

int main(int argc, char** argv) {
  int count = 1000;
  long seconds = 3, mib = 1024;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--connections") == 0) count = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1L, std::atol(argv[++i]));
    else if (std::strcmp(argv[i], "--mib") == 0) mib = std::max(1L, std::atol(argv[++i]));
  }
  if (!made_certs()->pki) {
    std::printf("openssl made no certificates\n");
    return 1;
  }
  vexa::bench::raise_fd_limit(static_cast<rlim_t>(4 * count + 256));
  std::uint16_t plain_port = 0, tls_port = 0;
  const int plain_listener = vexa::bench::listen_loopback(plain_port);
  const int tls_listener = vexa::bench::listen_loopback(tls_port);
  const pid_t plain_clients = start_clients(plain_port, count, false);
  const pid_t tls_clients = start_clients(tls_port, count, true);
  std::uint16_t origin_port = 0;
  const int origin_listener = vexa::bench::listen_loopback(origin_port);
  const pid_t origin = start_origin(origin_listener);

  vexa::bench::Verdicts verdicts;
  {
    vexa::testing::TestRuntime rt(1);
    const vexa::tls::stream::ServerTlsAcceptor acceptor(
        vexa::tls::handshake::testing::server_config(made_certs()->ecdsa));
    const double plain = rt.run(hold(plain_listener, count, nullptr), 300s);
    stop_clients(plain_clients);
    const double tls = rt.run(hold(tls_listener, count, &acceptor), 300s);
    stop_clients(tls_clients);
    std::printf("%d idle connections: plain TCP %.0f B, TLS %.0f B of heap each\n", count, plain, tls);
    verdicts.check("idle TLS connection above plain TCP, KiB", plain >= 0 && tls >= 0 ? (tls - plain) / 1024.0 : -1.0,
                   12.0, false);
  }

  for (const auto version : {vexa::bench::Version::Tls12, vexa::bench::Version::Tls13}) {
    const char* name = version == vexa::bench::Version::Tls12 ? "TLS 1.2" : "TLS 1.3";
    const double full = cache_heap(version, 400);
    std::printf("%s: session cache after 400 full handshakes: %.0f B\n", name, full);
    verdicts.check(std::string("full session cache, KiB, ") + name, full >= 0 ? full / 1024.0 : -1.0, 128.0, false);
  }
  serve_rows(verdicts, std::chrono::seconds(seconds), static_cast<std::uint64_t>(mib) << 20, origin_port);
  stop_clients(origin);
  verdicts.print_worst();
  std::fflush(stdout);
  // Connections the relay still holds end with the process.
  std::_Exit(0);
}
