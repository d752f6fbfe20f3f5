// The four live-stream routes: GET /connections, /traffic, /memory and
// /logs. Each decides its whole answer from the request head; when the
// answer goes on as a stream, the HTTP server writes the head, hands the
// connection over and runs the returned task on it.
//
// What the server must do with a StreamAnswer:
//   Refused        400, no body
//   BodyInvalid    400 {"message":"Body invalid"}
//   Document       200 content-type application/json with the parted body
//                  of `document_of`'s connections document
//   PlainStream    200 content-type application/json, transfer-encoding
//                  chunked, no length; then run(conn) writes the chunks
//                  (over HTTP/2, whose frames delimit the body, the bare
//                  documents)
//   Upgrade        `switch_answer` (101 and its three headers); then
//                  run(conn) writes the frames
// The task ends when a send fails; the server may cut it (at stop) by
// aborting the task or closing the connection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/unix_time.hpp"
#include "controller/http.hpp"
#include "controller/logs_hub.hpp"
#include "controller/shared_ticker.hpp"
#include "controller/traffic_json.hpp"
#include "controller/ws_handshake.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "statistic/tracker.hpp"

namespace vexa::controller {

enum class StreamRoute : std::uint8_t { Connections, Traffic, Memory, Logs };

// The process-wide parts the streams read; tests build their own.
struct StreamServices {
  std::shared_ptr<statistic::TrackerManager> tracker;
  std::shared_ptr<io::Runtime> runtime;
  LogHub* logs = nullptr;
  std::shared_ptr<const base::WallClock> clock;
  MemorySource memory_source;
  // Shared by the memory streams; none: each document reads
  // `memory_source` itself.
  std::shared_ptr<SharedResidentReading> resident;
  // Where the traffic and memory streams share their ticks; none: each
  // stream gets a board of its own.
  std::shared_ptr<TickerBoard> tickers;

  // The tracker and the log hub of the process, on the given runtime.
  static StreamServices process(std::shared_ptr<io::Runtime> runtime,
                                std::shared_ptr<const base::WallClock> clock = nullptr);
};

// Runs on the handed-over connection, which stays valid until it returns.
using StreamTask = std::move_only_function<io::Task<void>(io::StreamConn&)>;

struct StreamAnswer {
  enum class Kind : std::uint8_t { Refused, BodyInvalid, Document, PlainStream, Upgrade };
  Kind kind = Kind::Refused;
  std::uint16_t status = kWsRefusedStatus;
  // Document: the tracker whose document the caller measures off the
  // network worker, then sends as `parted`.
  std::shared_ptr<statistic::TrackerManager> document_of;
  std::optional<PartedBody> parted;
  SwitchAnswer switch_answer;
  StreamTask run;
};

StreamAnswer answer_stream(StreamRoute route, const RequestHeadView& head, std::optional<std::string_view> raw_query,
                           const StreamServices& services);

// The answer as the controller's server sends it.
Response to_response(StreamAnswer answer);

}  // namespace vexa::controller
