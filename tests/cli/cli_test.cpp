// Black-box runs of the vexa binary: command line, configuration file,
// environment, start-up lines and signals, checked on the bytes of standard
// error and the exit status.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/processors.hpp"
#include "daemon.hpp"
#include "support/ports.hpp"
#include "build_paths.hpp"

namespace vexa::cli::testing {
namespace {

// These texts keep their newlines because many tests compare everything the process wrote to
// standard error, so that a stray or missing line fails too.
constexpr const char* kUsage = "usage: vexa [-f <config.yaml>]\n";
constexpr const char* kBanner = "vexa started: 0 inbound listener address(es) bound\n";
// What the apply logs about sniffing and DNS when the document leaves them off.
constexpr const char* kSnifferOff =
    "Sniffer is closed\n"
    "[exec-iii] DNS disabled (NoopIpResolver + NoopDnsEnhancer): IP-rule / UDP-resolve / fake-ip degraded "
    "([L-EXEC-III-DNS-RESOLVER-NOOP])\n";
constexpr const char* kNotice = "vexa: VEXA_WORKER_THREADS 非法（须为正整数），使用默认\n";
constexpr const char* kSighup =
    "vexa: SIGHUP received; config reload not yet supported, ignoring ([L-PROD-SIGHUP-RELOAD-DEFERRED])\n";

// Concatenation by appending (GCC 12 warns falsely about operator+ here).
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

std::size_t count_named(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// The command line knows one option, -f, with its path as a separate word. Help flags count as
// unknown, a path glued to -f is not split off, and each mistake ends in status 1 with its reason
// above the usage line.
TEST(Cli, BadArgumentsPrintTheUsageBlock) {
  TempDir dir;  // holds no file: an argument that were read would fail differently
  struct Case {
    std::vector<std::string> args;
    std::string failure;
  } cases[] = {
      {{"-f"}, "-f requires a <path> argument"},
      {{"-h"}, "unknown argument: -h"},
      {{"--help"}, "unknown argument: --help"},
      {{"-fconfig.yaml"}, "unknown argument: -fconfig.yaml"},
      {{"-f", "a.yaml", "extra"}, "unknown argument: extra"},
  };
  for (const auto& c : cases) {
    auto [status, err] = run_to_end({.args = c.args, .cwd = dir.path()});
    EXPECT_EQ(status, 1) << c.failure;
    EXPECT_EQ(err, cat("vexa: ", c.failure, "\n", kUsage));
  }
}

// With no option the name is config.yaml in the working directory. When -f is given twice the last
// one counts, so missing.yaml causes no failure, and the word after -f is taken as the path even
// if it is -f itself.
TEST(Cli, ConfigurationFileFailures) {
  TempDir dir;
  dir.write("e.yaml", "");
  dir.write("bad.yaml", "port: 7890\n\xff\xfe\n");
  std::filesystem::create_directory(dir.path() + "/d");
  // One byte over the limit, as 64 << 20 is 67108864. Growing a small file with resize_file spares
  // the test from writing that much data itself.
  std::filesystem::resize_file(dir.write("big.yaml", "port: 7890\n"), (64u << 20) + 1);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "vexa: read config config.yaml: No such file or directory\n"},
      {{"-f", "e.yaml"}, "vexa: configuration file e.yaml is empty\n"},
      {{"-f", "missing.yaml", "-f", "e.yaml"}, "vexa: configuration file e.yaml is empty\n"},
      {{"-f", "-f"}, "vexa: read config -f: No such file or directory\n"},
      {{"-f", "d"}, "vexa: read config d: Is a directory\n"},
      {{"-f", "bad.yaml"}, "vexa: read config bad.yaml: stream did not contain valid UTF-8\n"},
      {{"-f", "big.yaml"}, "vexa: read config big.yaml: file is larger than 64 MiB\n"},
  };
  for (const auto& c : cases) {
    auto [status, err] = run_to_end({.args = c.args, .cwd = dir.path()});
    EXPECT_EQ(status, 1) << c.err;
    EXPECT_EQ(err, c.err);
  }
}

TEST(Cli, DocumentsThatDoNotParseEndWithStatusOne) {
  TempDir dir;
  // In turn: a list where a mapping is needed, a key given twice, two documents in one file, and a
  // stack value that is refused. The newline count below allows one line of output, so nothing may
  // be logged besides the failure.
  for (const char* doc : {"- a\n- b\n", "a: 1\na: 2\n", "a: 1\n---\nb: 2\n", "tun: {stack: lwip}\n"}) {
    const auto path = dir.write("c.yaml", doc);
    auto [status, err] = run_to_end({.args = {"-f", path}});
    EXPECT_EQ(status, 1) << doc;
    EXPECT_TRUE(err.starts_with("vexa: config parse: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// Typos a user makes, each refused where it is instead of starting on
// defaults.
TEST(Cli, TyposAreRefusedWithTheirPosition) {
  TempDir dir;
  // Lines and columns count from 1. In the rules case the second of the two adjacent commas stands
  // in column 29. In the quoted mixed-port case column 13 is the opening quote, and the text is
  // refused instead of being converted to a number.
  const std::pair<const char*, const char*> cases[] = {
      {"mixed-port: 7890\nsecret: \"abc\nexternal-controller: 127.0.0.1:9090\nmode: rule\n",
       "wrongly indented double-quoted scalar at line 2 column 9"},
      {"mixed-port: 7890\nsecret: 'abc\nexternal-controller: 127.0.0.1:9090\n",
       "wrongly indented single-quoted scalar at line 2 column 9"},
      {"mode: rule\nsecret: \"abc", "double-quoted scalar without closing quote at line 2 column 10"},
      {"allow-lan: false\nmixed-port:7890\n", "invalid value after mapping at line 2 column 1"},
      {"mixed-port: 7890\nipv6\nallow-lan: true\n", "could not find expected ':' at line 2 column 1"},
      {"dns:\n  enable: true\n  ipv6:false\n  listen: 0.0.0.0:53\n", "could not find expected ':' at line 3 column 3"},
      {"rules: [DOMAIN,a.com,DIRECT,,MATCH,DIRECT]\n", "flow sequence with invalid extra comma at line 1 column 29"},
      {"mixed-port: \"7890\"\n", "mixed-port: invalid type: string \"7890\", expected i64 at line 1 column 13"},
      {"allow-lan: true\nmode: rule\n\x01\n", "control characters are not allowed at line 3 column 1"},
  };
  for (const auto& [doc, failure] : cases) {
    const auto path = dir.write("c.yaml", doc);
    auto [status, err] = run_to_end({.args = {"-f", path}});
    EXPECT_EQ(status, 1) << doc;
    // Just the first line is compared, with its newline. If there were none, npos + 1 would wrap
    // to 0 and the resulting empty string would fail the comparison.
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), cat("vexa: config parse: ", failure, "\n")) << doc;
  }
}

TEST(Cli, StopSignalsEndInAnOrderlyShutdown) {
  TempDir dir;
  // A file of only a blank line is not empty: it reaches the parser.
  const std::string docs[] = {"{}\n", "\n"};
  for (int signo : {SIGTERM, SIGINT}) {
    for (const auto& doc : docs) {
      Daemon d({.args = {"-f", dir.write("c.yaml", doc)}});
      ASSERT_TRUE(d.wait_for(kBanner)) << d.err();
      EXPECT_EQ(d.err(), cat(kSnifferOff, kBanner));
      d.signal(signo);
      // Status 0 shows that the process ended by its own path; the default action of either signal
      // would have killed it without the closing line.
      EXPECT_EQ(d.wait_exit(), 0) << signo;
      EXPECT_EQ(d.err(), cat(kSnifferOff, kBanner, "vexa shutting down\n"));
    }
  }
}

TEST(Cli, SighupIsAcknowledgedAndIgnored) {
  TempDir dir;
  Daemon d({.args = {"-f", dir.write("c.yaml", "{}")}});
  ASSERT_TRUE(d.wait_for(kBanner)) << d.err();
  for (int i = 1; i <= 3; ++i) {
    d.signal(SIGHUP);
    // Waits for the i-th acknowledgement before the next signal goes out. Pending signals of one
    // kind merge, so three sent in a row could give fewer than three lines.
    ASSERT_TRUE(d.wait_for(kSighup, i)) << d.err();
    EXPECT_TRUE(d.running());
  }
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_EQ(d.err(), cat(kSnifferOff, kBanner, kSighup, kSighup, kSighup, "vexa shutting down\n"));
}

TEST(Cli, WorkerThreadsFromTheEnvironment) {
  TempDir dir;
  const auto path = dir.write("c.yaml", "{}");
  // Computed here instead of written as a number, so the expected count follows the machine the
  // test runs on.
  const std::size_t fallback = default_worker_threads();
  // Blanks around the number and a leading plus are allowed. A value that is not UTF-8 counts as
  // unset and gives no notice, while zero, a negative, a word and 4294967296, which is 2^32, give
  // the notice and the default. One less than that passes this stage and is refused when the
  // runtime is built, as a later test shows.
  struct Case {
    const char* value;  // null: unset
    std::size_t threads;
    bool notice;
  } cases[] = {
      {nullptr, fallback, false}, {" 8 ", 8, false},
      {"+3", 3, false},           {"1", 1, false},
      {"\xff", fallback, false},  {"0", fallback, true},
      {"-1", fallback, true},     {"four", fallback, true},
      {"", fallback, true},       {"4294967296", fallback, true},
  };
  for (const auto& c : cases) {
    SpawnOptions opts{.args = {"-f", path}};
    if (c.value) opts.env.emplace_back("VEXA_WORKER_THREADS", c.value);
    Daemon d(opts);
    ASSERT_TRUE(d.wait_for(kBanner)) << d.err();
    EXPECT_EQ(d.err(), c.notice ? cat(kNotice, kSnifferOff, kBanner) : cat(kSnifferOff, kBanner))
        << (c.value ? c.value : "unset");
    const auto names = d.thread_names();
    // Workers are counted by thread name, so other threads of the process do not disturb the
    // figure; renaming the workers would break this check.
    EXPECT_EQ(count_named(names, "vexa-worker"), c.threads) << (c.value ? c.value : "unset");
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
  }
}

TEST(Cli, OneProcessorStillGetsTwoWorkers) {
  TempDir dir;
  Daemon d({.args = {"-f", dir.write("c.yaml", "{}")}, .one_cpu = true});
  ASSERT_TRUE(d.wait_for(kBanner)) << d.err();
  // A default that simply followed the processor count would give 1 here; the floor is 2.
  EXPECT_EQ(count_named(d.thread_names(), "vexa-worker"), 2u);
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST(Cli, RuntimeThatCannotBeBuiltIsAnErrorNotACrash) {
  TempDir dir;
  const auto path = dir.write("c.yaml", "{}");
  // This is 2^32 - 1, which the environment check still takes as a number. The failure therefore
  // comes from the runtime's limit of 1024, with no notice printed before it.
  auto [status, err] = run_to_end({.args = {"-f", path}, .env = {{"VEXA_WORKER_THREADS", "4294967295"}}});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "vexa: build runtime: worker thread count 4294967295 is outside 1..1024\n");

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit the address-space limit";
#endif
  // Too little address space for the stacks of 1000 threads: starting one
  // fails part way, and the threads already started are stopped again.
  auto [limited_status, limited_err] = run_to_end(
      {.args = {"-f", path}, .env = {{"VEXA_WORKER_THREADS", "1000"}}, .address_space_limit = rlim_t{768} << 20});
  // 768 MiB shared by 1000 threads is less than 0.8 MiB for each. Status 1 means the failure was
  // reported and the process left normally, where a crash would have ended it by a signal.
  EXPECT_EQ(limited_status, 1);
  EXPECT_TRUE(limited_err.starts_with("vexa: build runtime: cannot start thread vexa-worker: ")) << limited_err;
}

TEST(Cli, StartUpWarningsComeBeforeTheBanner) {
  TempDir dir;
  // The messages do not follow the order of the document: external-ui stands above
  // external-doh-server here but is reported after it. Moving a check in the program can change
  // the expected text below.
  const auto path = dir.write("c.yaml",
                              "global-client-fingerprint: chrome\n"
                              "sniffer: {enable: true, sniffing: [tls]}\n"
                              "redir-port: 7892\n"
                              "external-ui: ui\n"
                              "external-doh-server: /dns-query\n"
                              "external-controller-pipe: ''\n");
  Daemon d({.args = {"-f", path}});
  ASSERT_TRUE(d.wait_for(kBanner)) << d.err();
  EXPECT_EQ(d.err(),
            "The `global-client-fingerprint` configuration is deprecated, please set `client-fingerprint` directly "
            "on the proxy instead\n"
            "Deprecated: Use Sniff instead\n"
            "legacy top-level `redir-port: 7892` parsed but redir/tproxy inbound is platform-blocked (no syscall "
            "leaf; [L-M6-REDIR-TPROXY-SYSCALL-DEFERRED] / [L-IIIG-LEGACY-PORTS])\n"
            "Sniffer is loaded and working\n"
            "[exec-iii] DNS disabled (NoopIpResolver + NoopDnsEnhancer): IP-rule / UDP-resolve / fake-ip degraded "
            "([L-EXEC-III-DNS-RESOLVER-NOOP])\n"
            "`external-doh-server` configured but not yet supported by the REST control plane (slice 1 = http "
            "only); ignoring [L-REST-TLS-UNIX-PIPE-SILENT-IGNORE]\n"
            "`external-ui` configured but not yet supported by the REST control plane (slice 1 = http only); "
            "ignoring [L-REST-TLS-UNIX-PIPE-SILENT-IGNORE]\n"
            "vexa started: 0 inbound listener address(es) bound\n");
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST(Cli, TheExampleConfigurationRunsUntilInterrupted) {
  // The example listens on its fixed mixed port.
  if (!vexa::testing::can_bind_loopback(7890)) GTEST_SKIP() << "127.0.0.1:7890 is in use on this machine";
  // The example itself is run, not a copy, so it cannot drift from what the program accepts.
  Daemon d({.args = {"-f", std::string(build_paths::source_dir) + "/examples/config.yaml"}});
  ASSERT_TRUE(
      d.wait_for("vexa started: 1 inbound listener address(es) bound\n"
                 "  inbound[DEFAULT-MIXED] listening at 127.0.0.1:7890\n"))
      << d.err();
  EXPECT_TRUE(d.running());
  d.signal(SIGINT);
  EXPECT_EQ(d.wait_exit(), 0);
  // Only the ending is checked, since what else the example logs is not pinned by this test.
  EXPECT_TRUE(d.err().ends_with("vexa shutting down\n")) << d.err();
}

}  // namespace
}  // namespace vexa::cli::testing
