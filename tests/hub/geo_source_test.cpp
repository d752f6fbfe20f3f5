#include "hub/geo_source.hpp"

#include <gtest/gtest.h>

namespace vexa::hub {
namespace {

using geodata::MmdbValue;

MmdbValue record(geodata::MmdbMap entries) { return MmdbValue{std::move(entries)}; }
MmdbValue text(std::string s) { return MmdbValue{std::move(s)}; }
MmdbValue number(std::uint64_t n) { return MmdbValue{n}; }

TEST(AsnRecord, TextsByDatabaseType) {
  const std::optional<MmdbValue> none;
  const auto geolite = record({{"autonomous_system_number", number(13335)},
                               {"autonomous_system_organization", text("Example Org")},
                               {"autonomous_system_number", number(1)}});
  const struct {
    const char* type;
    std::optional<MmdbValue> rec;
    const char* number;
    const char* org;
  } cases[] = {
      {"GeoLite2-ASN", geolite, "13335", "Example Org"},
      {"DBIP-ASN-Lite (compat=GeoLite2-ASN)", geolite, "13335", "Example Org"},
      {"GeoLite2-ASN", none, "0", ""},
      {"GeoLite2-ASN", text("x"), "0", ""},
      {"GeoLite2-ASN", record({{"autonomous_system_number", text("13335")}}), "0", ""},
      {"ipinfo generic_asn_free.mmdb", record({{"asn", text("AS64500")}, {"name", text("Net")}}), "64500", "Net"},
      {"ipinfo generic_asn_free.mmdb", record({{"asn", text("AS")}, {"name", text("Net")}}), "", "Net"},
      {"ipinfo generic_asn_free.mmdb", record({{"asn", text("AS\xC3\xA9")}}), "\xC3\xA9", ""},
      {"ipinfo generic_asn_free.mmdb", record({{"asn", text("A\xC3\xA9")}}), "", ""},  // would cut "é"
      {"ipinfo generic_asn_free.mmdb", none, "", ""},
      {"GeoLite2-Country", geolite, "", ""},
  };
  for (const auto& c : cases) {
    const auto r = asn_record(c.type, c.rec);
    EXPECT_EQ(r.number, c.number) << c.type;
    EXPECT_EQ(r.organization, c.org) << c.type;
  }
}

}  // namespace
}  // namespace vexa::hub
