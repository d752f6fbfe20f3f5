/*
 * Carries many trojan streams over one smux session on a KCP connection. `mux_dial` takes the live
 * session from the shared slot or makes one, opens a stream on it and writes the target; if that
 * fails, it empties the slot and tries once more. The slot's mutex covers only single reads and
 * writes of the pointer, not the network waits between them.
 */
#include "outbound/trojan/mux.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "io/with_timeout.hpp"
#include "proto/trojan/trojan.hpp"

namespace vexa::outbound::trojan {

using base::BaseError;

namespace {

// Each limit covers one step of one attempt, so two attempts can spend up to 2 x (15 + 5) = 40
// seconds here, besides making sessions. The error texts below spell out these numbers and must
// change with them.
constexpr std::chrono::seconds kOpenLimit{15};
constexpr std::chrono::seconds kTargetLimit{5};

// The session a dial stores: "{server} connect error: {cause}" when it
// cannot be made, with no second try.
io::Task<base::Result<std::shared_ptr<mux::smux::SmuxSession>>> new_session(const MuxRoad& road,
                                                                            rt::HostLookup& lookup) {
  const auto connect_error = [&road](const std::string& cause) {
    return base::fail(BaseError::message(road.server + " connect error: " + cause));
  };
  auto carrier = co_await kcp::KcpStream::dial(lookup, road.kcp_address, road.kcp, road.socket);
  if (!carrier) co_return connect_error(carrier.error().message());
  // The header must go out before the session takes the carrier over, since it is what announces
  // the mux to the server. A partial write counts as failure, as the session's frames would then
  // follow a cut header.
  const base::Bytes header = mux_carrier_header(road.password_field);
  auto sent = co_await (*carrier)->write(header);
  if (!sent) co_return connect_error(sent.error().message());
  if (*sent != header.size()) co_return connect_error("trojan mux: short write header (" + std::to_string(*sent) + ")");
  co_return mux::smux::SmuxSession::client(std::move(*carrier), co_await boost::asio::this_coro::executor,
                                           road.runtime);
}

// One stream on `session` with the target written: the step's text when
// it fails.
io::Task<base::Result<io::StreamConnPtr>> open_on(mux::smux::SmuxSession& session, const MuxRoad& road,
                                                  const base::Bytes& target) {
  auto opened = co_await io::with_timeout(session.open_plain(), kOpenLimit, *road.runtime);
  // Two results are nested: the outer one is empty on a timeout, the inner one carries the
  // operation's own error. The outer must be tested first.
  if (!opened) co_return base::fail(BaseError::message("trojan mux: open stream timeout (15s)"));
  if (!*opened) co_return base::fail(BaseError::message("trojan mux: open stream: " + opened->error().message()));
  io::StreamConnPtr stream = std::move(**opened);
  auto written = co_await io::with_timeout(stream->write(target), kTargetLimit, *road.runtime);
  // Failures are gathered into one text so that the opened stream is closed in a single place,
  // whichever way the write went wrong.
  std::optional<std::string> failure;
  if (!written) failure = "trojan mux: write target timeout (5s)";
  else if (!*written) failure = "trojan mux: write target: " + written->error().message();
  else if (**written != target.size()) failure = "trojan mux: short write target (" + std::to_string(**written) + ")";
  if (failure) {
    (void)stream->close();
    co_return base::fail(BaseError::message(std::move(*failure)));
  }
  co_return stream;
}

}  // namespace

std::shared_ptr<mux::smux::SmuxSession> TrojanMux::current_session() {
  std::lock_guard lock(mutex_);
  // A closed session counts as none and is replaced by the next store. The returned pointer shares
  // ownership, so the session outlives a `clear` by another dial.
  if (session_ && !session_->is_closed()) return session_;
  return nullptr;
}

void TrojanMux::store(std::shared_ptr<mux::smux::SmuxSession> session) {
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
}

void TrojanMux::clear() {
  std::lock_guard lock(mutex_);
  session_.reset();
}

base::Bytes mux_carrier_header(std::string_view password_field) {
  // The carrier's request names no real destination; each stream writes its own target in
  // `open_on`.
  static constexpr std::uint8_t kEmptyName[] = {0x03, 0x00, 0x00, 0x00};
  return proto::trojan::encode_request_header(
      {reinterpret_cast<const std::uint8_t*>(password_field.data()), password_field.size()}, proto::trojan::kCmdMux,
      kEmptyName);
}

// `target` is taken by value so its bytes live in this coroutine across both attempts. The
// references must outlive the whole dial.
io::Task<base::Result<io::StreamConnPtr>> mux_dial(TrojanMux& slot, const MuxRoad& road, rt::HostLookup& lookup,
                                                   base::Bytes target) {
  for (int attempt = 1;; ++attempt) {
    auto session = slot.current_session();
    if (!session) {
      auto made = co_await new_session(road, lookup);
      // Failing to make a session ends the dial at once; the second attempt is for a stream that
      // failed on a session.
      if (!made) co_return base::fail(std::move(made.error()));
      slot.store(*made);
      // Another dial's failure may clear the slot meanwhile: this dial goes
      // on with the session it made.
      session = std::move(*made);
    }
    auto stream = co_await open_on(*session, road, target);
    // For example, a stored session that has gone stale fails attempt 1, the slot is cleared, and
    // attempt 2 normally makes a fresh one. Its result is returned either way.
    if (stream || attempt == 2) co_return stream;
    slot.clear();
  }
}

}  // namespace vexa::outbound::trojan
