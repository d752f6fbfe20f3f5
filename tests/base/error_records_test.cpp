/*
 * Pins the exact texts of the error records and their links to wrapped errors. The display table
 * reads its records through ErrorObject pointers, so one loop covers every type; the other tests
 * build records directly to check source() and debug().
 */
#include "base/error_records.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vexa::base {
namespace {

// Supplies a wrapped error whose message is exactly the given text, so the expected strings depend
// only on the record's own format.
ErrorPtr text(const char* t) { return std::make_shared<TextError>(t); }

// A missing errno prints as "none", while -1 prints as a number, so the two stay distinct. The
// close error's six counts all differ, so a swapped pair would change the text.
TEST(ErrorRecords, DisplayTexts) {
  struct Case {
    std::shared_ptr<const ErrorObject> error;
    const char* text;
  } cases[] = {
      {std::make_shared<TunStartError>(text("no such device"), TunStage::Route),
       "TUN Route startup failed: no such device"},
      {std::make_shared<TunStartError>(text("x"), TunStage::Backend), "TUN Backend startup failed: x"},
      {std::make_shared<TunStartError>(text("x"), TunStage::Device), "TUN Device startup failed: x"},
      {std::make_shared<TunStartError>(text("x"), TunStage::Netstack), "TUN Netstack startup failed: x"},
      {std::make_shared<TunRuntimeFailure>(32, "reader", IoErrorKind::BrokenPipe),
       "TUN runtime failure component=reader kind=BrokenPipe errno=32"},
      {std::make_shared<TunRuntimeFailure>(std::nullopt, "writer", IoErrorKind::Uncategorized),
       "TUN runtime failure component=writer kind=Uncategorized errno=none"},
      {std::make_shared<TunRuntimeFailure>(-1, "w", IoErrorKind::Other),
       "TUN runtime failure component=w kind=Other errno=-1"},
      {std::make_shared<TunCloseError>("timed out", TunUnowned{1, 2, 3, 4, 5, 6}),
       "tun close failed: timed out (unowned: tasks=1 device_handles=2 listeners=3 nat_sessions=4 "
       "icmp_sessions=5 writer_queued=6)"},
      {std::make_shared<QuicRetryError>(text("handshake lost"), false),
       "quic retry error (zero_rtt_rejected=false): handshake lost"},
      {std::make_shared<QuicRetryError>(text("e"), true), "quic retry error (zero_rtt_rejected=true): e"},
      {std::make_shared<InvalidHostPort>("1.2.3.4"), "address 1.2.3.4: invalid host:port"},
      {std::make_shared<UnsupportedBehaviorType>("foo"), "unsupported behavior type: foo"},
      {std::make_shared<UnsupportedFormatType>("bar"), "unsupported format type: bar"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error->message(), c.text);
}

TEST(ErrorRecords, SourcesAreTheWrappedErrors) {
  const ErrorPtr inner = text("inner");
  // Addresses are compared, not texts: source() must return the wrapped object itself. The local
  // inner keeps that object alive after the temporary record is destroyed.
  EXPECT_EQ(TunStartError(inner, TunStage::Device).source(), inner.get());
  EXPECT_EQ(QuicRetryError(inner, true).source(), inner.get());
  // A record that wraps nothing returns null, which ends a walk along the chain.
  EXPECT_EQ(TunRuntimeFailure(1, "c", IoErrorKind::Other).source(), nullptr);
  EXPECT_EQ(InvalidHostPort("x").source(), nullptr);
  // A record built without a source still prints.
  EXPECT_EQ(TunStartError(nullptr, TunStage::Device).message(), "TUN Device startup failed: ");
}

TEST(ErrorRecords, TunRuntimeFailureDebug) {
  // The debug form lists errno first and marks it as Some or None, unlike the display text, which
  // starts with the component and prints a bare number or "none".
  EXPECT_EQ(TunRuntimeFailure(32, "reader", IoErrorKind::BrokenPipe).debug(),
            "TunRuntimeFailure { raw_os_error: Some(32), component: \"reader\", kind: BrokenPipe }");
  // The quote inside the component must come out as a backslash and a quote, so that the quoted
  // field still has a clear end.
  EXPECT_EQ(TunRuntimeFailure(std::nullopt, "a\"b", IoErrorKind::WouldBlock).debug(),
            "TunRuntimeFailure { raw_os_error: None, component: \"a\\\"b\", kind: WouldBlock }");
}

}  // namespace
}  // namespace vexa::base
