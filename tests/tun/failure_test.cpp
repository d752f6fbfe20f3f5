/*
 * Checks how a TUN failure is captured. A slot keeps the first error recorded in it, logs it once,
 * and refuses records once closing has begun. Pump ends and supervised coroutines report into the
 * same kind of slot, so the cases go from direct records, through turning connection errors into
 * I/O errors, to tasks run on a test runtime.
 */
#include "tun/failure.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/log_capture.hpp"
#include "support/test_runtime.hpp"
#include "tun/supervise.hpp"

namespace vexa::tun {
namespace {

using log::LogLevel;

TEST(TunFailureSlot, KeepsOnlyTheFirstFailureBeforeClosing) {
  testing::LogCapture logs;
  FailureSlot slot;
  EXPECT_TRUE(slot.record("tun-system-reader", base::IoError::from_errno(77)));
  EXPECT_FALSE(slot.record("tun-system-writer", base::IoError::from_kind(base::IoErrorKind::BrokenPipe)));
  auto f = slot.failure();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->component, "tun-system-reader");
  EXPECT_EQ(f->raw_os_error, 77);
  // The kind name is read back from the failure, so this check does not depend on how errno 77
  // maps to a kind.
  EXPECT_EQ(f->text(), "TUN runtime failure component=tun-system-reader kind=" +
                           std::string(base::io_error_kind_name(f->kind)) + " errno=77");
  EXPECT_EQ(f->debug(), "TunRuntimeFailure { raw_os_error: Some(77) }");
  // Exactly one line is expected, so the refused second record must not log either.
  EXPECT_EQ(logs.take(LogLevel::Error), std::vector<std::string>{"[TUN] " + f->text()});

  FailureSlot closing;
  closing.begin_close();
  // This would be the slot's first failure, yet it is refused without a log line, so errors raised
  // during teardown do not count as runtime failures.
  EXPECT_FALSE(closing.record("tun-pump-write", base::IoError::from_errno(5)));
  EXPECT_FALSE(closing.failure());
  EXPECT_TRUE(logs.take_all().empty());
}

TEST(TunFailureSlot, PumpEndsAndConnectionErrors) {
  testing::LogCapture logs;
  FailureSlot slot;
  // A pump is not expected to end, so even a successful result is recorded, as UnexpectedEof
  // without an errno.
  EXPECT_TRUE(report_pump_end(slot, "tun-pump-read", base::Result<>{}));
  auto f = slot.failure();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, base::IoErrorKind::UnexpectedEof);
  EXPECT_EQ(f->message, "TUN pump ended unexpectedly");
  EXPECT_FALSE(f->raw_os_error);
  EXPECT_EQ(f->debug(), "TunRuntimeFailure { raw_os_error: None }");
  EXPECT_EQ(
      logs.take(LogLevel::Error),
      std::vector<std::string>{"[TUN] TUN runtime failure component=tun-pump-read kind=UnexpectedEof errno=none"});

  // Connection errors keep the number of the I/O error they carry.
  const struct {
    base::BaseError error;
    base::IoErrorKind kind;
    std::optional<int> os;
  } cases[] = {
      {base::BaseError::from_errno(77), base::io_error_kind_from_errno(77), 77},
      {base::BaseError::eof(), base::IoErrorKind::UnexpectedEof, std::nullopt},
      {base::BaseError::closed(), base::IoErrorKind::BrokenPipe, std::nullopt},
      {base::BaseError::timeout(), base::IoErrorKind::TimedOut, std::nullopt},
      {base::message("odd"), base::IoErrorKind::Other, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto io = io_error_of(c.error);
    EXPECT_EQ(io.kind(), c.kind) << c.error.message();
    EXPECT_EQ(io.raw_os_error(), c.os) << c.error.message();
  }
}

io::Task<base::Result<>> ends_with(base::Result<> r) { co_return r; }
io::Task<base::Result<>> throws_fault() {
  throw std::runtime_error("boom");
  // Never reached, but the co_return makes this function a coroutine, so the exception lands in
  // the task instead of escaping from the call.
  co_return base::Result<>{};
}
io::Task<base::Result<>> sleeps_forever(io::Runtime& rt) {
  // An hour outlasts the waits in the test, so only the abort can end this task in time.
  co_await rt.sleep(std::chrono::hours(1));
  co_return base::Result<>{};
}

TEST(TunSupervise, RecordsErrorsAndFaultsButNotAbortsOrSuccess) {
  testing::TestRuntime rt;
  const struct {
    const char* name;
    // A factory rather than a task, so each coroutine is created when its row runs.
    std::function<io::Task<base::Result<>>()> body;
    SuperviseOptions options;
    std::optional<std::string> message;  // none: nothing recorded
  } cases[] = {
      {"ok", [] { return ends_with({}); }, {}, std::nullopt},
      {"ok-but-must-run", [] { return ends_with({}); }, {true}, "supervised task ended unexpectedly"},
      {"error", [] { return ends_with(base::fail(base::BaseError::from_errno(77))); }, {}, ""},
      {"fault", [] { return throws_fault(); }, {}, "supervised task panicked"},
  };
  for (const auto& c : cases) {
    auto slot = std::make_shared<FailureSlot>();
    auto task = supervise(rt.runtime(), slot, c.name, c.body(), c.options);
    ASSERT_TRUE(task.done->wait_for(std::chrono::seconds(30))) << c.name;
    auto f = slot->failure();
    if (!c.message) {
      EXPECT_FALSE(f) << c.name;
      continue;
    }
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->component, c.name);
    if (!c.message->empty()) {
      EXPECT_EQ(f->message, *c.message);
    }
  }

  auto slot = std::make_shared<FailureSlot>();
  // With {true} even a successful end counts as a failure, as the second row shows; an abort must
  // still record nothing.
  auto task = supervise(rt.runtime(), slot, "tun-system-writer", sleeps_forever(rt.runtime()), {true});
  // Proves the task is still running, so its end below comes from the abort.
  EXPECT_FALSE(task.done->wait_for(std::chrono::milliseconds(50)));
  task.abort();
  ASSERT_TRUE(task.done->wait_for(std::chrono::seconds(30)));
  EXPECT_FALSE(slot->failure());
}

}  // namespace
}  // namespace vexa::tun
