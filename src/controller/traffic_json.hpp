// The documents of the traffic and memory streams, one a second.
#pragma once

#include <cstdint>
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

// {"inuse":…,"oslimit":0} and a line feed. Measures the resident size and,
// when that works, stores it in the tracker's memory cell; reports the cell
// (so a failed read repeats the last figure), except that the first document
// of a stream (`first` set, then cleared) reports 0.
std::string memory_json(bool& first, statistic::TrackerManager& tracker, const MemorySource& source = {});

}  // namespace vexa::controller
