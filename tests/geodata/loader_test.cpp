/*
 * Tests GeoData, which finds the geodata files of a home directory, reads them and hands out
 * cached matchers and open databases. Each loader test has a fresh home, writes files into it and
 * asks for codes. Successes and failures are both remembered, so within a test the order of
 * writing, loading and invalidating decides what is expected. The verify functions are tested on
 * bytes alone, without a home.
 */
#include "geodata/loader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <variant>

#include "geodata/mmdb_writer.hpp"
#include "support/addresses.hpp"
#include "support/process.hpp"

namespace vexa::geodata {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the loader is called.
void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using testing::ip;

// Expects a valid prefix text. The record holds 4 or 16 address bytes, and that length is what
// tells the families apart later.
CidrRecord cidr(const char* text) {
  const auto p = routing::parse_ip_prefix(text);
  CidrRecord r;
  if (p->address.is_v4()) {
    const auto b = p->address.v4_bytes();
    r.address.assign(b.begin(), b.end());
  } else {
    const auto& b = p->address.v6_bytes();
    r.address.assign(b.begin(), b.end());
  }
  r.prefix = p->length;
  return r;
}

// The numbers as the tests below show them: 0 is a keyword, 1 a regular expression, 2 a domain
// with its subdomains, 3 a full name. Others, such as 9 and 42, match nothing.
DomainRecord domain(std::uint64_t kind, std::string value, std::vector<std::string> attrs = {}) {
  return {DomainKind::from_number(kind), std::move(value), std::move(attrs)};
}

// "bad" joins a good network with an IPv4 prefix of 40, so loading that code must fail, while the
// other codes of the same file still load.
Bytes geoip_file() {
  return encode_geoip_list(std::vector<GeoIpEntry>{
      {"CN", {cidr("1.0.1.0/24")}},
      {"de", {cidr("127.0.0.0/8"), cidr("2001:db8::/32")}},
      {"bad", {cidr("10.0.0.0/8"), {{10, 0, 0, 0}, 40}}},
      {"v6only", {cidr("2001:db8::/32")}},
  });
}

// "all" holds an empty keyword, which is found in every host. "unknown" loads without an error but
// has no entry that can match. "badre" and "baddomain" decode well and fail only when their
// matcher is built.
Bytes geosite_file() {
  return encode_geosite_list(std::vector<GeoSiteEntry>{
      {"Test",
       {domain(3, "localhost"), domain(2, "example.com", {"ads"}), domain(0, "kw", {"Ads", "x"}),
        domain(1, "^re[0-9]+\\.org$"), domain(9, "ignored.org")}},
      {"all", {domain(0, "")}},
      {"unknown", {domain(9, "a.org"), domain(42, "b.org")}},
      {"badre", {domain(1, "(")}},
      {"baddomain", {domain(2, "a..b")}},
      {"cn", {domain(3, "cn.example")}},
  });
}

// `data` is initialised from `dir.path()`, so `dir` has to be declared first.
struct Home {
  testing::TempDir dir;
  GeoData data{constant::Path(dir.path(), {}, false)};
};

TEST(GeoIpLoader, CodesAnswersAndErrors) {
  Home h;
  write_bytes(h.dir.file("GeoIP.dat"), geoip_file());
  const struct {
    const char* code;
    const char* addr;
    // A bool is the answer expected for `addr`; a text is the error expected from loading, and
    // then `addr` plays no part.
    std::variant<bool, const char*> want;
  } cases[] = {
      {"cn", "1.0.1.5", true},
      {"CN", "1.0.1.5", true},
      {"cn", "1.0.2.5", false},
      {"!cn", "1.0.1.5", false},
      {"!cn", "8.8.8.8", true},
      {"de", "2001:db8::1", true},
      {"de", "::ffff:127.0.0.1", false},  // no conversion between families
      {"v6only", "127.0.0.1", false},
      {"", "1.0.1.5", "country code could not be empty"},
      {"!", "1.0.1.5", "country code could not be empty"},
      {"cn ", "1.0.1.5", "country cn  not found"},
      {"zz", "1.0.1.5", "country zz not found"},
      {"bad", "10.0.0.1", "error when loading GeoIP: invalid ipcidr: prefix 40 out of range for IP family"},
  };
  for (const auto& c : cases) {
    auto m = h.data.load_geoip_matcher(c.code);
    if (const auto* err = std::get_if<const char*>(&c.want)) {
      // The load itself has to fail: an unknown or broken code is not turned into a matcher that
      // matches nothing.
      ASSERT_FALSE(m) << c.code;
      EXPECT_EQ(m.error().text(), *err) << c.code;
    } else {
      ASSERT_TRUE(m) << c.code << ": " << m.error().text();
      EXPECT_EQ((*m)->matches(ip(c.addr)), std::get<bool>(c.want)) << c.code << " " << c.addr;
    }
  }
  // One cached matcher per code; a negation wraps that very matcher.
  const auto plain = *h.data.load_geoip_matcher("cn");
  // Compares pointers, not contents: the upper-case code must reach the same cache entry.
  EXPECT_EQ(*h.data.load_geoip_matcher("CN"), plain);
  const auto negated = *h.data.load_geoip_matcher("!CN");
  // Checked first because the reference cast in the next line throws if the type is another one.
  ASSERT_NE(dynamic_cast<const NegatedGeoIpMatcher*>(negated.get()), nullptr);
  EXPECT_EQ(dynamic_cast<const NegatedGeoIpMatcher&>(*negated).inner(), plain);
}

TEST(GeoIpLoader, MissingFileThenItAppearsAndInvalidation) {
  Home h;
  // With no file present the error names the default spelling, GeoIP.dat, although other spellings
  // are accepted once they exist.
  auto missing = h.data.load_geoip_matcher("cn");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "geoip io error: " + h.dir.file("GeoIP.dat") + ": No such file or directory (os error 2)");
  // Found by name ignoring case; a failure is not kept once the file exists.
  write_bytes(h.dir.file("geoip.DAT"), geoip_file());
  auto found = h.data.load_geoip_matcher("cn");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE((*found)->matches(ip("1.0.1.1")));

  // From here the file on disk and the cached matcher disagree, which lets the next lines tell
  // which of them answered.
  write_bytes(h.dir.file("geoip.DAT"), encode_geoip_list(std::vector<GeoIpEntry>{{"cn", {cidr("9.9.9.0/24")}}}));
  EXPECT_TRUE((*h.data.load_geoip_matcher("cn"))->matches(ip("1.0.1.1")));  // cached until invalidated
  // Affects later loads only; a matcher already handed out keeps its own data, as `found` shows
  // below.
  h.data.invalidate_geoip_caches();
  auto fresh = h.data.load_geoip_matcher("cn");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->matches(ip("9.9.9.9")));
  EXPECT_FALSE((*fresh)->matches(ip("1.0.1.1")));
  EXPECT_TRUE((*found)->matches(ip("1.0.1.1")));  // handed out before: old data
  // The new file has no "de", so this fails only if the old file's table was dropped along with
  // the matchers.
  EXPECT_FALSE(h.data.load_geoip_matcher("de"));
}

TEST(GeoIpLoader, AFailureIsRetriedOnlyWhenTheFileChanges) {
  Home h;
  const std::string path = h.dir.file("GeoIP.dat");
  const Bytes good = geoip_file();
  Bytes broken = good;
  // The first byte was 0x0A, field 1 with wire type 2. Overwriting it keeps the size equal to that
  // of the good file, which the comparison below depends on.
  broken[0] = 0x00;  // field number 0
  write_bytes(path, broken);
  EXPECT_EQ(h.data.load_geoip_matcher("cn").error().text(), "geoip decode error: field number 0");

  // Same inode, size and time stamp: the remembered failure stands.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    // Opening for both reading and writing does not truncate or replace the file, so inode and
    // size stay the same. The block closes the stream before the time stamps are set back; a later
    // flush would move them again.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // The content is good by now, so the old error can only come from the remembered failure.
  EXPECT_EQ(h.data.load_geoip_matcher("cn").error().text(), "geoip decode error: field number 0");

  // One second more on the modification time, with content and size untouched, is enough for the
  // file to be read again.
  const struct timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_TRUE(h.data.load_geoip_matcher("cn"));
}

TEST(GeoSiteLoader, ListsAttributesAndErrors) {
  Home h;
  // A third spelling of the name: GeoSite files are also found ignoring case.
  write_bytes(h.dir.file("GEOSITE.dat"), geosite_file());
  // With attributes, an entry is kept only if it has all of them: "test@ads@x" keeps "kw" but not
  // example.com, which has just "ads". An attribute that no entry has gives an empty matcher, not
  // an error. Hosts are compared ignoring case for full names but not for keywords. The empty-list
  // message shows the text after "!" in lower case with its spaces left in.
  const struct {
    const char* code;
    const char* host;
    std::variant<bool, const char*> want;
  } cases[] = {
      {"test", "localhost", true},
      {"TEST", "LocalHost", true},
      {"test", "a.localhost", false},
      {"test", "example.com", true},
      {"test", "www.example.com", true},
      {"test", "xample.com", false},
      {"test", "akwz", true},
      {"test", "AKWZ", false},  // keywords are case-sensitive
      {"test", "re12.org", true},
      {"test", "ignored.org", false},
      {"test@ads", "example.com", true},
      {"test@ads", "localhost", false},  // no attributes: never kept
      {"test@ads", "akwz", true},
      {"test@ads@x", "example.com", false},
      {"test@ADS @ x", "akwz", true},
      {"test@nope", "localhost", false},
      {"!test", "localhost", false},
      {"!test", "other.org", true},
      {"all", "anything.at.all", true},
      {"unknown", "a.org", false},
      {"", "x", "country code could not be empty"},
      {"!", "x", "country code could not be empty"},
      {"@ads", "x", "empty listname in rule: @ads"},
      {"!  @Ads", "x", "empty listname in rule:   @ads"},
      {"missing", "x", "list missing not found"},
      {"baddomain", "x", "failed to create domain matcher: invalid domain"},
  };
  for (const auto& c : cases) {
    auto m = h.data.load_geosite_matcher(c.code);
    if (const auto* err = std::get_if<const char*>(&c.want)) {
      ASSERT_FALSE(m) << c.code;
      EXPECT_EQ(m.error().text(), *err) << c.code;
    } else {
      ASSERT_TRUE(m) << c.code << ": " << m.error().text();
      EXPECT_EQ((*m)->matches(c.host), std::get<bool>(c.want)) << c.code << " " << c.host;
    }
  }
  // Kept out of the table because the rest of the message comes from the regular expression
  // library; only its start is compared.
  auto badre = h.data.load_geosite_matcher("badre");
  ASSERT_FALSE(badre);
  EXPECT_TRUE(badre.error().text().starts_with("failed to create domain matcher: Parsing error at position"))
      << badre.error().text();

  const auto ads = *h.data.load_geosite_matcher("test@ads");
  // Spaces and case are removed before the cache is asked, so this is the same matcher as
  // "test@ads".
  EXPECT_EQ(*h.data.load_geosite_matcher(" TEST @ Ads"), ads);
  // An empty attribute is ignored and does not filter the list.
  EXPECT_EQ(*h.data.load_geosite_matcher("test@"), *h.data.load_geosite_matcher("test"));
  // The order of attributes is part of the cache key: both spellings keep the same entries but are
  // cached apart.
  EXPECT_NE(*h.data.load_geosite_matcher("test@ads@x"), *h.data.load_geosite_matcher("test@x@ads"));
}

TEST(GeodataVerify, FilesWithoutAUsableCnEntry) {
  // Encodes the entries and verifies the bytes, giving "ok" or the error's text. A file passes
  // only if a matcher for "cn" can be built from it, so decoding well is not enough.
  const auto geoip = [](std::vector<GeoIpEntry> entries) {
    auto r = verify_geoip_dat(encode_geoip_list(entries));
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(geoip({{"CN", {cidr("1.0.1.0/24")}}}), "ok");
  EXPECT_EQ(geoip({{"de", {cidr("1.0.1.0/24")}}}), "country cn not found");
  EXPECT_EQ(geoip({{"cn", {{{1, 2}, 8}}}}), "error when loading GeoIP: invalid ipcidr: invalid IP byte length 2");
  // The key of field 1 followed by a length of 9 and no further bytes.
  EXPECT_EQ(verify_geoip_dat(Bytes{0x0A, 0x09}).error().text(), "geoip decode error: length-delimited exceeds buffer");

  const auto geosite = [](std::vector<GeoSiteEntry> entries) {
    auto r = verify_geosite_dat(encode_geosite_list(entries));
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(geosite({{"cn", {domain(2, "cn.example")}}}), "ok");
  EXPECT_EQ(geosite({{"test", {domain(3, "localhost")}}}), "list cn not found");
  // The good first entry does not help: one domain that cannot be built refuses the file.
  EXPECT_EQ(geosite({{"cn", {domain(3, "x"), domain(2, "a..b")}}}), "failed to create domain matcher: invalid domain");
  // The key of field 1 as a varint, with its value missing.
  EXPECT_EQ(verify_geosite_dat(Bytes{0x08}).error().text(), "geosite decode error: varint truncated");
}

TEST(MmdbSlots, OneWarningPerDatabaseAndRetryWhenTheFileChanges) {
  Home h;
  ::testing::internal::CaptureStderr();
  // The error is returned on each call, while the captured output below must hold a single warning
  // for all three.
  for (int i = 0; i < 3; ++i) {
    auto r = h.data.open_country_mmdb();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ZKQ_GEO_UNAVAILABLE path=" + h.dir.file("geoip.nuvodb") +
                                    " label=GEOIP: No such file or directory (os error 2)");
  }
  // Now a file exists but is no database. The error changes to name Country.mmdb, yet no second
  // GEOIP warning is printed.
  write_bytes(h.dir.file("Country.mmdb"), Bytes(100, 7));
  auto bad = h.data.open_country_mmdb();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "ZKQ_GEO_UNAVAILABLE path=" + h.dir.file("Country.mmdb") +
                                    " label=GEOIP: invalid MaxMind DB: invalid MaxMind DB file");
  // The ASN database has its own slot, so it warns once for itself although GEOIP has already
  // warned.
  EXPECT_FALSE(h.data.open_asn_mmdb());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ZKQ_GEO_UNAVAILABLE path=" + h.dir.file("geoip.nuvodb") +
                                                          " label=GEOIP: No such file or directory (os error 2)\n"
                                                          "ZKQ_GEO_UNAVAILABLE path=" +
                                                          h.dir.file("ASN.mmdb") +
                                                          " label=ASN: No such file or directory (os error 2)\n");

  // Replaces the invalid file, so the remembered failure no longer applies and the open is tried
  // again.
  write_bytes(h.dir.file("Country.mmdb"), test::one_record(test::country("DE")).bytes());
  auto good = h.data.open_country_mmdb();
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ((*good)->lookup_country_codes(ip("1.1.1.1")), std::vector<std::string>{"de"});

  // A database opened with success is not reopened when its file changes, unlike a failure; the
  // next lookup still answers "de".
  write_bytes(h.dir.file("Country.mmdb"), test::one_record(test::country("FR")).bytes());
  write_bytes(h.dir.file("ASN.mmdb"), test::one_record(test::country("SE")).bytes());
  EXPECT_EQ((*h.data.open_country_mmdb())->lookup_country_codes(ip("1.1.1.1")), std::vector<std::string>{"de"});
  // Leaves the open country database in place. The call to clear_country_mmdb_cache further down
  // is what makes the next open read the file and answer "fr".
  h.data.clear_mmdb_cache();
  EXPECT_EQ((*h.data.open_country_mmdb())->lookup_country_codes(ip("1.1.1.1")), std::vector<std::string>{"de"});
  h.data.clear_country_mmdb_cache();
  EXPECT_EQ((*h.data.open_country_mmdb())->lookup_country_codes(ip("1.1.1.1")), std::vector<std::string>{"fr"});
  // The handle taken before still answers from the old contents, although the file was overwritten
  // in place.
  EXPECT_EQ((*good)->lookup_country_codes(ip("1.1.1.1")), std::vector<std::string>{"de"});
  // Its earlier failure does not stick now that the file exists. Opening does not ask for ASN
  // data: the record in it is a country.
  EXPECT_TRUE(h.data.open_asn_mmdb());
}

}  // namespace
}  // namespace vexa::geodata

namespace vexa::geodata {
namespace {

// Debian's geoip-database ships the legacy binary GeoIP.dat under the same
// name: a file that must be refused, not read as country lists.
TEST(GeodataVerify, LegacyGeoIpDatIsRefused) {
  // Belongs to a system package, so the test is skipped where the file cannot be read.
  const std::string legacy = "/usr/share/GeoIP/GeoIP.dat";
  auto bytes = read_whole_file(legacy);
  if (!bytes) GTEST_SKIP() << legacy << ": " << bytes.error() << " (geoip-database)";
  auto verified = verify_geoip_dat(*bytes);
  ASSERT_FALSE(verified);
  // Two outcomes count as a refusal: the bytes break the protobuf rules, or they happen to decode
  // and hold no "cn".
  EXPECT_TRUE(verified.error().text().starts_with("geoip decode error: ") ||
              verified.error().text() == "country cn not found")
      << verified.error().text();
  EXPECT_FALSE(verify_geosite_dat(*bytes));
  Home h;
  // The same bytes through the normal load path, without a verify step before it.
  write_bytes(h.dir.file("GeoIP.dat"), *bytes);
  EXPECT_FALSE(h.data.load_geoip_matcher("us"));
}

}  // namespace
}  // namespace vexa::geodata
