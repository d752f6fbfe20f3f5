// GEOIP / SRC-GEOIP, IP-ASN / SRC-IP-ASN and GEOSITE, and the process-wide
// source of geodata they ask.
//
// The rules cache what they learn in the record: the country codes of an
// address (sourceGeoIP / destinationGeoIP) and its AS text. The geodata
// readers sit behind GeoSource so that the rules do not depend on how and
// when the files are loaded; without a source every lookup is unavailable
// and the rules simply do not match.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ip.hpp"
#include "rules/rule.hpp"

namespace vexa::rules {

struct AsnRecord {
  std::string number;  // decimal text, "0" when the record has none
  std::string organization;
};

class GeoSource {
 public:
  virtual ~GeoSource() = default;
  // The lower-cased country codes of the address in the country database,
  // possibly none; nullopt when the database cannot be opened.
  virtual std::optional<std::vector<std::string>> country_codes(const base::IpAddr& ip) = 0;
  // Whether the GeoIP.dat list of `code` ("!" negates) holds the address;
  // nullopt when the list cannot be loaded.
  virtual std::optional<bool> geoip_dat_contains(const std::string& code, const base::IpAddr& ip) = 0;
  // The AS of the address; nullopt when the ASN database cannot be opened.
  virtual std::optional<AsnRecord> asn(const base::IpAddr& ip) = 0;
  // Whether the GeoSite list named by `code` holds the host, or the load
  // error's text.
  virtual std::expected<bool, std::string> geosite_contains(const std::string& code, const std::string& host) = 0;
};

void set_geo_source(std::shared_ptr<GeoSource> source);
std::shared_ptr<GeoSource> geo_source();

// `geodata-mode`: country codes from GeoIP.dat (on) or the country MaxMind
// database (off). Written by the configuration apply, read on every match.
void set_geodata_mode(bool on);
bool geodata_mode();

// Whether the address is private, loopback, link-local, multicast or
// unspecified ("lan"), or the fake-IP pool's special address.
bool is_lan_address(const base::IpAddr& ip);

class GeoIpRule final : public TargetedRule {
 public:
  // `code` is lower-cased.
  GeoIpRule(std::string code, std::string target, bool source, bool no_resolve);
  RuleType rule_type() const override { return source_ ? RuleType::SrcGeoIP : RuleType::GeoIP; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  std::string payload() const override { return code_; }

 private:
  std::string code_;
  bool source_;
  bool no_resolve_;
};

class IpAsnRule final : public TargetedRule {
 public:
  IpAsnRule(std::string number, std::string target, bool source, bool no_resolve);
  RuleType rule_type() const override { return source_ ? RuleType::SrcIPASN : RuleType::IPASN; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  std::string payload() const override { return number_; }

 private:
  std::string number_;
  bool source_;
  bool no_resolve_;
};

class GeoSiteRule final : public TargetedRule {
 public:
  // `code` as written: a leading "!" and "@attribute" parts included.
  GeoSiteRule(std::string code, std::string target);
  RuleType rule_type() const override { return RuleType::GeoSite; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  std::string payload() const override { return code_; }

 private:
  std::string code_;
};

// The line GEOSITE writes to standard error the first time a code fails to
// load: "ZKQ_GEOSITE_LOAD_FAILED country={} err={}".
std::string geosite_failure_line(const std::string& code, const std::string& error);

}  // namespace vexa::rules
