// The documents of the traffic and memory streams, one a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "statistic/tracker.hpp"

namespace vexa::controller {

// {"up":…,"down":…,"upTotal":…,"downTotal":…} and a line feed, from the
// tracker's four cells.
std::string traffic_json(const statistic::TrackerManager& tracker);

// The resident set in pages, the second field of /proc/self/statm: an
// optional "+" and decimal digits, nothing else, no overflow.
std::optional<std::uint64_t> statm_resident_pages(std::string_view statm);

// Where memory_json reads the process's size; tests point it elsewhere.
struct MemorySource {
  std::string statm_path = "/proc/self/statm";
  // 0 asks the system.
  std::uint64_t page_size = 0;
};

// The resident size in bytes (resident pages times the page size,
// saturating), or none when it cannot be read.
std::optional<std::uint64_t> resident_bytes(const MemorySource& source);

// {"inuse":…,"oslimit":0} and a line feed. Stores `measured`, when there is
// one, in the tracker's memory cell; reports the cell (so a failed read
// repeats the last figure), except that the first document of a stream
// (`first` set, then cleared) reports 0.
std::string memory_document(bool& first, statistic::TrackerManager& tracker, std::optional<std::uint64_t> measured);

// memory_document over a fresh reading of `source`.
std::string memory_json(bool& first, statistic::TrackerManager& tracker, const MemorySource& source = {});

// One reading of the resident size shared by the memory streams that tick
// within `reuse` of each other. Every stream keeps its own one-second
// schedule, so with many dashboards open the readings (an open, a read and
// a close each) came at the rate of all streams together; now at most one
// per `reuse`. A failed reading is not kept: the next call reads again.
class SharedResidentReading {
 public:
  static constexpr std::chrono::milliseconds kDefaultReuse{100};
  explicit SharedResidentReading(MemorySource source = {}, std::chrono::milliseconds reuse = kDefaultReuse)
      : source_(std::move(source)), reuse_(reuse) {}
  std::optional<std::uint64_t> bytes();

 private:
  const MemorySource source_;
  const std::chrono::milliseconds reuse_;
  std::mutex mutex_;
  std::optional<std::uint64_t> last_;
  std::chrono::steady_clock::time_point taken_{};
};

}  // namespace vexa::controller
