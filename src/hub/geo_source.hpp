// The geodata files of the home directory as the rules' source of country,
// AS and GeoSite answers.
#pragma once

#include <memory>

#include "geodata/loader.hpp"
#include "rules/geo.hpp"

namespace vexa::hub {

class GeoDataSource final : public rules::GeoSource {
 public:
  explicit GeoDataSource(geodata::GeoData& data) : data_(data) {}

  std::optional<std::vector<std::string>> country_codes(const base::IpAddr& ip) override;
  std::optional<bool> geoip_dat_contains(const std::string& code, const base::IpAddr& ip) override;
  std::optional<rules::AsnRecord> asn(const base::IpAddr& ip) override;
  std::expected<bool, std::string> geosite_contains(const std::string& code, const std::string& host) override;

 private:
  geodata::GeoData& data_;
};

// The AS number and organisation texts of a record by database type.
rules::AsnRecord asn_record(const std::string& database_type, const std::optional<geodata::MmdbValue>& record);

// Installs the process-wide source over GeoData::global() unless one is set.
void ensure_geo_source();

}  // namespace vexa::hub
