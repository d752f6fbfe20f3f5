// Geodata read from the home directory: the GeoIP.dat and GeoSite.dat
// matchers by code, and the country and ASN MaxMind databases.
//
// Everything is loaded on first use and shared until an update clears it. A
// failed load stores nothing usable, but it is remembered together with what
// the file looked like (path, size, modification time, inode, or absence):
// later requests answer the same failure after two stat calls and read the
// file again only once it has changed. Without that, every connection that
// meets a GEOIP rule would read and parse a broken file under the slot's
// write lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/buffer.hpp"
#include "constant/path.hpp"
#include "geodata/dat.hpp"
#include "geodata/keyed_hash.hpp"
#include "geodata/matcher.hpp"
#include "geodata/mmdb.hpp"

namespace vexa::geodata {

struct GeoIpError {
  enum class Kind : std::uint8_t { Decode, Load, EmptyCode, NotFound, Io };
  Kind kind = Kind::Decode;
  std::string payload;
  std::string text() const;
};

struct GeoSiteError {
  enum class Kind : std::uint8_t { Decode, Matcher, EmptyCode, EmptyListName, ListNotFound, Io };
  Kind kind = Kind::Decode;
  std::string payload;
  std::string text() const;
};

// "ZKQ_GEO_UNAVAILABLE path={} label={}: {}".
struct GeoUnavailable {
  std::string path;
  std::string label;
  std::string error;
  std::string text() const;
};

// The whole file, or the system's text for the failure ("No such file or
// directory (os error 2)").
std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::string& path);

// What a path looked like when it was read; equal stamps mean "unchanged".
struct FileStamp {
  bool exists = false;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  static FileStamp of(const std::string& path);
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

std::expected<void, GeoIpError> verify_geoip_dat(base::ConstByteSpan bytes);
std::expected<void, GeoSiteError> verify_geosite_dat(base::ConstByteSpan bytes);

namespace detail {

// A lazily loaded shared value with a remembered failure.
template <class T, class E>
class FileSlot {
 public:
  using Value = std::shared_ptr<const T>;

  // `find` gives the path to read, `load` turns the bytes (or the read
  // failure's text) into a value or an error.
  template <class Find, class Load>
  std::expected<Value, E> get(const std::string& home, Find&& find, Load&& load);
  void clear();
  bool loaded() const;

 private:
  struct Failure {
    FileStamp home;
    std::string path;
    FileStamp file;
    E error;
  };

  mutable std::shared_mutex mutex_;
  Value value_;
  std::optional<Failure> failure_;
};

}  // namespace detail

class GeoData {
 public:
  // The process-wide instance over Path::global()'s home directory, which it
  // asks for only when it first reads a file.
  static GeoData& global();

  explicit GeoData(constant::Path path) : path_(std::move(path)) {}
  GeoData(const GeoData&) = delete;
  GeoData& operator=(const GeoData&) = delete;

  // "!" negates; codes ignore case.
  std::expected<std::shared_ptr<const GeoIpMatcher>, GeoIpError> load_geoip_matcher(std::string_view code);
  // "!" negates; "@attr" narrows the list to records with that attribute.
  std::expected<std::shared_ptr<const GeoSiteMatcher>, GeoSiteError> load_geosite_matcher(std::string_view code);
  void invalidate_geoip_caches();
  void invalidate_geosite_caches();

  // The country database (label "GEOIP") and the ASN database ("ASN"). The
  // first failure of each is written once to standard error.
  std::expected<std::shared_ptr<const MmdbReader>, GeoUnavailable> open_country_mmdb();
  std::expected<std::shared_ptr<const MmdbReader>, GeoUnavailable> open_asn_mmdb();
  void clear_country_mmdb_cache();
  void clear_mmdb_cache();

  const constant::Path& path() const { return path_ ? *path_ : constant::Path::global(); }

 private:
  struct MmdbSlot {
    detail::FileSlot<MmdbReader, GeoUnavailable> slot;
    std::atomic<bool> warned{false};
  };
  std::expected<std::shared_ptr<const MmdbReader>, GeoUnavailable> open_mmdb_reader(MmdbSlot& slot, bool country);

  GeoData() = default;

  std::optional<constant::Path> path_;
  detail::FileSlot<GeoIpTable, GeoIpError> geoip_table_;
  detail::FileSlot<GeoSiteTable, GeoSiteError> geosite_table_;
  std::mutex geoip_cache_mutex_;
  KeyedMap<std::shared_ptr<const GeoIpMatcher>> geoip_cache_;
  std::mutex geosite_cache_mutex_;
  KeyedMap<std::shared_ptr<const GeoSiteMatcher>> geosite_cache_;
  MmdbSlot country_;
  MmdbSlot asn_;
};

}  // namespace vexa::geodata
