// bench-tls-client: the TLS 1.3 client engine against OpenSSL's client on
// loopback, in one run. The server is OpenSSL (SSL_accept on threads of a
// process of its own, never the limit: one client connection is open at a
// time but in the idle rows); certificates are made for the run, chains of
// two (leaf and intermediate) under one root.
//
//   handshake   handshake, one byte each way, close (a reset), in a loop on
//               one thread, against the SSL_connect loop: ECDSA P-256 and
//               RSA-2048, X25519: handshakes/s >= 0.9x, client CPU per
//               handshake <= 1.1x; a server that wants P-256 (a
//               HelloRetryRequest for both clients) printed beside it
//   bulk        N MiB each way per suite (default 1024) against
//               SSL_write/SSL_read: >= 0.95x (the median of eleven rounds'
//               ratios, the clients' transfers interleaved in each round)
//   idle        1000 connections held after one byte each way: heap per
//               connection above plain TCP <= 12 KiB and <= 0.5x that of
//               1000 default SSL*; the default CA store's heap <= 1 MiB,
//               loaded once, with as many anchors kept parsed as it keeps
//               (a second verifier over it costs nothing)
//   chain       curl -> the daemon's mixed port -> an http entry with
//               `tls: true` -> nginx `stream { listen ssl; }` -> tinyproxy
//               -> nginx, against socat TCP-LISTEN,fork OPENSSL as the TLS
//               client: throughput >= 1.0x, CPU per GiB <= socat's,
//               set-ups/s >= 1.0x; RSS per idle tunnel <= 12 KiB above the
//               same entry without TLS
//
//   bench-tls-client [handshake|bulk|idle|chain|count] [--seconds N] [--mib N]
//                    [--handshakes N] [--no-pin]
//
// N seconds per handshake window (default 2; five rounds of each client in
// turn, the median of per-round ratios). The clients run on one CPU and
// the server on another (the idlest two at the start) unless --no-pin. A
// missing peer is left out with a line saying so.
// `count` (only when named) runs --handshakes N (default 200) handshakes
// of each client for instruction counts under callgrind.
#include <openssl/ssl.h>
#include <pthread.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) (void)(name)
#endif
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/wire.hpp"
#include "config/yaml_document.hpp"
#include "counting_malloc.hpp"
#include "cpu_pin.hpp"
#include "machine_share.hpp"
#include "loopback_sockets.hpp"
#include "openssl_tls_peers.hpp"
#include "peer_processes.hpp"
#include "process_tree.hpp"
#include "relay_clients.hpp"
#include "head_rate.hpp"
#include "ss_peers.hpp"
#include "hub/parse_proxy.hpp"
#include "rt/rand.hpp"
#include "support/test_runtime.hpp"
#include "net/tcp_conn.hpp"
#include "tls/handshake/client_connection.hpp"
#include "tls/stream/client_connect.hpp"
#include "tls/handshake/socket_loop.hpp"
#include "tls/keys/provider.hpp"
#include "tls/verify/default_roots.hpp"
#include "tls/verify/supported.hpp"
#include "tls/verify/test_pki.hpp"
#include "tls/verify/verifier.hpp"
#include "tunnel_clients.hpp"
#include "verdicts.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::bench::str;
namespace handshake = vexa::tls::handshake;
namespace verify = vexa::tls::verify;
namespace codec = vexa::tls::codec;
namespace asio = boost::asio;

constexpr const char* kServerName = "bench.example";
constexpr double kGiB = 1024.0 * 1024 * 1024;

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Bytes of heap in use, counted by the wrapped malloc.
long long heap_in_use() { return static_cast<long long>(vexa::bench::g_in_use.load()); }

double ratio(double a, double b) { return a > 0 && b > 0 ? a / b : -1; }

// ---- Certificates ----

struct Chain {
  std::string name;  // "ECDSA P-256", "RSA-2048"
  std::string root_path;
  vexa::base::Bytes root_der;
  std::string chain_path;  // leaf then intermediate
  std::string key_path;    // the leaf's
};

std::optional<Chain> make_chain(verify::testing::TestPki& pki, const std::string& name,
                                const verify::testing::KeyKind& key) {
  using verify::testing::IssueOptions;
  const std::string stem = name == "RSA-2048" ? "rsa" : "ecdsa";
  auto root = pki.root(stem + "-root", IssueOptions{key, verify::testing::ca_extensions()});
  if (!root) return std::nullopt;
  auto inter = pki.issue(*root, stem + "-intermediate", IssueOptions{key, verify::testing::ca_extensions()});
  if (!inter) return std::nullopt;
  auto leaf = pki.issue(*inter, stem + "-leaf",
                        IssueOptions{key, verify::testing::leaf_extensions(std::string("DNS:") + kServerName)});
  if (!leaf) return std::nullopt;
  Chain c{name, root->cert_path, root->der, pki.file(stem + "-chain.pem"), leaf->key_path};
  vexa::testing::write_file(c.chain_path,
                            vexa::testing::read_file(leaf->cert_path) + vexa::testing::read_file(inter->cert_path));
  return c;
}

// ---- The clients, behind one session shape ----

// A connected client session: the handshake done, bytes each way.
class Session {
 public:
  virtual ~Session() = default;
  virtual bool send(const std::uint8_t* data, std::size_t size) = 0;
  // Some plaintext (at most `size`); 0 when the connection ended or failed.
  virtual std::size_t receive_some(std::uint8_t* into, std::size_t size) = 0;

  bool receive(std::uint8_t* into, std::size_t size) {
    while (size > 0) {
      const std::size_t n = receive_some(into, size);
      if (n == 0) return false;
      into += n;
      size -= n;
    }
    return true;
  }
};

// Makes a session over a connected socket (which it then owns); null when
// the handshake failed.
using Connector = std::function<std::unique_ptr<Session>(int fd)>;

// Closes with a reset: a loop of set-ups leaves no TIME-WAIT behind.
void close_reset(int fd) {
  vexa::bench::no_linger(fd);
  ::close(fd);
}

class EngineSession final : public Session {
 public:
  EngineSession(int fd, handshake::ClientConnection conn) : fd_(fd), io_(fd), conn_(std::move(conn)) {}
  ~EngineSession() override { close_reset(fd_); }

  static std::unique_ptr<Session> connect(int fd, const handshake::ClientConfigPtr& config) {
    auto conn = handshake::ClientConnection::create(config, *codec::parse_server_name(kServerName));
    if (!conn) {
      close_reset(fd);
      return nullptr;
    }
    auto s = std::make_unique<EngineSession>(fd, std::move(*conn));
    if (const auto failed = handshake::testing::drive_handshake(s->conn_, s->io_); !failed.empty()) {
      static bool said = false;
      if (!std::exchange(said, true)) std::printf("    (engine handshake: %s)\n", failed.c_str());
      return nullptr;
    }
    return s;
  }

  bool send(const std::uint8_t* data, std::size_t size) override {
    while (size > 0) {
      const std::size_t n = conn_.write(vexa::base::ConstByteSpan(data, size));
      data += n;
      size -= n;
      while (conn_.wants_write())
        if (!conn_.write_tls(io_)) return false;
    }
    return true;
  }
  std::size_t receive_some(std::uint8_t* into, std::size_t size) override {
    for (;;) {
      auto n = conn_.reader().read(vexa::base::ByteSpan(into, size));
      if (n) return *n;
      if (n.error().kind() != vexa::base::IoErrorKind::WouldBlock) return 0;
      if (!handshake::testing::pump(conn_, io_).empty()) return 0;
    }
  }

 private:
  int fd_;
  handshake::testing::SocketTransport io_;
  handshake::ClientConnection conn_;
};

class SslSession final : public Session {
 public:
  SslSession(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~SslSession() override {
    SSL_free(ssl_);
    close_reset(fd_);
  }
  static std::unique_ptr<Session> connect(int fd, vexa::bench::OpensslTlsClient& client) {
    SSL* ssl = client.connect(fd);
    if (!ssl) {
      close_reset(fd);
      return nullptr;
    }
    return std::make_unique<SslSession>(fd, ssl);
  }
  bool send(const std::uint8_t* data, std::size_t size) override {
    return vexa::bench::ssl_write_all(ssl_, data, size);
  }
  std::size_t receive_some(std::uint8_t* into, std::size_t size) override {
    const int n = SSL_read(ssl_, into, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// One command and its one-byte answer.
bool ask(Session& s, std::uint8_t command) {
  std::uint8_t answer = 0;
  return s.send(&command, 1) && s.receive(&answer, 1);
}

// Handshakes per second and the client thread's CPU microseconds per
// handshake; or bytes per second and its CPU seconds per GiB.
struct Rate {
  double per_second = -1;
  double cpu = -1;
};

// How long a loop of handshakes runs: a window, or a count of handshakes
// when `count` is set.
struct HandshakeBudget {
  std::chrono::milliseconds window;
  long count = -1;
};

// A window of handshakes, each from the next source address, and what
// they cost the thread that ran them.
struct HandshakeLoop {
  HandshakeBudget budget;
  long done = 0, failed = 0;
  int source = 2;
  double cpu0 = thread_cpu_seconds();
  Clock::time_point t0 = Clock::now();

  bool next() {
    if (budget.count >= 0 ? done + failed >= budget.count : Clock::now() - t0 >= budget.window) return false;
    source = source >= 254 ? 2 : source + 1;
    return true;
  }
  void count(bool ok) { (ok ? done : failed) += 1; }
  Rate rate(const std::string& who) const {
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = thread_cpu_seconds() - cpu0;
    if (failed > 0) std::printf("    (%ld failed handshakes by %s)\n", failed, who.c_str());
    if (done == 0) return {};
    return {static_cast<double>(done) / seconds, cpu * 1e6 / static_cast<double>(done)};
  }
};

// A timed part of a bulk transfer: its wall-clock seconds and the CPU
// seconds of the thread that ran it; negative seconds when it failed.
struct Slice {
  double seconds = -1;
  double cpu = 0;
};

// One client's connection of a bulk row, its command sent: the transfer
// goes in slices, each timed on the thread the client runs on.
class BulkLeg {
 public:
  virtual ~BulkLeg() = default;
  // The next `bytes` of the transfer.
  virtual Slice slice(std::uint64_t bytes) = 0;
  // The transfer's end: the server's one byte back after an upload.
  virtual bool finish() = 0;
};
using BulkLegPtr = std::unique_ptr<BulkLeg>;

// The head of a bulk leg: 's' and the count up to the server, 'w' and the
// count down from it.
std::array<std::uint8_t, 9> bulk_head(std::uint8_t direction, std::uint64_t bytes) {
  std::array<std::uint8_t, 9> head{direction};
  vexa::base::wire::store_be64(vexa::base::ByteSpan(head).subspan(1), bytes);
  return head;
}

// A client under measurement, each of its figures on the thread it runs on.
struct Client {
  std::string name;
  // Handshake, one byte each way, close (a reset), in a loop for a window.
  std::function<Rate(std::uint16_t port, HandshakeBudget budget)> handshakes;
  // A connection sending `bytes` one way, 's' up to the server, 'w' down
  // from it; null when it failed.
  std::function<BulkLegPtr(std::uint16_t port, std::uint8_t direction, std::uint64_t bytes)> open_bulk;
  // Heap per connection of `count` connections held idle after one byte
  // each way; -1 when one failed.
  std::function<double(std::uint16_t port, int count)> idle_heap;
};

// ---- The blocking clients: the engine over a blocking socket, and OpenSSL ----

Rate blocking_handshakes(const Connector& connect, const std::string& who, std::uint16_t port, HandshakeBudget budget) {
  HandshakeLoop loop{budget};
  while (loop.next()) {
    const int fd = vexa::bench::connect_from(loop.source, port);
    auto s = fd >= 0 ? connect(fd) : nullptr;
    loop.count(s && ask(*s, 'h'));
  }
  return loop.rate(who);
}

class BlockingBulkLeg final : public BulkLeg {
 public:
  BlockingBulkLeg(std::unique_ptr<Session> s, std::uint8_t direction)
      : s_(std::move(s)), direction_(direction), buf_(direction == 's' ? vexa::bench::kTlsChunk : 65536, 'x') {}

  Slice slice(std::uint64_t bytes) override {
    const double cpu0 = thread_cpu_seconds();
    const auto t0 = Clock::now();
    for (std::uint64_t left = bytes; left > 0;) {
      const std::size_t want = std::min<std::uint64_t>(left, buf_.size());
      const std::size_t n =
          direction_ == 's' ? (s_->send(buf_.data(), want) ? want : 0) : s_->receive_some(buf_.data(), want);
      if (n == 0) return {};
      left -= n;
    }
    return {std::chrono::duration<double>(Clock::now() - t0).count(), thread_cpu_seconds() - cpu0};
  }
  bool finish() override {
    std::uint8_t ack = 0;
    return direction_ != 's' || s_->receive(&ack, 1);
  }

 private:
  std::unique_ptr<Session> s_;
  std::uint8_t direction_;
  std::vector<std::uint8_t> buf_;
};

BulkLegPtr blocking_bulk(const Connector& connect, std::uint16_t port, std::uint8_t direction, std::uint64_t bytes) {
  const int fd = vexa::bench::connect_from(2, port);
  auto s = fd >= 0 ? connect(fd) : nullptr;
  const auto head = bulk_head(direction, bytes);
  if (!s || !s->send(head.data(), head.size())) return nullptr;
  return std::make_unique<BlockingBulkLeg>(std::move(s), direction);
}

double blocking_idle_heap(const Connector& connect, const std::string& who, std::uint16_t port, int count) {
  std::vector<std::unique_ptr<Session>> held;
  held.reserve(static_cast<std::size_t>(count));
  const long long before = heap_in_use();
  for (int i = 0; i < count; ++i) {
    const int fd = vexa::bench::connect_from(2 + i % 250, port);
    auto s = fd >= 0 ? connect(fd) : nullptr;
    if (!s || !ask(*s, 'i')) {
      std::printf("    (%d of %d idle connections opened by %s)\n", i, count, who.c_str());
      return -1;
    }
    held.push_back(std::move(s));
  }
  const long long after = heap_in_use();
  return static_cast<double>(after - before) / count;
}

Client blocking_client(std::string name, Connector connect) {
  return {name,
          [=](std::uint16_t port, HandshakeBudget budget) { return blocking_handshakes(connect, name, port, budget); },
          [=](std::uint16_t port, std::uint8_t direction, std::uint64_t bytes) {
            return blocking_bulk(connect, port, direction, bytes);
          },
          [=](std::uint16_t port, int count) { return blocking_idle_heap(connect, name, port, count); }};
}

// ---- The engine on one worker of the runtime, through client_connect ----

using vexa::io::Task;

// A socket from connect_from as the runtime's TCP connection, on this
// coroutine's worker; it closes with a reset.
Task<vexa::io::StreamConnPtr> adopt(int fd) {
  auto ex = co_await asio::this_coro::executor;
  vexa::bench::no_linger(fd);
  asio::ip::tcp::socket socket(ex, asio::ip::tcp::v4(), fd);
  socket.non_blocking(true);
  co_return vexa::net::RuntimeTcpConn::create(std::move(socket), false);
}

Task<vexa::tls::TlsStreamPtr> worker_connect(std::uint16_t port, int source, handshake::ClientConfigPtr config) {
  const int fd = vexa::bench::connect_from(source, port);
  if (fd < 0) co_return nullptr;
  // One await per statement: temporaries around a nested co_await are
  // not safe with this compiler.
  auto inner = co_await adopt(fd);
  codec::ServerName name = *codec::parse_server_name(kServerName);
  auto tls = co_await vexa::tls::stream::client_connect(std::move(inner), std::move(config), std::move(name));
  if (!tls) {
    static bool said = false;
    if (!std::exchange(said, true)) std::printf("    (client_connect: %s)\n", tls.error().message().c_str());
    co_return nullptr;
  }
  co_return std::move(*tls);
}

Task<bool> write_all(vexa::io::StreamConn& c, vexa::base::ConstByteSpan data) {
  while (!data.empty()) {
    auto n = co_await c.write(data);
    if (!n || *n == 0) co_return false;
    data = data.subspan(*n);
  }
  co_return true;
}

Task<bool> ask(vexa::io::StreamConn& c, std::uint8_t command) {
  std::uint8_t answer = 0;
  if (!co_await write_all(c, vexa::base::ConstByteSpan(&command, 1))) co_return false;
  auto n = co_await c.read(vexa::base::ByteSpan(&answer, 1));
  co_return n&&* n == 1;
}

Task<Rate> worker_handshakes(handshake::ClientConfigPtr config, std::uint16_t port, HandshakeBudget budget) {
  HandshakeLoop loop{budget};
  while (loop.next()) {
    auto tls = co_await worker_connect(port, loop.source, config);
    loop.count(tls && co_await ask(*tls, 'h'));
  }
  co_return loop.rate("the engine on a worker");
}

Task<Slice> worker_slice(vexa::io::StreamConn& tls, std::uint8_t direction, std::uint64_t bytes,
                         std::vector<std::uint8_t>& buf) {
  const double cpu0 = thread_cpu_seconds();
  const auto t0 = Clock::now();
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t want = std::min<std::uint64_t>(left, buf.size());
    const vexa::base::ByteSpan chunk(buf.data(), want);
    std::size_t n = 0;
    if (direction == 's') {
      n = co_await write_all(tls, chunk) ? want : 0;
    } else if (auto got = co_await tls.read(chunk)) {
      n = *got;
    }
    if (n == 0) co_return Slice{};
    left -= n;
  }
  co_return Slice{std::chrono::duration<double>(Clock::now() - t0).count(), thread_cpu_seconds() - cpu0};
}

Task<bool> worker_ack(vexa::io::StreamConn& tls) {
  std::uint8_t ack = 0;
  auto n = co_await tls.read(vexa::base::ByteSpan(&ack, 1));
  co_return n&&* n == 1;
}

Task<bool> worker_drop(vexa::tls::TlsStreamPtr tls) {
  tls.reset();
  co_return true;
}

Task<vexa::tls::TlsStreamPtr> worker_open_bulk(handshake::ClientConfigPtr config, std::uint16_t port,
                                               std::uint8_t direction, std::uint64_t bytes) {
  auto tls = co_await worker_connect(port, 2, config);
  const auto head = bulk_head(direction, bytes);
  if (!tls || !co_await write_all(*tls, head)) co_return nullptr;
  co_return tls;
}

// The stream lives on the worker: each slice runs there, and it is
// dropped there.
class WorkerBulkLeg final : public BulkLeg {
 public:
  WorkerBulkLeg(vexa::testing::TestRuntime& rt, vexa::tls::TlsStreamPtr tls, std::uint8_t direction)
      : rt_(rt),
        tls_(std::move(tls)),
        direction_(direction),
        buf_(direction == 's' ? vexa::bench::kTlsChunk : 65536, 'x') {}
  ~WorkerBulkLeg() override { (void)rt_.run(worker_drop(std::move(tls_)), 60s); }

  Slice slice(std::uint64_t bytes) override { return rt_.run(worker_slice(*tls_, direction_, bytes, buf_), 600s); }
  bool finish() override { return direction_ != 's' || rt_.run(worker_ack(*tls_), 600s); }

 private:
  vexa::testing::TestRuntime& rt_;
  vexa::tls::TlsStreamPtr tls_;
  std::uint8_t direction_;
  std::vector<std::uint8_t> buf_;
};

Task<double> worker_idle_heap(handshake::ClientConfigPtr config, std::uint16_t port, int count) {
  std::vector<vexa::tls::TlsStreamPtr> held;
  held.reserve(static_cast<std::size_t>(count));
  const long long before = heap_in_use();
  for (int i = 0; i < count; ++i) {
    auto tls = co_await worker_connect(port, 2 + i % 250, config);
    if (!tls || !co_await ask(*tls, 'i')) {
      std::printf("    (%d of %d idle connections opened by the engine on a worker)\n", i, count);
      co_return -1.0;
    }
    held.push_back(std::move(tls));
  }
  const long long after = heap_in_use();
  co_return static_cast<double>(after - before) / count;
}

Client worker_client(vexa::testing::TestRuntime& rt, handshake::ClientConfigPtr config) {
  auto* r = &rt;
  return {"engine on a worker",
          [=](std::uint16_t port, HandshakeBudget budget) {
            const auto limit = budget.count >= 0 ? std::chrono::milliseconds(3600s) : budget.window + 60s;
            return r->run(worker_handshakes(config, port, budget), limit);
          },
          [=](std::uint16_t port, std::uint8_t direction, std::uint64_t bytes) -> BulkLegPtr {
            auto tls = r->run(worker_open_bulk(config, port, direction, bytes), 60s);
            if (!tls) return nullptr;
            return std::make_unique<WorkerBulkLeg>(*r, std::move(tls), direction);
          },
          [=](std::uint16_t port, int count) { return r->run(worker_idle_heap(config, port, count), 120s); }};
}

// The clients of one chain: the engine on a worker (the figure), the
// engine over a blocking socket (what the async layer adds is the
// difference), and OpenSSL (the baseline), in that order.
std::vector<Client> clients_for(const Chain& chain, vexa::testing::TestRuntime& rt) {
  auto store = std::make_shared<verify::RootCertStore>();
  if (!store->add(chain.root_der)) std::printf("    (the root of %s did not load)\n", chain.name.c_str());
  auto config = std::make_shared<handshake::ClientConfig>();
  config->provider = vexa::tls::keys::aws_lc_provider();
  config->verifier = verify::WebPkiServerVerifier::from_roots(store, verify::default_supported_algorithms());
  auto openssl = std::make_shared<vexa::bench::OpensslTlsClient>(chain.root_path, kServerName);
  handshake::ClientConfigPtr shared = config;
  return {worker_client(rt, shared),
          blocking_client("engine, blocking driver", [shared](int fd) { return EngineSession::connect(fd, shared); }),
          blocking_client("SSL_connect", [openssl](int fd) { return SslSession::connect(fd, *openssl); })};
}

// Each client's median over the rounds, and the median of the per-round
// ratios of the first client's rate to the last's (the engine on a worker
// to OpenSSL), their low and high.
struct Rounds {
  std::vector<Rate> medians;
  double first_to_last = -1;
  double low = -1, high = -1;
  std::vector<double> ratios;  // round by round
  // `median [low..high] of N:`, and the rounds in order.
  void print_ratios() const {
    std::printf("%.3f [%.2f..%.2f] of %zu:", first_to_last, low, high, ratios.size());
    for (const double r : ratios) std::printf(" %.2f", r);
  }
  const Rate& operator[](std::size_t i) const { return medians[i]; }
  const Rate& front() const { return medians.front(); }
  const Rate& back() const { return medians.back(); }

  // From each client's figures, round by round.
  static Rounds of(const std::vector<std::vector<Rate>>& by_client) {
    Rounds out;
    for (const auto& figures : by_client) {
      std::vector<double> rates, cpus;
      for (const Rate& r : figures) {
        rates.push_back(r.per_second);
        cpus.push_back(r.cpu);
      }
      out.medians.push_back({median(rates), median(cpus)});
    }
    for (std::size_t round = 0; round < by_client.front().size(); ++round)
      out.ratios.push_back(ratio(by_client.front()[round].per_second, by_client.back()[round].per_second));
    out.first_to_last = median(out.ratios);
    out.low = *std::min_element(out.ratios.begin(), out.ratios.end());
    out.high = *std::max_element(out.ratios.begin(), out.ratios.end());
    return out;
  }
};

// Rounds of every client in turn: the first and the last client run back to
// back, the one that goes first swapping every round, so a swing of the
// machine lands on both sides of a ratio; the clients between them in the
// list run after the pair.
Rounds rounds(const std::vector<Client>& clients, const std::function<Rate(const Client&)>& measure, int count) {
  std::vector<std::vector<Rate>> figures(clients.size());
  for (int round = 0; round < count; ++round) {
    std::vector<std::size_t> order{0, clients.size() - 1};
    if (round % 2 == 1) std::swap(order[0], order[1]);
    for (std::size_t k = 1; k + 1 < clients.size(); ++k) order.push_back(k);
    for (const std::size_t i : order) figures[i].push_back(measure(clients[i]));
  }
  return Rounds::of(figures);
}

// Bulk rounds with the clients' transfers interleaved: in each round every
// client opens its connection, then they take turns a slice at a time, the
// turns running forward and backward by slice, so each client follows and
// precedes every other alike. A swing of the machine longer than a few
// slices lands on every client of the round; a transfer run whole after
// another met a different machine (single transfers swing by a third at
// any load here).
constexpr std::uint64_t kBulkSlice = std::uint64_t{64} << 20;

Rounds bulk_rounds(const std::vector<Client>& clients, std::uint16_t port, std::uint8_t direction, std::uint64_t bytes,
                   int count) {
  std::vector<std::vector<Rate>> figures(clients.size());
  for (int round = 0; round < count; ++round) {
    std::vector<BulkLegPtr> legs;
    for (const auto& c : clients) legs.push_back(c.open_bulk(port, direction, bytes));
    std::vector<Slice> sums(clients.size(), Slice{0, 0});
    std::vector<std::size_t> order(clients.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    for (std::uint64_t done = 0; done < bytes; done += kBulkSlice) {
      const std::uint64_t size = std::min(kBulkSlice, bytes - done);
      for (const std::size_t i : order) {
        if (!legs[i] || sums[i].seconds < 0) continue;
        const Slice s = legs[i]->slice(size);
        if (s.seconds < 0) {
          sums[i].seconds = -1;
          continue;
        }
        sums[i].seconds += s.seconds;
        sums[i].cpu += s.cpu;
      }
      std::reverse(order.begin(), order.end());
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const bool ok = legs[i] && sums[i].seconds > 0 && legs[i]->finish();
      const double gib = static_cast<double>(bytes) / kGiB;
      figures[i].push_back(ok ? Rate{static_cast<double>(bytes) / sums[i].seconds, sums[i].cpu / gib} : Rate{});
    }
  }
  return Rounds::of(figures);
}

// Heap per plain TCP connection of `count` held to an origin that holds
// them: bare descriptors, and the runtime's TCP connections on the worker.
double idle_heap_plain(std::uint16_t port, int count) {
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  const long long before = heap_in_use();
  for (int i = 0; i < count; ++i) fds.push_back(vexa::bench::connect_from(2 + i % 250, port));
  const long long after = heap_in_use();
  for (int fd : fds)
    if (fd >= 0) close_reset(fd);
  return static_cast<double>(after - before) / count;
}

Task<double> worker_idle_plain(std::uint16_t port, int count) {
  std::vector<vexa::io::StreamConnPtr> held;
  held.reserve(static_cast<std::size_t>(count));
  const long long before = heap_in_use();
  for (int i = 0; i < count; ++i) {
    const int fd = vexa::bench::connect_from(2 + i % 250, port);
    if (fd < 0) co_return -1.0;
    held.push_back(co_await adopt(fd));
  }
  const long long after = heap_in_use();
  co_return static_cast<double>(after - before) / count;
}

std::optional<std::string> env_of(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// ---- An outbound's load ----

// Heap kept per outbound of `count` copies of one `proxies:` entry, loaded
// after one such entry already was (what a first load sets up for all).
double outbound_heap_each(const std::string& entry, int count) {
  std::string text = "proxies:\n";
  for (int i = 0; i <= count; ++i) text += "  - " + entry + "\n";
  auto doc = vexa::config::load_yaml(text);
  if (!doc) return -1;
  vexa::testing::TestRuntime rt{1};
  vexa::hub::OutboundDeps deps{.runtime = rt.runtime_ptr(),
                               .rand = std::make_shared<vexa::rt::SystemRand>(),
                               .clock = std::make_shared<vexa::base::SystemWallClock>()};
  const vexa::hub::ParseProxyOptions options{};
  std::vector<vexa::outbound::OutboundAdapterPtr> built;
  built.reserve(static_cast<std::size_t>(count) + 1);
  long long before = 0;
  for (const vexa::config::Node& e : doc->find("proxies")->items()) {
    auto r = vexa::hub::parse_proxy(e, options, deps);
    if (!r) {
      std::printf("    (%s refused: %s)\n", entry.c_str(), r.error().message().c_str());
      return -1;
    }
    built.push_back(std::move(*r));
    if (built.size() == 1) before = heap_in_use();
  }
  return static_cast<double>(heap_in_use() - before) / count;
}

// Where the measured threads run: every client on one CPU (the engine on
// its worker, the blocking clients on the main thread), the server's
// threads on another, the two idlest when the run starts. Left to the
// scheduler, a client thread lands beside the server's in some rounds and
// not in others (and a wake-up across CPUs costs more than one beside),
// so the two contenders of a round would meet different machines.
struct Placement {
  int client = -1;
  int server = -1;
};

Placement choose_placement(bool pin) {
  if (!pin) return {};
  const auto cpus = vexa::bench::idlest_cpus(2, 500ms);
  if (cpus.size() < 2) return {};
  return {cpus[0], cpus[1]};
}

Task<cpu_set_t> set_thread_affinity(cpu_set_t set) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ::pthread_getaffinity_np(::pthread_self(), sizeof before, &before);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
  co_return before;
}

// The main thread and the runtime's worker on the clients' CPU while
// alive. Processes started meanwhile would inherit it: the chain's peers
// start outside.
class ClientsPinned {
 public:
  ClientsPinned(vexa::testing::TestRuntime& rt, int cpu) : here_(cpu), rt_(rt) {
    if (here_.cpu() < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    worker_before_ = rt_.run(set_thread_affinity(one));
    pinned_ = true;
  }
  ~ClientsPinned() {
    if (pinned_) (void)rt_.run(set_thread_affinity(worker_before_));
  }
  ClientsPinned(const ClientsPinned&) = delete;
  ClientsPinned& operator=(const ClientsPinned&) = delete;

 private:
  vexa::bench::CpuPin here_;
  vexa::testing::TestRuntime& rt_;
  cpu_set_t worker_before_{};
  bool pinned_ = false;
};

struct Options {
  std::string only;
  bool pin = true;
  std::chrono::milliseconds window{2000};
  long handshakes = 200;  // per client and chain in `count`
  std::uint64_t bytes = std::uint64_t{1024} << 20;
};

struct Run {
  Options options;
  Placement placement;
  vexa::testing::TestRuntime* runtime = nullptr;  // one worker: the engine's client
  std::vector<Chain> chains;
  std::vector<vexa::bench::TlsServerSpec> specs;
  vexa::bench::Verdicts verdicts;
  bool wants(const char* section) const { return options.only.empty() || options.only == section; }
};

// Listeners, in order: per chain X25519 and P-256 only; then per suite on
// the first chain.
constexpr const char* kSuites[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"};

std::uint16_t port_of(const Run& run, std::size_t chain, bool hrr) { return run.specs[chain * 2 + (hrr ? 1 : 0)].port; }
std::uint16_t suite_port(const Run& run, std::size_t suite) { return run.specs[run.chains.size() * 2 + suite].port; }

// Handshake windows swing with the machine as bulk transfers do: the
// verdict is the median of per-round ratios.
constexpr int kHandshakeRounds = 5;

void handshakes(Run& run) {
  for (std::size_t i = 0; i < run.chains.size(); ++i) {
    const auto clients = clients_for(run.chains[i], *run.runtime);
    for (const bool hrr : {false, true}) {
      const auto r = rounds(
          clients, [&](const Client& c) { return c.handshakes(port_of(run, i, hrr), {run.options.window}); },
          kHandshakeRounds);
      const std::string what = run.chains[i].name + (hrr ? ", P-256 by HelloRetryRequest" : ", X25519");
      std::printf("handshakes %s:", what.c_str());
      for (std::size_t k = 0; k < clients.size(); ++k)
        std::printf("%s %s %.0f/s (%.0f us CPU each)", k ? "," : "", clients[k].name.c_str(), r[k].per_second,
                    r[k].cpu);
      std::printf("; engine / SSL_connect by round ");
      r.print_ratios();
      std::printf("\n");
      const Rate& e = r.front();
      const Rate& o = r.back();
      if (hrr) {
        std::printf("  handshakes/s engine / SSL_connect, %s: %.3f; CPU %.3f (no bound)\n", what.c_str(),
                    r.first_to_last, ratio(e.cpu, o.cpu));
        continue;
      }
      run.verdicts.check("handshakes/s engine / SSL_connect, " + what, r.first_to_last, 0.9, true);
      run.verdicts.check("client CPU per handshake engine / SSL_connect, " + what, ratio(e.cpu, o.cpu), 1.1, false);
    }
  }
}

// Instructions per handshake, for a steady figure where timings swing:
// `count` runs a number of handshakes of each client over each chain
// (X25519), after a few not counted. Under `valgrind --tool=callgrind
// --separate-threads=yes` the counters are zeroed before each client's
// handshakes and dumped after them, the dump named by client and chain
// for the main thread and the worker's alike (a client request counts on
// the thread that makes it; the server is a process of its own).
Task<bool> callgrind_zero() {
  CALLGRIND_ZERO_STATS;
  co_return true;
}

Task<bool> callgrind_dump(std::string name) {
  CALLGRIND_DUMP_STATS_AT(name.c_str());
  co_return true;
}

void handshake_counts(Run& run) {
  for (std::size_t i = 0; i < run.chains.size(); ++i) {
    for (const auto& c : clients_for(run.chains[i], *run.runtime)) {
      const std::uint16_t port = port_of(run, i, false);
      (void)c.handshakes(port, {0ms, 20});
      const std::string what = c.name + ", " + run.chains[i].name;
      CALLGRIND_ZERO_STATS;
      (void)run.runtime->run(callgrind_zero());
      const Rate r = c.handshakes(port, {0ms, run.options.handshakes});
      CALLGRIND_DUMP_STATS_AT(what.c_str());
      (void)run.runtime->run(callgrind_dump(what + ", worker thread"));
      std::printf("count %s: %ld handshakes, %.0f us CPU each\n", what.c_str(), run.options.handshakes, r.cpu);
    }
  }
}

// A bulk run swings by a fifth between runs even on a quiet machine, and
// single rounds by half: the verdict is the median of per-round ratios over
// this many rounds.
constexpr int kBulkRounds = 11;

void bulk(Run& run) {
  const auto clients = clients_for(run.chains.front(), *run.runtime);
  const auto mib = static_cast<unsigned long long>(run.options.bytes >> 20);
  // One untimed transfer of every client first: the first bulk transfers of
  // the process (the server's threads, the buffers and pools on both sides)
  // set up what every later one reuses, and would charge it to the first row.
  for (const auto& c : clients) {
    if (auto leg = c.open_bulk(suite_port(run, 0), 's', run.options.bytes / 4)) {
      (void)leg->slice(run.options.bytes / 4);
      (void)leg->finish();
    }
  }
  for (std::size_t i = 0; i < std::size(kSuites); ++i) {
    for (const std::uint8_t direction : {'s', 'w'}) {
      const char* way = direction == 's' ? "write" : "read";
      const auto r = bulk_rounds(clients, suite_port(run, i), direction, run.options.bytes, kBulkRounds);
      std::printf("bulk %s %llu MiB, %s:", way, mib, kSuites[i]);
      for (std::size_t k = 0; k < clients.size(); ++k)
        std::printf("%s %s %.0f MB/s (%.2f CPU s/GiB)", k ? "," : "", clients[k].name.c_str(), r[k].per_second / 1e6,
                    r[k].cpu);
      std::printf("; engine / SSL_%s by round ", way);
      r.print_ratios();
      std::printf("\n");
      run.verdicts.check(std::string("bulk ") + way + " engine / SSL_" + way + ", " + kSuites[i], r.first_to_last, 0.95,
                         true);
    }
  }
}

void idle(Run& run) {
  constexpr int kConnections = 1000;
  const auto clients = clients_for(run.chains.front(), *run.runtime);
  const std::uint16_t port = port_of(run, 0, false);
  // A few connections first, so that what a first connection sets up once
  // for the whole process is not counted per connection.
  for (const auto& c : clients) (void)c.idle_heap(port, 10);
  const auto origins = vexa::bench::Origins::start();
  (void)run.runtime->run(worker_idle_plain(origins.hold, 10));
  const double plain = idle_heap_plain(origins.hold, kConnections);
  const double worker_plain = run.runtime->run(worker_idle_plain(origins.hold, kConnections), 120s);
  origins.stop();
  std::vector<double> each;
  std::printf("idle connections (%d), heap each: plain TCP %.0f bytes (the runtime's TCP connection %.0f)",
              kConnections, plain, worker_plain);
  for (const auto& c : clients) {
    each.push_back(c.idle_heap(port, kConnections));
    std::printf(", %s %.0f", c.name.c_str(), each.back());
  }
  std::printf("\n");
  const double e = each.front();
  run.verdicts.check("idle KiB per connection engine above plain TCP",
                     e < 0 || worker_plain < 0 ? -1 : (e - worker_plain) / 1024, 12, false);
  run.verdicts.check("idle heap per connection engine / default SSL*", ratio(e, each.back()), 0.5, false);

  const long long before = heap_in_use();
  auto store = std::make_shared<const verify::RootCertStore>(
      verify::load_default_root_store(verify::DefaultRootSources{.env = env_of}));
  const long long loaded = heap_in_use();
  auto first = verify::WebPkiServerVerifier::from_roots(store, verify::default_supported_algorithms());
  const long long one = heap_in_use();
  auto second = verify::WebPkiServerVerifier::from_roots(store, verify::default_supported_algorithms());
  const long long two = heap_in_use();
  // The anchors verifications use stay parsed on the store, up to its
  // bound: the store's heap counts them at the most they can be.
  for (std::size_t i = 0; i < store->size() && i < verify::RootCertStore::kParsedAnchors; ++i) {
    (void)store->anchor_certificate(i);
  }
  const long long cached = heap_in_use();
  std::printf(
      "default CA store: %zu roots, %lld bytes of heap, %lld with %zu anchors kept parsed; verifiers over it: %lld and "
      "%lld bytes\n",
      store->size(), loaded - before, cached - before - (two - loaded), verify::RootCertStore::kParsedAnchors,
      one - loaded, two - one);
  run.verdicts.check("default CA store heap MiB, its parsed anchors included",
                     static_cast<double>(cached - before - (two - loaded)) / (1 << 20), 1, false);
  run.verdicts.check("a second verifier over the store, KiB", static_cast<double>(two - one) / 1024, 2, false);

  const double plain_entry = outbound_heap_each("{name: a, type: http, server: 127.0.0.1, port: 1}", 1000);
  const double tls_entry =
      outbound_heap_each("{name: a, type: http, server: 127.0.0.1, port: 1, tls: true, sni: bench.example}", 1000);
  std::printf("an http outbound's heap: %.0f bytes, with tls: true %.0f\n", plain_entry, tls_entry);
  run.verdicts.check("a tls: true outbound above a plain one, KiB",
                     plain_entry < 0 || tls_entry < 0 ? -1 : (tls_entry - plain_entry) / 1024, 2, false);
}

// ---- The daemon chain ----

struct ChainLeg {
  vexa::bench::Proxy proxy;
  std::vector<double> rates = {};
  double cpu = 0;
  double bytes = 0;
};

constexpr int kChainRounds = 5;

void daemon_chain(Run& run) {
  using vexa::testing::find_program;
  const auto curl = find_program("curl");
  for (const char* peer : {"curl", "tinyproxy", "socat"}) {
    if (!find_program(peer)) return std::printf("%s is not installed: the chain left out\n", peer), void();
  }
  vexa::bench::Peers peers;
  const std::uint16_t tiny = vexa::testing::free_tcp_port();
  const std::string tiny_conf = peers.dir.file("tinyproxy.conf");
  vexa::testing::write_file(tiny_conf, vexa::bench::tinyproxy_config(tiny));
  if (!peers.start({"tinyproxy", "-d", "-c", tiny_conf}, tiny)) return std::printf("tinyproxy did not start\n"), void();

  // nginx: the origin, a TLS front for tinyproxy and its plain twin.
  const Chain& c = run.chains.front();
  const std::uint16_t tls_front = vexa::testing::free_tcp_port();
  const std::uint16_t plain_front = vexa::testing::free_tcp_port();
  vexa::testing::NginxOptions options{.workers = 2};
  options.stream_block = "  server { listen 127.0.0.1:" + str(tls_front) + " ssl backlog=4096; ssl_certificate " +
                         c.chain_path + "; ssl_certificate_key " + c.key_path +
                         "; ssl_protocols TLSv1.3; proxy_pass 127.0.0.1:" + str(tiny) +
                         "; }\n  server { listen 127.0.0.1:" + str(plain_front) +
                         " backlog=4096; proxy_pass 127.0.0.1:" + str(tiny) + "; }";
  auto nginx = vexa::testing::NginxPeer::start(options);
  if (!nginx || !vexa::testing::wait_for_tcp_port(tls_front, 10s))
    return std::printf("nginx did not start: the chain left out\n"), void();
  const std::uint16_t origin = nginx->http_port();
  if (::truncate(nginx->publish("big", "").c_str(), static_cast<off_t>(run.options.bytes)) != 0) return;
  nginx->publish("small", "hello\n");
  vexa::testing::run_command({*curl, "-s", "-o", "/dev/null", "http://127.0.0.1:" + str(origin) + "/files/big"}, 120s);

  const std::uint16_t socat_port = vexa::testing::free_tcp_port();
  const auto socat =
      peers.start({"socat", "TCP-LISTEN:" + str(socat_port) + ",bind=127.0.0.1,reuseaddr,fork,backlog=4096",
                   "OPENSSL:127.0.0.1:" + str(tls_front) + ",cafile=" + c.root_path +
                       ",verify=1,snihost=" + kServerName + ",commonname=" + kServerName},
                  socat_port);
  vexa::bench::SsPeers daemons{peers};
  // The test root as the one custom certificate; the entry checks the chain
  // as socat does.
  std::string pem = vexa::testing::read_file(c.root_path), indented;
  for (std::size_t at = 0; at < pem.size();) {
    const auto end = pem.find('\n', at);
    indented += "      " + pem.substr(at, end - at) + "\n";
    at = end == std::string::npos ? pem.size() : end + 1;
  }
  const std::string tls_entry = "tls:\n  custom-certifactes:\n    - |\n" + indented +
                                "proxies:\n  - {name: up, type: http, server: 127.0.0.1, port: " + str(tls_front) +
                                ", tls: true, sni: " + kServerName + "}\n";
  const std::string plain_entry =
      "proxies:\n  - {name: up, type: http, server: 127.0.0.1, port: " + str(plain_front) + "}\n";
  auto tls = daemons.start_vexa("vexa-tls", tls_entry, "MATCH,up");
  auto plain = daemons.start_vexa("vexa-plain", plain_entry, "MATCH,up");
  if (!socat || !plain) return std::printf("socat or the daemon did not start: the chain left out\n"), void();
  // A daemon that refused the entry leaves its figures out, not the rest.
  std::vector<ChainLeg> legs{{tls.value_or(vexa::bench::Proxy{"vexa-tls", vexa::bench::Kind::HttpConnect})},
                             {{"socat", vexa::bench::Kind::HttpConnect, socat_port, *socat}},
                             {*plain}};
  for (auto& leg : legs) leg.proxy.kind = vexa::bench::Kind::HttpConnect;
  const bool have_tls = legs[0].proxy.pid > 0;

  // Downloads, the three in turn: the TLS clients back to back, the one
  // that goes first swapping every round, then plain http; the verdict is
  // the median of the per-round ratios (every leg is capped by the same
  // peers, so a swing of theirs lands on both sides of a ratio).
  std::vector<double> round_ratios;
  for (int round = 0; round < kChainRounds; ++round) {
    std::vector<std::size_t> order{0, 1, 2};
    if (round % 2 == 1) std::swap(order[0], order[1]);
    std::vector<double> got(legs.size(), -1);
    for (const std::size_t i : order) {
      auto& leg = legs[i];
      if (leg.proxy.pid <= 0) continue;
      const double cpu0 = vexa::bench::tree_cpu_seconds(leg.proxy.pid);
      const double r =
          vexa::bench::download_rate(*curl, leg.proxy, origin, "/files/big", run.options.bytes, 1, peers.dir);
      if (r <= 0) continue;
      got[i] = r;
      leg.rates.push_back(r);
      leg.cpu += vexa::bench::tree_cpu_seconds(leg.proxy.pid) - cpu0;
      leg.bytes += static_cast<double>(run.options.bytes);
    }
    round_ratios.push_back(ratio(got[0], got[1]));
  }
  auto cpu_per_gib = [](const ChainLeg& l) { return l.bytes > 0 ? l.cpu / (l.bytes / kGiB) : -1; };
  for (const auto& leg : legs)
    if (leg.proxy.pid > 0)
      std::printf("chain download via %s: %.0f MB/s, %.2f CPU s/GiB\n", leg.proxy.name.c_str(), median(leg.rates) / 1e6,
                  cpu_per_gib(leg));
  std::printf("chain throughput vexa tls / socat by round %.3f:", median(round_ratios));
  for (const double r : round_ratios) std::printf(" %.3f", r);
  std::printf("\n");
  run.verdicts.check("chain throughput vexa tls / socat", median(round_ratios), 1.0, true);
  run.verdicts.check("chain CPU per GiB vexa tls / socat", ratio(cpu_per_gib(legs[0]), cpu_per_gib(legs[1])), 1.0,
                     false);

  // Set-ups: CONNECT, a HEAD answered through the whole chain, a close.
  const int floor = vexa::bench::time_wait_count();
  std::vector<double> tls_rates, socat_rates, tls_cpu, socat_cpu;
  for (int round = 0; round < 3; ++round) {
    if (have_tls) {
      const auto r = vexa::bench::head_rate(legs[0].proxy, origin, run.options.window, floor);
      tls_rates.push_back(r.per_second);
      tls_cpu.push_back(r.client_cpu_us);
    }
    const auto r = vexa::bench::head_rate(legs[1].proxy, origin, run.options.window, floor);
    socat_rates.push_back(r.per_second);
    socat_cpu.push_back(r.client_cpu_us);
  }
  std::printf("chain set-ups: vexa tls %.0f/s (%.0f us CPU each), socat %.0f/s (%.0f us)\n", median(tls_rates),
              median(tls_cpu), median(socat_rates), median(socat_cpu));
  run.verdicts.check("chain set-ups/s vexa tls / socat", ratio(median(tls_rates), median(socat_rates)), 1.0, true);

  // Idle tunnels to an origin that holds them, quiet from the start and
  // after a first byte; fresh daemons for each, so that none reuses what
  // the runs above (or the other row) freed.
  vexa::bench::drain_time_wait(floor);
  const auto origins = vexa::bench::Origins::start();
  auto idle = [&](const std::string& name, const std::string& entry, bool first_byte) {
    auto d = daemons.start_vexa(name, entry, "MATCH,up");
    if (!d) return -1.0;
    d->kind = vexa::bench::Kind::HttpConnect;
    // A few tunnels first, not counted: the first handshakes set up the
    // TLS library's caches, and a tunnel that carried a byte has had its
    // worker take the buffers it keeps for every later one.
    (void)vexa::bench::idle_bytes_per_tunnel(*d, d->pid, origins.hold, 200, first_byte);
    return vexa::bench::idle_bytes_per_tunnel(*d, d->pid, origins.hold, 1000, first_byte);
  };
  for (const bool first_byte : {false, true}) {
    const std::string row = first_byte ? ", after a first byte" : "";
    const std::string tag = first_byte ? "-written" : "";
    const double plain_idle = idle("vexa-plain-idle" + tag, plain_entry, first_byte);
    const double tls_idle = have_tls ? idle("vexa-tls-idle" + tag, tls_entry, first_byte) : -1;
    std::printf("chain idle tunnels%s: vexa tls %.0f bytes of RSS each, plain http %.0f\n", row.c_str(), tls_idle,
                plain_idle);
    run.verdicts.check("chain idle KiB per tunnel tls above plain http" + row,
                       tls_idle < 0 || plain_idle < 0 ? -1 : (tls_idle - plain_idle) / 1024, 12, false);
  }
  origins.stop();
}
}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Run run;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      run.options.window = std::chrono::milliseconds(std::max(1L, std::atol(argv[++i])) * 1000);
    } else if (std::strcmp(argv[i], "--handshakes") == 0 && i + 1 < argc) {
      run.options.handshakes = std::max(1L, std::atol(argv[++i]));
    } else if (std::strcmp(argv[i], "--no-pin") == 0) {
      run.options.pin = false;
    } else if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      run.options.bytes = std::max<std::uint64_t>(1, std::strtoull(argv[++i], nullptr, 10)) << 20;
    } else {
      run.options.only = argv[i];
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  vexa::bench::raise_fd_limit(200000);

  auto pki = verify::testing::TestPki::make();
  if (!pki) {
    std::printf("openssl is not installed\nworst ratio: not measured\n");
    return 0;
  }
  for (const auto& [name, key] : {std::pair{"ECDSA P-256", verify::testing::KeyKind::ec("P-256")},
                                  std::pair{"RSA-2048", verify::testing::KeyKind::rsa(2048)}}) {
    auto chain = make_chain(*pki, name, key);
    if (!chain) {
      std::printf("the %s certificates were not made: %s\nworst ratio: not measured\n", name,
                  pki->last_error().c_str());
      return 0;
    }
    run.chains.push_back(*chain);
  }
  for (const auto& c : run.chains) {
    run.specs.push_back({c.chain_path, c.key_path, "X25519:P-256"});
    run.specs.push_back({c.chain_path, c.key_path, "P-256"});
  }
  for (const char* suite : kSuites)
    run.specs.push_back({run.chains.front().chain_path, run.chains.front().key_path, "X25519", suite});
  // Forked before this process starts a thread of its own.
  run.placement = choose_placement(run.options.pin);
  if (run.placement.client >= 0) {
    std::printf("placement: the clients on CPU %d, the server on CPU %d (the idlest two at the start; load %.1f)\n",
                run.placement.client, run.placement.server, vexa::bench::load_average());
  } else {
    std::printf("placement: left to the scheduler (load %.1f)\n", vexa::bench::load_average());
  }
  auto server = vexa::bench::OpensslTlsServer::start(run.specs, 4, run.placement.server);
  vexa::testing::TestRuntime runtime{1};
  run.runtime = &runtime;

  {
    const ClientsPinned pinned(runtime, run.placement.client);
    if (run.wants("handshake")) handshakes(run);
    if (run.wants("bulk")) bulk(run);
    // Only when asked for: it measures nothing against a bound.
    if (run.options.only == "count") handshake_counts(run);
  }
  if (run.wants("idle")) idle(run);
  if (run.wants("chain")) daemon_chain(run);
  run.verdicts.print_summary("bench-tls-client");
  run.verdicts.print_worst();
  return 0;
}
