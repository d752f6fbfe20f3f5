// Loading a 1M-name domain rule set from its three formats against the
// literal build (every name into a DomainTrie, then baked into a
// DomainSet): time and peak memory growth of each, in the same run.
//
// Each load runs in a child process of its own: the child resets its peak
// resident size (/proc/self/clear_refs), loads, and reports the time, the
// peak growth over its start and the heap the result keeps. The contents
// are built before the children start, so their bytes are not growth.
//
// Ends with "<metric>: <value>" lines; the ratios are what to compare
// (the machine may be busy).
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "domain_names.hpp"
#include "proc_status.hpp"
#include "rules/mrs_test_writer.hpp"
#include "rules/payload.hpp"
#include "rules/strategy.hpp"
#include "routing/domain_set.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Load {
  double seconds = 0;
  double peak_mb = 0;  // peak resident growth
  double kept_mb = 0;  // heap still held by the result
  std::uint32_t count = 0;
};

using vexa::bench::status_kib;

// Runs `load` (which returns the entry count) in a child and reads back
// its figures.
Load measure(const std::function<std::uint32_t()>& load) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long rss_before = status_kib("VmRSS:");
    const std::size_t heap_before = mallinfo2().uordblks;
    const auto start = Clock::now();
    Load out;
    out.count = load();
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.peak_mb = static_cast<double>(status_kib("VmHWM:") - rss_before) / 1024.0;
    out.kept_mb = static_cast<double>(mallinfo2().uordblks - heap_before) / (1024.0 * 1024.0);
    (void)!::write(fds[1], &out, sizeof out);
    ::_exit(0);
  }
  ::close(fds[1]);
  Load out;
  (void)!::read(fds[0], &out, sizeof out);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// The load keeps its result until measured: it leaks on purpose (the
// child ends right after).
std::uint32_t parse(const std::vector<std::uint8_t>& content, vexa::rules::RuleFormat format) {
  vexa::rules::RefusalLog log;
  auto set = vexa::rules::parse_rule_set_payload(content, vexa::rules::RuleBehavior::Domain, format, log);
  if (!set) {
    std::fprintf(stderr, "load failed: %s\n", set.error().c_str());
    return 0;
  }
  return (*set.value().release()).count();
}

}  // namespace

int main() {
  using vexa::rules::RuleFormat;
  const auto names = vexa::bench::generate(1'000'000, 20261216);
  std::string text, yaml = "payload:\n";
  for (const auto& p : names.patterns) {
    text += p + "\n";
    // A plain "*" would start a YAML alias: such entries are quoted, as a
    // list's author has to.
    yaml += p.front() == '*' ? "  - '" + p + "'\n" : "  - " + p + "\n";
  }
  std::vector<std::uint8_t> text_bytes(text.begin(), text.end()), yaml_bytes(yaml.begin(), yaml.end());
  std::vector<std::uint8_t> mrs_bytes;
  {
    vexa::routing::DomainTrie<bool> trie;
    for (const auto& p : names.patterns) trie.insert(p, true);
    const auto set = *vexa::routing::DomainSet::from_trie(trie);
    mrs_bytes = vexa::rules::testing::compress(
        vexa::rules::testing::domain_body(set, static_cast<std::int64_t>(names.patterns.size())));
  }
  text.clear();
  text.shrink_to_fit();
  yaml.clear();
  yaml.shrink_to_fit();
  ::malloc_trim(0);

  const Load base = measure([&] {
    auto trie = new vexa::routing::DomainTrie<bool>;
    for (const auto& p : names.patterns) trie->insert(p, true);
    auto set = new vexa::routing::DomainSet(*vexa::routing::DomainSet::from_trie(*trie));
    delete trie;
    return static_cast<std::uint32_t>(set->memory_bytes() > 0 ? names.patterns.size() : 0);
  });
  const Load as_text = measure([&] { return parse(text_bytes, RuleFormat::Text); });
  const Load as_yaml = measure([&] { return parse(yaml_bytes, RuleFormat::Yaml); });
  const Load as_mrs = measure([&] { return parse(mrs_bytes, RuleFormat::Mrs); });

  const auto show = [](const char* what, const Load& l) {
    std::printf("%-9s %7.2f s  peak +%7.1f MB  kept %6.1f MB  entries %u\n", what, l.seconds, l.peak_mb, l.kept_mb,
                l.count);
  };
  show("baseline", base);
  show("text", as_text);
  show("yaml", as_yaml);
  show("mrs", as_mrs);
  const double text_mb = static_cast<double>(text_bytes.size()) / (1024.0 * 1024.0);
  const double mrs_mb = static_cast<double>(mrs_bytes.size()) / (1024.0 * 1024.0);
  std::printf("content: text %.1f MB, yaml %.1f MB, mrs %.1f MB\n", text_mb,
              static_cast<double>(yaml_bytes.size()) / (1024.0 * 1024.0), mrs_mb);
  // The text load must bake to the baseline's vectors, entry for entry.
  {
    vexa::routing::DomainTrie<bool> trie;
    for (const auto& p : names.patterns) trie.insert(p, true);
    const auto expected = *vexa::routing::DomainSet::from_trie(trie);
    vexa::rules::RefusalLog log;
    auto loaded =
        vexa::rules::parse_rule_set_payload(text_bytes, vexa::rules::RuleBehavior::Domain, RuleFormat::Text, log);
    const auto* domain = loaded ? dynamic_cast<const vexa::rules::DomainStrategy*>(loaded->get()) : nullptr;
    const bool same = domain != nullptr && domain->set() && domain->set()->leaves() == expected.leaves() &&
                      domain->set()->label_bitmap() == expected.label_bitmap() &&
                      domain->set()->labels() == expected.labels() && (*loaded)->count() == names.patterns.size();
    std::printf("text_vectors_identical_to_baseline: %d\n", same ? 1 : 0);
  }
  std::printf("text_peak_vs_baseline: %.3f\n", as_text.peak_mb / base.peak_mb);
  std::printf("text_peak_with_content_mb: %.3f\n", as_text.peak_mb + text_mb);
  std::printf("yaml_vs_text_time: %.3f\n", as_yaml.seconds / as_text.seconds);
  std::printf("mrs_vs_text_time: %.3f\n", as_mrs.seconds / as_text.seconds);
  std::printf("mrs_peak_vs_set_plus_file: %.3f\n", as_mrs.peak_mb / (as_mrs.kept_mb + mrs_mb));
}
