#include "controller/stream_routes.hpp"

#include "controller/connections_json.hpp"
#include "controller/stream_push.hpp"
#include "controller/stream_query.hpp"

namespace vexa::controller {
namespace {

using Kind = StreamAnswer::Kind;
using std::chrono::milliseconds;

constexpr milliseconds kGraphPeriod{1000};

// The sink a stream writes through: frames after an upgrade, chunks on a
// plain request.
template <class Sink>
io::Task<void> run_periodic(io::StreamConn& conn, StreamServices services, milliseconds period, bool immediate,
                            StreamRoute route) {
  Sink sink(conn);
  MessageBuilder build;
  switch (route) {
    case StreamRoute::Connections:
      build = [t = services.tracker] { return std::optional<std::string>(connections_json(*t)); };
      break;
    case StreamRoute::Traffic:
      build = [t = services.tracker] { return std::optional<std::string>(traffic_json(*t)); };
      break;
    case StreamRoute::Memory:
      build = [t = services.tracker, src = services.memory_source, first = true]() mutable {
        return std::optional<std::string>(memory_json(first, *t, src));
      };
      break;
    case StreamRoute::Logs: co_return;
  }
  co_await push_on_interval(sink, *services.runtime, period, immediate, std::move(build));
}

template <class Sink>
io::Task<void> run_logs(io::StreamConn& conn, std::optional<LogReceiver> receiver, StreamServices services,
                        LogStreamOptions options) {
  Sink sink(conn);
  // An upgraded stream subscribes once it holds the socket; what was logged
  // before is not delivered.
  if (!receiver) receiver.emplace(services.logs->subscribe(*services.runtime));
  co_await forward_logs(sink, std::move(*receiver), options, *services.clock);
}

// The invalid interval of an upgrade: the socket goes at once, no message.
io::Task<void> drop_at_once(io::StreamConn& conn) {
  (void)conn.close();
  co_return;
}

StreamAnswer upgrade_answer(const WsUpgrade& upgrade, StreamTask run) {
  StreamAnswer a;
  a.kind = Kind::Upgrade;
  a.switch_answer = switch_answer(upgrade);
  a.status = a.switch_answer.status;
  a.run = std::move(run);
  return a;
}

StreamAnswer plain_stream(StreamTask run) {
  StreamAnswer a;
  a.kind = Kind::PlainStream;
  a.status = 200;
  a.run = std::move(run);
  return a;
}

}  // namespace

StreamServices StreamServices::process(std::shared_ptr<io::Runtime> runtime) {
  StreamServices s;
  s.tracker = statistic::TrackerManager::global();
  s.runtime = std::move(runtime);
  s.logs = &LogHub::global();
  s.clock = std::make_shared<base::SystemWallClock>();
  return s;
}

StreamAnswer answer_stream(StreamRoute route, const RequestHeadView& head, std::optional<std::string_view> raw_query,
                           const StreamServices& services) {
  const WsRequest request = detect_ws_upgrade(head);

  if (route == StreamRoute::Logs) {
    // A bad level is refused whatever kind of request carries it.
    const auto options = parse_log_options(raw_query);
    if (!options) {
      StreamAnswer a;
      a.kind = Kind::BodyInvalid;
      a.status = 400;
      a.body = std::string(kBodyInvalidJson);
      return a;
    }
    if (is_refused(request)) return {};
    if (is_plain(request)) {
      // Subscribed now, while the head is answered, so the body misses
      // nothing logged after the request.
      return plain_stream([r = services.logs->subscribe(*services.runtime), services, o = *options](
                              io::StreamConn& conn) mutable {
        return run_logs<ChunkedSink>(conn, std::move(r), std::move(services), o);
      });
    }
    return upgrade_answer(std::get<WsUpgrade>(request), [services, o = *options](io::StreamConn& conn) mutable {
      return run_logs<WsTextSink>(conn, std::nullopt, std::move(services), o);
    });
  }

  if (is_refused(request)) return {};

  if (route == StreamRoute::Connections) {
    if (is_plain(request)) {
      StreamAnswer a;
      a.kind = Kind::Document;
      a.status = 200;
      a.body = connections_json(*services.tracker);
      return a;
    }
    const auto period = parse_interval(raw_query);
    if (!period) return upgrade_answer(std::get<WsUpgrade>(request), drop_at_once);
    return upgrade_answer(std::get<WsUpgrade>(request), [services, p = *period](io::StreamConn& conn) mutable {
      return run_periodic<WsTextSink>(conn, std::move(services), p, true, StreamRoute::Connections);
    });
  }

  // Traffic and memory: one document a second, the first one second in, as
  // frames or as chunks.
  if (is_plain(request)) {
    return plain_stream([services, route](io::StreamConn& conn) mutable {
      return run_periodic<ChunkedSink>(conn, std::move(services), kGraphPeriod, false, route);
    });
  }
  return upgrade_answer(std::get<WsUpgrade>(request), [services, route](io::StreamConn& conn) mutable {
    return run_periodic<WsTextSink>(conn, std::move(services), kGraphPeriod, false, route);
  });
}

std::string plain_stream_head(std::span<const HeaderField> extra) {
  std::string out = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n";
  for (const auto& h : extra) out.append(h.name).append(": ").append(h.value).append("\r\n");
  out.append("\r\n");
  return out;
}

}  // namespace vexa::controller
