// MmdbReader against Debian's libmaxminddb on the same files: country-code
// lookups (rate and heap allocations per lookup), ASN record lookups, and
// the memory an opened reader costs beyond its image.
//
// The country database is built from the CC0 geo-whois-asn-country ranges
// (the npm package, packed once into the cache) as GeoLite2-Country lays
// it out: one record per country, shared by all its ranges. Without the
// package it is synthetic: random IPv4 and IPv6 networks over 250 codes.
// The ASN database is synthetic, GeoLite2-ASN shaped. Both are written once
// by Debian's MaxMind::DB::Writer into a cache directory outside the tree
// ($VEXA_BENCH_CACHE, default /tmp/vexa-bench-cache). Ends with
// "<metric>: <value>" lines.
#include <arpa/inet.h>
#include <maxminddb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "counting_new.hpp"
#include "proc_status.hpp"
#include "geodata/loader.hpp"
#include "geodata/mmdb.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string cache_dir() {
  const char* env = std::getenv("VEXA_BENCH_CACHE");
  std::string dir = env && *env ? env : "/tmp/vexa-bench-cache";
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

bool run_perl(const std::string& path, const std::string& script, const std::string& args) {
  const std::string tmp = path + ".tmp";
  std::ofstream(path + ".pl") << script;
  const std::string cmd = "perl '" + path + ".pl' '" + tmp + "' " + args;
  std::fprintf(stderr, "writing %s (once)...\n", path.c_str());
  if (std::system(cmd.c_str()) != 0) return false;
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Networks drawn in perl with a fixed seed; `record` is the perl data
// expression for network i with code $c.
bool write_db(const std::string& path, const std::string& type, const std::string& record, int v4, int v6) {
  if (exists(path)) return true;
  const std::string script =
      "use strict; use warnings; use MaxMind::DB::Writer::Tree; srand(20261216);\n"
      "my %types = (country => 'map', iso_code => 'utf8_string', names => 'map', en => 'utf8_string',\n"
      "  geoname_id => 'uint32', autonomous_system_number => 'uint32', autonomous_system_organization => 'utf8_string');\n"
      "my $tree = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 28, database_type => '" +
      type +
      "', languages => ['en'], description => {en => 'bench'}, remove_reserved_networks => 0,\n"
      "  merge_strategy => 'none', map_key_type_callback => sub { $types{$_[0]} });\n"
      "my @codes = map { chr(65 + $_ / 26) . chr(65 + $_ % 26) } 0..249;\n"
      "for my $i (1.." +
      std::to_string(v4) +
      ") { my $c = $codes[int(rand(250))];\n"
      "  my $net = join('.', int(rand(224)), int(rand(256)), int(rand(256)), 0) . '/' . (16 + int(rand(9)));\n"
      "  $tree->insert_network($net, " +
      record +
      "); }\n"
      "for my $i (1.." +
      std::to_string(v6) +
      ") { my $c = $codes[int(rand(250))];\n"
      "  my $net = sprintf('2%03x:%x::/%d', int(rand(4096)), int(rand(65536)), 32 + int(rand(17)));\n"
      "  $tree->insert_network($net, " +
      record +
      "); }\n"
      "open my $fh, '>:raw', $ARGV[0] or die $!; $tree->write_tree($fh); close $fh or die $!;\n";
  return run_perl(path, script, "");
}

// The country ranges from the package's two CSV files (start,end,code),
// packed into the cache when missing; false when the package cannot be had.
bool write_csv_db(const std::string& dir, const std::string& path) {
  if (exists(path)) return true;
  const std::string csv = dir + "/package/geo-whois-asn-country-ipv4.csv";
  if (!exists(csv)) {
    const std::string cmd = "cd '" + dir +
                            "' && npm pack --silent @ip-location-db/geo-whois-asn-country >/dev/null 2>&1 && "
                            "tar xzf ip-location-db-geo-whois-asn-country-*.tgz package";
    if (std::system(cmd.c_str()) != 0 || !exists(csv)) return false;
  }
  const std::string script =
      "use strict; use warnings; use MaxMind::DB::Writer::Tree;\n"
      "my %types = (country => 'map', iso_code => 'utf8_string', names => 'map', en => 'utf8_string', geoname_id => 'uint32');\n"
      "my $tree = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 28, database_type => 'GeoLite2-Country',\n"
      "  languages => ['en'], description => {en => 'bench'}, remove_reserved_networks => 0,\n"
      "  merge_strategy => 'none', map_key_type_callback => sub { $types{$_[0]} });\n"
      "my (%ids, %recs);\n"
      "for my $csv (@ARGV[1..$#ARGV]) { open my $in, '<', $csv or die \"$csv: $!\";\n"
      "  while (my $line = <$in>) { chomp $line; my ($from, $to, $c) = split /,/, $line; next unless $c;\n"
      "    $ids{$c} //= 1000 + scalar(keys %ids);\n"
      "    $recs{$c} //= {country => {iso_code => $c, geoname_id => $ids{$c}, names => {en => \"Country $c\"}}};\n"
      "    $tree->insert_range($from, $to, $recs{$c}); } }\n"
      "open my $fh, '>:raw', $ARGV[0] or die $!; $tree->write_tree($fh); close $fh or die $!;\n";
  return run_perl(path, script, "'" + csv + "' '" + dir + "/package/geo-whois-asn-country-ipv6.csv'");
}

std::vector<std::uint8_t> read_all(const std::string& path) {
  return vexa::geodata::read_whole_file(path).value_or(std::vector<std::uint8_t>{});
}

// "RssAnon:" is the process's own memory; "VmRSS:" adds the pages of the
// program's code and libraries that the first open touches, which are file
// pages shared with every process.
using vexa::bench::status_kib;

}  // namespace

int main() {
  const std::string dir = cache_dir();
  std::string country = dir + "/bench-country-csv.mmdb";
  const char* source = "geo-whois-asn-country ranges";
  if (!write_csv_db(dir, country)) {
    country = dir + "/bench-country.mmdb";
    source = "synthetic networks";
  }
  const std::string asn = dir + "/bench-asn.mmdb";
  if (!write_db(country, "GeoLite2-Country",
                "{country => {iso_code => $c, geoname_id => 1000 + $i, names => {en => \"Country $c\"}}}", 200000,
                20000) ||
      !write_db(asn, "GeoLite2-ASN",
                "{autonomous_system_number => 64512 + $i % 1000, autonomous_system_organization => \"Org $c $i\"}",
                100000, 10000)) {
    std::fprintf(stderr, "cannot write the databases: is libmaxmind-db-writer-perl installed?\n");
    return 1;
  }

  std::mt19937 rng(7);
  std::vector<vexa::base::IpAddr> queries;
  std::vector<sockaddr_in> sockaddrs;
  for (int i = 0; i < 500'000; ++i) {
    const std::uint32_t a = static_cast<std::uint32_t>(rng()) % (224u << 24);
    queries.push_back(vexa::base::IpAddr::v4(static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                                             static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(a);
    sockaddrs.push_back(sa);
  }

  const long anon_before = status_kib("RssAnon:");
  const long rss_before = status_kib("VmRSS:");
  auto image = read_all(country);
  const std::size_t image_bytes = image.size();
  auto reader = vexa::geodata::MmdbReader::from_bytes(std::move(image));
  const long anon_growth = status_kib("RssAnon:") - anon_before;
  const long rss_growth = status_kib("VmRSS:") - rss_before;
  if (!reader) {
    std::fprintf(stderr, "open: %s\n", reader.error().text().c_str());
    return 1;
  }
  MMDB_s theirs;
  if (MMDB_open(country.c_str(), MMDB_MODE_MMAP, &theirs) != MMDB_SUCCESS) return 1;

  // Country codes; the two readers take turns, three rounds each, and the
  // best round of each counts (the machine is shared).
  std::size_t ours_hits = 0, their_hits = 0;
  double ours_rate = 0, their_rate = 0, allocs = 0;
  for (int round = 0; round < 3; ++round) {
    ours_hits = 0;
    const auto allocs_before = vexa::bench::g_allocations.load();
    auto start = Clock::now();
    for (const auto& q : queries) ours_hits += reader->lookup_country_codes(q).size();
    ours_rate = std::max(ours_rate, static_cast<double>(queries.size()) / seconds_since(start));
    allocs =
        static_cast<double>(vexa::bench::g_allocations.load() - allocs_before) / static_cast<double>(queries.size());
    their_hits = 0;
    start = Clock::now();
    for (const auto& sa : sockaddrs) {
      int err = 0;
      MMDB_lookup_result_s r = MMDB_lookup_sockaddr(&theirs, reinterpret_cast<const sockaddr*>(&sa), &err);
      if (err != MMDB_SUCCESS || !r.found_entry) continue;
      MMDB_entry_data_s data;
      if (MMDB_get_value(&r.entry, &data, "country", "iso_code", nullptr) == MMDB_SUCCESS && data.has_data &&
          data.type == MMDB_DATA_TYPE_UTF8_STRING && data.data_size > 0)
        ++their_hits;
    }
    their_rate = std::max(their_rate, static_cast<double>(sockaddrs.size()) / seconds_since(start));
  }
  MMDB_close(&theirs);

  // ASN records: the whole record decoded, then the two fields read.
  auto asn_reader = vexa::geodata::MmdbReader::from_bytes(read_all(asn));
  MMDB_s their_asn;
  if (!asn_reader || MMDB_open(asn.c_str(), MMDB_MODE_MMAP, &their_asn) != MMDB_SUCCESS) return 1;
  // Taking turns again, best of three rounds each.
  std::uint64_t ours_sum = 0, their_sum = 0;
  double ours_asn_rate = 0, their_asn_rate = 0;
  for (int round = 0; round < 3; ++round) {
    ours_sum = 0;
    auto start = Clock::now();
    for (const auto& q : queries) {
      const auto rec = asn_reader->lookup(q);
      if (!rec) continue;
      const auto* n = rec->find("autonomous_system_number");
      const auto* org = rec->find("autonomous_system_organization");
      ours_sum +=
          (n && n->unsigned_value() ? *n->unsigned_value() : 0) + (org && org->text() ? org->text()->size() : 0);
    }
    ours_asn_rate = std::max(ours_asn_rate, static_cast<double>(queries.size()) / seconds_since(start));
    their_sum = 0;
    start = Clock::now();
    for (const auto& sa : sockaddrs) {
      int err = 0;
      MMDB_lookup_result_s r = MMDB_lookup_sockaddr(&their_asn, reinterpret_cast<const sockaddr*>(&sa), &err);
      if (err != MMDB_SUCCESS || !r.found_entry) continue;
      MMDB_entry_data_s n, org;
      if (MMDB_get_value(&r.entry, &n, "autonomous_system_number", nullptr) == MMDB_SUCCESS && n.has_data)
        their_sum += n.uint32;
      if (MMDB_get_value(&r.entry, &org, "autonomous_system_organization", nullptr) == MMDB_SUCCESS && org.has_data) {
        const std::string text(org.utf8_string, org.data_size);  // ours hands out owned texts too
        their_sum += text.size();
      }
    }
    their_asn_rate = std::max(their_asn_rate, static_cast<double>(sockaddrs.size()) / seconds_since(start));
  }
  MMDB_close(&their_asn);

  std::printf("queries: %zu (country hits ours %zu, libmaxminddb %zu; asn checksum ours %llu, libmaxminddb %llu)\n",
              queries.size(), ours_hits, their_hits, static_cast<unsigned long long>(ours_sum),
              static_cast<unsigned long long>(their_sum));
  std::printf("country database: %s, image bytes: %zu\n", source, image_bytes);
  std::printf("country lookups/s ours: %.0f\n", ours_rate);
  std::printf("country lookups/s libmaxminddb: %.0f\n", their_rate);
  std::printf("country ratio (target >= 1.0): %.2f\n", ours_rate / their_rate);
  std::printf("country allocations per lookup (target <= 2): %.2f\n", allocs);
  std::printf("asn lookups/s ours: %.0f\n", ours_asn_rate);
  std::printf("asn lookups/s libmaxminddb: %.0f\n", their_asn_rate);
  std::printf("asn ratio (target >= 0.8): %.2f\n", ours_asn_rate / their_asn_rate);
  std::printf("open anonymous rss growth KiB: %ld (image %zu KiB, target <= image + 64)\n", anon_growth,
              image_bytes / 1024);
  std::printf("open rss growth with code pages KiB: %ld\n", rss_growth);
  std::printf("open_rss_beyond_image_kib: %ld\n", anon_growth - static_cast<long>(image_bytes / 1024));
  return 0;
}
