#include "controller/stream_routes.hpp"

#include "controller/connections_json.hpp"
#include "controller/connections_stream.hpp"
#include "controller/stream_push.hpp"
#include "controller/render.hpp"
#include "controller/routes.hpp"
#include "controller/stream_query.hpp"

namespace vexa::controller {
namespace {

using Kind = StreamAnswer::Kind;
using std::chrono::milliseconds;

constexpr milliseconds kGraphPeriod{1000};

// The sink a stream writes through: frames after an upgrade, chunks on a
// plain request.
template <class Sink>
io::Task<void> run_periodic(io::StreamConn& conn, StreamServices services, milliseconds period, StreamRoute route) {
  Sink sink(conn);
  if (!services.tickers) services.tickers = std::make_shared<TickerBoard>();
  switch (route) {
    case StreamRoute::Traffic: {
      std::function<std::string()> build = [t = services.tracker] { return traffic_json(*t); };
      co_await services.tickers->push(sink, services.runtime, TickedDocument::Traffic, period, std::move(build));
      break;
    }
    case StreamRoute::Memory: {
      // The first document of a stream reports no use; the tick's own
      // build still stores the reading.
      bool first = true;
      std::optional<std::string> zero = memory_document(first, *services.tracker, std::nullopt);
      std::function<std::string()> build = [t = services.tracker, src = services.memory_source,
                                            shared = services.resident] {
        bool later = false;
        return memory_document(later, *t, shared ? shared->bytes() : resident_bytes(src));
      };
      co_await services.tickers->push(sink, services.runtime, TickedDocument::Memory, period, std::move(build),
                                      std::move(zero));
      break;
    }
    case StreamRoute::Connections:
    case StreamRoute::Logs: break;
  }
}

// One connections document as one frame, as GET sends it: measured off the
// worker, then written in parts, never held whole.
io::Task<bool> send_connections(WsTextSink& sink, const StreamServices& services) {
  auto measured = co_await measured_off_worker(services.runtime, services.tracker);
  if (!measured) co_return false;
  const PartedBody body = parted_body(services.runtime, std::move(*measured));
  auto sent = co_await sink.send_parted(body);
  co_return static_cast<bool>(sent);
}

io::Task<void> run_connections(io::StreamConn& conn, StreamServices services, milliseconds period) {
  WsTextSink sink(conn);
  // The step runs only while this frame waits on it.
  PushStep step = [&sink, &services] { return send_connections(sink, services); };
  co_await step_on_interval(*services.runtime, period, true, std::move(step));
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

template <class Sink>
StreamTask periodic_task(StreamServices services, milliseconds period, StreamRoute route) {
  return [services = std::move(services), period, route](io::StreamConn& conn) mutable {
    return run_periodic<Sink>(conn, std::move(services), period, route);
  };
}

template <class Sink>
StreamTask logs_task(std::optional<LogReceiver> receiver, StreamServices services, LogStreamOptions options) {
  return [r = std::move(receiver), services = std::move(services), options](io::StreamConn& conn) mutable {
    return run_logs<Sink>(conn, std::move(r), std::move(services), options);
  };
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

StreamServices StreamServices::process(std::shared_ptr<io::Runtime> runtime,
                                       std::shared_ptr<const base::WallClock> clock) {
  StreamServices s;
  s.tracker = statistic::TrackerManager::global();
  s.runtime = std::move(runtime);
  s.logs = &LogHub::global();
  s.clock = clock ? std::move(clock) : std::make_shared<base::SystemWallClock>();
  static const auto resident = std::make_shared<SharedResidentReading>();
  s.resident = resident;
  s.tickers = std::make_shared<TickerBoard>();
  return s;
}

StreamAnswer answer_stream(StreamRoute route, const RequestHeadView& head, std::optional<std::string_view> raw_query,
                           const StreamServices& services) {
  const WsRequest request = detect_ws_upgrade(head);
  // HTTP/2 delimits the body's documents with its own frames.
  const bool framed = head.major >= 2;

  if (route == StreamRoute::Logs) {
    // A bad level is refused whatever kind of request carries it.
    const auto options = parse_log_options(raw_query);
    if (!options) {
      StreamAnswer a;
      a.kind = Kind::BodyInvalid;
      a.status = 400;
      return a;
    }
    if (is_refused(request)) return {};
    if (is_plain(request)) {
      // Subscribed now, while the head is answered, so the body misses
      // nothing logged after the request.
      auto receiver = services.logs->subscribe(*services.runtime);
      return plain_stream(framed ? logs_task<BodySink>(std::move(receiver), services, *options)
                                 : logs_task<ChunkedSink>(std::move(receiver), services, *options));
    }
    return upgrade_answer(std::get<WsUpgrade>(request), logs_task<WsTextSink>(std::nullopt, services, *options));
  }

  if (is_refused(request)) return {};

  if (route == StreamRoute::Connections) {
    if (is_plain(request)) {
      StreamAnswer a;
      a.kind = Kind::Document;
      a.status = 200;
      a.document_of = services.tracker;
      return a;
    }
    const auto period = parse_interval(raw_query);
    if (!period) return upgrade_answer(std::get<WsUpgrade>(request), drop_at_once);
    StreamTask run = [services, period = *period](io::StreamConn& conn) mutable {
      return run_connections(conn, std::move(services), period);
    };
    return upgrade_answer(std::get<WsUpgrade>(request), std::move(run));
  }

  // Traffic and memory: one document a second, the first one second in, as
  // frames, chunks or bare documents.
  if (is_plain(request)) {
    return plain_stream(framed ? periodic_task<BodySink>(services, kGraphPeriod, route)
                               : periodic_task<ChunkedSink>(services, kGraphPeriod, route));
  }
  return upgrade_answer(std::get<WsUpgrade>(request), periodic_task<WsTextSink>(services, kGraphPeriod, route));
}

Response to_response(StreamAnswer answer) {
  switch (answer.kind) {
    case Kind::Refused: return empty_response(kWsRefusedStatus);
    case Kind::BodyInvalid: return render_error(400, kBodyInvalid);
    case Kind::Document: {
      Response r;
      r.set("content-type", std::string(kJsonType));
      r.parted = std::move(answer.parted);
      return r;
    }
    case Kind::PlainStream:
    case Kind::Upgrade: break;
  }
  Response r;
  r.status = answer.status;
  if (answer.kind == Kind::PlainStream) {
    r.set("content-type", std::string(kJsonType));
    r.set("transfer-encoding", "chunked");
  } else {
    for (std::size_t i = 0; i < answer.switch_answer.header_count; ++i) {
      const auto& [name, value] = answer.switch_answer.headers[i];
      r.set(std::string(name), value);
    }
  }
  // The server's takeover is copyable; the stream runs once.
  auto run = std::make_shared<StreamTask>(std::move(answer.run));
  r.takeover = [run](Handoff h) -> io::Task<void> { return (*run)(h.conn); };
  return r;
}

namespace {

RequestHeadView head_view(const Request& req, std::vector<HeaderField>& fields) {
  fields.clear();
  fields.reserve(req.headers.size());
  for (const auto& [name, value] : req.headers) fields.push_back({name, value});
  RequestHeadView head;
  head.method = req.method;
  head.major = static_cast<std::uint8_t>(req.version / 10);
  head.minor = static_cast<std::uint8_t>(req.version % 10);
  head.headers = fields;
  return head;
}

Handler stream_handler(StreamRoute route, StreamServices services) {
  return [route, services](const Request& req, const Params&) -> io::Task<Response> {
    std::vector<HeaderField> fields;
    StreamAnswer answer = answer_stream(route, head_view(req, fields), req.query(), services);
    if (answer.document_of) {
      // As on the stream: megabytes with thousands of connections, so not
      // on the worker that also serves tunnels.
      auto measured = co_await measured_off_worker(services.runtime, std::move(answer.document_of));
      // Only a failed allocation leaves no document.
      if (!measured) co_return empty_response(500);
      answer.parted = parted_body(services.runtime, std::move(*measured));
    }
    co_return to_response(std::move(answer));
  };
}

// Other methods on a stream path: a WebSocket handshake gets the refusal
// (400, no body) as any handshake that fails its checks; anything else the
// 405 the path would give without this entry.
Handler other_method_handler(StreamRoute route, StreamServices services, std::string allow) {
  return [route, services, allow](const Request& req, const Params& params) -> io::Task<Response> {
    if (req.header("upgrade") == std::optional<std::string_view>("websocket")) {
      std::vector<HeaderField> fields;
      co_return to_response(answer_stream(route, head_view(req, fields), req.query(), services));
    }
    Response r = empty_response(405);
    r.set("allow", allow);
    co_return r;
  };
}

}  // namespace

void add_stream_routes(RouteTable& top, const RouteContextPtr& context) {
  const StreamServices s = StreamServices::process(context->services.runtime, context->services.clock);
  for (const auto& [path, route] : {std::pair{"/traffic", StreamRoute::Traffic},
                                    std::pair{"/memory", StreamRoute::Memory}, std::pair{"/logs", StreamRoute::Logs}}) {
    top.add("GET", path, stream_handler(route, s));
    top.add("POST", path, other_method_handler(route, s, "GET,HEAD"));
  }
}

RouteTable connections_routes(const RouteContextPtr& context) {
  const StreamServices s = StreamServices::process(context->services.runtime, context->services.clock);
  RouteTable t;
  t.add("GET", "/", stream_handler(StreamRoute::Connections, s));
  t.add("DELETE", "/", [tracker = s.tracker](const Request&, const Params&) -> io::Task<Response> {
    close_all_connections(*tracker);
    co_return empty_response(204);
  });
  t.add("DELETE", "/{id}", [tracker = s.tracker](const Request&, const Params& params) -> io::Task<Response> {
    close_connection(*tracker, params.get("id"));
    co_return empty_response(204);
  });
  t.add("POST", "/", other_method_handler(StreamRoute::Connections, s, "GET,HEAD,DELETE"));
  return t;
}

}  // namespace vexa::controller
