/*
 * Checks over real loopback sockets how RuntimeUdpConn reads, sends, waits, times out and closes.
 * Most tests get a receiver and a sender from udp_pair(), send first, let poll confirm that
 * something is queued, and only then read, so a missing datagram shows up as a failed expectation.
 * The coalescing test turns this round: the connection sends and plain sockets read with recv, so
 * what the kernel delivered is seen without the class under test. Test bodies are coroutines run
 * to their end by TestRuntime.
 */
#include "net/udp_conn.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <array>
#include <vector>

#include "net/net_test_support.hpp"
#include "support/test_runtime.hpp"

namespace vexa::net {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using Kind = BaseError::Kind;
using Udp = asio::ip::udp;
using test::addr;
using test::byte_view;
using test::error_kind;
using test::must;
using test::settle;
using vexa::testing::TestRuntime;

// A receiver whose descriptor the test knows, so that it can wait for a
// datagram to be queued without reading it; and a sender from the factory.
struct UdpPair {
  std::unique_ptr<RuntimeUdpConn> receiver;
  // Borrowed: the descriptor belongs to `receiver`, so tests may poll it or set options on it but
  // must not close it.
  int receiver_fd;
  SharedNetPacketConn sender;
};

io::Task<UdpPair> udp_pair() {
  auto ex = co_await asio::this_coro::executor;
  Udp::socket socket(ex, Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Taken before the move below, after which `socket` no longer holds the descriptor. The number
  // itself stays the same under its new owner.
  const int fd = socket.native_handle();
  co_return UdpPair{RuntimeUdpConn::create(std::move(socket)), fd,
                    must(DefaultUdpListenFactory(ex).listen_udp(addr("127.0.0.1:0")))};
}

// Waits up to ten seconds and gives false on a timeout or a poll error. It blocks the calling
// thread instead of suspending the coroutine, so call it only once the datagram has been sent.
bool datagram_queued(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 10000) == 1;
}

TEST(RuntimeUdpConn, CarriesDatagramsWithTheirSource) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    UdpPair u = co_await udp_pair();
    const SocketAddr to = *u.receiver->local_addr();
    EXPECT_NE(to.port, 0);
    // The receiver is bound but not connected, so it has no single peer; the source comes with
    // each read instead.
    EXPECT_EQ(u.receiver->remote_addr(), std::nullopt);
    EXPECT_EQ(u.receiver->as_close_write(), nullptr);

    EXPECT_EQ(must(co_await u.sender->write_to(byte_view("ping"), to)), 4u);
    std::uint8_t b[16];
    auto [n, from] = must(co_await u.receiver->read_from(b));
    EXPECT_EQ(test::text_of({b, n}), "ping");
    EXPECT_EQ(from, *u.sender->local_addr());
  }());
}

// Around a 16,384-byte buffer, every datagram arrives whole or is dropped
// and counted, never cut, by each way of reading; a reader that asked for
// cut ones gets them filling its buffer.
TEST(RuntimeUdpConn, DatagramsLongerThanTheBufferAreDroppedAndCounted) {
  constexpr std::size_t kBuffer = 16384;
  // Two sizes fit the buffer and three do not. 65507 is the largest UDP payload over IPv4: 65535
  // less 20 bytes of IP header and 8 of UDP header.
  const std::vector<std::size_t> sizes = {16383, 16384, 16385, 30000, 65507};
  enum class Way { Read, TryRead, TryReadMany, AllowCut };
  for (Way way : {Way::Read, Way::TryRead, Way::TryReadMany, Way::AllowCut}) {
    SCOPED_TRACE(static_cast<int>(way));
    TestRuntime t;
    t.run([&]() -> io::Task<> {
      UdpPair u = co_await udp_pair();
      // Everything is sent before the first read, so the queue must hold all 144,659 bytes and the
      // end marker at once.
      int big = 1 << 20;
      ::setsockopt(u.receiver_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      if (way == Way::AllowCut) u.receiver->allow_cut_datagrams();
      const SocketAddr to = *u.receiver->local_addr();
      for (std::size_t n : sizes) {
        // Filled with the low byte of its own size, which lets a reader match content to length:
        // 16383 gives 255, 16384 gives 0.
        std::vector<std::uint8_t> d(n, static_cast<std::uint8_t>(n));
        EXPECT_EQ(must(co_await u.sender->write_to(d, to)), n);
      }
      // The last one marks the end.
      EXPECT_EQ(must(co_await u.sender->write_to(byte_view("end"), to)), 3u);
      EXPECT_TRUE(datagram_queued(u.receiver_fd));
      std::vector<std::size_t> got;
      std::vector<std::uint8_t> storage(2 * kBuffer);
      // Only the marker is three bytes long, so its size ends the loop; the empty check keeps
      // back() off an empty vector.
      while (got.empty() || got.back() != 3) {
        if (way == Way::TryReadMany) {
          std::array<NetPacketConn::Received, 2> slots;
          // The slots use separate halves of `storage`, so both datagrams of a batch can be
          // inspected after the call.
          slots[0].buf = io::ByteSpan(storage.data(), kBuffer);
          slots[1].buf = io::ByteSpan(storage.data() + kBuffer, kBuffer);
          const std::size_t k = must(u.receiver->try_read_many(slots));
          for (std::size_t i = 0; i < k; ++i) {
            // Ties the reported size to the bytes in the same slot: the marker starts with 'e',
            // the others with the low byte of their size.
            EXPECT_EQ(slots[i].buf[0], static_cast<std::uint8_t>(slots[i].size == 3 ? 'e' : slots[i].size));
            got.push_back(slots[i].size);
          }
          if (k == 0) must(co_await u.receiver->wait_readable());
          continue;
        }
        const io::ByteSpan buf(storage.data(), kBuffer);
        if (way == Way::TryRead) {
          // Two layers: an empty optional means nothing to hand over yet, so wait and retry, while
          // a real failure sits inside and is caught by must().
          auto r = u.receiver->try_read_from(buf);
          if (!r) {
            must(co_await u.receiver->wait_readable());
            continue;
          }
          got.push_back(must(std::move(*r)).first);
        } else {
          got.push_back(must(co_await u.receiver->read_from(buf)).first);
        }
      }
      if (way == Way::AllowCut) {
        // 16385, 30000 and 65507 each fill the buffer and report 16384, which with the one that
        // fits exactly makes four. Nothing counts as dropped.
        EXPECT_EQ(got, (std::vector<std::size_t>{16383, 16384, 16384, 16384, 16384, 3}));
        EXPECT_EQ(u.receiver->oversized_dropped(), 0u);
      } else {
        EXPECT_EQ(got, (std::vector<std::size_t>{16383, 16384, 3}));
        EXPECT_EQ(u.receiver->oversized_dropped(), 3u);
      }
    }());
  }
}

// Coalesced sends: whatever runs the kernel is handed, each receiver gets
// exactly its datagrams, whole and in order. Each case is sent by calls
// to try_write_many until all went, then one longer datagram alone; the
// kernel refusing runs (checksums off on the socket) must turn coalescing
// off without losing one.
TEST(RuntimeUdpConn, CoalescedSendsArriveAsTheDatagramsGiven) {
  struct Run {
    std::size_t count;
    std::size_t size;
    int to;  // receiver 0 or 1
  };
  const std::vector<std::vector<Run>> cases = {
      {{10, 1382, 0}, {1, 700, 0}, {5, 1382, 0}},  // a shorter one ends its run
      {{3, 1382, 0}, {2, 1382, 1}, {3, 1382, 0}},  // destinations take turns
      {{70, 900, 0}},                              // more segments than one send takes
      {{50, 1400, 0}},                             // more bytes than one datagram holds
      {{1, 0, 0}, {2, 10, 0}, {1, 20, 0}, {1, 0, 1}, {2, 0, 1}},  // empty, then a longer one
      {{300, 100, 0}, {1, 50, 1}},                 // more datagrams than one call carries
      {{3, 500, 0}, {4, 1382, 0}, {2, 500, 0}, {3, 1000, 1}},  // sizes that move the cut both ways
  };
  enum class Kernel { Coalescing, RefusingRuns };
  for (Kernel kernel : {Kernel::Coalescing, Kernel::RefusingRuns}) {
    for (std::size_t c = 0; c < cases.size(); ++c) {
      SCOPED_TRACE(::testing::Message() << "kernel " << static_cast<int>(kernel) << " case " << c);
      TestRuntime t;
      t.run([&]() -> io::Task<> {
        auto ex = co_await asio::this_coro::executor;
        std::array<Udp::socket, 2> receivers{Udp::socket(ex, {asio::ip::make_address("127.0.0.1"), 0}),
                                             Udp::socket(ex, {asio::ip::make_address("127.0.0.1"), 0})};
        std::array<SocketAddr, 2> to;
        for (int r = 0; r < 2; ++r) {
          int big = 4 << 20;
          ::setsockopt(receivers[r].native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
          to[r] = from_endpoint(receivers[r].local_endpoint());
        }
        Udp::socket raw(ex, {asio::ip::make_address("127.0.0.1"), 0});
        if (kernel == Kernel::RefusingRuns) {
          // Setting the option to 1 is what switches checksums off.
          int off = 1;
          ::setsockopt(raw.native_handle(), SOL_SOCKET, SO_NO_CHECK, &off, sizeof off);
        }
        auto sender = RuntimeUdpConn::create(std::move(raw));
        sender->coalesce_sends();

        std::vector<std::vector<std::uint8_t>> bytes;
        std::vector<NetPacketConn::Outgoing> packets;
        std::array<std::vector<std::vector<std::uint8_t>>, 2> expected;
        for (const Run& run : cases[c]) {
          for (std::size_t i = 0; i < run.count; ++i) {
            std::vector<std::uint8_t> d(run.size);
            // bytes.size() is still this datagram's index, so neighbours of equal length differ
            // and a swap is noticed. Datagram 2 starts 14, 15, 16, and the values wrap at 256.
            for (std::size_t j = 0; j < d.size(); ++j) d[j] = static_cast<std::uint8_t>(bytes.size() * 7 + j);
            expected[run.to].push_back(d);
            bytes.push_back(std::move(d));
          }
        }
        // Walks the runs in the same order as the loop above, so `at` pairs each buffer with its
        // destination. `bytes` has stopped growing, so its elements stay in place while packets
        // are in use.
        std::size_t at = 0;
        for (const Run& run : cases[c]) {
          for (std::size_t i = 0; i < run.count; ++i, ++at) packets.push_back({bytes[at], to[run.to]});
        }
        // A call may take only the front part of what it is given; its count says where the next
        // one resumes. Zero would repeat forever, hence the early exit.
        for (std::size_t from = 0; from < packets.size();) {
          const std::size_t sent = must(sender->try_write_many(std::span(packets).subspan(from)));
          EXPECT_GT(sent, 0u);
          if (sent == 0) co_return;
          from += sent;
        }
        // A lone send longer than any run before it leaves whole too.
        std::vector<std::uint8_t> lone(3000, 0x5a);
        // Were a segment size left over from an earlier run, this would arrive in pieces: at 1382,
        // as 1382, 1382 and 236 bytes.
        EXPECT_EQ(must(sender->try_write_to(lone, to[0])), lone.size());
        expected[0].push_back(lone);
        for (int r = 0; r < 2; ++r) {
          std::vector<std::vector<std::uint8_t>> got;
          std::vector<std::uint8_t> buf(65536);
          // A lost datagram makes the poll time out, so the loop ends with `got` short and the
          // comparison below reports it.
          while (got.size() < expected[r].size() && datagram_queued(receivers[r].native_handle())) {
            const ssize_t n = ::recv(receivers[r].native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
            // Zero is a valid result here, an empty datagram that must be counted; only a negative
            // one is a failure.
            if (n < 0) break;
            got.emplace_back(buf.begin(), buf.begin() + n);
          }
          EXPECT_EQ(got, expected[r]) << "receiver " << r;
          // Looks once without waiting for anything beyond the expected list, such as a duplicate
          // or a datagram meant for the other receiver.
          pollfd p{receivers[r].native_handle(), POLLIN, 0};
          EXPECT_EQ(::poll(&p, 1, 0), 0) << "receiver " << r << " got more";
        }
      }());
    }
  }
}

TEST(RuntimeUdpConn, ZeroDeadlineReturnsAQueuedDatagramElseTimesOut) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    UdpPair u = co_await udp_pair();
    // Set once and in force for both reads: the first finds nothing and times out, the second
    // succeeds, so the queue is tried before the deadline counts.
    must(u.receiver->set_read_deadline(0ns));
    std::uint8_t b[16];
    EXPECT_EQ(error_kind(co_await u.receiver->read_from(b)), Kind::Timeout);
    must(co_await u.sender->write_to(byte_view("late"), *u.receiver->local_addr()));
    EXPECT_TRUE(datagram_queued(u.receiver_fd));
    auto [n, from] = must(co_await u.receiver->read_from(b));
    EXPECT_EQ(test::text_of({b, n}), "late");
  }());
}

TEST(RuntimeUdpConn, DeadlineSetDuringAWaitDoesNotEndIt) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    UdpPair u = co_await udp_pair();
    auto meddle = [&]() -> io::Task<> {
      // Lets the read start waiting first. A read begun after the deadline was set would time out,
      // as in the test above.
      co_await settle();
      must(u.receiver->set_deadline(0ns));
      // Gives a wrongly applied deadline time to end the read before the datagram arrives.
      co_await test::pause(50ms);
      must(co_await u.sender->write_to(byte_view("x"), *u.receiver->local_addr()));
    };
    std::uint8_t b[16];
    auto got = co_await (u.receiver->read_from(b) && meddle());
    EXPECT_EQ(must(std::move(got)).first, 1u);
  }());
}

TEST(RuntimeUdpConn, CloseEndsWaitingReadsAndRefusesSends) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    UdpPair u = co_await udp_pair();
    std::uint8_t a[16], b[16];
    auto [first, second, closed] =
        co_await (u.receiver->read_from(a) && u.receiver->read_from(b) && test::close_from_another_thread(*u.receiver));
    EXPECT_EQ(error_kind(first), Kind::Closed);
    EXPECT_EQ(error_kind(second), Kind::Closed);
    // Closing again succeeds rather than reporting Closed.
    must(u.receiver->close());
    const SocketAddr to = *u.sender->local_addr();
    EXPECT_EQ(error_kind(u.receiver->try_write_to(byte_view("x"), to)), Kind::Closed);
    EXPECT_EQ(error_kind(co_await u.receiver->write_to(byte_view("x"), to)), Kind::Closed);
    // close() ends the operations but keeps the descriptor open at this point, so its number
    // cannot pass to another socket while the connection object still exists.
    EXPECT_TRUE(test::fd_open(u.receiver_fd));
  }());
}

// The buffer-less wait: it leaves the datagram queued for the non-blocking
// read and ends on the deadline and on close like read_from.
TEST(RuntimeUdpConn, WaitReadableLeavesTheDatagramForTryRead) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    UdpPair u = co_await udp_pair();
    std::uint8_t b[16];
    EXPECT_FALSE(u.receiver->try_read_from(b).has_value());
    must(u.receiver->set_read_deadline(0ns));
    EXPECT_EQ(error_kind(co_await u.receiver->wait_readable()), Kind::Timeout);
    // Removes the deadline; otherwise the last wait could end with Timeout before the close
    // reaches it.
    must(u.receiver->set_read_deadline(std::nullopt));

    must(co_await u.sender->write_to(byte_view("kept"), *u.receiver->local_addr()));
    must(co_await u.receiver->wait_readable());
    // Would hang if the first wait had consumed the datagram, since no other is sent.
    must(co_await u.receiver->wait_readable());  // still there
    auto got = u.receiver->try_read_from(b);
    if (!got) {
      ADD_FAILURE() << "the waited-for datagram is gone";
      co_return;
    }
    auto [n, from] = must(std::move(*got));
    EXPECT_EQ(test::text_of({b, n}), "kept");
    EXPECT_EQ(from, *u.sender->local_addr());
    EXPECT_FALSE(u.receiver->try_read_from(b).has_value());

    auto [waited, closed] = co_await (u.receiver->wait_readable() && test::close_from_another_thread(*u.receiver));
    EXPECT_EQ(error_kind(waited), Kind::Closed);
    // After close the optional holds an error instead of being empty, so a polling caller can tell
    // closed from nothing queued.
    EXPECT_EQ(error_kind(*u.receiver->try_read_from(b)), Kind::Closed);
  }());
}

}  // namespace
}  // namespace vexa::net
