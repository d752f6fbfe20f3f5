// The connections document on the wire without ever holding it whole: with
// thousands of tunnels it runs to megabytes, and writing it into fresh
// memory on every request costs more in page faults than the JSON itself.
// It is measured first, then written part by part through buffers kept
// from one answer to the next. Measuring, making the parts and letting go
// of the snapshot run on the blocking pool, and over a kernel socket the
// sends do too, so the worker that also serves tunnels only hands the work
// over and waits while the socket is full.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "controller/connections_json.hpp"
#include "controller/http.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "statistic/tracker.hpp"

namespace vexa::controller {

// What one part of the document holds at least (the last may hold less).
// Two are held at once, and they stay in memory between answers. A part is
// copied from the records' kept texts, so even small ones are quick to make.
inline constexpr std::size_t kConnectionsPart = 128 * 1024;

// A measured document and its first part.
struct ConnectionsBody {
  std::shared_ptr<ConnectionsDocument> doc;
  std::shared_ptr<std::string> first;
  std::size_t size = 0;  // of the whole document
};

// Snapshots `tracker`, measures its document and makes the first part, on
// the pool; none when that failed (an allocation).
io::Task<std::optional<ConnectionsBody>> measured_off_worker(std::shared_ptr<io::Spawner> pool,
                                                             std::shared_ptr<statistic::TrackerManager> tracker);

// Writes the whole body to `conn`: over a bare kernel socket each part is
// made and sent by the same pool job; otherwise each further part is made
// on the pool while the worker sends the one before. False when a part
// could not be made or written.
io::Task<bool> write_in_parts(io::StreamConn& conn, std::shared_ptr<io::Spawner> pool, ConnectionsBody body);

// The body for a Response.
PartedBody parted_body(std::shared_ptr<io::Spawner> pool, ConnectionsBody body);

}  // namespace vexa::controller
