// MaxMind DB reader over an image held in memory.
//
// The image is owned by the reader and never mapped: the geodata updater
// rewrites files in place, and a mapped file that shrinks under a reader
// would fault. Lookups are pure functions of the image; the reader is shared
// between threads without locks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/buffer.hpp"
#include "base/ip.hpp"

namespace vexa::geodata {

enum class MmdbLayout : std::uint8_t { MaxMind = 0, SingGeoip = 1, NuvoGeoip = 2 };

struct MmdbU128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  friend bool operator==(const MmdbU128&, const MmdbU128&) = default;
};

struct MmdbValue;
struct MmdbEntry;
using MmdbMap = std::vector<MmdbEntry>;
using MmdbArray = std::vector<MmdbValue>;

struct MmdbBytes {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const MmdbBytes&, const MmdbBytes&) = default;
};

struct MmdbValue {
  std::variant<MmdbMap, MmdbArray, std::string, std::uint64_t, MmdbU128, std::int32_t, double, float, MmdbBytes, bool>
      v;

  const MmdbMap* map() const { return std::get_if<MmdbMap>(&v); }
  const MmdbArray* array() const { return std::get_if<MmdbArray>(&v); }
  const std::string* text() const { return std::get_if<std::string>(&v); }
  const std::uint64_t* unsigned_value() const { return std::get_if<std::uint64_t>(&v); }
  // The value of the first pair with this key; nullptr when this is not a
  // map or has no such key.
  const MmdbValue* find(std::string_view key) const;
  friend bool operator==(const MmdbValue& a, const MmdbValue& b);
};

struct MmdbEntry {
  std::string key;
  MmdbValue value;
  friend bool operator==(const MmdbEntry&, const MmdbEntry&) = default;
};

struct MmdbError {
  enum class Kind : std::uint8_t { Invalid, InvalidMetadata, UnknownRecordSize, ReadPastEnd };
  Kind kind = Kind::Invalid;
  std::string message;       // Invalid
  std::uint64_t number = 0;  // UnknownRecordSize

  static MmdbError invalid(std::string message) { return {Kind::Invalid, std::move(message), 0}; }
  static MmdbError invalid_metadata() { return {Kind::InvalidMetadata, {}, 0}; }
  static MmdbError read_past_end() { return {Kind::ReadPastEnd, {}, 0}; }
  static MmdbError unknown_record_size(std::uint64_t n) { return {Kind::UnknownRecordSize, {}, n}; }

  std::string text() const;
};

// Deepest nesting of maps, arrays and pointer chains a value may have.
inline constexpr unsigned kMmdbMaxDepth = 512;

// Decodes the value at `offset` of `buffer`; pointers are offsets into the
// same buffer. Returns the value and the offset after it.
std::expected<std::pair<MmdbValue, std::uint64_t>, MmdbError> decode_value(base::ConstByteSpan buffer,
                                                                           std::uint64_t offset, unsigned depth);

class MmdbReader {
 public:
  static std::expected<MmdbReader, MmdbError> from_bytes(std::vector<std::uint8_t> bytes);

  std::optional<MmdbValue> lookup(const base::IpAddr& ip) const;
  // Allocates only the result: the record is checked and searched in place.
  std::vector<std::string> lookup_country_codes(const base::IpAddr& ip) const;

  const std::string& database_type() const { return database_type_; }
  MmdbLayout layout() const { return layout_; }
  std::uint32_t node_count() const { return node_count_; }
  std::uint32_t ip_version() const { return ip_version_; }
  std::size_t image_size() const { return bytes_.size(); }

 private:
  MmdbReader() = default;
  std::uint32_t record(std::uint32_t node, bool right) const;
  // Offset of the address's record in the data section.
  std::optional<std::uint64_t> record_offset(const base::IpAddr& ip) const;
  base::ConstByteSpan data_section() const;

  std::vector<std::uint8_t> bytes_;
  std::string database_type_;
  std::uint32_t node_count_ = 0;
  unsigned node_bytes_ = 6;
  MmdbLayout layout_ = MmdbLayout::MaxMind;
  std::uint32_t ip_version_ = 0;
  std::uint64_t data_start_ = 0;
  std::uint64_t data_end_ = 0;
  std::uint32_t ipv4_start_ = 0;
  // Country answers by record offset. A country database holds a few
  // hundred records that thousands of networks share, and the answer is a
  // pure function of the record, so most lookups end after the tree walk.
  // Each slot is one atomic word holding the offset with its answer (at
  // most one code of up to three bytes), so threads share it without locks
  // and a torn read cannot happen.
  static constexpr std::size_t kCountrySlots = 1024;
  using CountryCache = std::array<std::atomic<std::uint64_t>, kCountrySlots>;
  std::unique_ptr<CountryCache> country_cache_ = std::make_unique<CountryCache>();
  std::vector<std::string> country_codes_at(std::uint64_t offset) const;
};

}  // namespace vexa::geodata
