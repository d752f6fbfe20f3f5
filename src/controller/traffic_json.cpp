/*
 * Builds the JSON documents of the traffic and memory streams, each ended by a line feed. Traffic
 * figures come straight from the tracker. A memory figure starts as the text of a small file,
 * becomes a page count, then bytes, and passes through the tracker's memory cell on its way into
 * the document. A step that fails yields none, which leaves that cell as it was.
 */
#include "controller/traffic_json.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

#include "controller/json.hpp"

namespace vexa::controller {
namespace {

constexpr std::size_t kDocumentCapacity = 128;

// The file is a few dozen bytes; one read into the stack, no stream object.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 512> buf{};
  std::size_t got = 0;
  bool ok = true;
  // A read may return less than asked or be interrupted by a signal, so the loop goes on until end
  // of file, an error or a full buffer; text past 512 bytes is left out.
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return std::string(buf.data(), got);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string traffic_json(const statistic::TrackerManager& tracker) {
  const statistic::Traffic t = tracker.traffic();
  std::string out;
  out.reserve(kDocumentCapacity);
  // The cells count bytes in unsigned words; the document's numbers are
  // signed 64-bit, which no byte count since start reaches.
  JsonWriter w(out);
  w.begin_object()
      .member("up", static_cast<std::int64_t>(t.up))
      .member("down", static_cast<std::int64_t>(t.down))
      .member("upTotal", static_cast<std::int64_t>(t.up_total))
      .member("downTotal", static_cast<std::int64_t>(t.down_total))
      .end_object();
  out.push_back('\n');
  return out;
}

std::optional<std::uint64_t> statm_resident_pages(std::string_view statm) {
  std::size_t i = 0;
  // At the end of the text this gives an empty view, so a text with fewer than two fields ends as
  // none below.
  auto next_field = [&]() -> std::string_view {
    while (i < statm.size() && is_space(statm[i])) ++i;
    const std::size_t start = i;
    while (i < statm.size() && !is_space(statm[i])) ++i;
    return statm.substr(start, i - start);
  };
  (void)next_field();
  std::string_view field = next_field();
  // One plus sign is dropped because from_chars takes none: "+12" gives 12, "++12" gives none.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty() || field.front() == '-' || field.front() == '+') return std::nullopt;
  std::uint64_t pages = 0;
  const auto r = std::from_chars(field.data(), field.data() + field.size(), pages);
  if (r.ec != std::errc{} || r.ptr != field.data() + field.size()) return std::nullopt;
  return pages;
}

std::optional<std::uint64_t> resident_bytes(const MemorySource& source) {
  const auto text = read_small_file(source.statm_path);
  if (!text) return std::nullopt;
  const auto pages = statm_resident_pages(*text);
  if (!pages) return std::nullopt;
  std::uint64_t page = source.page_size;
  if (page == 0) {
    const long sys = ::sysconf(_SC_PAGESIZE);
    page = sys > 0 ? static_cast<std::uint64_t>(sys) : 0;
  }
  if (page == 0) return std::nullopt;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Dividing first tests for overflow without causing it: 2560 pages of 4096 bytes give 10485760,
  // while a product past 64 bits becomes the maximum.
  return *pages > max / page ? max : *pages * page;
}

std::string memory_document(bool& first, statistic::TrackerManager& tracker, std::optional<std::uint64_t> measured) {
  // Storing comes before the zeroing below, so a first document that reports 0 still leaves its
  // reading for later ones.
  if (measured) tracker.store_memory(*measured);
  std::uint64_t inuse = tracker.memory();
  if (first) {
    inuse = 0;
    first = false;
  }
  std::string out;
  out.reserve(kDocumentCapacity);
  JsonWriter w(out);
  w.begin_object().member("inuse", inuse).member("oslimit", std::uint64_t{0}).end_object();
  out.push_back('\n');
  return out;
}

std::string memory_json(bool& first, statistic::TrackerManager& tracker, const MemorySource& source) {
  return memory_document(first, tracker, resident_bytes(source));
}

std::optional<std::uint64_t> SharedResidentReading::bytes() {
  std::lock_guard lock(mutex_);
  // The clock is read once the lock is held, so a caller that waited compares a time no earlier
  // than taken_ and can use the reading just made. With a reuse of 100 ms, a reading serves a call
  // 99 ms later but not one at 100 ms.
  const auto now = std::chrono::steady_clock::now();
  if (last_ && now - taken_ < reuse_) return last_;
  // Read under the lock: streams that come meanwhile wait for this reading
  // rather than making their own.
  last_ = resident_bytes(source_);
  taken_ = now;
  return last_;
}

}  // namespace vexa::controller
