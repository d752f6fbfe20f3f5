// Gathered writes over a layer that cannot gather: the default takes from
// the first non-empty part alone, and write_all_gathered carries on from
// wherever a short write stopped, inside a part or at its end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conn_test_util.hpp"
#include "io/conn.hpp"
#include "io/duplex_conn.hpp"
#include "support/bytes.hpp"
#include "support/co_assert.hpp"
#include "support/test_runtime.hpp"

namespace vexa::io {
namespace {

using base::IoErrorKind;

// One end of an in-memory pair whose writes take at most `most` bytes each
// (none once `refuse`), recording them; the other end reads what arrived.
class TrickleConn final : public ForwardingStreamConn<StreamConnPtr> {
 public:
  TrickleConn(StreamConnPtr inner, std::size_t most) : ForwardingStreamConn(std::move(inner)), most_(most) {}

  std::vector<std::string> writes;
  bool refuse = false;

  Task<Result<std::size_t>> write(ConstByteSpan in) override {
    const std::size_t n = refuse ? 0 : std::min(most_, in.size());
    writes.emplace_back(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    if (n == 0) co_return std::size_t{0};
    co_return co_await inner_->write(in.first(n));
  }

 private:
  std::size_t most_;
};

struct TricklePair {
  explicit TricklePair(std::size_t most) {
    auto [a, b] = DuplexConn::pair();
    conn = std::make_unique<TrickleConn>(std::move(a), most);
    peer = std::move(b);
  }
  // Everything written, once the writing end is shut.
  Task<std::string> arrived() {
    (void)co_await conn->as_close_write()->close_write();
    co_return co_await test::read_exactly(*peer, std::size_t{1} << 16);
  }
  std::unique_ptr<TrickleConn> conn;
  StreamConnPtr peer;
};

std::vector<ConstByteSpan> spans_of(const std::vector<std::string>& texts) {
  std::vector<ConstByteSpan> parts;
  for (const std::string& t : texts) parts.push_back(testing::byte_view(t));
  return parts;
}

TEST(GatheredWrite, DefaultTakesFromTheFirstNonEmptyPartAlone) {
  testing::TestRuntime t;
  t.run([]() -> Task<> {
    TricklePair p(3);
    const std::vector<std::string> texts{"", "abcd", "ef"};
    auto n = co_await p.conn->write_gathered(spans_of(texts));
    EXPECT_EQ(n.value_or(99), 3u);
    const std::vector<std::string> none{"", ""};
    n = co_await p.conn->write_gathered(spans_of(none));
    EXPECT_EQ(n.value_or(99), 0u);
    EXPECT_EQ(p.conn->writes, (std::vector<std::string>{"abc"})) << "nothing to write calls nothing";
    EXPECT_EQ(co_await p.arrived(), "abc");
  }());
}

TEST(GatheredWrite, WriteAllCarriesOnWhereEachShortWriteStopped) {
  struct Case {
    std::vector<std::string> parts;
    std::size_t most;
  };
  const Case cases[] = {
      {{}, 3},
      {{"", ""}, 3},
      {{"ab"}, 3},
      {{"abcdefg", "", "hi", "jklmnop"}, 3},  // cuts inside parts and at their ends
      {{"abc", "def", "g"}, 3},               // every write ends a part
      {{"a", "b", "c", "d"}, 2},
      {{"head", "payload"}, 100},
  };
  testing::TestRuntime t;
  for (const Case& c : cases) {
    std::string whole;
    for (const std::string& part : c.parts) whole += part;
    t.run([&]() -> Task<> {
      TricklePair p(c.most);
      EXPECT_TRUE(co_await write_all_gathered(*p.conn, spans_of(c.parts))) << whole;
      for (const std::string& w : p.conn->writes) EXPECT_FALSE(w.empty()) << whole << ": an empty write";
      EXPECT_EQ(co_await p.arrived(), whole);
    }());
  }
}

TEST(GatheredWrite, WriteAllFailsWhenAWriteTakesNothing) {
  testing::TestRuntime t;
  t.run([]() -> Task<> {
    TricklePair p(3);
    p.conn->refuse = true;
    const std::vector<std::string> texts{"abc"};
    auto r = co_await write_all_gathered(*p.conn, spans_of(texts));
    CO_ASSERT_FALSE(r);
    CO_ASSERT_TRUE(r.error().io_error() != nullptr);
    EXPECT_EQ(r.error().io_error()->kind(), IoErrorKind::WriteZero);
  }());
}

}  // namespace
}  // namespace vexa::io
