// The connections document: every tracked connection with its metadata and
// counters, the traffic totals and the last memory figure.
#pragma once

#include <string>

#include "controller/json.hpp"
#include "statistic/tracker.hpp"

namespace vexa::controller {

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
