#include <gtest/gtest.h>

#include "conn_test_util.hpp"
#include "io/buffered_conn.hpp"
#include "io/prefixed_conn.hpp"
#include "io/duplex_conn.hpp"
#include "support/test_runtime.hpp"

namespace vexa::io {
namespace {

using test::bytes_of;
using test::read_buffer_text;
using test::read_exactly;
using test::read_text;
using test::TapConn;
using test::text_of;
using test::write_text;

// The inner stream of the wrapper under test is a tap over one end of a
// pair; the test plays the peer on the other end.
struct Fixture {
  testing::TestRuntime t;
  std::unique_ptr<DuplexConn> peer;
  TapConn* tap = nullptr;
  StreamConnPtr inner;

  Fixture() {
    auto [near, far] = DuplexConn::pair();
    peer = std::move(far);
    auto owned = std::make_unique<TapConn>(std::move(near));
    tap = owned.get();
    inner = std::move(owned);
  }
  std::size_t inner_reads() const {
    std::size_t n = 0;
    for (auto& c : tap->calls()) n += (c == "read" || c == "read_buffer");
    return n;
  }
};

TEST(BufferedConn, PeekCopiesWithoutConsuming) {
  Fixture f;
  BufferedConn bc(std::move(f.inner));
  f.t.run([&]() -> Task<> {
    co_await write_text(*f.peer, "0123456789");
    EXPECT_EQ(text_of(*co_await bc.peek(10)), "0123456789");
    const auto reads = f.inner_reads();
    // Covered counts (0 included) complete without touching the stream.
    EXPECT_EQ(text_of(*co_await bc.peek(4)), "0123");
    EXPECT_TRUE((co_await bc.peek(0))->empty());
    EXPECT_EQ(f.inner_reads(), reads);
    EXPECT_EQ(bc.queued(), 10u);
  }());
}

TEST(BufferedConn, PeekSpansSeveralReads) {
  Fixture f;
  BufferedConn bc(std::move(f.inner));
  std::string burst(6000, '\0');
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>('a' + i % 26);
  f.t.run([&]() -> Task<> {
    co_await write_text(*f.peer, burst);
    auto got = co_await bc.peek(5000);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(text_of(*got), burst.substr(0, 5000));
    EXPECT_GE(f.inner_reads(), 2u);  // one read never moves more than 4096
    EXPECT_GE(bc.queued(), 5000u);
  }());
}

TEST(BufferedConn, FailedPeekKeepsWhatArrived) {
  struct Case {
    const char* name;
    bool reader_closes;  // else the peer ends the stream
    BaseError::Kind want;
  };
  for (const auto& c :
       {Case{"end of stream", false, BaseError::Kind::Eof}, Case{"read error", true, BaseError::Kind::Message}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    BufferedConn bc(std::move(f.inner));
    f.t.run([&]() -> Task<> {
      co_await write_text(*f.peer, "abc");
      if (c.reader_closes) {
        (void)bc.inner().close();  // later reads of the stream fail
      } else {
        co_await f.peer->close_write();
      }
      auto r = co_await bc.peek(5);
      CO_ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(c.want));
      EXPECT_EQ(bc.queued(), 3u);
    }());
  }
}

// The sniffing path: peek, then replay what was peeked ahead of the rest.
TEST(BufferedConn, PeekedBytesReplayThroughCachedConn) {
  Fixture f;
  auto bc = std::make_unique<BufferedConn>(std::move(f.inner));
  f.t.run([&]() -> Task<> {
    co_await write_text(*f.peer, "GET / HTTP/1.1\r\n");
    EXPECT_EQ(text_of(*co_await bc->peek(1)), "G");
    auto [inner, ahead] = std::move(*bc).into_parts();
    EXPECT_EQ(text_of(ahead), "GET / HTTP/1.1\r\n");
    PrefixedConn cc(std::move(inner), std::move(ahead));
    co_await write_text(*f.peer, "Host: x\r\n");
    EXPECT_EQ(co_await read_exactly(cc, 25), "GET / HTTP/1.1\r\nHost: x\r\n");
  }());
}

TEST(CachedConn, CachedBytesComeFirstAcrossReads) {
  Fixture f;
  PrefixedConn cc(std::move(f.inner), bytes_of("abcdefg"));
  f.t.run([&]() -> Task<> {
    co_await write_text(*f.peer, "XYZ");
    EXPECT_EQ(*co_await read_text(cc, 3), "abc");
    EXPECT_EQ(*co_await read_buffer_text(cc, 2), "de");
    // A read stops at the end of the cache rather than joining the stream.
    EXPECT_EQ(*co_await read_text(cc, 10), "fg");
    EXPECT_EQ(f.inner_reads(), 0u);
    EXPECT_EQ(*co_await read_text(cc, 10), "XYZ");
    EXPECT_EQ(f.inner_reads(), 1u);
  }());
}

// Unwrapped while a byte is cached, the wrapper stays (the byte is not
// lost); once the cache is read, the stream beneath comes out.
TEST(CachedConn, UnwrapsOnlyOnceTheCacheIsRead) {
  Fixture f;
  StreamConn* const beneath = f.inner.get();
  auto cc = std::make_unique<PrefixedConn>(std::move(f.inner), bytes_of("a"));
  PrefixedConn* const wrapper = cc.get();
  StreamConnPtr conn = PrefixedConn::unwrap(std::move(cc));
  EXPECT_EQ(conn.get(), wrapper);
  f.t.run([&]() -> Task<> { EXPECT_EQ(*co_await read_text(*conn, 1), "a"); }());
  cc.reset(static_cast<PrefixedConn*>(conn.release()));
  conn = PrefixedConn::unwrap(std::move(cc));
  EXPECT_EQ(conn.get(), beneath);
}

TEST(CachedConn, NoRoomConsumesNothing) {
  Fixture f;
  PrefixedConn cc(std::move(f.inner), bytes_of("ab"));
  f.t.run([&]() -> Task<> {
    EXPECT_EQ(*co_await cc.read(ByteSpan{}), 0u);
    auto full = Buffer::with_size(0);
    EXPECT_TRUE(co_await cc.read_buffer(full));
    EXPECT_EQ(full.len(), 0u);
    EXPECT_EQ(*co_await read_text(cc, 10), "ab");
    EXPECT_EQ(f.inner_reads(), 0u);
  }());
}

TEST(CachedConn, EmptyCacheIsTheStream) {
  Fixture f;
  PrefixedConn cc(std::move(f.inner), {});
  f.t.run([&]() -> Task<> {
    co_await write_text(*f.peer, "live");
    co_await f.peer->close_write();
    EXPECT_EQ(*co_await read_text(cc, 10), "live");
    auto eof = co_await read_buffer_text(cc, 10);
    CO_ASSERT_FALSE(eof);
    EXPECT_TRUE(eof.error().is(BaseError::Kind::Eof));
    // Writes, close_write and close go to the stream.
    co_await write_text(cc, "out");
    EXPECT_EQ(*co_await read_text(*f.peer, 10), "out");
    EXPECT_EQ(cc.local_addr(), f.tap->local);
    CO_ASSERT_TRUE(cc.as_close_write() == f.tap);
    EXPECT_TRUE(cc.close());
    EXPECT_EQ(*co_await read_text(*f.peer, 10), "");
  }());
}

struct FakeKernelStream final : KernelStream {
  int native_handle() const override { return 42; }
  Task<Result<>> wait_readable() override { co_return Result<>{}; }
  Task<Result<>> wait_writable() override { co_return Result<>{}; }
  std::uint32_t readiness_mark(Direction) const override { return 0; }
  void would_block(Direction, std::uint32_t) override {}
  bool closed() const override { return false; }
};

TEST(CachedConn, HidesTheSocketWhileBytesAreCached) {
  Fixture f;
  FakeKernelStream ks;
  f.tap->kernel = &ks;
  PrefixedConn cc(std::move(f.inner), bytes_of("hi"));
  f.t.run([&]() -> Task<> {
    EXPECT_EQ(cc.kernel_stream(), nullptr);
    EXPECT_TRUE(co_await cc.wait_readable());  // at once: bytes are cached
    EXPECT_EQ(f.tap->calls(), std::vector<std::string>{});
    EXPECT_EQ(*co_await read_text(cc, 10), "hi");
    EXPECT_EQ(cc.kernel_stream(), &ks);
    co_await write_text(*f.peer, "z");  // an idle stream would not be readable
    EXPECT_TRUE(co_await cc.wait_readable());
    EXPECT_EQ(f.tap->calls(), (std::vector<std::string>{"kernel_stream", "wait_readable"}));
  }());
}

// SharedConn stands in for the shared object in all eleven operations and
// the two relay hooks, passing arguments and results through unchanged.
TEST(SharedConn, ForwardsEveryOperation) {
  Fixture f;
  FakeKernelStream ks;
  f.tap->kernel = &ks;
  SharedStreamConn shared = std::move(f.inner);
  SharedConn sc(shared);
  f.t.run([&]() -> Task<> {
    co_await write_text(*f.peer, "12345");
    EXPECT_EQ(*co_await read_text(sc, 2), "12");
    EXPECT_EQ(*co_await read_buffer_text(sc, 10), "345");
    EXPECT_EQ(*co_await write_text(sc, "ab"), 2u);
    EXPECT_TRUE(co_await sc.write_buffer(Buffer::from_bytes(bytes_of("cd"))));
    EXPECT_EQ(co_await read_exactly(*f.peer, 4), "abcd");
    EXPECT_EQ(sc.local_addr(), f.tap->local);
    EXPECT_EQ(sc.remote_addr(), f.tap->remote);
    EXPECT_TRUE(sc.set_deadline(std::chrono::seconds(1)));
    EXPECT_TRUE(sc.set_read_deadline(std::nullopt));
    EXPECT_TRUE(sc.set_write_deadline(Duration::zero()));
    EXPECT_EQ(sc.as_close_write(), f.tap);
    co_await write_text(*f.peer, "z");  // an idle stream would not be readable
    EXPECT_TRUE(co_await sc.wait_readable());
    EXPECT_EQ(sc.kernel_stream(), &ks);
    EXPECT_TRUE(sc.close());
    EXPECT_EQ(*co_await read_text(*f.peer, 10), "");
  }());
  EXPECT_EQ(f.tap->calls(),
            (std::vector<std::string>{"read", "read_buffer", "write", "write_buffer", "local_addr", "remote_addr",
                                      "set_deadline", "set_read_deadline", "set_write_deadline", "as_close_write",
                                      "wait_readable", "kernel_stream", "close"}));
  EXPECT_EQ(f.tap->deadlines(), (std::vector<OptDuration>{std::chrono::seconds(1), std::nullopt, Duration::zero()}));
}

}  // namespace
}  // namespace vexa::io
