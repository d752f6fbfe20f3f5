// The compiler fault behind the rule "name the values of a co_await operand"
// (README, coding notes): g++ 12 runs the destructor of a capturing lambda
// that is converted to a parameter's type inside a co_await operand once too
// often. Named first, the same call is balanced.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>

#include "io/conn.hpp"

namespace vexa::io {
namespace {

struct Counts {
  int made = 0;
  int gone = 0;
};

// Counts its constructions and destructions.
struct Tally {
  explicit Tally(Counts& c) : counts(&c) { ++counts->made; }
  Tally(const Tally& other) : counts(other.counts) { ++counts->made; }
  ~Tally() { ++counts->gone; }
  Counts* counts;
};

Task<int> call(std::function<void()> f) {
  f();
  co_return 1;
}

Task<void> temporary_operand(Counts& counts) {
  const Tally tally(counts);
  (void)co_await call([tally] {});
}

Task<void> named_operand(Counts& counts) {
  const Tally tally(counts);
  std::function<void()> f = [tally] {};
  (void)co_await call(std::move(f));
}

Counts run(Task<void> (*body)(Counts&)) {
  Counts counts;
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, body(counts), boost::asio::detached);
  ioc.run();
  return counts;
}

TEST(CoAwaitOperands, NamedValuesAreDestroyedOnceEach) {
  const Counts c = run(named_operand);
  EXPECT_EQ(c.gone, c.made);
}

// Fails once the compiler no longer destroys the temporary twice: the rule
// and its note can then go.
TEST(CoAwaitOperands, GccTwelveDestroysALambdaTemporaryTwice) {
  const Counts c = run(temporary_operand);
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
  EXPECT_EQ(c.gone, c.made + 1);
#else
  EXPECT_EQ(c.gone, c.made);
#endif
}

}  // namespace
}  // namespace vexa::io
