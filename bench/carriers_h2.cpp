// bench-carriers' HTTP/2 part: bytes one way between two in-bench ends on
// loopback, over plain TCP and over the HTTP/2 carriers (h2's raw stream,
// gun's framed one, and XHTTP's upload in stream-one and packet-up as its
// dial opens them) on the shared stream layer, in the same run.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "carriers_h2.hpp"
#include "paired_cpu.hpp"
#include "paired_runs.hpp"
#include "h2/connection.hpp"
#include "h2/request_stream.hpp"
#include "h2/xhttp/dial.hpp"
#include "rt/rand.hpp"
#include "net/tcp_conn.hpp"
#include "proto/gun/gun.hpp"
#include "stream/stream_io.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace vexa;
using io::Task;
using Tcp = asio::ip::tcp;
constexpr std::size_t kChunk = 32 * 1024;
// Pairs of TCP and carrier runs for every row.
constexpr int kPairs = 5;

struct Pair {
  io::StreamConnPtr client, server;
};

Pair tcp_pair(asio::io_context& ioc, Tcp::acceptor& acceptor) {
  Tcp::socket dialled(ioc);
  dialled.connect(acceptor.local_endpoint());
  return {net::RuntimeTcpConn::create(std::move(dialled), false),
          net::RuntimeTcpConn::create(acceptor.accept(), false)};
}

Task<> write_n(io::StreamConn& out, std::size_t total) {
  base::Bytes chunk(kChunk, 0x5a);
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) (void)co_await stream::write_all(out, chunk);
}

Task<> read_conn(io::StreamConn& in, std::size_t total) {
  base::Bytes buf(kChunk);
  for (std::size_t got = 0; got < total;) {
    auto n = co_await in.read(buf);
    if (!n || *n == 0) co_return;
    got += *n;
  }
}

Task<> read_stream(h2::Stream& in, std::size_t total) {
  base::Bytes buf(kChunk);
  for (std::size_t got = 0; got < total;) {
    auto n = co_await in.read_body(buf);
    if (!n || *n == 0) co_return;
    got += *n;
  }
}

Task<double> run_tcp(Pair p, std::size_t total) {
  using namespace asio::experimental::awaitable_operators;
  const auto start = std::chrono::steady_clock::now();
  co_await (write_n(*p.client, total) && read_conn(*p.server, total));
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Task<double> run_h2(Pair p, std::size_t total, const h2::StreamPolicy& policy) {
  using namespace asio::experimental::awaitable_operators;
  const h2::Settings windows{
      .stream_window = 8 << 20, .connection_window = 8 << 20, .max_frame_size = h2::kCarrierFrameSize};
  auto server = co_await h2::Connection::handshake(h2::Role::Server, std::move(p.server), windows);
  auto client = co_await h2::Connection::handshake(h2::Role::Client, std::move(p.client), windows);
  std::shared_ptr<h2::Connection> shared(std::move(*client));
  auto out = shared->request({{":method", "POST"}, {":scheme", "https"}, {":authority", "b"}, {":path", "/"}}, false);
  auto in = co_await (*server)->accept();
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  h2::RequestStreamConn conn(policy, std::move(*out), {shared, nullptr, {}, {}}, home);
  // The gun frames' own bytes count as they arrive.
  const std::size_t frame = proto::gun::encode_frame(base::Bytes(kChunk)).size();
  const std::size_t on_wire = policy.framing == h2::Framing::Gun ? total / kChunk * frame : total;
  const auto start = std::chrono::steady_clock::now();
  co_await (write_n(conn, total) && read_stream(**in, on_wire));
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The XHTTP server end: a GET is answered and kept open; a stream-one POST
// is answered at once and read, a packet-up POST read to its end, then
// answered. Ends once `total` body bytes have arrived.
Task<> xhttp_server(h2::Connection& conn, std::size_t total) {
  std::vector<h2::StreamPtr> downloads;
  for (std::size_t got = 0; got < total;) {
    auto s = co_await conn.accept();
    if (!s) co_return;
    if (*(*s)->request_head().find(":method") == "GET") {
      (void)(*s)->respond({{":status", "200"}}, false);
      downloads.push_back(std::move(*s));
      continue;
    }
    const bool packet = (*s)->request_head().find("content-length") != nullptr;
    if (!packet) (void)(*s)->respond({{":status", "200"}}, false);
    for (;;) {
      auto c = co_await (*s)->next_chunk();
      if (!c || !*c) break;
      got += (*c)->size();
      (*s)->release((*c)->size());
      if (!packet && got >= total) co_return;
    }
    if (packet) (void)(*s)->respond({{":status", "200"}}, true);
  }
}

// The client end: the dial's open (which waits for the server's answers),
// then the writes.
Task<> xhttp_client(h2::xhttp::H2Conn client, std::size_t total, const char* mode) {
  const h2::xhttp::Side side{.mode = mode, .host = "b", .path = "/x/"};
  const h2::xhttp::Leg leg{.conn = std::move(client), .hold = nullptr};
  auto conn = co_await h2::xhttp::open_stream(side, leg, side, leg, std::make_shared<rt::SystemRand>());
  if (!conn) {
    std::fprintf(stderr, "xhttp %s: %s\n", mode, conn.error().message().c_str());
    std::exit(1);
  }
  co_await write_n(**conn, total);
}

Task<double> run_xhttp(Pair p, std::size_t total, const char* mode) {
  using namespace asio::experimental::awaitable_operators;
  const h2::Settings windows{
      .stream_window = 8 << 20, .connection_window = 8 << 20, .max_frame_size = h2::kCarrierFrameSize};
  auto server = co_await h2::Connection::handshake(h2::Role::Server, std::move(p.server), windows);
  auto client = co_await h2::xhttp::connect_h2(std::move(p.client));
  const auto start = std::chrono::steady_clock::now();
  co_await (xhttp_client(std::move(*client), total, mode) && xhttp_server(**server, total));
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

namespace vexa::bench {

void run_h2_carriers(std::size_t mib, std::string_view only) {
  const std::size_t total = mib << 20;
  const auto wanted = [&](std::string_view name) { return only.empty() || only.find(name) != std::string_view::npos; };
  testing::TestRuntime rt;
  Tcp::acceptor acceptor(rt.context(), Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto rate = [total](double seconds) { return static_cast<double>(total) / seconds / 1e6; };
  const auto tcp_rate = [&]() -> Task<double> {
    co_return rate(co_await run_tcp(tcp_pair(rt.context(), acceptor), total));
  };
  // The first TCP run also warms the machine up; each carrier is then
  // measured against TCP runs of its own, in pairs.
  std::printf("%-6s %8.1f MB/s\n", "tcp", rt.run(tcp_rate(), std::chrono::minutes(10)));
  const double gib = static_cast<double>(total) / (1 << 30);
  const auto row = [&](const char* name, auto carrier_rate) {
    CpuPerGib cpu;
    const PairedFigures f =
        rt.run(paired(kPairs, cpu_counted(carrier_rate, cpu.ours, gib), cpu_counted(tcp_rate, cpu.theirs, gib)),
               std::chrono::minutes(30));
    std::printf("%-6s %8.1f MB/s  %.2fx tcp  spread %.2f-%.2f over %zu pairs (tcp %.1f MB/s)\n", name, f.ours_median(),
                f.ratio(), f.low(), f.high(), f.ratios.size(), f.theirs_median());
    print_cpu_per_gib(name, cpu, "tcp");
  };
  const auto h2_rate = [&](const h2::StreamPolicy& policy) {
    return [&, policy_ptr = &policy]() -> Task<double> {
      co_return rate(co_await run_h2(tcp_pair(rt.context(), acceptor), total, *policy_ptr));
    };
  };
  const auto xhttp_rate = [&](const char* mode) {
    return [&, mode]() -> Task<double> {
      co_return rate(co_await run_xhttp(tcp_pair(rt.context(), acceptor), total, mode));
    };
  };
  if (wanted("h2")) row("h2", h2_rate(h2::kH2Stream));
  if (wanted("gun")) row("gun", h2_rate(h2::kGunStream));
  if (wanted("xhttp1")) row("xhttp1", xhttp_rate("stream-one"));
  if (wanted("xhttpP")) row("xhttpP", xhttp_rate("packet-up"));
}

}  // namespace vexa::bench
