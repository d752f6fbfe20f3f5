// The connections document on the wire without ever holding it whole: with
// thousands of tunnels it runs to megabytes, and writing it into fresh
// memory on every request costs more in page faults than the JSON itself.
// It is measured first, then written part by part through one small buffer
// that is reused. Both steps run on the blocking pool, so the worker that
// also serves tunnels only sends.
#pragma once

#include <cstddef>
#include <memory>

#include "controller/connections_json.hpp"
#include "controller/http.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "statistic/tracker.hpp"

namespace vexa::controller {

// What one part of the document holds at least (the last may hold less).
inline constexpr std::size_t kConnectionsPart = 256 * 1024;

// Snapshots `tracker` and measures its document on the pool; null when
// that failed (an allocation).
io::Task<std::shared_ptr<ConnectionsDocument>> measured_off_worker(std::shared_ptr<io::Spawner> pool,
                                                                   std::shared_ptr<statistic::TrackerManager> tracker);

// Writes what is left of `doc` to `conn`, each part made on the pool; false
// when a part could not be made or written.
io::Task<bool> write_in_parts(io::StreamConn& conn, std::shared_ptr<io::Spawner> pool,
                              std::shared_ptr<ConnectionsDocument> doc);

// The body of a measured document, for a Response.
PartedBody parted_body(std::shared_ptr<io::Spawner> pool, std::shared_ptr<ConnectionsDocument> doc);

}  // namespace vexa::controller
