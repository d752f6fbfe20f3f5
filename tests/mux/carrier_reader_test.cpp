// The session reader's buffered view of a carrier, over a real loopback
// connection: frame-sized reads in any mix of small and large, skips, and
// an end that comes midway.
#include "mux/carrier_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mux_test_util.hpp"
#include "relay/pipe_pool.hpp"
#include "stream/stream_io.hpp"
#include "support/test_runtime.hpp"

namespace vexa::mux {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Byte i of the stream.
std::uint8_t at(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + i / 251); }

// A read of `n` bytes, or a skip of them.
struct Step {
  std::size_t n;
  bool skip = false;
};
constexpr bool kSkip = true;

struct Case {
  const char* name;
  std::vector<Step> steps;
  // The writer's pieces, each its own write, in turn until all is sent.
  std::vector<std::size_t> pieces;
};

std::size_t total(const std::vector<Step>& steps) {
  std::size_t n = 0;
  for (const Step& s : steps) n += s.n;
  return n;
}

// The bytes at(0..n) of the stream, made and written in `pieces` in turn.
struct Stream {
  std::vector<std::uint8_t> all;
  explicit Stream(std::size_t n) : all(n) {
    for (std::size_t i = 0; i < n; ++i) all[i] = at(i);
  }
  io::Task<> send(io::StreamConn& out, const std::vector<std::size_t>& pieces) const {
    for (std::size_t sent = 0, k = 0; sent < all.size(); ++k) {
      const std::size_t piece = std::min(pieces[k % pieces.size()], all.size() - sent);
      auto ok = co_await stream::write_all(out, base::ConstByteSpan(all).subspan(sent, piece));
      EXPECT_TRUE(ok);
      if (!ok) co_return;
      sent += piece;
    }
  }
};

// The frame heads of the direct-read tables.
constexpr std::size_t kHead = 8;

// The length of frames with these payloads.
std::size_t framed(const std::vector<std::size_t>& payloads) {
  std::size_t n = 0;
  for (std::size_t p : payloads) n += kHead + p;
  return n;
}

// How read_frames reads: the room a guess reads the next payload into (0:
// no guess), whether a pending guess after frame i is taken (else refused),
// and a look at each direct read before it is made, which may end the
// reading (false) when the read found nothing to give.
struct FrameReads {
  std::size_t room = 0;
  std::function<bool(std::size_t)> take_guess;
  // Before each direct read.
  std::function<void()> before_read = [] {};
  // On a guess taken.
  std::function<void()> on_guess = [] {};
  // A direct read gave nothing: whether to wait for more.
  std::function<bool()> may_wait = [] { return true; };
};

// Reads frames with `payloads` off `in` as a session's reader does: each
// head by a buffered read, each payload from the read-ahead and by direct
// reads, guessing the next frame's payload while one follows. Heads and
// payloads go to `got` in order. `first_payload` is what was already taken
// of frame 0 (its head then already read, not reread here).
io::Task<> read_frames(CarrierReader& in, const std::vector<std::size_t>& payloads, const FrameReads& how,
                       std::vector<std::uint8_t>& got, std::optional<std::vector<std::uint8_t>> first_payload = {}) {
  // What a taken guess already placed of the next frame's head and payload.
  std::vector<std::uint8_t> taken_head, taken_payload;
  const bool head_read = first_payload.has_value();
  if (first_payload) taken_payload = std::move(*first_payload);
  std::vector<std::uint8_t> room(how.room);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const std::size_t p = payloads[i];
    if (taken_head.empty() && !(i == 0 && head_read)) {
      std::vector<std::uint8_t> head(kHead);
      EXPECT_TRUE(co_await in.read_exact(head));
      got.insert(got.end(), head.begin(), head.end());
    } else {
      got.insert(got.end(), taken_head.begin(), taken_head.end());
    }
    std::vector<std::uint8_t> payload(p);
    std::size_t have = taken_payload.size();
    std::copy(taken_payload.begin(), taken_payload.end(), payload.begin());
    taken_head.clear();
    taken_payload.clear();
    while (have < p) {
      const base::ByteSpan rest = base::ByteSpan(payload).subspan(have);
      if (in.buffered() > 0) {
        have += in.take_buffered(rest);
        continue;
      }
      how.before_read();
      const bool guess = how.room > 0 && i + 1 < payloads.size();
      const std::size_t k = guess ? in.read_direct_guessing(rest, kHead, room) : in.read_direct(rest);
      if (in.guess_pending()) {
        EXPECT_EQ(k, rest.size());
        if (how.take_guess(i)) {
          how.on_guess();
          taken_head.resize(kHead);
          EXPECT_TRUE(in.take_now(taken_head));
          const std::size_t claimed = std::min(payloads[i + 1], in.guessed());
          taken_payload.assign(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(claimed));
          in.settle_guess(claimed);
        } else {
          in.settle_guess(0);
        }
      }
      EXPECT_FALSE(in.guess_pending());
      if (in.ended()) co_return;
      if (k == 0) {
        if (!how.may_wait()) co_return;
        co_await in.wait_input();
      }
      have += k;
    }
    got.insert(got.end(), payload.begin(), payload.end());
  }
}

TEST(CarrierReader, ReadsAndSkipsWhateverTheWritesCut) {
  const std::vector<Case> cases = {
      {"heads and bodies of smux frames", {{8}, {32768}, {8}, {32768}, {8}, {5}, {8}}, {40000}},
      {"bodies beyond the buffer", {{12}, {65524}, {12}, {200000}, {1}}, {65536}},
      {"one byte at a time for a head", {{12}, {40000}, {12}}, {1, 1, 1, 5, 3, 1, 4096}},
      {"skips over and inside the buffer", {{8}, {100000, kSkip}, {8}, {3, kSkip}, {70000}}, {70000, 7}},
      {"a large read that arrives in small writes", {{100000}}, {1000}},
  };
  vexa::testing::TestRuntime t;
  // Each case read with read_exact, then again with the reads past a
  // head (every other one) as payload reads.
  for (const bool payloads : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (payloads ? ", payload reads" : ""));
    t.run([&]() -> io::Task<> {
      auto ends = co_await testing::tcp_loopback();
      const Stream bytes(total(c.steps));
      const auto& all = bytes.all;
      auto send = [&]() -> io::Task<> { co_await bytes.send(*ends.client, c.pieces); };
      CarrierReader in(*ends.server);
      auto receive = [&]() -> io::Task<> {
        std::size_t pos = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
          const Step& s = c.steps[i];
          if (s.skip) {
            EXPECT_TRUE(co_await in.skip(s.n));
            pos += s.n;
            continue;
          }
          std::vector<std::uint8_t> got(s.n);
          bool read = false;
          if (payloads && i % 2 == 1) {
            read = co_await in.read_payload(got);
          } else {
            read = co_await in.read_exact(got);
          }
          EXPECT_TRUE(read);
          EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin() + static_cast<std::ptrdiff_t>(pos)));
          pos += got.size();
        }
      };
      co_await (send() && receive());
      EXPECT_EQ(in.buffered(), 0u);
      // The writer leaves: the next read, small or large, fails cleanly.
      ends.client.reset();
      std::vector<std::uint8_t> more(c.steps.size() % 2 ? 16 : 40000);
      EXPECT_FALSE(co_await in.read_exact(more));
    }());
  }
}

TEST(CarrierReader, AnEndMidwayIsAFailedRead) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    for (const std::size_t want : {std::size_t{12}, std::size_t{50000}}) {
      auto ends = co_await testing::tcp_loopback();
      const std::vector<std::uint8_t> half(want / 2, 0x41);
      EXPECT_TRUE(co_await stream::write_all(*ends.client, half));
      ends.client.reset();
      CarrierReader in(*ends.server);
      std::vector<std::uint8_t> got(want);
      EXPECT_FALSE(co_await in.read_exact(got));
      EXPECT_FALSE(co_await in.skip(1));
    }
  }());
}

// Payloads read straight into their own buffers between heads read from
// the read-ahead, as a session hands them to waiting readers: whatever the
// writes cut, the bytes come in order, the read-ahead keeps no more than
// its little room behind a direct read, and an end midway fails what
// follows.
TEST(CarrierReader, DirectReadsKeepTheOrderOfTheStream) {
  struct DirectCase {
    const char* name;
    // Each frame: a head read through the read-ahead, then its payload
    // read directly.
    std::vector<std::size_t> payloads;
    std::vector<std::size_t> pieces;
  };
  const std::vector<DirectCase> cases = {
      {"smux frames in one write each", {32768, 32768, 5, 32768, 1}, {32776}},
      {"frames cut anywhere", {40000, 3, 65535, 2000, 1500}, {1000, 7, 65536, 3}},
      {"payloads smaller than the room behind", {1, 2, 300, 1024, 1025}, {100000}},
  };
  vexa::testing::TestRuntime t;
  for (const DirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    t.run([&]() -> io::Task<> {
      auto ends = co_await testing::tcp_loopback();
      const Stream bytes(framed(c.payloads));
      const auto& all = bytes.all;
      auto send = [&]() -> io::Task<> {
        co_await bytes.send(*ends.client, c.pieces);
        ends.client.reset();
      };
      CarrierReader in(*ends.server);
      EXPECT_TRUE(in.reads_direct());
      std::vector<std::uint8_t> got;
      auto receive = [&]() -> io::Task<> {
        for (std::size_t p : c.payloads) {
          std::vector<std::uint8_t> head(kHead);
          EXPECT_TRUE(co_await in.read_exact(head));
          got.insert(got.end(), head.begin(), head.end());
          std::vector<std::uint8_t> payload(p);
          std::size_t have = 0;
          while (have < p) {
            const base::ByteSpan rest = base::ByteSpan(payload).subspan(have);
            if (in.buffered() > 0) {
              have += in.take_buffered(rest);
              continue;
            }
            const std::size_t k = in.read_direct(rest);
            EXPECT_LE(in.buffered(), CarrierReader::kDirectTail);
            if (in.ended()) co_return;
            if (k == 0) co_await in.wait_input();
            have += k;
          }
          got.insert(got.end(), payload.begin(), payload.end());
        }
      };
      co_await (send() && receive());
      EXPECT_EQ(got, all);
      // The writer has left: a direct read finds the end, and so does
      // every read after it.
      std::vector<std::uint8_t> more(40000);
      co_await in.wait_input();
      EXPECT_EQ(in.read_direct(more), 0u);
      EXPECT_TRUE(in.ended());
      EXPECT_FALSE(co_await in.read_exact(base::ByteSpan(more).first(4)));
    }());
  }
}

// Direct reads that guess the next frame's payload into a room of its own,
// as a session does for a stream whose frames follow each other: whether
// the guess is taken (the head and the part of the next payload that
// landed in the room) or refused (all of it back in the read-ahead), and
// wherever the writes cut the head or the payload behind it, the bytes
// come in order and nothing is left pending.
TEST(CarrierReader, GuessedReadsGiveBackWhatTheyDoNotKeep) {
  struct GuessCase {
    const char* name;
    std::vector<std::size_t> payloads;
    std::vector<std::size_t> pieces;
    // The room a guess reads the next payload into (0: no guess).
    std::size_t room;
    // Whether a guess is taken on the frames of even index (else refused);
    // odd ones refuse.
    bool take_even;
  };
  const std::vector<GuessCase> cases = {
      {"smux pairs taken", {32768, 32768, 32768, 32768, 1696}, {65552}, 32768, true},
      {"taken, the next payload shorter than the room", {32768, 5, 32768, 1, 2}, {100000}, 32768, true},
      {"taken, the next payload longer than the room", {40000, 65535, 3, 30000}, {70000}, 20000, true},
      {"refused", {32768, 32768, 7, 32768}, {65552}, 32768, false},
      {"cut inside heads and payloads", {32768, 32768, 40000, 3, 32768, 1200}, {1000, 7, 32775, 3, 9}, 32768, true},
      {"a room too large for the read-ahead", {32768, 32768}, {65552}, CarrierReader::kBufferSize, true},
  };
  vexa::testing::TestRuntime t;
  for (const GuessCase& c : cases) {
    SCOPED_TRACE(c.name);
    t.run([&]() -> io::Task<> {
      auto ends = co_await testing::tcp_loopback();
      const Stream bytes(framed(c.payloads));
      auto send = [&]() -> io::Task<> {
        co_await bytes.send(*ends.client, c.pieces);
        ends.client.reset();
      };
      CarrierReader in(*ends.server);
      std::vector<std::uint8_t> got;
      const FrameReads how{.room = c.room, .take_guess = [&](std::size_t i) { return c.take_even && i % 2 == 0; }};
      auto receive = [&]() -> io::Task<> { co_await read_frames(in, c.payloads, how, got); };
      co_await (send() && receive());
      EXPECT_EQ(got, bytes.all);
      std::vector<std::uint8_t> more(4);
      EXPECT_FALSE(co_await in.read_exact(more));
    }());
  }
}

// A payload spliced onward takes what else had arrived into the reader's
// own pipe: the heads and payloads behind it are then read from there
// before anything a direct read, guessing or not, would find on the
// carrier, and no guess is made on them; once that pipe is empty, direct
// reads go to the carrier and guess the next frame again.
TEST(CarrierReader, BytesSplicedAheadComeBeforeDirectAndGuessedReads) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto ends = co_await testing::tcp_loopback();
    // The first frames are on the carrier before the splice; the others
    // come once the reader has taken all it spliced ahead.
    const std::vector<std::size_t> payloads = {3000, 20000, 20000, 7, 32768, 32768, 32768, 100};
    const std::size_t before_splice = framed({3000, 20000, 20000, 7});
    const Stream bytes(framed(payloads));
    EXPECT_TRUE(co_await stream::write_all(*ends.client, base::ConstByteSpan(bytes.all).first(before_splice)));
    CarrierReader in(*ends.server);
    auto send_rest = [&]() -> io::Task<> {
      // (A reader that failed early leaves them there: not for long.)
      for (int waits = 0; in.ahead() > 0 && waits < 2000; ++waits)
        co_await vexa::testing::pause(std::chrono::milliseconds(1));
      EXPECT_TRUE(co_await stream::write_all(*ends.client, base::ConstByteSpan(bytes.all).subspan(before_splice)));
      ends.client.reset();
    };
    std::vector<std::uint8_t> got(kHead);
    // As behind a spliced payload: the head alone in the read-ahead.
    in.next_refill_at_most(kHead);
    EXPECT_TRUE(co_await in.read_exact(got));
    std::optional<relay::PipeLease> onward = relay::PipeLease::take();
    EXPECT_TRUE(onward);
    if (!onward) co_return;
    const std::size_t spliced = in.splice_into(onward->write_fd(), 1000);
    EXPECT_EQ(spliced, 1000u);
    EXPECT_GT(in.ahead(), 0u);
    std::vector<std::uint8_t> taken_payload(spliced);
    EXPECT_EQ(::read(onward->read_fd(), taken_payload.data(), spliced), static_cast<ssize_t>(spliced));

    int reads_from_ahead = 0;
    int guesses_taken = 0;
    bool from_ahead = false;
    const FrameReads how{
        .room = 32768,
        .take_guess = [](std::size_t) { return true; },
        .before_read =
            [&] {
              from_ahead = in.ahead() > 0;
              reads_from_ahead += from_ahead;
            },
        .on_guess =
            [&] {
              EXPECT_FALSE(from_ahead);
              ++guesses_taken;
            },
        // Bytes spliced ahead are there to be taken: a read that missed
        // them would wait on a carrier with nothing more.
        .may_wait =
            [&] {
              EXPECT_FALSE(from_ahead);
              return !from_ahead;
            },
    };
    auto receive = [&]() -> io::Task<> { co_await read_frames(in, payloads, how, got, std::move(taken_payload)); };
    co_await (send_rest() && receive());
    EXPECT_EQ(got.size(), bytes.all.size());
    EXPECT_TRUE(got == bytes.all) << "first difference at "
                                  << std::mismatch(got.begin(), got.end(), bytes.all.begin(), bytes.all.end()).first -
                                         got.begin();
    EXPECT_GT(reads_from_ahead, 0);
    EXPECT_GT(guesses_taken, 0);
    EXPECT_EQ(in.ahead(), 0u);
    std::vector<std::uint8_t> more(4);
    EXPECT_FALSE(co_await in.read_exact(more));
  }());
}

}  // namespace
}  // namespace vexa::mux
