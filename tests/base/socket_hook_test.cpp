#include "base/socket_hook.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

namespace vexa::base::socket_hook {
namespace {

// The gate is process-wide: every test leaves it as it found it, open.
class SocketGate : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe_, 0);
    set_hook(std::make_shared<const Hook>([this](int fd) {
      ++calls_;
      last_fd_ = fd;
    }));
  }
  void TearDown() override {
    set_probe(-1, 0);
    set_hook(nullptr);
    ::close(probe_);
  }

  // The number the next descriptor would get.
  static int lowest_free() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
  }

  int probe_ = -1;
  std::atomic<int> calls_{0};
  std::atomic<int> last_fd_{-1};
};

TEST_F(SocketGate, NoProbeAllowsAndCallsHook) {
  EXPECT_FALSE(check_new_socket(42));
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(last_fd_, 42);
}

TEST_F(SocketGate, LimitComparesTheLowestFreeDescriptor) {
  const int next = lowest_free();
  struct Case {
    std::int64_t limit;
    bool refused;
  } cases[] = {{next, false}, {next + 1, false}, {next - 1, true}, {0, true}, {INT64_MAX, false}};
  for (auto c : cases) {
    calls_ = 0;
    set_probe(probe_, c.limit);
    EXPECT_EQ(check_new_socket(7), c.refused) << "limit " << c.limit << ", next free " << next;
    // A refused socket never reaches the hook.
    EXPECT_EQ(calls_, c.refused ? 0 : 1) << "limit " << c.limit;
  }
  // The probe's duplicate is closed again: the table is as it was.
  EXPECT_EQ(lowest_free(), next);
}

TEST_F(SocketGate, HoldingOneMoreDescriptorCrossesTheLimit) {
  const int next = lowest_free();
  set_probe(probe_, next);
  EXPECT_FALSE(check_new_socket(3));
  const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(held, next);
  EXPECT_TRUE(check_new_socket(3));
  ::close(held);
  EXPECT_FALSE(check_new_socket(3));
}

TEST_F(SocketGate, FullTableRefusesOnlyWithAProbe) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free());  // no descriptor may be opened
  if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) GTEST_SKIP() << "cannot lower RLIMIT_NOFILE here";

  // A failing duplicate refuses, whatever the limit.
  set_probe(probe_, INT64_MAX);
  const bool refused_with_probe = check_new_socket(5);
  const int calls_with_probe = calls_;
  // Without a probe no duplicate is made, so a full table does not matter.
  set_probe(-1, 0);
  const bool refused_without_probe = check_new_socket(5);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_TRUE(refused_with_probe);
  EXPECT_EQ(calls_with_probe, 0);
  EXPECT_FALSE(refused_without_probe);
  EXPECT_EQ(calls_, 1);
}

TEST_F(SocketGate, BudgetIsTheGateLimitElseTheSoftDescriptorLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const std::optional<std::int64_t> soft =
      limit.rlim_cur == RLIM_INFINITY ? std::nullopt : std::optional<std::int64_t>(limit.rlim_cur);
  EXPECT_EQ(descriptor_budget(), soft);
  struct Case {
    std::int64_t limit;
    std::int64_t budget;
  } cases[] = {{99, 100}, {0, 1}, {-5, 0}, {INT64_MAX, INT64_MAX}};
  for (auto c : cases) {
    set_probe(probe_, c.limit);
    EXPECT_EQ(descriptor_budget(), c.budget) << "limit " << c.limit;
  }
  set_probe(-1, 0);
  EXPECT_EQ(descriptor_budget(), soft);
}

TEST_F(SocketGate, HookChangesTakeEffectOnTheNextCheck) {
  EXPECT_FALSE(check_new_socket(1));
  set_hook(nullptr);
  EXPECT_FALSE(check_new_socket(2));
  EXPECT_EQ(calls_, 1);
  // An empty callable is treated as no hook.
  set_hook(std::make_shared<const Hook>());
  EXPECT_FALSE(check_new_socket(3));
}

TEST(SocketGateText, RefusalMessage) {
  EXPECT_EQ(refusal_message("connect_tcp"), "connect_tcp: fd 耗尽闸门拒绝新连接（vexa_base::socket_hook）");
  EXPECT_EQ(refusal_message("KcpStream::connect"),
            "KcpStream::connect: fd 耗尽闸门拒绝新连接（vexa_base::socket_hook）");
}

}  // namespace
}  // namespace vexa::base::socket_hook
