/*
 * Opens the requests that carry one stream and wraps them as a single connection. dial_direct
 * makes HTTP/2 connections of its own, while dial_pooled leases them and retries; both hand two
 * legs to open_stream, which picks an opener by the upload side's mode. One opener uses a single
 * POST for both directions. The other two first get a download GET answered, then tie the upload
 * to it by a shared session id. A leg's lease, or its absence, goes into the resulting connection
 * and decides whether that connection ends the HTTP/2 one.
 */
#include "h2/xhttp/dial.hpp"

#include <boost/asio/this_coro.hpp>
#include <array>
#include <string_view>

#include "h2/request_stream.hpp"
#include "h2/xhttp/packet_up.hpp"
#include "h2/xhttp/request.hpp"
#include "h2/xhttp/stream_up.hpp"

namespace vexa::h2::xhttp {

using base::fail;

io::Task<Result<H2Conn>> connect_h2(io::StreamConnPtr stream) {
  // The addresses are read before the stream is moved into the handshake.
  H2Conn out{.sender = nullptr, .local = stream->local_addr(), .remote = stream->remote_addr()};
  auto conn =
      co_await Connection::handshake(Role::Client, std::move(stream), Settings{.max_frame_size = kCarrierFrameSize});
  if (!conn) co_return fail(base::message("xhttp h2 handshake: " + conn.error().message()));
  out.sender = std::shared_ptr<Connection>(std::move(*conn));
  co_return out;
}

namespace {

// What one opening works with.
struct Opening {
  // The sides are references, so the caller's objects must outlive the opening. The legs are held
  // by value, and open_stream keeps the whole object in its coroutine frame until the opener has
  // finished.
  const Side& upload;
  Leg up;
  const Side& download;
  Leg down;
  rt::RuntimeRandPtr rand;

  RequestSpec spec(const Side& side, const char* method, std::string session, bool grpc) const {
    return {.method = method,
            .host = side.host,
            .base_path = normalize_path(side.path),
            .session_id = std::move(session),
            .headers = side.headers,
            .x_padding_bytes = side.x_padding_bytes,
            .grpc_content_type = grpc,
            .rand = rand.get()};
  }

  // A leg's stream: it keeps the lease, or the connection when it is the
  // stream's own, until it is let go.
  io::StreamConnPtr conn(const StreamPolicy& policy, StreamPtr stream, const Leg& leg, bool response_taken) const {
    // Both cases become a shared pointer to void that keeps its own deleter, so the stream can
    // hold a lease or a connection without knowing which.
    std::shared_ptr<void> carrier = leg.hold ? std::shared_ptr<void>(leg.hold) : std::shared_ptr<void>(leg.conn.sender);
    StreamLinks links{.carrier = std::move(carrier),
                      .ticket = nullptr,
                      .local = up.conn.local,
                      .remote = up.conn.remote,
                      .release_carrier_on_close = true,
                      .response_taken = response_taken};
    return std::make_unique<RequestStreamConn>(policy, std::move(stream), std::move(links));
  }

  // The download GET of the split modes, answered 200 before it counts.
  io::Task<Result<io::StreamConnPtr>> download_get(const std::string& session, std::string_view mode) const {
    const std::string prefix = "xhttp " + std::string(mode) + " download ";
    auto head = build_request(spec(download, "GET", session, false));
    if (!head) co_return fail(head.error());
    // True ends the request with its head, as this GET has no body; the POSTs pass false and stay
    // open for the upload.
    auto get = down.conn.sender->request(std::move(*head), true);
    if (!get) co_return fail(base::message(prefix + "send_request: " + get.error().message()));
    auto response = co_await (*get)->response();
    if (!response) co_return fail(base::message(prefix + "response: " + response.error().message()));
    if (response->status != 200)
      co_return fail(base::message(prefix + "bad status: " + std::to_string(response->status)));
    co_return conn(kXhttpDownload, std::move(*get), down, true);
  }
};

io::Task<Result<io::StreamConnPtr>> open_stream_one(const Opening& o) {
  // An empty session id adds no path segment, so the POST goes to the base path itself: one stream
  // carries both directions and there is nothing to pair.
  auto head = build_request(o.spec(o.upload, "POST", "", !o.upload.no_grpc_header));
  if (!head) co_return fail(head.error());
  auto post = o.up.conn.sender->request(std::move(*head), false);
  if (!post) co_return fail(base::message("xhttp stream-one send_request: " + post.error().message()));
  auto response = co_await (*post)->response();
  if (!response) co_return fail(base::message("xhttp stream-one response: " + response.error().message()));
  // Any 2xx status passes here, whereas download_get takes 200 alone.
  if (response->status < 200 || response->status > 299)
    co_return fail(base::message("xhttp stream-one bad status: " + std::to_string(response->status)));
  co_return o.conn(kXhttpStream, std::move(*post), o.up, true);
}

io::Task<Result<io::StreamConnPtr>> open_stream_up(const Opening& o) {
  const std::string session = random_session_id(*o.rand);
  // The GET comes first and the same session id then goes on the POST. If the GET fails, no upload
  // is opened.
  auto download = co_await o.download_get(session, "stream-up");
  if (!download) co_return fail(download.error());
  auto head = build_request(o.spec(o.upload, "POST", session, !o.upload.no_grpc_header));
  if (!head) co_return fail(head.error());
  auto post = o.up.conn.sender->request(std::move(*head), false);
  if (!post) co_return fail(base::message("xhttp stream-up upload send_request: " + post.error().message()));
  auto upload = o.conn(kXhttpStream, std::move(*post), o.up, false);
  // The upload's answer is not waited for: a refusal only ends the upload.
  static_cast<RequestStreamConn&>(*upload).watch_response();
  co_return std::make_unique<StreamUpConn>(std::move(*download), std::move(upload));
}

io::Task<Result<io::StreamConnPtr>> open_packet_up(const Opening& o) {
  const std::string session = random_session_id(*o.rand);
  auto download = co_await o.download_get(session, "packet-up");
  if (!download) co_return fail(download.error());
  PostTemplate post{.host = o.upload.host,
                    .base_path = normalize_path(o.upload.path),
                    .session_id = session,
                    .headers = o.upload.headers,
                    .x_padding_bytes = o.upload.x_padding_bytes,
                    .rand = o.rand};
  // No POST goes out yet, so an upload head that cannot be built shows up at the first write, not
  // here.
  io::StreamConnPtr out = std::make_unique<PacketUpConn>(
      o.up.conn.sender, std::move(post), o.upload.sc_max_each_post_bytes, std::move(*download), o.up.hold);
  co_return out;
}

struct ModeOpener {
  std::string_view mode;
  io::Task<Result<io::StreamConnPtr>> (*open)(const Opening&);
};

constexpr std::array<ModeOpener, 3> kModes = {{
    {"stream-one", open_stream_one},
    {"stream-up", open_stream_up},
    {"packet-up", open_packet_up},
}};

io::Task<Result<H2Conn>> dial_h2(Connect connect) {
  auto stream = co_await connect();
  // Its text before the cause's: an extended error would read cause first.
  if (!stream) co_return fail(base::message("xhttp reuse dial: " + stream.error().message()));
  co_return co_await connect_h2(std::move(*stream));
}

}  // namespace

io::Task<Result<io::StreamConnPtr>> open_stream(const Side& upload, Leg up, const Side& download, Leg down,
                                                rt::RuntimeRandPtr rand) {
  // The upload side's mode alone is looked at, and matched by exact text: an empty or differently
  // cased mode is refused before any request is sent.
  const auto* opener = std::ranges::find(kModes, std::string_view(upload.mode), &ModeOpener::mode);
  if (opener == kModes.end()) co_return fail(base::message("xhttp mode " + upload.mode + " is not implemented"));
  const Opening o{upload, std::move(up), download, std::move(down), std::move(rand)};
  co_return co_await opener->open(o);
}

io::Task<Result<io::StreamConnPtr>> dial_direct(io::StreamConnPtr main, const Side& upload,
                                                const DownloadSide* download, rt::RuntimeRandPtr rand) {
  io::StreamConnPtr download_stream;
  if (download != nullptr) {
    // The download server is connected before either handshake, so a failure here ends the dial
    // with nothing sent on `main`.
    auto s = co_await download->connect();
    if (!s) co_return fail(s.error());
    download_stream = std::move(*s);
  }
  auto up = co_await connect_h2(std::move(main));
  if (!up) co_return fail(up.error());
  Leg up_leg{.conn = std::move(*up), .hold = nullptr};
  // Both legs are copies of one, so the two directions share a single HTTP/2 connection.
  if (!download_stream) co_return co_await open_stream(upload, up_leg, upload, up_leg, std::move(rand));
  auto down = co_await connect_h2(std::move(download_stream));
  if (!down) co_return fail(down.error());
  // Named, not a temporary in the call: g++ 12 destroys such a temporary
  // argument of a co_await twice.
  Leg down_leg{.conn = std::move(*down), .hold = nullptr};
  co_return co_await open_stream(upload, std::move(up_leg), download->side, std::move(down_leg), std::move(rand));
}

H2Dial pooled_dial(Connect connect) {
  // dial_h2 takes its argument by value: each call copies `connect` into the coroutine frame, so a
  // running dial does not depend on this closure staying alive.
  return [connect = std::move(connect)] { return dial_h2(connect); };
}

io::Task<Result<io::StreamConnPtr>> dial_pooled(ReuseManager& upload_pool, const Side& upload,
                                                ReuseManager* download_pool, const Side& download,
                                                rt::RuntimeRandPtr rand) {
  std::optional<base::BaseError> last;
  // Each attempt leases afresh. A failed acquisition on the second returns its own error in place
  // of the first attempt's; otherwise the last opening error is reported.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto up = co_await upload_pool.acquire();
    if (!up) co_return fail(up.error());
    LeasePtr down;
    if (download_pool != nullptr) {
      auto d = co_await download_pool->acquire();
      if (!d) co_return fail(d.error());
      down = std::move(*d);
    }
    const std::uint64_t up_id = (*up)->id();
    Leg up_leg{.conn = (*up)->conn(), .hold = *up};
    // Without a download pool this leg is a copy of the upload's, lease included, so it must be
    // made before `up_leg` is moved below.
    Leg down_leg = down ? Leg{.conn = down->conn(), .hold = down} : up_leg;
    // The generator is copied, not moved, as a second attempt needs it too.
    auto opened = co_await open_stream(upload, std::move(up_leg), download, std::move(down_leg), rand);
    if (opened) co_return opened;
    // The error does not tell which leg failed, so both connections leave their pools.
    upload_pool.remove(up_id);
    if (down) download_pool->remove(down->id());
    last = std::move(opened.error());
  }
  co_return fail(last ? std::move(*last) : base::message("xhttp pool: dial retries exhausted"));
}

}  // namespace vexa::h2::xhttp
