// What idle sessions hold on the heap, per end, over real loopback
// connections: a session that waits for its peer must not keep read
// buffers or queue blocks for traffic that is not there. This file counts
// every operator new of the test binary (coroutine frames come from
// elsewhere and are not in the figures).
#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "base/buffer.hpp"
#include "mux/h2mux/session.hpp"
#include "mux/smux/session.hpp"
#include "mux/yamux/session.hpp"
#include "mux_test_util.hpp"
#include "support/test_runtime.hpp"

namespace {

std::atomic<std::int64_t> g_heap{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  g_heap.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

void uncounted(void* p) noexcept {
  if (!p) return;
  g_heap.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace vexa::mux {
namespace {

using std::chrono::milliseconds;

// Both ends of one session, whatever the multiplexer.
struct HeldSession {
  std::shared_ptr<void> client;
  std::shared_ptr<void> server;
};

// Heap in use less the buffers resting in the pool's class lists: those
// are free for any connection to take, held by none.
std::int64_t heap_held() {
  std::int64_t pooled = 0;
  for (std::size_t i = 0; i < base::buf::kClassCount; ++i)
    pooled += static_cast<std::int64_t>(base::buf::class_depth(i) * (base::buf::kMinClassSize << i));
  return g_heap.load() - pooled;
}

using Starter = std::function<io::Task<HeldSession>(testing::TcpEnds, vexa::testing::TestRuntime&)>;

struct IdleCase {
  const char* name;
  Starter start;
  std::int64_t bound;  // heap bytes per idle end
};

template <class Session>
io::Task<HeldSession> plain(testing::TcpEnds ends, vexa::testing::TestRuntime& t) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto c = Session::client(std::move(ends.client), ex, t.runtime_ptr());
  auto s = Session::server(std::move(ends.server), ex, t.runtime_ptr());
  co_return HeldSession{std::move(c), std::move(s)};
}

io::Task<HeldSession> h2mux_pair(testing::TcpEnds ends, vexa::testing::TestRuntime&) {
  // The client's preface goes out before the server reads it.
  auto c = co_await h2mux::client(std::move(ends.client));
  auto s = co_await h2mux::server(std::move(ends.server));
  EXPECT_TRUE(c && s);
  if (!c || !s) co_return HeldSession{};
  co_return HeldSession{std::move(*c), std::move(*s)};
}

TEST(IdleSessionMemory, AnIdleSessionEndHoldsAFewKilobytes) {
  const IdleCase cases[] = {
      {"smux", plain<smux::SmuxSession>, 16 * 1024},
      {"yamux", plain<yamux::YamuxSession>, 16 * 1024},
      {"h2mux", h2mux_pair, 32 * 1024},
  };
  constexpr int kSessions = 16;
  for (const IdleCase& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::testing::TestRuntime t;
    t.run([&]() -> io::Task<> {
      std::vector<testing::TcpEnds> carriers;
      for (int i = 0; i < kSessions; ++i) carriers.push_back(co_await testing::tcp_loopback());
      std::vector<HeldSession> held;
      held.reserve(kSessions);
      co_await vexa::testing::pause(milliseconds(100));
      const std::int64_t before = heap_held();
      for (auto& ends : carriers) held.push_back(co_await c.start(std::move(ends), t));
      // Once handshakes, first pings and their answers are done (slowly
      // under emulation), the figure settles.
      std::int64_t per_end = 0;
      for (int i = 0; i < 50; ++i) {
        co_await vexa::testing::pause(milliseconds(100));
        per_end = (heap_held() - before) / (2 * kSessions);
        if (per_end <= c.bound) break;
      }
      EXPECT_LE(per_end, c.bound);
      held.clear();
    }());
  }
}

}  // namespace
}  // namespace vexa::mux
