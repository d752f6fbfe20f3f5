/*
 * Answers the rules' questions about an address or a host from the geodata files. Each query asks
 * the loader for its reader or matcher anew and keeps none itself; one that cannot be had gives no
 * answer, or an error text for GeoSite, so that callers can tell it from a plain "no match".
 */
#include "hub/geo_source.hpp"

namespace vexa::hub {

std::optional<std::vector<std::string>> GeoDataSource::country_codes(const base::IpAddr& ip) {
  auto reader = data_.open_country_mmdb();
  if (!reader) return std::nullopt;
  return (*reader)->lookup_country_codes(ip);
}

std::optional<bool> GeoDataSource::geoip_dat_contains(const std::string& code, const base::IpAddr& ip) {
  auto matcher = data_.load_geoip_matcher(code);
  if (!matcher) return std::nullopt;
  return (*matcher)->matches(ip);
}

std::optional<rules::AsnRecord> GeoDataSource::asn(const base::IpAddr& ip) {
  auto reader = data_.open_asn_mmdb();
  if (!reader) return std::nullopt;
  return asn_record((*reader)->database_type(), (*reader)->lookup(ip));
}

std::expected<bool, std::string> GeoDataSource::geosite_contains(const std::string& code, const std::string& host) {
  auto matcher = data_.load_geosite_matcher(code);
  if (!matcher) return std::unexpected(matcher.error().text());
  return (*matcher)->matches(host);
}

rules::AsnRecord asn_record(const std::string& database_type, const std::optional<geodata::MmdbValue>& record) {
  rules::AsnRecord out;
  const auto text_of = [&](std::string_view key) -> std::string {
    const geodata::MmdbValue* v = record ? record->find(key) : nullptr;
    return v && v->text() ? *v->text() : std::string();
  };
  // The number is an integer in these databases: a missing record or field becomes "0", while a
  // database type not listed here leaves both texts empty.
  if (database_type == "GeoLite2-ASN" || database_type == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
    const geodata::MmdbValue* n = record ? record->find("autonomous_system_number") : nullptr;
    out.number = std::to_string(n && n->unsigned_value() ? *n->unsigned_value() : 0);
    out.organization = text_of("autonomous_system_organization");
  } else if (database_type == "ipinfo generic_asn_free.mmdb") {
    // The number is part of a text here: "AS13335" gives "13335". A text of two bytes or fewer
    // leaves the number empty, yet the organisation is still filled in.
    const std::string asn = text_of("asn");
    // Drop the "AS" prefix, unless that would cut a character in two.
    if (asn.size() > 2 && (static_cast<unsigned char>(asn[2]) & 0xC0) != 0x80) out.number = asn.substr(2);
    out.organization = text_of("name");
  }
  return out;
}

void ensure_geo_source() {
  if (!rules::geo_source()) rules::set_geo_source(std::make_shared<GeoDataSource>(geodata::GeoData::global()));
}

}  // namespace vexa::hub
