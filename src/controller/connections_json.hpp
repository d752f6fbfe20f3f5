// The connections document: every tracked connection with its metadata and
// counters, the traffic totals and the last memory figure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controller/json.hpp"
#include "statistic/tracker.hpp"

namespace vexa::controller {

// One snapshot's document, written whole or in parts. The counters are
// read once, here, so the length measured holds for every part written
// later; the records themselves do not change after registration.
class ConnectionsDocument {
 public:
  explicit ConnectionsDocument(statistic::TrackerSnapshot snapshot);

  // The exact length of the document, line feed included. Each record's
  // fixed text is made here if no listing made it before, and kept with the
  // record: later documents only format the counters.
  std::size_t measure();
  // Appends the next part to `out`: whole records until `out` has grown by
  // at least `want` (> 0) bytes or the document has ended.
  void write_next(std::string& out, std::size_t want);
  bool done() const { return done_; }
  // The rest of the document at once.
  std::string whole();

 private:
  // What the document reads of each record, in one pass over them.
  struct Counters {
    std::uint64_t upload;
    std::uint64_t download;
    const statistic::RenderedText* fixed;  // null until made
  };
  // The record's fixed text, made if need be; null when it cannot be kept.
  const statistic::RenderedText* fixed(std::size_t i);
  void write_record(std::string& out, std::size_t i);

  statistic::TrackerSnapshot snapshot_;
  std::vector<Counters> counters_;
  std::string head_;  // up to the list's "[" (or null)
  std::string tail_;  // from the list's "]" on
  std::optional<std::size_t> size_;
  std::size_t next_ = 0;
  bool head_written_ = false;
  bool done_ = false;
};

// {"downloadTotal":…,"uploadTotal":…,"connections":[…]|null,"memory":…}
// and a line feed. "connections" is null, not [], when nothing is tracked.
std::string write_connections_json(const statistic::TrackerSnapshot& snapshot);

// One connection's "metadata" object.
void write_metadata_json(JsonWriter& w, const statistic::TrackedMetadata& md);

// Takes a snapshot of `tracker` and writes its document.
std::string connections_json(const statistic::TrackerManager& tracker);

// DELETE /connections and /connections/{id}: close and forget the outcome
// (the answer is 204 either way). The tracker closes after its table lock
// is released.
void close_all_connections(statistic::TrackerManager& tracker);
void close_connection(statistic::TrackerManager& tracker, std::string_view id);

}  // namespace vexa::controller
