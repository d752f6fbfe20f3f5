// GeoIP.dat and GeoSite.dat: single Protocol Buffers messages read by a
// small decoder of our own that keeps the fields below and skips the rest.
//
// A table is built in one checking pass over the whole image: every byte is
// decoded and every text checked, so a damaged file fails as a whole. The
// table then keeps the image and, per lower-cased code, where the first
// record of that code lies; the records of a code are read again from the
// image when asked for. A 20 MB file thus costs about its own size in memory
// instead of one allocation per domain.
//
// GeoIP.dat: list { 1: record { 1: code, 2: cidr { 1: address bytes,
//   2: prefix } } }
// GeoSite.dat: list { 1: record { 1: code, 2: domain { 1: kind, 2: value,
//   3: attribute { 1: key } } } }
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "geodata/keyed_hash.hpp"
#include "routing/ip_cidr_set.hpp"

namespace vexa::geodata {

struct CidrRecord {
  std::vector<std::uint8_t> address;  // 4 or 16 bytes in a sound file
  std::uint32_t prefix = 0;
  friend bool operator==(const CidrRecord&, const CidrRecord&) = default;
};

enum class DomainKindTag : std::uint8_t { Plain, Regex, Domain, Full, Unknown };

struct DomainKind {
  DomainKindTag tag = DomainKindTag::Plain;
  std::uint64_t raw = 0;  // the number as stored
  static DomainKind from_number(std::uint64_t n);
  friend bool operator==(const DomainKind&, const DomainKind&) = default;
};

struct DomainRecord {
  DomainKind kind;
  std::string value;
  std::vector<std::string> attributes;  // attribute keys, file order
  friend bool operator==(const DomainRecord&, const DomainRecord&) = default;
};

namespace detail {

// A checked image with the byte range of the first record of each code.
class DatIndex {
 public:
  struct Range {
    std::size_t offset = 0;
    std::size_t length = 0;
  };

  DatIndex() = default;
  DatIndex(base::ConstByteSpan image, std::shared_ptr<const void> owner) : image_(image), owner_(std::move(owner)) {}

  bool contains(std::string_view key) const { return ranges_.find(key) != ranges_.end(); }
  std::size_t size() const { return ranges_.size(); }
  const Range* find(std::string_view key) const;
  base::ConstByteSpan bytes(const Range& r) const { return image_.subspan(r.offset, r.length); }
  // true when inserted, false when the key was present (first wins).
  bool insert(std::string key, Range r) { return ranges_.emplace(std::move(key), r).second; }

 private:
  base::ConstByteSpan image_;
  std::shared_ptr<const void> owner_;  // keeps image_ alive
  KeyedMap<Range> ranges_;
};

}  // namespace detail

class GeoIpTable {
 public:
  bool contains(std::string_view key) const { return index_.contains(key); }
  std::size_t size() const { return index_.size(); }
  // The network records of the code, file order; empty when the code is
  // absent.
  std::vector<CidrRecord> records(std::string_view key) const;

 private:
  friend std::expected<GeoIpTable, std::string> decode_geoip_list(base::ConstByteSpan, std::shared_ptr<const void>);
  detail::DatIndex index_;
};

class GeoSiteTable {
 public:
  bool contains(std::string_view key) const { return index_.contains(key); }
  std::size_t size() const { return index_.size(); }
  std::vector<DomainRecord> records(std::string_view key) const;

 private:
  friend std::expected<GeoSiteTable, std::string> decode_geosite_list(base::ConstByteSpan, std::shared_ptr<const void>);
  detail::DatIndex index_;
};

// `owner` keeps the bytes alive for as long as the table lives; without one
// the caller must outlive the table.
std::expected<GeoIpTable, std::string> decode_geoip_list(base::ConstByteSpan image,
                                                         std::shared_ptr<const void> owner = {});
std::expected<GeoSiteTable, std::string> decode_geosite_list(base::ConstByteSpan image,
                                                             std::shared_ptr<const void> owner = {});

// The merged set of one code's networks, or "invalid ipcidr: ..." for the
// first bad record.
std::expected<routing::IpCidrSet, std::string> build_geoip_cidr_set(std::span<const CidrRecord> records);

// Writers for the same layout, used to make files for tests and benchmarks.
struct GeoIpEntry {
  std::string code;
  std::vector<CidrRecord> cidrs;
};
struct GeoSiteEntry {
  std::string code;
  std::vector<DomainRecord> domains;
};
std::vector<std::uint8_t> encode_geoip_list(std::span<const GeoIpEntry> entries);
std::vector<std::uint8_t> encode_geosite_list(std::span<const GeoSiteEntry> entries);

}  // namespace vexa::geodata
