// bench-carriers' rows through nginx. Both ends stay in the bench; nginx
// (one worker) stands between them: the client end dials nginx, the server
// end accepts what nginx opens upstream. The baseline is the same transfer
// over plain TCP through nginx's `stream` proxy, in pairs with each row.
#include "carriers_nginx.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "carrier_ends.hpp"
#include "paired_cpu.hpp"
#include "paired_runs.hpp"
#include "row_names.hpp"
#include "h2/connection.hpp"
#include "h2/request_stream.hpp"
#include "net/tcp_conn.hpp"
#include "proto/gun/gun.hpp"
#include "relay/copy.hpp"
#include "stream/websocket/client.hpp"
#include "stream/websocket/upgrader.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace ws = vexa::stream::websocket;
using namespace vexa;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using io::Task;
using Tcp = asio::ip::tcp;
// Unit of both sending and reading in each road, so rows differ by carrier and not by buffer size.
// run_gun also divides the total by it to predict how many bytes reach the server.
constexpr std::size_t kChunk = relay::detail::kLayerChunkSize;
constexpr int kPairs = 5;

// Port 0 leaves the choice to the kernel, as the upstream acceptor does before reading back the
// port it got.
Tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Completes once nginx has taken the connection, which says nothing yet about the upstream side;
// that one has to be taken with accept().
Task<io::StreamConnPtr> dial(std::uint16_t port) {
  Tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(loopback(port), asio::use_awaitable);
  co_return net::RuntimeTcpConn::create(std::move(s), false);
}

// Takes whichever upstream connection is first in the queue, with no check of which client caused
// it. Roads must therefore run one at a time, with no leftover connection waiting.
Task<io::StreamConnPtr> accept(Tcp::acceptor& upstream) {
  co_return net::RuntimeTcpConn::create(co_await upstream.async_accept(asio::use_awaitable), false);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Dialling and accepting can go one after the other here because a `stream` proxy connects
// upstream without waiting for client bytes. The clock starts only when both ends exist, so
// connection setup is not counted.
Task<double> run_tcp(std::uint16_t port, Tcp::acceptor& upstream, std::size_t total) {
  auto client = co_await dial(port);
  auto server = co_await accept(upstream);
  const auto start = std::chrono::steady_clock::now();
  // Both directions of work must run together: sending everything first would stall as soon as the
  // socket and proxy buffers were full.
  co_await (bench::send_buffers(*client, total, kChunk) && bench::receive_buffers(*server, total, kChunk));
  co_return seconds_since(start);
}

// Turns a failed upgrade into nullopt, so that run_ws can test both ends the same way after its
// joint wait.
Task<std::optional<io::StreamConnPtr>> upgraded(Tcp::acceptor& upstream, const ws::ServerWsUpgrader& upgrader) {
  auto r = co_await upgrader.upgrade(co_await accept(upstream), 10s);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

Task<double> run_ws(std::uint16_t port, Tcp::acceptor& upstream, std::size_t total) {
  const ws::ServerWsUpgrader upgrader("/ws");
  ws::HandshakeSettings settings;
  settings.host = "bench";
  settings.path = "/ws";
  // The two handshakes depend on each other: nginx opens the upstream connection only after the
  // client's request arrives, and the client's answer comes from the upgrader behind it. Awaiting
  // either alone would never finish. The path must match both the upgrader's and nginx's `location
  // /ws`.
  auto [client, server] =
      co_await (ws::client_handshake(co_await dial(port), std::move(settings)) && upgraded(upstream, upgrader));
  if (!client || !server) {
    std::fprintf(stderr, "websocket through nginx: handshake failed\n");
    std::exit(1);
  }
  const auto start = std::chrono::steady_clock::now();
  co_await (bench::send_buffers(**client, total, kChunk) && bench::receive_buffers(**server, total, kChunk));
  co_return seconds_since(start);
}

// The server end: the h2c connection nginx opens upstream, its first
// stream answered as gRPC and read to `on_wire` bytes.
Task<> gun_server(Tcp::acceptor& upstream, std::size_t on_wire) {
  const h2::Settings windows{
      .stream_window = 8 << 20, .connection_window = 8 << 20, .max_frame_size = h2::kCarrierFrameSize};
  auto conn = co_await h2::Connection::handshake(h2::Role::Server, co_await accept(upstream), windows);
  if (!conn) co_return;
  auto in = co_await (*conn)->accept();
  if (!in) co_return;
  (void)(*in)->respond({{":status", "200"}, {"content-type", "application/grpc"}}, false);
  // A read may return less than the buffer holds, so the loop adds up bytes rather than counting
  // reads. The count includes gun frame heads, as the body is read here without unframing it.
  base::Bytes buf(kChunk);
  for (std::size_t got = 0; got < on_wire;) {
    auto n = co_await (*in)->read_body(buf);
    // A read of zero bytes means the body has ended; without this exit, a short body would keep
    // the loop spinning.
    if (!n || *n == 0) co_return;
    got += *n;
  }
}

// Unlike the other roads, the upstream connection is accepted inside the timed part, by
// gun_server, so this time also covers the h2c handshake and the response headers on that side.
Task<double> run_gun(std::uint16_t port, Tcp::acceptor& upstream, std::size_t total) {
  auto client = co_await h2::Connection::handshake(
      h2::Role::Client, co_await dial(port),
      {.stream_window = 8 << 20, .connection_window = 8 << 20, .max_frame_size = h2::kCarrierFrameSize});
  if (!client) {
    std::fprintf(stderr, "gun through nginx: %s\n", client.error().message().c_str());
    std::exit(1);
  }
  // Shared because the stream wrapper below is handed this pointer too, next to the stream it
  // carries.
  std::shared_ptr<h2::Connection> shared(std::move(*client));
  auto out = shared->request({{":method", "POST"},
                              {":scheme", "http"},
                              {":authority", "b"},
                              {":path", "/GunService/Tun"},
                              {"content-type", "application/grpc"},
                              {"te", "trailers"}},
                             false);
  if (!out) std::exit(1);
  h2::RequestStreamConn conn(h2::kGunStream, std::move(*out), {shared, nullptr, {}, {}});
  // Payload plus one frame head per chunk, assuming each chunk sent becomes one gun frame. If a
  // chunk were 16 KiB, 1 MiB would make 64 frames: 1048576 bytes and 64 heads. The division drops
  // a remainder, so the total should be a whole number of chunks.
  const std::size_t on_wire = total / kChunk * (proto::gun::encode_frame_head(kChunk).size() + kChunk);
  const auto start = std::chrono::steady_clock::now();
  co_await (bench::send_buffers(conn, total, kChunk) && gun_server(upstream, on_wire));
  co_return seconds_since(start);
}

}  // namespace

namespace vexa::bench {

void run_nginx_carriers(std::size_t mib, std::string_view only) {
  const auto wanted = [&](std::string_view name) { return row_wanted(only, name); };
  // Leaves before any port is taken or nginx started when neither row is asked for.
  if (!wanted("wsnginx") && !wanted("gunnginx")) return;
  testing::TestRuntime rt;
  // Listens before nginx starts, since the configuration text below needs the real port and the
  // port checks already cause upstream connections.
  Tcp::acceptor upstream(rt.context(), loopback(0));
  const std::string up = "127.0.0.1:" + std::to_string(upstream.local_endpoint().port());
  const std::uint16_t stream_port = testing::free_tcp_port();
  const std::uint16_t ws_port = testing::free_tcp_port();
  const std::uint16_t grpc_port = testing::free_tcp_port();
  testing::NginxOptions options;
  // Every road's buffers alike, 64 KiB: nginx's defaults differ from
  // road to road (4-16 KiB), which would measure them rather than the
  // carriers. nginx opens a request stream with a 64 KiB window unless
  // told (http2_body_preread_size), which holds an upload to 64 KiB a
  // round trip; a gRPC front for bulk streams sets it larger.
  options.stream_block = "  server { listen 127.0.0.1:" + std::to_string(stream_port) + "; proxy_pass " + up +
                         "; proxy_buffer_size 64k; }";
  options.http_servers =
      "  server {\n    listen 127.0.0.1:" + std::to_string(ws_port) +
      ";\n    location /ws {\n      proxy_pass http://" + up +
      ";\n      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
      "      proxy_set_header Connection \"upgrade\";\n      proxy_read_timeout 600s;\n"
      "      proxy_buffer_size 64k;\n      proxy_buffers 4 64k;\n    }\n  }\n"
      "  server {\n    listen 127.0.0.1:" +
      std::to_string(grpc_port) +
      " http2;\n    client_max_body_size 0;\n    client_body_buffer_size 64k;\n    http2_body_preread_size 1m;\n"
      "    location / {\n      grpc_buffer_size 64k;\n      grpc_pass grpc://" +
      up + ";\n      grpc_read_timeout 600s;\n      grpc_send_timeout 600s;\n    }\n  }\n";
  auto nginx = testing::NginxPeer::start(options);
  // Returns instead of exiting, so a machine without nginx merely loses these rows.
  if (!nginx || !testing::wait_for_tcp_port(stream_port, 10s) || !testing::wait_for_tcp_port(ws_port, 10s)) {
    std::printf("nginx is not installed or did not start: rows through nginx not measured\n");
    return;
  }
  // The port checks above reached the upstream through the stream proxy.
  rt.run([&]() -> Task<> {
    for (;;) {
      using namespace asio::experimental::awaitable_operators;
      // Each accepted connection is dropped at the end of its round, and the timer starts afresh,
      // so draining ends after 200 ms without a new arrival. A leftover would otherwise be taken
      // by the first run_tcp as its server end, while the real connection stayed queued.
      auto r = co_await (upstream.async_accept(asio::use_awaitable) ||
                         asio::steady_timer(upstream.get_executor(), 200ms).async_wait(asio::use_awaitable));
      // Index 1 is the timer's side of the race: the queue has gone quiet.
      if (r.index() == 1) co_return;
    }
  }());
  const std::size_t total = mib << 20;
  // CPU figures are per GiB while the rate below is in decimal megabytes: 1024 MiB moved in 2 s is
  // 1.0 GiB at about 536.9 MB/s.
  const double gib = static_cast<double>(total) / (1 << 30);
  const auto rate = [total](double seconds) { return static_cast<double>(total) / seconds / 1e6; };
  const auto tcp_rate = [&]() -> Task<double> { co_return rate(co_await run_tcp(stream_port, upstream, total)); };
  // Measures one carrier against the plain TCP road in kPairs pairs and prints its line. The rate
  // lambdas capture locals by reference, which holds because rt.run returns only once the figures
  // are ready.
  const auto row = [&](const char* name, auto carrier_rate) {
    // Fresh for each row, so one carrier's CPU time does not run into the next one's.
    CpuPerGib cpu;
    const PairedFigures f =
        rt.run(paired(kPairs, cpu_counted(carrier_rate, cpu.ours, gib), cpu_counted(tcp_rate, cpu.theirs, gib)),
               std::chrono::minutes(30));
    std::printf("%-9s %8.1f MB/s  %.2fx nginx stream  spread %.2f-%.2f over %zu pairs (stream %.1f MB/s)\n", name,
                f.ours_median(), f.ratio(), f.low(), f.high(), f.ratios.size(), f.theirs_median());
    print_cpu_per_gib(name, cpu, "nginx stream");
  };
  const auto ws_rate = [&]() -> Task<double> { co_return rate(co_await run_ws(ws_port, upstream, total)); };
  const auto gun_rate = [&]() -> Task<double> { co_return rate(co_await run_gun(grpc_port, upstream, total)); };
  // The names here must stay the same as in the early return above; a name known only there would
  // start nginx and print no row.
  if (wanted("wsnginx")) row("wsnginx", ws_rate);
  if (wanted("gunnginx")) row("gunnginx", gun_rate);
}

}  // namespace vexa::bench
