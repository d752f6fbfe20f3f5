#include "net/wake_one.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "net/endpoint.hpp"
#include "net/bound_socket.hpp"
#include "net/net_test_support.hpp"
#include "net/socket_util.hpp"

namespace vexa::net {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One event loop on its own thread holding a descriptor of the shared
// listening socket, with a readiness wait always pending: every wake-up is
// counted, and takes the connection when it is still there. It takes it a
// little late, so that every loop woken by the same connection still finds
// it pending and counts (the kernel drops a report of readiness gone by).
struct Loop {
  asio::io_context context{1};
  Tcp::acceptor acceptor{context};
  std::unique_ptr<WakeOneRegistration> registration;
  std::atomic<int> wakes{0};
  std::atomic<int>* accepted;
  std::thread thread;

  Loop(int listen_fd, std::atomic<int>* taken) : accepted(taken) {
    acceptor.assign(Tcp::v4(), ::fcntl(listen_fd, F_DUPFD_CLOEXEC, 0));
    acceptor.non_blocking(true);
    registration = WakeOneRegistration::take(acceptor);
  }
  io::Task<void> serve() {
    for (;;) {
      auto [ec] = co_await registration->wait(acceptor, {});
      if (ec) co_return;
      wakes.fetch_add(1);
      std::this_thread::sleep_for(5ms);
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        ::close(fd);
        accepted->fetch_add(1);
      }
    }
  }
  void start() {
    asio::co_spawn(context, serve(), asio::detached);
    thread = std::thread([this] { context.run(); });
  }
  ~Loop() {
    asio::post(context, [this] { acceptor.close(); });
    if (thread.joinable()) thread.join();
  }
};

// Several idle loops share the socket: with the exclusive registration a
// connection wakes about one of them instead of all of them. A loop that
// happens to be busy at the moment a connection comes still hears of it
// later, so the bound leaves room for stragglers under load.
TEST(WakeOneRegistration, AConnectionWakesOneOfTheIdleLoops) {
  constexpr int kLoops = 4;
  constexpr int kConnections = 12;
  Result<UniqueFd> bound = bind_socket(test::addr("127.0.0.1:0"),
                                       {.type = SOCK_STREAM, .reuse_addr = true, .v6_only = false, .listen = true});
  ASSERT_TRUE(bound) << bound.error().message();
  const SocketAddr at = *local_address(bound->get());
  std::atomic<int> accepted{0};
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < kLoops; ++i) {
    loops.push_back(std::make_unique<Loop>(bound->get(), &accepted));
    if (!loops.back()->registration) GTEST_SKIP() << "no exclusive wake-ups here";
  }
  for (auto& loop : loops) loop->start();
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < kConnections; ++i) {
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const Tcp::endpoint ep = to_tcp(at);
    ASSERT_EQ(::connect(client.get(), ep.data(), static_cast<socklen_t>(ep.size())), 0);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         accepted.load() <= i && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(accepted.load(), i + 1);
    // Time for every loop woken by this connection to say so.
    std::this_thread::sleep_for(50ms);
  }
  int wakes = 0;
  for (auto& loop : loops) wakes += loop->wakes.load();
  // Waking every loop would make about kLoops per connection.
  EXPECT_LT(wakes, 2 * kConnections);
}

}  // namespace
}  // namespace vexa::net
