// bench-provider-group: what choosing a member of a group that draws from
// a proxy provider costs a dial, against a loopback connect, accept and
// close in the same run. The provider is a file provider loaded with a
// seeded subscription of 10,000 share links (the outbounds that build
// today are its members); select and url-test groups take it whole.
//
//   one choice   select (a member set in the middle of the list) and
//                url-test (cached choice): <= 0.05 of the loopback
//                connection; the member list is the provider's, cached by
//                its version (the same list from one choice to the next,
//                a new one once a refresh moves the version)
//   all cores    select from min(8, cores) threads: >= 0.6 x threads x
//                one thread's rate
//
// Each figure is printed with its bound; the last line names the worst.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "group/group.hpp"
#include "group/group_kinds.hpp"
#include "group_choice.hpp"
#include "log/log.hpp"
#include "provider_harness.hpp"
#include "share_links.hpp"
#include "support/process.hpp"
#include "verdicts.hpp"

namespace {

using namespace vexa;

constexpr int kSubscriptionLinks = 10'000;
constexpr const char* kTestUrl = "http://127.0.0.1:9/gen204";

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  log::set_log_level(log::LogLevel::Error);
  testing::TempDir home;
  // The provider's cache store lives in a home of the bench's own.
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() + "/.config").c_str(), 1);
  bench::Verdicts verdicts;
  bench::ProviderHarness h(4 * kSubscriptionLinks);

  const std::string path = home.file("sub.txt");
  testing::write_file(path, bench::subscription(bench::links(kSubscriptionLinks)));
  auto made = h.file_provider(path);
  if (!made) {
    std::fprintf(stderr, "bench-provider-group: provider refused: %s\n", made.error().message().c_str());
    return 1;
  }
  auto provider = *made;
  if (auto loaded = provider->update(); !loaded) {
    std::fprintf(stderr, "bench-provider-group: load failed: %s\n", loaded.error().message().c_str());
    return 1;
  }
  const auto list = provider->proxies();
  std::printf("provider: %zu members from %d links\n", list->size(), kSubscriptionLinks);
  if (list->size() < 2) return 1;
  const group::ProxyPtr compatible = (*list)[0];
  const std::string middle = (*list)[list->size() / 2]->name();

  auto select = group::Selector::create(
      group::GroupBaseOptions{.kind = outbound::AdapterType::Selector, .name = "S", .providers = {provider}}, false,
      kTestUrl, compatible, h.rt.runtime_ptr());
  auto url_test = group::URLTest::create(
      group::GroupBaseOptions{.kind = outbound::AdapterType::URLTest, .name = "U", .providers = {provider}}, false,
      kTestUrl, "", 50, compatible, h.rt.runtime_ptr());
  if (!select || !url_test) {
    std::fprintf(stderr, "bench-provider-group: a group was refused\n");
    return 1;
  }
  if (!(*select)->set(middle)) return 1;
  const auto dests = bench::destinations();

  const double base_ns = bench::loopback_connection_ns();
  std::printf("loopback connect + accept + close: %.0f ns\n", base_ns);
  std::printf("one choice among %zu members:\n", list->size());
  const struct {
    const char* label;
    group::Group* group;
  } cases[] = {{"select", select->get()}, {"url-test (cached)", url_test->get()}};
  for (const auto& c : cases) {
    const double ns =
        bench::ns_per_call([&](std::uint32_t i) { (void)c.group->choose(dests[i % dests.size()], true); });
    std::printf("  %-20s %8.1f ns\n", c.label, ns);
    verdicts.check(std::string(c.label) + " / loopback connection", ns / base_ns, 0.05, false);
  }
  if ((*select)->choose(dests[0], false)->name() != middle) std::printf("select: not the member set\n");

  // The member list is read, not rebuilt or copied, while the version holds.
  const auto* first = &(*select)->members(false);
  const bool kept_list = &(*select)->members(false) == first;
  const auto version = provider->version();
  const std::string changed = bench::subscription(bench::links(kSubscriptionLinks, bench::kSchemeCount, 7));
  if (auto r = provider->update_from_content(bench::bytes_of(changed)); !r) {
    std::fprintf(stderr, "bench-provider-group: refresh refused: %s\n", r.error().message().c_str());
    return 1;
  }
  const bool rebuilt = provider->version() != version && &(*select)->members(false) != first;
  std::printf("member list: the same between choices: %s; a new one after a refresh: %s\n",
              kept_list ? "yes" : "no  MISSED", rebuilt ? "yes" : "no  MISSED");

  const unsigned threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  const bench::ChoiceRate one = bench::choices_per_second(**select, 1, dests);
  const bench::ChoiceRate all = bench::choices_per_second(**select, threads, dests);
  std::printf("select, choices per second: one thread %.2f M/s, %u threads %.2f M/s (per CPU second %.2f and %.2f M)\n",
              one.per_second / 1e6, threads, all.per_second / 1e6, one.per_cpu_second / 1e6, all.per_cpu_second / 1e6);
  verdicts.check("select: threads / (threads x one thread)", all.per_second / (one.per_second * threads), 0.6, true);
  provider->close();
  verdicts.print_worst();
  return 0;
}
