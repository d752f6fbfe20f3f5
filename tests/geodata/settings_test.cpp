#include "geodata/settings.hpp"

#include <gtest/gtest.h>

namespace vexa::geodata {
namespace {

TEST(GeodataSettings, DefaultsAndReplacement) {
  EXPECT_EQ(geo_update_interval(), 24);
  EXPECT_EQ(geodata_url(GeodataUrlSlot::AsnMmdb), "");
  set_geodata_url(GeodataUrlSlot::AsnMmdb, "http://127.0.0.1:1/asn.mmdb");
  set_geodata_url(GeodataUrlSlot::GeoSiteDat, "http://127.0.0.1:1/geosite.dat");
  EXPECT_EQ(geodata_url(GeodataUrlSlot::AsnMmdb), "http://127.0.0.1:1/asn.mmdb");
  EXPECT_EQ(geodata_url(GeodataUrlSlot::CountryMmdb), "");  // the other slots keep theirs
  set_geo_update_interval(std::int64_t{1} << 40);
  EXPECT_EQ(geo_update_interval(), std::int64_t{1} << 40);
  set_geo_update_interval(-5);  // kept as written: the updater refuses it by name
  EXPECT_EQ(geo_update_interval(), -5);
}

}  // namespace
}  // namespace vexa::geodata
