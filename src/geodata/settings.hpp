// Process-wide geodata settings that the configuration apply writes and the
// geodata updater and the controller read: the four download URLs and the
// automatic update interval.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::geodata {

enum class GeodataUrlSlot : std::uint8_t { GeoIpDat, CountryMmdb, AsnMmdb, GeoSiteDat };

void set_geodata_url(GeodataUrlSlot slot, std::string_view url);
// Empty until the first apply.
std::string geodata_url(GeodataUrlSlot slot);

// Hours between automatic updates, as configured (0 or less is refused by
// the updater); 24 until the first apply.
void set_geo_update_interval(std::int64_t hours);
std::int64_t geo_update_interval();

// `geo-auto-update`: whether start-up starts the periodic updater.
void set_geo_auto_update(bool on);
bool geo_auto_update();

}  // namespace vexa::geodata
