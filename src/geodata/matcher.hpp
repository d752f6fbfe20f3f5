// The matchers a GeoIP code or a GeoSite list turns into.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ip.hpp"
#include "geodata/dat.hpp"
#include "regex/regex.hpp"
#include "routing/domain_set.hpp"
#include "routing/ip_cidr_set.hpp"

namespace vexa::geodata {

class GeoIpMatcher {
 public:
  virtual ~GeoIpMatcher() = default;
  virtual bool matches(const base::IpAddr& ip) const = 0;
};

class GeoSiteMatcher {
 public:
  virtual ~GeoSiteMatcher() = default;
  virtual bool matches(std::string_view domain) const = 0;
};

class CidrGeoIpMatcher final : public GeoIpMatcher {
 public:
  explicit CidrGeoIpMatcher(routing::IpCidrSet set) : set_(std::move(set)) {}
  // No conversion between families: a mapped IPv6 address is IPv6 here.
  bool matches(const base::IpAddr& ip) const override { return !set_.empty() && set_.contains(ip); }

 private:
  routing::IpCidrSet set_;
};

template <class Base, class Arg>
class NegatedMatcher final : public Base {
 public:
  explicit NegatedMatcher(std::shared_ptr<const Base> inner) : inner_(std::move(inner)) {}
  bool matches(Arg arg) const override { return !inner_->matches(arg); }
  const std::shared_ptr<const Base>& inner() const { return inner_; }

 private:
  std::shared_ptr<const Base> inner_;
};
using NegatedGeoIpMatcher = NegatedMatcher<GeoIpMatcher, const base::IpAddr&>;
using NegatedGeoSiteMatcher = NegatedMatcher<GeoSiteMatcher, std::string_view>;

// Keywords and regular expressions in record order, then the domain set of
// the Domain and Full records.
class DomainListMatcher final : public GeoSiteMatcher {
 public:
  using Other = std::variant<std::string, regex::Regex>;  // keyword or expression
  DomainListMatcher(std::vector<Other> others, std::optional<routing::DomainSet> set, std::size_t record_count)
      : others_(std::move(others)), set_(std::move(set)), record_count_(record_count) {}
  bool matches(std::string_view domain) const override;
  std::size_t record_count() const { return record_count_; }

 private:
  std::vector<Other> others_;
  std::optional<routing::DomainSet> set_;
  std::size_t record_count_;
};

// Fails with "invalid domain" or the expression engine's text.
std::expected<std::shared_ptr<const DomainListMatcher>, std::string> build_geosite_matcher(
    std::span<const DomainRecord> records);

}  // namespace vexa::geodata
