// bench-carriers' HTTP/2 part: bytes one way between two in-bench ends on
// loopback, over plain TCP and over the HTTP/2 carriers (h2's raw stream
// and gun's framed one, each way; XHTTP's upload in stream-one and
// packet-up as its dial opens them) on the shared stream layer, in the
// same run.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "carrier_ends.hpp"
#include "carriers_h2.hpp"
#include "paired_cpu.hpp"
#include "paired_runs.hpp"
#include "row_names.hpp"
#include "h2/connection.hpp"
#include "h2/request_stream.hpp"
#include "h2/xhttp/dial.hpp"
#include "relay/copy.hpp"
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
// The relay's chunk.
constexpr std::size_t kChunk = relay::detail::kLayerChunkSize;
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

Task<> write_n(io::StreamConn& out, std::size_t total) { co_await bench::send_buffers(out, total, kChunk); }

Task<> read_conn(io::StreamConn& in, std::size_t total) { co_await bench::receive_buffers(in, total, kChunk); }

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

// Both ends of one request stream over `p`: the client's connection
// shared by its stream, the server's and its view of the stream.
struct StreamEnds {
  std::shared_ptr<h2::Connection> client;
  h2::ConnectionPtr server;
  h2::StreamPtr out, in;
};

Task<StreamEnds> open_stream(Pair p) {
  const h2::Settings windows{
      .stream_window = 8 << 20, .connection_window = 8 << 20, .max_frame_size = h2::kCarrierFrameSize};
  auto server = co_await h2::Connection::handshake(h2::Role::Server, std::move(p.server), windows);
  auto client = co_await h2::Connection::handshake(h2::Role::Client, std::move(p.client), windows);
  StreamEnds ends{std::shared_ptr<h2::Connection>(std::move(*client)), std::move(*server), nullptr, nullptr};
  auto out =
      ends.client->request({{":method", "POST"}, {":scheme", "https"}, {":authority", "b"}, {":path", "/"}}, false);
  auto in = co_await ends.server->accept();
  if (!out || !in) std::exit(1);
  ends.out = std::move(*out);
  ends.in = std::move(*in);
  co_return ends;
}

Task<double> run_h2(Pair p, std::size_t total, const h2::StreamPolicy& policy) {
  using namespace asio::experimental::awaitable_operators;
  StreamEnds ends = co_await open_stream(std::move(p));
  h2::RequestStreamConn conn(policy, std::move(ends.out), {ends.client, nullptr, {}, {}});
  // The gun frames' own bytes count as they arrive.
  const std::size_t frame = proto::gun::encode_frame(base::Bytes(kChunk)).size();
  const std::size_t on_wire = policy.framing == h2::Framing::Gun ? total / kChunk * frame : total;
  const auto start = std::chrono::steady_clock::now();
  co_await (write_n(conn, total) && read_stream(*ends.in, on_wire));
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The other way: the server end answers and writes the response body
// through the same stream connection (its body open once the head is
// sent), the client end reads it.
Task<double> run_h2_down(Pair p, std::size_t total, const h2::StreamPolicy& policy) {
  using namespace asio::experimental::awaitable_operators;
  StreamEnds ends = co_await open_stream(std::move(p));
  (void)ends.in->respond({{":status", "200"}}, false);
  h2::RequestStreamConn reader(policy, std::move(ends.out), {ends.client, nullptr, {}, {}});
  h2::RequestStreamConn writer(policy, std::move(ends.in), {nullptr, nullptr, {}, {}, false, true});
  const auto start = std::chrono::steady_clock::now();
  co_await (write_n(writer, total) && read_conn(reader, total));
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The XHTTP server end: a GET is answered and kept open; a stream-one POST
// is answered at once and read, a packet-up POST read to its end, then
// answered. Ends once `total` body bytes have arrived. Bodies are read into
// one buffer of its own, as the other rows' ends and TCP's read theirs: a
// chunk taken whole would cost this end a copy and an allocation a frame
// that no TCP end pays.
Task<> xhttp_server(h2::Connection& conn, std::size_t total) {
  std::vector<h2::StreamPtr> downloads;
  base::Bytes buf(kChunk);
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
      auto n = co_await (*s)->read_body(buf);
      if (!n || *n == 0) break;
      got += *n;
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

// Stream opens on one connection against TCP connections, each used
// for one byte and closed, one after the other.
constexpr int kOpens = 2000;

Task<double> gun_opens(Pair p) {
  const h2::Settings windows{
      .stream_window = 8 << 20, .connection_window = 8 << 20, .max_frame_size = h2::kCarrierFrameSize};
  auto server = co_await h2::Connection::handshake(h2::Role::Server, std::move(p.server), windows);
  auto client = co_await h2::Connection::handshake(h2::Role::Client, std::move(p.client), windows);
  std::shared_ptr<h2::Connection> shared(std::move(*client));
  const base::Bytes one{0x5a};
  base::Bytes buf(16);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kOpens; ++i) {
    auto out = shared->request({{":method", "POST"},
                                {":scheme", "https"},
                                {":authority", "b"},
                                {":path", "/GunService/Tun"},
                                {"content-type", "application/grpc"}},
                               false);
    if (!out) std::exit(1);
    h2::RequestStreamConn conn(h2::kGunStream, std::move(*out), {shared, nullptr, {}, {}});
    (void)co_await conn.write(one);
    auto in = co_await (*server)->accept();
    if (!in) std::exit(1);
    (void)(*in)->respond({{":status", "200"}}, false);
    (void)co_await (*in)->read_body(buf);
    (void)conn.close();
  }
  co_return kOpens / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Task<double> tcp_connects(asio::io_context& ioc, Tcp::acceptor& acceptor) {
  const base::Bytes one{0x5a};
  base::Bytes buf(16);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kOpens; ++i) {
    Pair p = tcp_pair(ioc, acceptor);
    (void)co_await p.client->write(one);
    (void)co_await p.server->read(buf);
    (void)p.client->close();
    (void)p.server->close();
  }
  co_return kOpens / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
  const auto wanted = [&](std::string_view name) { return row_wanted(only, name); };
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
  const auto h2_down_rate = [&](const h2::StreamPolicy& policy) {
    return [&, policy_ptr = &policy]() -> Task<double> {
      co_return rate(co_await run_h2_down(tcp_pair(rt.context(), acceptor), total, *policy_ptr));
    };
  };
  if (wanted("h2")) row("h2", h2_rate(h2::kH2Stream));
  if (wanted("gun")) row("gun", h2_rate(h2::kGunStream));
  if (wanted("h2down")) row("h2down", h2_down_rate(h2::kH2Stream));
  if (wanted("gundown")) row("gundown", h2_down_rate(h2::kGunStream));
  if (wanted("gunopen")) {
    const auto opens = [&]() -> Task<double> { co_return co_await gun_opens(tcp_pair(rt.context(), acceptor)); };
    const auto connects = [&]() -> Task<double> { co_return co_await tcp_connects(rt.context(), acceptor); };
    const PairedFigures f = rt.run(paired(kPairs, opens, connects), std::chrono::minutes(10));
    std::printf("%-6s %8.0f streams/s on one connection  %.2fx tcp connects  spread %.2f-%.2f (tcp %.0f/s)\n",
                "gunopen", f.ours_median(), f.ratio(), f.low(), f.high(), f.theirs_median());
  }
  if (wanted("xhttp1")) row("xhttp1", xhttp_rate("stream-one"));
  if (wanted("xhttpP")) row("xhttpP", xhttp_rate("packet-up"));
}

}  // namespace vexa::bench
