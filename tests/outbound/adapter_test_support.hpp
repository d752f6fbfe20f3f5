// Pieces shared by the outbound tests: a runtime that records the sleeps it
// is asked for, a random source with a fixed answer, a resolver that
// counts its questions, and a loopback echo server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <mutex>
#include <vector>

#include "io/runtime.hpp"
#include "io/slots.hpp"
#include "net/listener.hpp"
#include "net/net_test_support.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::test {

using net::test::addr;
using net::test::byte_view;
using net::test::must;
using net::test::text_of;

// Forwards to a real runtime; every sleep is recorded, then slept for
// `shorten(d)` (the full duration by default).
class RecordingRuntime final : public io::Runtime {
 public:
  explicit RecordingRuntime(io::RuntimePtr inner, std::function<io::Duration(io::Duration)> shorten = {})
      : inner_(std::move(inner)), shorten_(std::move(shorten)) {}

  io::TaskHandle spawn(io::asio::awaitable<void> task) override { return inner_->spawn(std::move(task)); }
  io::TaskHandle spawn_on(io::asio::any_io_executor ex, io::asio::awaitable<void> task) override {
    return inner_->spawn_on(std::move(ex), std::move(task));
  }
  io::asio::awaitable<void> spawn_blocking(std::move_only_function<void()> job) override {
    return inner_->spawn_blocking(std::move(job));
  }
  bool is_multi_thread() const override { return inner_->is_multi_thread(); }
  io::Duration now() const override { return inner_->now(); }
  io::asio::awaitable<void> sleep(io::Duration d) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
    }
    return inner_->sleep(shorten_ ? shorten_(d) : d);
  }

  std::vector<io::Duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  io::RuntimePtr inner_;
  std::function<io::Duration(io::Duration)> shorten_;
  mutable std::mutex mutex_;
  std::vector<io::Duration> sleeps_;
};

class FixedRand final : public rt::RuntimeRand {
 public:
  explicit FixedRand(double value) : value_(value) {}
  std::string debug() const override { return "FixedRand"; }
  void fill_bytes(base::ByteSpan out) override { std::ranges::fill(out, 0); }
  std::int64_t intn(std::int64_t) override { return 0; }
  std::uint64_t next_u64() override { return 0; }
  double next_f64() override { return value_; }

 private:
  double value_;
};

// Answers every name with one fixed address (or none) and counts the
// questions.
class CountingResolver final : public io::IpResolver {
 public:
  explicit CountingResolver(std::optional<base::IpAddr> answer) : answer_(answer) {}
  io::Task<std::optional<base::IpAddr>> lookup_ip(std::string) override {
    asked_.fetch_add(1);
    co_return answer_;
  }
  int asked() const { return asked_.load(); }

 private:
  std::optional<base::IpAddr> answer_;
  std::atomic<int> asked_{0};
};

// A listener on `where` whose first accepted connection echoes until EOF;
// the returned handle ends it.
struct EchoServer {
  net::SharedStreamListener listener;
  base::SocketAddr local;
  io::TaskHandle task;
  ~EchoServer() {
    task.abort();
    if (listener) listener->close();
  }
};

inline io::Task<> echo_first(net::SharedStreamListener listener) {
  auto accepted = co_await listener->accept();
  if (!accepted) co_return;
  auto& conn = *accepted->first;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await conn.read(buf);
    if (!n || *n == 0) co_return;
    std::size_t off = 0;
    while (off < *n) {
      auto w = co_await conn.write(std::span(buf).subspan(off, *n - off));
      if (!w || *w == 0) co_return;
      off += *w;
    }
  }
}

inline io::Task<std::unique_ptr<EchoServer>> start_echo(io::Runtime& runtime, std::string_view where) {
  auto ex = co_await io::asio::this_coro::executor;
  net::DefaultTcpListenFactory factory(ex);
  auto server = std::make_unique<EchoServer>();
  server->listener = must(factory.listen_tcp(addr(where)));
  server->local = *server->listener->local_addr();
  server->task = runtime.spawn(echo_first(server->listener));
  co_return server;
}

}  // namespace vexa::outbound::test
