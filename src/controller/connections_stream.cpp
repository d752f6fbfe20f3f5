#include "controller/connections_stream.hpp"

#include <string>

#include "proto/stream_io.hpp"

namespace vexa::controller {

io::Task<std::shared_ptr<ConnectionsDocument>> measured_off_worker(std::shared_ptr<io::Spawner> pool,
                                                                   std::shared_ptr<statistic::TrackerManager> tracker) {
  // The job owns its result: a request cut while it runs leaves nothing the
  // job still touches. A job that throws leaves it null.
  auto out = std::make_shared<std::shared_ptr<ConnectionsDocument>>();
  // Named: co_await temporaries.
  std::move_only_function<void()> job = [tracker = std::move(tracker), out] {
    auto doc = std::make_shared<ConnectionsDocument>(tracker->snapshot());
    (void)doc->measure();
    *out = std::move(doc);
  };
  co_await pool->spawn_blocking(std::move(job));
  co_return std::move(*out);
}

io::Task<bool> write_in_parts(io::StreamConn& conn, std::shared_ptr<io::Spawner> pool,
                              std::shared_ptr<ConnectionsDocument> doc) {
  // One record past the part's size is the usual overshoot.
  auto part = std::make_shared<std::string>();
  part->reserve(kConnectionsPart + 4096);
  while (!doc->done()) {
    auto made = std::make_shared<bool>(false);
    // Named: co_await temporaries.
    std::move_only_function<void()> job = [doc, part, made] {
      part->clear();
      doc->write_next(*part, kConnectionsPart);
      *made = true;
    };
    co_await pool->spawn_blocking(std::move(job));
    if (!*made) co_return false;
    const base::ConstByteSpan bytes(reinterpret_cast<const std::uint8_t*>(part->data()), part->size());
    if (!co_await proto::write_all(conn, bytes)) co_return false;
  }
  co_return true;
}

PartedBody parted_body(std::shared_ptr<io::Spawner> pool, std::shared_ptr<ConnectionsDocument> doc) {
  PartedBody body;
  body.size = doc->measure();
  body.write = [pool = std::move(pool), doc = std::move(doc)](io::StreamConn& conn) {
    return write_in_parts(conn, pool, doc);
  };
  return body;
}

}  // namespace vexa::controller
