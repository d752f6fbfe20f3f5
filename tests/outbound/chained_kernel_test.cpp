// Whether a chained connection shows the socket beneath it to the relay: it
// decides nothing itself but asks what it wraps, so a dial that ends on a
// bare socket (or a transparent layer with nothing kept) may be spliced and
// one that ends in a framing or cipher layer never is.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "io/prefixed_conn.hpp"
#include "net/net_test_support.hpp"
#include "outbound/builtin.hpp"
#include "outbound/conn.hpp"
#include "rt/dialer.hpp"
#include "stream/framed_stream.hpp"
#include "stream/length_xor_codec.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound {
namespace {

TEST(ChainedConnKernel, ShowsTheSocketOnlyOverATransparentPath) {
  vexa::testing::TestRuntime t;
  auto direct =
      builtin_direct(std::make_shared<rt::RuntimeDialer>(t.runtime_ptr(), rt::RuntimeDialerOptions{}), t.runtime_ptr());
  struct Case {
    const char* name;
    std::function<io::StreamConnPtr(io::StreamConnPtr)> wrap;
    bool shown;
  };
  const Case cases[] = {
      {"bare socket", [](io::StreamConnPtr s) { return s; }, true},
      {"read-ahead layer with nothing kept",
       [](io::StreamConnPtr s) { return std::make_unique<io::PrefixedConn>(std::move(s)); }, true},
      {"read-ahead layer with bytes kept",
       [](io::StreamConnPtr s) { return std::make_unique<io::PrefixedConn>(std::move(s), base::Bytes{'x'}); }, false},
      {"framing layer",
       [](io::StreamConnPtr s) {
         return std::make_unique<stream::FramedStream<stream::test::LengthXorCodec>>(std::move(s),
                                                                                     stream::test::LengthXorCodec{});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.run([&]() -> io::Task<> {
      auto pair = co_await net::test::connect_pair();
      io::KernelStream* socket = pair.dialled->kernel_stream();
      OutboundConnPtr chained = ChainedConn::create(c.wrap(std::move(pair.dialled)), *direct, t.runtime_ptr());
      EXPECT_EQ(chained->kernel_stream(), c.shown ? socket : nullptr);
      // A read deadline armed on the chain hides it in every case.
      EXPECT_TRUE(chained->set_read_deadline(std::chrono::seconds(5)));
      EXPECT_EQ(chained->kernel_stream(), nullptr);
    }());
  }
}

}  // namespace
}  // namespace vexa::outbound
