/*
 * Loads the geodata files on demand and builds matchers from them. A FileSlot holds each loaded
 * file, or remembers its last failure so that an unchanged bad file is not read again. GeoData
 * puts a cache of matchers by code on top of the two .dat tables, while the MMDB readers come
 * straight from their slots. Results are shared pointers, so clearing a cache does not disturb a
 * caller that still uses one. The verify functions run the same decoding and building on bytes in
 * memory.
 */
#include "geodata/loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/text.hpp"
#include "routing/domain_trie.hpp"

namespace vexa::geodata {

namespace {

// For error 2 on Linux this reads "No such file or directory (os error 2)".
std::string os_error_text(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
}

// Reads a .dat image into its table; the table keeps the image.
template <class Table, class Error, class Decode>
auto table_loader(Decode decode) {
  // The returned function has the shape FileSlot::get expects of its `load`: it receives the
  // result of the read, failed or not, and maps either kind of failure to the caller's error type.
  return [decode](const std::string& path,
                  std::expected<std::vector<std::uint8_t>, std::string> bytes) -> std::expected<Table, Error> {
    if (!bytes) return std::unexpected(Error{Error::Kind::Io, path + ": " + bytes.error()});
    auto image = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
    // The image goes in twice, as the bytes to decode and as their owner. The table holds ranges
    // into it and needs that owner to stay valid.
    auto decoded = decode(*image, image);
    if (!decoded) return std::unexpected(Error{Error::Kind::Decode, std::move(decoded.error())});
    return std::move(*decoded);
  };
}

}  // namespace

std::string GeoIpError::text() const {
  switch (kind) {
    case Kind::Decode: return "geoip decode error: " + payload;
    case Kind::Load: return "error when loading GeoIP: " + payload;
    case Kind::EmptyCode: return "country code could not be empty";
    case Kind::NotFound: return "country " + payload + " not found";
    case Kind::Io: return "geoip io error: " + payload;
  }
  // Reached only by a value outside the enum, since the switch covers the kinds without a default.
  return {};
}

std::string GeoSiteError::text() const {
  switch (kind) {
    case Kind::Decode: return "geosite decode error: " + payload;
    case Kind::Matcher: return "failed to create domain matcher: " + payload;
    case Kind::EmptyCode: return "country code could not be empty";
    case Kind::EmptyListName: return "empty listname in rule: " + payload;
    case Kind::ListNotFound: return "list " + payload + " not found";
    case Kind::Io: return "geosite io error: " + payload;
  }
  return {};
}

std::string GeoUnavailable::text() const {
  return "ZKQ_GEO_UNAVAILABLE path=" + path + " label=" + label + ": " + error;
}

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::vector<std::uint8_t> out;
  struct stat st {};
  // Read straight into a buffer of the file's size: the image is the
  // largest thing the geodata keeps, so no second copy of it is made.
  std::size_t want = 64 * 1024;
  // The reported size is only a hint. Files that report zero, such as those in /proc, and files
  // that are not regular are read in 64 KiB steps.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) < out.max_size())
    want = static_cast<std::size_t>(st.st_size) + 1;  // one more byte sees the end at once
  std::size_t used = 0;
  for (;;) {
    // A 1000-byte file gets a 1001-byte buffer: the first read fills 1000, the second asks for one
    // byte and gets 0, and the loop ends without growing the buffer.
    if (used == out.size()) out.resize(used + want);
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may change errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    want = 64 * 1024;  // the file grew while being read
  }
  ::close(fd);
  // Cuts off the unread tail, so the size is exactly the number of bytes read.
  out.resize(used);
  return out;
}

// A path that stat() cannot reach gives the default stamp, so a file that is still missing can
// match its earlier stamp. Size, inode and the nanosecond time together reveal a file that was
// replaced or rewritten.
FileStamp FileStamp::of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  FileStamp s;
  s.exists = true;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  s.mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return s;
}

namespace detail {

template <class T, class E>
template <class Find, class Load>
std::expected<typename FileSlot<T, E>::Value, E> FileSlot<T, E>::get(const std::string& home, Find&& find,
                                                                     Load&& load) {
  // The remembered failure is copied out, so the stat calls that test it run without the lock.
  std::optional<Failure> seen;
  {
    std::shared_lock lock(mutex_);
    if (value_) return value_;
    seen = failure_;
  }
  if (seen) {
    // The home directory changes when an entry is added, removed or renamed;
    // while it does not, the path found last time still stands.
    const std::string path = FileStamp::of(home) == seen->home ? seen->path : find();
    // Same path and same stamp mean that another attempt would read the same file, so the old
    // error is returned. Otherwise the load below is tried again.
    if (path == seen->path && FileStamp::of(path) == seen->file) return std::unexpected(std::move(seen->error));
  }
  std::unique_lock lock(mutex_);
  // Another thread may have loaded the file between the two locks. The exclusive lock is then held
  // during the load, so waiting callers find the result here instead of reading the file again.
  if (value_) return value_;
  // The stamps are taken before the file is read. If it changes during the read, the next call
  // sees a different stamp and tries again, where a later stamp would hide the change.
  Failure attempt{FileStamp::of(home), find(), {}, {}};
  attempt.file = FileStamp::of(attempt.path);
  std::expected<T, E> loaded = load(attempt.path, read_whole_file(attempt.path));
  if (!loaded) {
    // Copied, not moved, because the same error is also returned below.
    attempt.error = loaded.error();
    failure_ = std::move(attempt);
    return std::unexpected(std::move(loaded.error()));
  }
  value_ = std::make_shared<const T>(std::move(*loaded));
  failure_.reset();
  return value_;
}

template <class T, class E>
void FileSlot<T, E>::clear() {
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // large table is freed without blocking other threads.
  Value old;
  std::unique_lock lock(mutex_);
  old = std::move(value_);
  value_.reset();
  failure_.reset();
}

template <class T, class E>
bool FileSlot<T, E>::loaded() const {
  std::shared_lock lock(mutex_);
  return value_ != nullptr;
}

}  // namespace detail

// Decodes the whole image and then builds the set for "cn" as a sample, so a file without that
// code is refused. The table has no owner for the bytes, which is enough because it does not
// outlive this call.
std::expected<void, GeoIpError> verify_geoip_dat(base::ConstByteSpan bytes) {
  auto table = decode_geoip_list(bytes);
  if (!table) return std::unexpected(GeoIpError{GeoIpError::Kind::Decode, std::move(table.error())});
  if (!table->contains("cn")) return std::unexpected(GeoIpError{GeoIpError::Kind::NotFound, "cn"});
  const auto records = table->records("cn");
  auto set = build_geoip_cidr_set(records);
  if (!set) return std::unexpected(GeoIpError{GeoIpError::Kind::Load, std::move(set.error())});
  return {};
}

std::expected<void, GeoSiteError> verify_geosite_dat(base::ConstByteSpan bytes) {
  auto table = decode_geosite_list(bytes);
  if (!table) return std::unexpected(GeoSiteError{GeoSiteError::Kind::Decode, std::move(table.error())});
  if (!table->contains("cn")) return std::unexpected(GeoSiteError{GeoSiteError::Kind::ListNotFound, "cn"});
  const auto records = table->records("cn");
  // Building the matcher also catches entries that decode well but cannot be turned into a
  // matcher.
  auto matcher = build_geosite_matcher(records);
  if (!matcher) return std::unexpected(GeoSiteError{GeoSiteError::Kind::Matcher, std::move(matcher.error())});
  return {};
}

GeoData& GeoData::global() {
  static GeoData instance;
  return instance;
}

// Accepts a code in any case, with a leading "!" for negation: "!CN" looks up "cn" and wraps the
// result. A lone "!" counts as an empty code.
std::expected<std::shared_ptr<const GeoIpMatcher>, GeoIpError> GeoData::load_geoip_matcher(std::string_view code) {
  if (code.empty()) return std::unexpected(GeoIpError{GeoIpError::Kind::EmptyCode, {}});
  const bool negate = code.front() == '!';
  if (negate) code.remove_prefix(1);
  if (code.empty()) return std::unexpected(GeoIpError{GeoIpError::Kind::EmptyCode, {}});
  const std::string key = routing::lowercase_chars(code);

  std::shared_ptr<const GeoIpMatcher> matcher;
  {
    // The lock covers only the lookup, so a slow load does not hold up callers whose code is
    // cached. Two threads may then build the same matcher, and the later one replaces the equal
    // earlier one.
    std::lock_guard lock(geoip_cache_mutex_);
    if (const auto it = geoip_cache_.find(key); it != geoip_cache_.end()) matcher = it->second;
  }
  if (!matcher) {
    auto table = geoip_table_.get(
        path().home_dir(), [&] { return path().geoip_dat(); }, table_loader<GeoIpTable, GeoIpError>(decode_geoip_list));
    if (!table) return std::unexpected(std::move(table.error()));
    if (!(*table)->contains(key)) return std::unexpected(GeoIpError{GeoIpError::Kind::NotFound, key});
    const auto records = (*table)->records(key);
    auto set = build_geoip_cidr_set(records);
    if (!set) return std::unexpected(GeoIpError{GeoIpError::Kind::Load, std::move(set.error())});
    matcher = std::make_shared<const CidrGeoIpMatcher>(std::move(*set));
    std::lock_guard lock(geoip_cache_mutex_);
    geoip_cache_.insert_or_assign(key, matcher);
  }
  // Only the plain matcher is cached; "cn" and "!cn" share it, and the wrapper is made anew for
  // each call.
  if (negate) return std::make_shared<const NegatedGeoIpMatcher>(std::move(matcher));
  return matcher;
}

std::expected<std::shared_ptr<const GeoSiteMatcher>, GeoSiteError> GeoData::load_geosite_matcher(
    std::string_view code) {
  if (code.empty()) return std::unexpected(GeoSiteError{GeoSiteError::Kind::EmptyCode, {}});
  const bool negate = code.front() == '!';
  if (negate) code.remove_prefix(1);
  if (code.empty()) return std::unexpected(GeoSiteError{GeoSiteError::Kind::EmptyCode, {}});
  const std::string lowered = routing::lowercase_chars(code);

  // "Google@CN@ads" becomes list "google" with wanted attributes "cn" and "ads", and the cache key
  // "google@cn,ads". Blank attributes are dropped, so "google@" is the same as "google". The order
  // is kept, so "google@ads@cn" has an entry of its own.
  const auto pieces = base::split(lowered, '@');
  const std::string list_name(base::trim_unicode_space(pieces.front()));
  std::vector<std::string> wanted;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::string attr = routing::lowercase_chars(base::trim_unicode_space(pieces[i]));
    if (!attr.empty()) wanted.push_back(std::move(attr));
  }
  // Catches input such as "@cn", which has attributes but no list.
  if (list_name.empty()) return std::unexpected(GeoSiteError{GeoSiteError::Kind::EmptyListName, lowered});
  std::string key = list_name;
  for (std::size_t i = 0; i < wanted.size(); ++i) key += (i == 0 ? "@" : ",") + wanted[i];

  std::shared_ptr<const GeoSiteMatcher> matcher;
  {
    std::lock_guard lock(geosite_cache_mutex_);
    if (const auto it = geosite_cache_.find(key); it != geosite_cache_.end()) matcher = it->second;
  }
  if (!matcher) {
    auto table = geosite_table_.get(
        path().home_dir(), [&] { return path().geosite_dat(); },
        table_loader<GeoSiteTable, GeoSiteError>(decode_geosite_list));
    if (!table) return std::unexpected(std::move(table.error()));
    // The table knows only list names; the key with attributes belongs to the matcher cache.
    if (!(*table)->contains(list_name))
      return std::unexpected(GeoSiteError{GeoSiteError::Kind::ListNotFound, list_name});
    auto records = (*table)->records(list_name);
    if (!wanted.empty()) {
      // A domain stays only if it carries every wanted attribute: with "cn" and "ads" wanted, one
      // marked only "cn" goes. `records` is a fresh copy, so the filter does not touch the table.
      std::erase_if(records, [&](const DomainRecord& rec) {
        if (rec.attributes.empty()) return true;
        for (const auto& want : wanted) {
          // The wanted names are lower-cased but the file's attributes keep their own case, hence
          // the comparison without case.
          const bool has =
              std::ranges::any_of(rec.attributes, [&](const std::string& a) { return base::ascii_iequals(a, want); });
          if (!has) return true;
        }
        return false;
      });
    }
    auto built = build_geosite_matcher(records);
    if (!built) return std::unexpected(GeoSiteError{GeoSiteError::Kind::Matcher, std::move(built.error())});
    matcher = std::move(*built);
    std::lock_guard lock(geosite_cache_mutex_);
    geosite_cache_.insert_or_assign(key, matcher);
  }
  if (negate) return std::make_shared<const NegatedGeoSiteMatcher>(std::move(matcher));
  return matcher;
}

void GeoData::invalidate_geoip_caches() {
  // The table goes first. Were the matchers dropped before it, a load between the two steps could
  // refill the cache from the old table.
  geoip_table_.clear();
  // Destroyed after the lock is released, so freeing the old matchers does not hold up lookups.
  KeyedMap<std::shared_ptr<const GeoIpMatcher>> old;
  std::lock_guard lock(geoip_cache_mutex_);
  old.swap(geoip_cache_);
}

void GeoData::invalidate_geosite_caches() {
  geosite_table_.clear();
  KeyedMap<std::shared_ptr<const GeoSiteMatcher>> old;
  std::lock_guard lock(geosite_cache_mutex_);
  old.swap(geosite_cache_);
}

std::expected<std::shared_ptr<const MmdbReader>, GeoUnavailable> GeoData::open_mmdb_reader(MmdbSlot& slot,
                                                                                           bool country) {
  const std::string label = country ? "GEOIP" : "ASN";
  auto reader = slot.slot.get(
      path().home_dir(), [&] { return country ? path().mmdb() : path().asn(); },
      [&](const std::string& path,
          std::expected<std::vector<std::uint8_t>, std::string> bytes) -> std::expected<MmdbReader, GeoUnavailable> {
        if (!bytes) return std::unexpected(GeoUnavailable{path, label, bytes.error()});
        auto r = MmdbReader::from_bytes(std::move(*bytes));
        if (!r) return std::unexpected(GeoUnavailable{path, label, r.error().text()});
        return std::move(*r);
      });
  // exchange() lets just one failing caller per slot print the line, even when several fail at
  // once. Clearing the slot does not reset the flag, but the error is still returned each time.
  if (!reader && !slot.warned.exchange(true)) {
    const std::string line = reader.error().text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return reader;
}

std::expected<std::shared_ptr<const MmdbReader>, GeoUnavailable> GeoData::open_country_mmdb() {
  return open_mmdb_reader(country_, true);
}

std::expected<std::shared_ptr<const MmdbReader>, GeoUnavailable> GeoData::open_asn_mmdb() {
  return open_mmdb_reader(asn_, false);
}

void GeoData::clear_country_mmdb_cache() { country_.slot.clear(); }
// Drops only the ASN reader; the country reader has its own function above.
void GeoData::clear_mmdb_cache() { asn_.slot.clear(); }

}  // namespace vexa::geodata
