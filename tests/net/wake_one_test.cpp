#include "net/wake_one.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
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
  std::shared_ptr<WakeOneRegistration> registration;
  std::atomic<int> wakes{0};
  std::atomic<int> taken{0};
  std::atomic<int>* accepted;
  // After this many connections the loop stops waiting for a while, as an
  // accept loop pausing after an error does, and its thread sleeps.
  int pause_after = -1;
  asio::steady_timer pause{context};
  // Ends the pending wait, which a closed socket leaves pending.
  asio::cancellation_signal stop;
  std::thread thread;

  Loop(int listen_fd, std::atomic<int>* all_taken) : accepted(all_taken) {
    acceptor.assign(Tcp::v4(), ::fcntl(listen_fd, F_DUPFD_CLOEXEC, 0));
    acceptor.non_blocking(true);
    registration = WakeOneRegistration::take(acceptor);
  }
  io::Task<void> serve() {
    for (;;) {
      auto [ec] = co_await registration->wait(stop.slot());
      if (ec) co_return;
      wakes.fetch_add(1);
      std::this_thread::sleep_for(5ms);
      // Takes what is queued until an accept would block, as an accept loop
      // does before its next wait.
      auto accept = [&]() -> std::optional<int> {
        const int got = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (got < 0) return std::nullopt;
        return got;
      };
      while (const std::optional<int> fd = registration->step(accept)) {
        ::close(*fd);
        taken.fetch_add(1);
        accepted->fetch_add(1);
      }
      if (taken.load() == pause_after) {
        pause.expires_after(1h);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
    }
  }
  void start() {
    asio::co_spawn(context, serve(), asio::detached);
    thread = std::thread([this] { context.run(); });
  }
  ~Loop() {
    asio::post(context, [this] {
      stop.emit(asio::cancellation_type::terminal);
      acceptor.close();
      pause.cancel();
    });
    if (thread.joinable()) thread.join();
  }
};

// A shared listening socket with `count` loops on it, started and idle.
struct SharedListener {
  UniqueFd bound;
  SocketAddr at;
  std::atomic<int> accepted{0};
  std::vector<std::unique_ptr<Loop>> loops;
  bool exclusive = true;

  explicit SharedListener(int count, int pause_after = -1) {
    Result<UniqueFd> made = bind_socket(test::addr("127.0.0.1:0"),
                                        {.type = SOCK_STREAM, .reuse_addr = true, .v6_only = false, .listen = true});
    if (!made) throw std::runtime_error(made.error().message());
    bound = std::move(*made);
    at = *local_address(bound.get());
    for (int i = 0; i < count; ++i) {
      loops.push_back(std::make_unique<Loop>(bound.get(), &accepted));
      loops.back()->pause_after = pause_after;
      exclusive = exclusive && loops.back()->registration;
    }
    if (!exclusive) return;
    for (auto& loop : loops) loop->start();
    std::this_thread::sleep_for(50ms);
  }
  UniqueFd connect() const {
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const Tcp::endpoint ep = to_tcp(at);
    EXPECT_EQ(::connect(client.get(), ep.data(), static_cast<socklen_t>(ep.size())), 0);
    return client;
  }
  bool wait_accepted(int n) const {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         accepted.load() < n && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    return accepted.load() == n;
  }
  std::vector<int> taken() const {
    std::vector<int> counts;
    for (const auto& loop : loops) counts.push_back(loop->taken.load());
    return counts;
  }
};

// A loop that took a connection and then stops waiting (its accept loop
// pauses) does not keep its place while its thread sleeps: it would take
// the wake-up of the next connection and leave that one queued.
TEST(WakeOneRegistration, ALoopThatStopsWaitingLeavesTheWakeUpsToTheOthers) {
  SharedListener shared(2, 1);
  if (!shared.exclusive) GTEST_SKIP() << "no exclusive wake-ups here";
  const UniqueFd first = shared.connect();
  ASSERT_TRUE(shared.wait_accepted(1));
  std::this_thread::sleep_for(50ms);
  const UniqueFd second = shared.connect();
  ASSERT_TRUE(shared.wait_accepted(2));
  EXPECT_EQ(shared.taken(), (std::vector<int>{1, 1}));
}

// Several idle loops share the socket: with the exclusive registration a
// connection wakes about one of them instead of all of them. A loop that
// happens to be busy at the moment a connection comes still hears of it
// later, so the bound leaves room for stragglers under load.
TEST(WakeOneRegistration, AConnectionWakesOneOfTheIdleLoops) {
  constexpr int kLoops = 4;
  constexpr int kConnections = 12;
  SharedListener shared(kLoops);
  if (!shared.exclusive) GTEST_SKIP() << "no exclusive wake-ups here";
  for (int i = 0; i < kConnections; ++i) {
    const UniqueFd client = shared.connect();
    ASSERT_TRUE(shared.wait_accepted(i + 1));
    // Time for every loop woken by this connection to say so.
    std::this_thread::sleep_for(50ms);
  }
  int wakes = 0;
  for (auto& loop : shared.loops) wakes += loop->wakes.load();
  // Waking every loop would make about kLoops per connection.
  EXPECT_LT(wakes, 2 * kConnections);
}

// A loop that took a connection keeps its place without a wait pending; a
// connection reported meanwhile, while the loop runs other work, is not
// lost: the next wait ends at once and the accept finds it. Waits after
// an accept that would block sleep again.
TEST(WakeOneRegistration, AConnectionReportedBetweenWaitsEndsTheNextWait) {
  SharedListener shared(0);
  Loop loop(shared.bound.get(), &shared.accepted);
  if (!loop.registration) GTEST_SKIP() << "no exclusive wake-ups here";
  auto accept = [&]() -> std::optional<int> {
    const int got = ::accept4(loop.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (got < 0) return std::nullopt;
    return got;
  };
  std::vector<UniqueFd> clients;
  int taken = 0;
  int idle_turns = 0;
  auto run = [&]() -> io::Task<void> {
    asio::steady_timer other_work(loop.context);
    for (int round = 0; round < 2; ++round) {
      if (round == 1) {
        // The report reaches the loop while no wait is pending.
        clients.push_back(shared.connect());
        other_work.expires_after(50ms);
        co_await other_work.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      auto [ec] = co_await loop.registration->wait({});
      EXPECT_FALSE(ec);
      while (const std::optional<int> fd = loop.registration->step(accept)) {
        ::close(*fd);
        ++taken;
      }
      if (round == 0) {
        EXPECT_EQ(taken, 1);
      }
    }
    asio::co_spawn(
        loop.context,
        [&]() -> io::Task<void> {
          for (;;) {
            auto [ec] = co_await loop.registration->wait(loop.stop.slot());
            if (ec) co_return;
            ++idle_turns;
            while (const std::optional<int> fd = loop.registration->step(accept)) ::close(*fd);
          }
        },
        asio::detached);
    other_work.expires_after(100ms);
    co_await other_work.async_wait(asio::as_tuple(asio::use_awaitable));
    loop.stop.emit(asio::cancellation_type::terminal);
  };
  clients.push_back(shared.connect());
  asio::co_spawn(loop.context, run(), asio::detached);
  loop.context.run_for(5s);
  EXPECT_EQ(taken, 2);
  // A readiness is a hint: a report still on its way may end one wait
  // for nothing, but a wait does not keep ending.
  EXPECT_LE(idle_turns, 1);
}

}  // namespace
}  // namespace vexa::net
