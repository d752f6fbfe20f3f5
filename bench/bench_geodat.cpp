// GeoSite.dat with a million domains and GeoIP.dat with a million networks,
// written by our encoder: decode time of the whole file, the memory the
// decoded table holds beyond the file image, and the time to build the
// matcher of one large code. Ends with "<metric>: <value>" lines.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "geodata/dat.hpp"
#include "proc_status.hpp"
#include "geodata/matcher.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Resets the peak resident size, so that VmHWM afterwards is the peak of
// what follows.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The second field of statm is the resident size in pages, so with 4096-byte pages the factor is
// 4. If the read fails, resident stays 0 and so does the result.
long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Gives 4 to 12 lowercase letters, since rng() % 9 adds 0 to 8 to the minimum of 4.
std::string label(std::mt19937& rng) {
  std::string s(4 + rng() % 9, 'a');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

}  // namespace

int main() {
  using namespace vexa::geodata;
  // The fixed seed makes repeated runs of one binary encode the same data, so their figures can be
  // compared.
  std::mt19937 rng(20261216);
  const char* tlds[] = {"com", "net", "org", "cn", "de", "io", "co", "ru", "jp", "uk"};

  std::vector<std::uint8_t> site_image;
  {
    // The block frees the entry lists before anything is measured; only the encoded image outlives
    // it.
    std::vector<GeoSiteEntry> lists(1000);
    for (std::size_t i = 0; i < lists.size(); ++i) lists[i].code = "list" + std::to_string(i);
    lists[0].code = "cn";
    for (int i = 0; i < 1'000'000; ++i) {
      // A tenth of everything in "cn", the rest spread over the lists.
      auto& list = lists[i % 10 == 0 ? 0 : 1 + rng() % (lists.size() - 1)];
      // The second draw is made when the first misses: about 60% get 2, 32% (0.4 x 0.8) get 3 and
      // 8% get 0.
      const unsigned kind = rng() % 10 < 6 ? 2 : rng() % 10 < 8 ? 3 : 0;
      list.domains.push_back({DomainKind::from_number(kind), label(rng) + "." + tlds[rng() % 10],
                              rng() % 20 == 0 ? std::vector<std::string>{"ads"} : std::vector<std::string>{}});
    }
    site_image = encode_geosite_list(lists);
  }
  std::vector<std::uint8_t> ip_image;
  {
    std::vector<GeoIpEntry> countries(250);
    for (std::size_t i = 0; i < countries.size(); ++i)
      countries[i].code = std::string{static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)};
    countries[0].code = "cn";
    for (int i = 0; i < 1'000'000; ++i) {
      // Unlike the domain loop, the random draw can also pick index 0, which ends up with about
      // 100,000 + 900,000 / 250 = 103,600 networks.
      auto& c = countries[i % 10 == 0 ? 0 : rng() % countries.size()];
      // One network in five has a 16-byte address, with a prefix of 32 to 64. Every multiple of 10
      // is also a multiple of 5, so the fixed tenth for index 0 is all of this kind, and its IPv4
      // networks come from the random draw.
      if (i % 5 == 0) {
        std::vector<std::uint8_t> a(16);
        for (auto& b : a) b = static_cast<std::uint8_t>(rng());
        c.cidrs.push_back({a, 32 + static_cast<std::uint32_t>(rng() % 33)});
      } else {
        const std::uint32_t v = static_cast<std::uint32_t>(rng());
        // The top three bytes of v become the address and the last is 0; the prefix is 16 to 24.
        c.cidrs.push_back({{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                            static_cast<std::uint8_t>(v >> 8), 0},
                           16 + static_cast<std::uint32_t>(rng() % 9)});
      }
    }
    ip_image = encode_geoip_list(countries);
  }

  reset_peak();
  // Read with the image already in memory, so the differences below leave the image out.
  long before = rss_kib();
  auto start = Clock::now();
  auto sites = decode_geosite_list(site_image);
  // The clock is read before the /proc files, which keeps their cost out of the decode time.
  const double site_decode = seconds_since(start);
  const long site_table_kib = rss_kib() - before;
  const long site_peak_kib = vexa::bench::status_kib("VmHWM:") - before;
  if (!sites) return 1;
  start = Clock::now();
  // The lookup of the code's records counts towards the build time, as it does for the networks
  // below.
  const auto cn_sites = sites->records("cn");
  auto matcher = build_geosite_matcher(cn_sites);
  const double site_build = seconds_since(start);

  // The decoded sites and their matcher are still alive here, so both the peak and the baseline
  // are taken anew.
  reset_peak();
  before = rss_kib();
  start = Clock::now();
  auto ips = decode_geoip_list(ip_image);
  const double ip_decode = seconds_since(start);
  const long ip_table_kib = rss_kib() - before;
  const long ip_peak_kib = vexa::bench::status_kib("VmHWM:") - before;
  if (!ips) return 1;
  start = Clock::now();
  auto set = build_geoip_cidr_set(ips->records("cn"));
  const double ip_build = seconds_since(start);

  // A matcher that failed to build shows up here as its error text; the run goes on and still
  // returns 0.
  std::printf("geosite file bytes: %zu (lists %zu, cn records %zu, matcher %s)\n", site_image.size(), sites->size(),
              cn_sites.size(), matcher ? "built" : matcher.error().c_str());
  std::printf("geosite decode seconds: %.3f\n", site_decode);
  std::printf("geosite table KiB beyond the image: %ld (rss <= 1.2 x file: %s)\n", site_table_kib,
              (site_image.size() / 1024 + site_table_kib) <= site_image.size() * 12 / 10 / 1024 ? "yes" : "no");
  std::printf("geosite cn matcher build seconds: %.3f\n", site_build);
  std::printf("geoip file bytes: %zu (codes %zu)\n", ip_image.size(), ips->size());
  std::printf("geoip decode seconds: %.3f\n", ip_decode);
  std::printf("geoip table KiB beyond the image: %ld (rss <= 1.2 x file: %s)\n", ip_table_kib,
              (ip_image.size() / 1024 + ip_table_kib) <= ip_image.size() * 12 / 10 / 1024 ? "yes" : "no");
  std::printf("geoip cn set build seconds: %.3f (v4 ranges %zu, v6 ranges %zu)\n", ip_build, set ? set->v4().size() : 0,
              set ? set->v6().size() : 0);
  // The image is resident before the decode: what the decode adds at its
  // peak, over the file's size.
  const auto with_file = [](std::size_t file, long added_kib) {
    // A file of 10,240,000 bytes with 2,000 KiB added gives 12,288,000 / 10,240,000 = 1.2.
    return (static_cast<double>(file) + 1024.0 * static_cast<double>(added_kib)) / static_cast<double>(file);
  };
  std::printf("geosite_decode_peak_rss_vs_file: %.3f\n", with_file(site_image.size(), site_peak_kib));
  std::printf("geoip_decode_peak_rss_vs_file: %.3f\n", with_file(ip_image.size(), ip_peak_kib));
  return 0;
}
