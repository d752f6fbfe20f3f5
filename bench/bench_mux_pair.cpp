// Our side of bench-mux's comparison with the Go libraries: smux or yamux
// with both ends in this process over one loopback TCP connection, timed
// as the Go program times its libraries (plain streams opened and
// accepted, one byte each to start them, then the volume client to server
// and back split over the streams, in 64 KiB writes). A program of its own
// that links the two multiplexers and little else, as the Go program links
// its two libraries, so that its peak resident size is what the pair
// takes, not the rest of the benchmarks' code:
//
//   bench-mux-pair smux|yamux <MiB> <streams>
//
// prints "UP <MB/s> DOWN <MB/s> HWM <KiB> FILE <KiB> HEAP <KiB>".
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "mux/smux/session.hpp"
#include "mux/yamux/session.hpp"
#include "proc_status.hpp"
#include "stream/stream_io.hpp"
#include "stream_transfer.hpp"
#include "support/test_runtime.hpp"
#include "tcp_pair.hpp"

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using vexa::io::StreamConnPtr;
using vexa::io::Task;

[[noreturn]] void die(const char* why) {
  std::fprintf(stderr, "bench-mux-pair: %s\n", why);
  std::exit(1);
}

// Results are bound before they are tested: GCC 12 mishandles an await
// inside a condition.
Task<void> send(vexa::io::StreamConn& out, std::uint64_t n) {
  const bool sent = co_await vexa::bench::send_volume(out, n);
  if (!sent) die("write failed");
}

Task<void> receive(vexa::io::StreamConn& in, std::uint64_t n) {
  const bool received = co_await vexa::bench::receive_volume(in, n);
  if (!received) die("read ended early");
}

// MB/s of the volume from the `from` ends to the `to` ends, all at once.
Task<double> transfer(const std::vector<StreamConnPtr>& from, const std::vector<StreamConnPtr>& to,
                      std::uint64_t volume) {
  auto ex = co_await asio::this_coro::executor;
  const std::uint64_t per = volume / from.size();
  std::vector<decltype(asio::co_spawn(ex, std::declval<Task<void>>(), asio::deferred))> ops;
  for (std::size_t i = 0; i < from.size(); ++i) {
    ops.push_back(asio::co_spawn(ex, send(*from[i], per), asio::deferred));
    ops.push_back(asio::co_spawn(ex, receive(*to[i], per), asio::deferred));
  }
  const auto start = std::chrono::steady_clock::now();
  co_await asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  co_return static_cast<double>(per * from.size()) / 1e6 / took.count();
}

template <class Session>
Task<void> run(vexa::testing::TestRuntime& t, std::uint64_t volume, int streams) {
  auto ex = co_await asio::this_coro::executor;
  Tcp::acceptor acceptor(ex, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto raw = co_await vexa::bench::tcp_pair(acceptor);
  auto client = Session::client(std::move(raw.client), ex, t.runtime_ptr());
  auto server = Session::server(std::move(raw.server), ex, t.runtime_ptr());
  std::vector<StreamConnPtr> clients, servers;
  const std::vector<std::uint8_t> one{1};
  std::vector<std::uint8_t> back(1);
  for (int i = 0; i < streams; ++i) {
    auto opened = co_await client->open_plain();
    if (!opened) die("open failed");
    auto wrote = co_await vexa::stream::write_all(**opened, one);
    if (!wrote) die("first write failed");
    auto accepted = co_await server->accept();
    if (!accepted) die("accept ended");
    auto got = co_await vexa::stream::read_full(**accepted, back);
    if (!got) die("first read failed");
    clients.push_back(std::move(*opened));
    servers.push_back(std::move(*accepted));
  }
  const double up = co_await transfer(clients, servers, volume);
  const double down = co_await transfer(servers, clients, volume);
  std::printf("UP %.1f DOWN %.1f HWM %ld FILE %ld\n", up, down, vexa::bench::status_kib("VmHWM:"),
              vexa::bench::status_kib("RssFile:"));
  clients.clear();
  servers.clear();
  client->close();
  server->close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench-mux-pair smux|yamux <MiB> <streams>\n");
    return 2;
  }
  const std::string proto = argv[1];
  const std::uint64_t volume = std::strtoull(argv[2], nullptr, 10) << 20;
  const int streams = std::atoi(argv[3]);
  if (streams < 1 || (proto != "smux" && proto != "yamux")) return 2;
  vexa::testing::TestRuntime t(2);
  if (proto == "smux") {
    t.run(run<vexa::mux::smux::SmuxSession>(t, volume, streams), std::chrono::minutes(10));
  } else {
    t.run(run<vexa::mux::yamux::YamuxSession>(t, volume, streams), std::chrono::minutes(10));
  }
  return 0;
}
