// bench-config-load: time and peak heap of reading big configuration
// documents (parse, merge keys, typed reading of the whole RawConfig),
// against libfyaml building its own document tree of the same text, in the
// same run, and against the fy-tool program on the same file.
//
// Documents: 100k and 300k inline rule lines (to DIRECT, so that the daemon
// starts on them), 500k small keys (a hosts mapping), a flow list of 1M
// integers. Bounds: peak heap <= 4x the file
// and <= 2x libfyaml's tree; load time <= 1.5x libfyaml's; resident memory
// of the daemon one second after its banner <= the example configuration's
// plus 2x the file. The last line names the worst ratio against its bound.
//
// For the rule documents also the main rule list as the configuration
// builds it: the heap it keeps per rule line once the decoded document is
// gone, then with 1 to 16 threads matching on it (bound 96 bytes at 8), and
// the peak of decoding and building together against the file (bound 4x),
// each beside the figure of the list of wrapped rule objects it replaced.
//
// Heap is counted by wrapping malloc and friends (glibc): every allocation,
// ours and libfyaml's, moves one counter whose peak is kept.
#include <fcntl.h>
#include <libfyaml.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.hpp"
#include "config/raw_config.hpp"
#include "counting_malloc.hpp"
#include "hub/build_rules.hpp"
#include "rules/rule_table.hpp"
#include "rules/tracked.hpp"

namespace {

using vexa::bench::g_in_use;
using vexa::bench::g_peak;

using Clock = std::chrono::steady_clock;

struct Doc {
  std::string name;
  std::string text;
  int rule_lines = 0;
};

// The list of wrapped rule objects, measured by this bench on the tree
// before the packed table: heap kept per line, and decode-and-build peak
// over the file.
struct Before {
  const char* name;
  double bytes_per_line;
  double peak_per_file;
};
constexpr Before kBefore[] = {{"rules-100k", 193.0, 5.85}, {"rules-300k", 193.0, 5.85}};

std::string rules_doc(int lines) {
  std::string s = "mixed-port: 7890\nrules:\n";
  char buf[96];
  for (int i = 0; i < lines; ++i) {
    std::snprintf(buf, sizeof buf, "  - DOMAIN-SUFFIX,host%06d.example.com,DIRECT\n", i);
    s += buf;
  }
  s += "  - MATCH,DIRECT\n";
  return s;
}

std::string keys_doc(int keys) {
  std::string s = "hosts:\n";
  char buf[64];
  for (int i = 0; i < keys; ++i) {
    std::snprintf(buf, sizeof buf, "  h%06d.lan: 10.%d.%d.%d\n", i, (i >> 16) & 255, (i >> 8) & 255, i & 255);
    s += buf;
  }
  return s;
}

std::string ints_doc(int count) {
  std::string s = "ports: [";
  for (int i = 0; i < count; ++i) {
    if (i) s += ", ";
    s += std::to_string(i);
  }
  s += "]\n";
  return s;
}

struct Measure {
  double seconds = 0;
  std::int64_t peak = 0;  // bytes above the heap in use when it started
  bool ok = false;
};

template <class Fn>
Measure measure(Fn fn, int rounds = 3) {
  Measure best;
  best.seconds = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const std::int64_t base = g_in_use.load();
    g_peak.store(base);
    const auto t0 = Clock::now();
    const bool ok = fn();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best.seconds = std::min(best.seconds, s);
    best.peak = std::max(best.peak, g_peak.load() - base);
    best.ok = ok;
  }
  return best;
}

double fy_tool_seconds(const std::string& path) {
  double best = 1e30;
  for (int r = 0; r < 3; ++r) {
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("fy-tool", "fy-tool", "--dump", "--quiet", "--allow-duplicate-keys", path.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// VmRSS of the daemon one second after its banner, in bytes; -1 if it did
// not start.
long daemon_rss(const std::string& config) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    execl(vexa::build_paths::vexa_binary, vexa::build_paths::vexa_binary, "-f", config.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string err;
  char buf[4096];
  while (err.find("vexa started") == std::string::npos) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<std::size_t>(n));
  }
  long rss = -1;
  if (err.find("vexa started") != std::string::npos) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("VmRSS:")) rss = std::atol(line.c_str() + 6) * 1024;
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  return rss;
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

// What the list holds once threads match on it: each thread that walks it
// keeps four bytes a line (its latest miss times), and after some four
// seconds of matching the times folded out of a thread's span take eight
// bytes a line more, once. Threads pass one after the other over the whole
// list (nothing matches before the final MATCH), in a child process so that
// every document gets threads of its own. Returns the figure at 8 threads
// with the fold, the one the bound is for; the previous packed table kept 8
// bytes a line per thread (its miss counts beside their times). Also how
// long a switch of a line holds matching.
double with_matching_threads(vexa::rules::RuleTable& rules, std::int64_t base, int lines) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const auto pass = [&] {
      vexa::constant::Metadata md;
      md.host = "nothing.matches.invalid";
      const vexa::rules::PassClock clock;
      rules.first(md, vexa::rules::MatchHelper(), [](std::size_t, const vexa::rules::RuleMatch&) { return true; });
    };
    const auto per_line = [&] { return static_cast<double>(g_in_use.load() - base) / lines; };
    const int counts[] = {1, 4, 8, 16};
    double at[4] = {};
    pass();  // this thread is the first
    at[0] = per_line();
    for (int t = 2; t <= 16; ++t) {
      std::thread(pass).join();
      for (int k = 1; k < 4; ++k)
        if (t == counts[k]) at[k] = per_line();
    }
    // Past the span of this thread's times: its next pass folds them.
    const double before_fold = per_line();
    std::this_thread::sleep_for(std::chrono::milliseconds(4400));
    pass();
    const double fold = per_line() - before_fold;
    std::printf("  bytes per rule line with threads matching (after the first fold, +%.1f):", fold);
    for (int k = 0; k < 4; ++k) std::printf(" %d: %.1f (%.1f)", counts[k], at[k], at[k] + fold);
    std::printf("\n  the previous packed table by its layout, after the fold: 1: 64.0, 4: 88.0, 8: 120.0, 16: 184.0\n");
    const double at8 = at[2] + fold;
    // A switch holds every pass while it sums the stops before its line:
    // the last line is the longest one.
    const auto t0 = Clock::now();
    rules.set_disabled(rules.size() - 1, true);
    rules.set_disabled(rules.size() - 1, false);
    std::printf("  switching the last line off and on: %.2f ms each\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / 2);
    const double out = at8;
    if (write(fds[1], &out, sizeof out) != sizeof out) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double at8 = -1;
  if (read(fds[0], &at8, sizeof at8) != sizeof at8) at8 = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return at8;
}

}  // namespace

// An argument names the one document to measure (for profiling).
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string only = argc > 1 ? argv[1] : "";
  std::vector<Doc> docs;
  docs.push_back({"rules-100k", rules_doc(100'000), 100'000 + 1});
  docs.push_back({"rules-300k", rules_doc(300'000), 300'000 + 1});
  docs.push_back({"keys-500k", keys_doc(500'000)});
  docs.push_back({"ints-1M", ints_doc(1'000'000)});

  char dir_template[] = "/tmp/bench-config-load-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const long idle_rss = daemon_rss(vexa::build_paths::example_config);
  std::printf("example configuration: RSS %.1f MiB one second after the banner\n", mib(idle_rss));

  std::string worst_name;
  double worst = 0;
  auto ratio = [&](const std::string& what, double value, double bound) {
    std::printf("  %-34s %6.2f (bound %.1f)%s\n", what.c_str(), value, bound, value > bound ? "  OVER" : "");
    if (value / bound > worst) {
      worst = value / bound;
      worst_name = what + " " + std::to_string(value).substr(0, 5) + " of bound " + std::to_string(bound).substr(0, 3);
    }
  };

  for (const Doc& d : docs) {
    if (!only.empty() && d.name != only) continue;
    const std::string path = dir + "/" + d.name + ".yaml";
    std::ofstream(path, std::ios::binary) << d.text;
    const double size = static_cast<double>(d.text.size());

    const Measure ours = measure([&] { return vexa::config::unmarshal_raw_config(d.text).has_value(); });
    const Measure fy = measure([&] {
      fy_parse_cfg cfg{};
      // Its own duplicate-key check goes through every key for each new
      // one (hours for the 500k keys); ours is hashed, so it is left out.
      cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_ALLOW_DUPLICATE_KEYS);
      fy_document* doc = fy_document_build_from_string(&cfg, d.text.data(), d.text.size());
      const bool ok = doc != nullptr;
      fy_document_destroy(doc);
      return ok;
    });
    if (d.rule_lines > 0) {
      // As the daemon applies a document: decoded, the main list built
      // from it, the decoded record then dropped.
      const std::int64_t base = g_in_use.load();
      g_peak.store(base);
      std::optional<vexa::hub::BuiltRules> kept;
      {
        auto raw = vexa::config::unmarshal_raw_config(d.text);
        if (raw) {
          auto built = vexa::hub::build_rule_lists(*raw, {"DIRECT"}, {});
          if (built) kept = std::move(*built);
        }
      }
      double per_line = static_cast<double>(g_in_use.load() - base) / d.rule_lines;
      const double peak = static_cast<double>(g_peak.load() - base) / size;
      std::printf(
          "%s: rule list %s, %.1f bytes per rule line kept, decode and build peak %.2fx the file\n", d.name.c_str(),
          kept && kept->rules.size() == static_cast<std::size_t>(d.rule_lines) ? "built" : "NOT BUILT", per_line, peak);
      if (kept) per_line = with_matching_threads(kept->rules, base, d.rule_lines);
      for (const Before& before : kBefore)
        if (d.name == before.name)
          std::printf("  before the packed table: %.1f bytes per rule line, peak %.2fx the file\n",
                      before.bytes_per_line, before.peak_per_file);
      ratio(d.name + " bytes per rule line, 8 threads", per_line, 96.0);
      ratio(d.name + " decode+build peak / file", peak, 4.0);
      // The daemon holds the file's text, read at its size, while it
      // decodes it: its real peak is the file and the figure above (this
      // bench's own text grew by doubling, so its block would say more).
      ratio(d.name + " same with the text / file", peak + 1.0, 4.0);
    }
    const double tool = fy_tool_seconds(path);
    const long rss = daemon_rss(path);

    std::printf("%s: file %.1f MiB%s\n", d.name.c_str(), mib(size), ours.ok ? "" : "  (NOT READ)");
    std::printf("  load %.3f s, peak heap %.1f MiB; libfyaml tree %.3f s, %.1f MiB; fy-tool --dump %.3f s\n",
                ours.seconds, mib(static_cast<double>(ours.peak)), fy.seconds, mib(static_cast<double>(fy.peak)), tool);
    std::printf("  daemon RSS 1 s after the banner %.1f MiB\n", mib(rss));
    ratio(d.name + " peak heap / file", static_cast<double>(ours.peak) / size, 4.0);
    ratio(d.name + " peak heap / libfyaml tree", static_cast<double>(ours.peak) / static_cast<double>(fy.peak), 2.0);
    ratio(d.name + " load time / libfyaml tree", ours.seconds / fy.seconds, 1.5);
    if (tool > 0) ratio(d.name + " load time / fy-tool", ours.seconds / tool, 1.5);
    if (rss > 0 && idle_rss > 0)
      ratio(d.name + " RSS / (idle + 2x file)", static_cast<double>(rss) / (static_cast<double>(idle_rss) + 2 * size),
            1.0);
    std::remove(path.c_str());
  }
  rmdir(dir.c_str());
  std::printf("worst ratio: %s\n", worst_name.c_str());
  return 0;
}
