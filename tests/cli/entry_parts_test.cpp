// The pure parts of the process entry and the main task.
#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/main_task.hpp"
#include "cli/processors.hpp"
#include "cli/terminate_report.hpp"

namespace vexa::cli {
namespace {

// Lets each case be a plain braced list: the list becomes a vector that lives until the call
// returns, and the result holds its own string, so nothing points back into the arguments. The
// value is the config path, the error the failure text. The program name is not among the
// arguments.
std::expected<std::string, std::string> parse(std::vector<std::string_view> args) { return parse_command_line(args); }

TEST(CommandLine, OnlyDashFWithAPath) {
  EXPECT_EQ(parse({}), "config.yaml");
  EXPECT_EQ(parse({"-f", "a.yaml"}), "a.yaml");
  EXPECT_EQ(parse({"-f", "a.yaml", "-f", "b.yaml"}), "b.yaml") << "a later -f wins";
  EXPECT_EQ(parse({"-f", "-f"}), "-f") << "the value is taken whatever it looks like";
  EXPECT_EQ(parse({"-f", ""}), "");
  // Each refused line comes with its exact failure text. Arguments are judged from left to right,
  // so in the last row "extra" is reported and the -f without a value after it is not reached.
  struct Case {
    std::vector<std::string_view> args;
    const char* failure;
  } refused[] = {
      {{"-f"}, "-f requires a <path> argument"},
      {{"-f", "a.yaml", "-f"}, "-f requires a <path> argument"},
      {{"-h"}, "unknown argument: -h"},
      {{"--help"}, "unknown argument: --help"},
      {{"--file", "a.yaml"}, "unknown argument: --file"},
      {{"-fconfig.yaml"}, "unknown argument: -fconfig.yaml"},
      {{"config.yaml"}, "unknown argument: config.yaml"},
      {{"-f", "a.yaml", "extra"}, "unknown argument: extra"},
      {{"extra", "-f"}, "unknown argument: extra"},  // the first failure counts
  };
  for (const auto& c : refused) {
    auto r = parse(c.args);
    // An ASSERT, because reading error() of a result that holds a value is undefined; the test
    // must stop here if a line was accepted.
    ASSERT_FALSE(r) << c.failure;
    EXPECT_EQ(r.error(), c.failure);
  }
  // The block carries no newline at its end.
  EXPECT_EQ(usage_block("x"), "vexa: x\nusage: vexa [-f <config.yaml>]");
}

TEST(WorkerThreads, PositiveDecimalBelowTwoToThe32) {
  // White space at both ends is dropped, Unicode spaces included, and one leading plus is allowed;
  // what is left must be ASCII digits with a value from 1 to 4294967295. One more than that,
  // 4294967296, gives nothing rather than wrapping round to 0. The no-break space case is split
  // into separate literals because a hex escape takes every hex digit that follows: "\xA05" would
  // be read as one escape.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"8", 8},
      {" 8 ", 8},
      {"+3", 3},
      {"\t\n\v\f\r4\r\n", 4},
      {"\xC2\xA0"
       "5"
       "\xE3\x80\x80",
       5},  // no-break space, ideographic space
      {"007", 7},
      {"4294967295", 4294967295u},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"-1", std::nullopt},
      {"four", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"++3", std::nullopt},
      {"3 4", std::nullopt},
      {"0x10", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"\xEF\xBC\x93", std::nullopt},  // a full-width digit is not an ASCII digit
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_worker_threads(text), expected) << text;
}

TEST(WorkerThreads, ChoiceAndNotice) {
  // The second argument is the default, used when the variable gives no count. A null pointer
  // stands for an unset variable.
  EXPECT_EQ(choose_worker_threads(nullptr, 6).count, 6u);
  EXPECT_FALSE(choose_worker_threads(nullptr, 6).notice);
  EXPECT_FALSE(choose_worker_threads("\xff", 6).notice) << "not Unicode: as if unset";
  EXPECT_EQ(choose_worker_threads("\xff", 6).count, 6u);
  // Set but empty differs from unset: the default is used as well, but with a notice that the
  // value was not usable.
  EXPECT_TRUE(choose_worker_threads("", 6).notice);
  EXPECT_EQ(choose_worker_threads("", 6).count, 6u);
  EXPECT_EQ(choose_worker_threads("+3", 6).count, 3u);
  EXPECT_FALSE(choose_worker_threads("+3", 6).notice);
}

// A file system of fixed texts for the cgroup readers.
FileReader files(std::map<std::string, std::string> texts) {
  // The reader owns the map, so it stays usable after the caller's temporary is gone. A path that
  // is not in the map reads as nullopt, which is how the tests below express a file that does not
  // exist.
  return [texts = std::move(texts)](const std::string& path) -> std::optional<std::string> {
    auto it = texts.find(path);
    if (it == texts.end()) return std::nullopt;
    return it->second;
  };
}

// In a mountinfo line the fourth field is the root of the mount inside its file system and the
// fifth is the mount point; the file system type, source and options follow the lone dash.
constexpr const char* kMountinfoV2 =
    "24 30 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
// Here cpu shares a v1 mount with cpuacct, cpuset has its own, and the v2 tree is mounted beside
// them under unified, so a lookup has to pick the line that fits the version asked for.
constexpr const char* kMountinfoHybrid =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "33 31 0:30 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(Processors, QuotaTexts) {
  EXPECT_EQ(parse_cpu_max("max 100000\n"), std::nullopt);
  // Quota divided by period, rounded down: 200000 / 100000 = 2. Below, 150000 / 100000 = 1.5 gives
  // 1, and 50000 / 100000 would give 0 but is raised to 1.
  EXPECT_EQ(parse_cpu_max("200000 100000\n"), 2u);
  EXPECT_EQ(parse_cpu_max("150000 100000"), 1u) << "whole processors";
  EXPECT_EQ(parse_cpu_max("50000 100000"), 1u) << "at least one";
  EXPECT_EQ(parse_cpu_max("300000"), 3u) << "default period";
  // A period of zero means no limit, so there is no division by it.
  EXPECT_EQ(parse_cpu_max("100000 0"), std::nullopt);
  EXPECT_EQ(parse_cpu_max("garbage"), std::nullopt);
  // In v1 the quota and the period are two files, and a quota of -1 stands for no limit.
  EXPECT_EQ(parse_cfs_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(parse_cfs_quota("400000\n", "100000\n"), 4u);
}

TEST(Processors, FindsTheGroupDirectory) {
  // The group's directory is the mount point followed by the path from the "0::" line, which is
  // the v2 entry.
  auto v2 = find_cgroup_dir("0::/system.slice/vexa.service\n", kMountinfoV2, CgroupVersion::V2);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->mount_point, "/sys/fs/cgroup");
  EXPECT_EQ(v2->group_dir, "/sys/fs/cgroup/system.slice/vexa.service");
  // Both entries are present; V1Cpu must take the one that lists the cpu controller, not the v2
  // one.
  auto v1 = find_cgroup_dir("12:cpu,cpuacct:/docker/abc\n0::/\n", kMountinfoHybrid, CgroupVersion::V1Cpu);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->group_dir, "/sys/fs/cgroup/cpu,cpuacct/docker/abc");
  // A container's view of a sub-tree: the mount's root is cut off the path.
  auto sub = find_cgroup_dir("0::/docker/abc\n", "50 40 0:22 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
                             CgroupVersion::V2);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->group_dir, "/sys/fs/cgroup");
  // The mount table does have a cpu mount, but the process's group list has only the v2 entry, so
  // there is no path to join to it.
  EXPECT_FALSE(find_cgroup_dir("0::/x\n", kMountinfoHybrid, CgroupVersion::V1Cpu)) << "no cpu hierarchy listed";
  // The kernel writes a space in a mount point as the octal escape \040, which must be turned back
  // before the path can be opened.
  auto escaped = find_cgroup_dir("0::/\n", "24 30 0:22 / /my\\040cgroup rw - cgroup2 none rw\n", CgroupVersion::V2);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->group_dir, "/my cgroup");
}

TEST(Processors, TheTightestQuotaOnTheWayUpWins) {
  // From /a/b upwards: "max" sets no limit, /a allows 300000 / 100000 = 3, and the root has no
  // cpu.max, which is passed over. A limit on a parent therefore binds its children.
  auto read = files({
      {"/proc/self/cgroup", "0::/a/b\n"},
      {"/proc/self/mountinfo", kMountinfoV2},
      {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
      {"/sys/fs/cgroup/a/cpu.max", "300000 100000\n"},
  });
  EXPECT_EQ(cgroup_cpu_limit(read), 3u);
  EXPECT_EQ(cgroup_cpu_limit(files({{"/proc/self/cgroup", "0::/a\n"},
                                    {"/proc/self/mountinfo", kMountinfoV2},
                                    {"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}})),
            std::nullopt);
}

TEST(Processors, HybridSystemFallsBackToTheV1CpuQuota) {
  // The v2 tree carries no cpu controller (no cpu.max anywhere).
  auto read = files({
      {"/proc/self/cgroup", "4:cpu,cpuacct:/lim\n0::/lim\n"},
      {"/proc/self/mountinfo", kMountinfoHybrid},
      {"/sys/fs/cgroup/cpu,cpuacct/lim/cpu.cfs_quota_us", "150000\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/lim/cpu.cfs_period_us", "50000\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
  });
  // The group itself allows 150000 / 50000 = 3; its parent's -1 adds no limit.
  EXPECT_EQ(cgroup_cpu_limit(read), 3u);
  // The affinity mask of the machine running the test can be tighter than the quota: with 2
  // processors the result is 2, with 8 it is 3.
  EXPECT_EQ(available_processors(read), std::min<std::uint64_t>(3, *affinity_cpu_count()));
}

TEST(Processors, DefaultIsAtLeastTwo) {
  auto one_cpu = files({
      {"/proc/self/cgroup", "0::/\n"},
      {"/proc/self/mountinfo", kMountinfoV2},
      {"/sys/fs/cgroup/cpu.max", "100000 100000\n"},
  });
  // The quota leaves one processor, and only the default for worker threads is raised to two.
  EXPECT_EQ(available_processors(one_cpu), 1u);
  EXPECT_EQ(default_worker_threads(one_cpu), 2u);
  // With no cgroup files at all, the affinity count alone decides, still with two as the floor.
  EXPECT_EQ(default_worker_threads(files({})), std::max<std::uint64_t>(2, *affinity_cpu_count()));
}

TEST(MainTask, BannerCountsListenerAddressesButNotForwards) {
  // Two listeners but three addresses: the headline counts addresses, so "mixed" adds two.
  const BoundListener listeners[] = {
      {"http", {*base::SocketAddr::parse("127.0.0.1:7890")}},
      {"mixed", {*base::SocketAddr::parse("0.0.0.0:7891"), *base::SocketAddr::parse("[::1]:7891")}},
  };
  const BoundForward forwards[] = {{"tcp/127.0.0.1:6553/1.1.1.1:53/", *base::SocketAddr::parse("127.0.0.1:6553")}};
  const std::vector<std::string> expected = {
      "vexa started: 3 inbound listener address(es) bound",
      "  inbound[http] listening at 127.0.0.1:7890",
      "  inbound[mixed] listening at 0.0.0.0:7891",
      "  inbound[mixed] listening at [::1]:7891",
      "  tunnel[tcp/127.0.0.1:6553/1.1.1.1:53/] listening at 127.0.0.1:6553",
  };
  EXPECT_EQ(banner_lines(listeners, forwards), expected);
  // With nothing bound the headline still appears, with a zero.
  EXPECT_EQ(banner_lines({}, {}), std::vector<std::string>{"vexa started: 0 inbound listener address(es) bound"});
}

TEST(MainTask, OneWarningPerUnservedControllerKeyInKeyOrder) {
  config::RawConfig raw;
  EXPECT_TRUE(unsupported_controller_warnings(raw).empty());
  // Set in the opposite order to the expected warnings, which follow the key names.
  raw.external_ui = "ui";
  raw.external_controller_tls = "127.0.0.1:9443";
  const std::vector<std::string> expected = {
      "`external-controller-tls` configured but not yet supported by the REST control plane (slice 1 = http "
      "only); ignoring [L-REST-TLS-UNIX-PIPE-SILENT-IGNORE]",
      "`external-ui` configured but not yet supported by the REST control plane (slice 1 = http only); ignoring "
      "[L-REST-TLS-UNIX-PIPE-SILENT-IGNORE]",
  };
  EXPECT_EQ(unsupported_controller_warnings(raw), expected);
}

// Ends the process as an exception that leaves a noexcept function does.
void escape(std::exception_ptr e) noexcept {
  // Runs in the death test's child process, so the handler of the test process itself stays as it
  // was.
  std::set_terminate(report_terminate);
  // The exception cannot leave a noexcept function, so the runtime calls the handler while it is
  // still the current exception. A null pointer skips this and terminates with none active.
  if (e) std::rethrow_exception(e);
  std::terminate();
}

TEST(TerminateReportDeathTest, NamesTheExceptionAndAborts) {
  // The report is all the process writes before it dies; an emulator may
  // add its own line about the signal after it.
  const std::pair<std::exception_ptr, const char*> cases[] = {
      {std::make_exception_ptr(std::runtime_error("boom")),
       "^terminate called after throwing an instance of 'St13runtime_error'\n  what\\(\\):  boom\n"},
      {std::make_exception_ptr(7), "^terminate called after throwing an instance of 'i'\n"},
      {nullptr, "^terminate called without an active exception\n"},
  };
  // The handler must end in abort, since a normal exit would not match KilledBySignal. The caret
  // ties each report to the very start of standard error. Type names are in their mangled form,
  // "i" being int, which has no what() line.
  for (const auto& [e, report] : cases) EXPECT_EXIT(escape(e), ::testing::KilledBySignal(SIGABRT), report);
}

}  // namespace
}  // namespace vexa::cli
