/*
 * Keeps a pool of sessions and lends each out for one stream at a time. An open takes the newest
 * idle session or dials one, and the hooks set on a session bring it back: the idle hook when its
 * stream ends, the close hook when the session dies. The table of live sessions and the idle list
 * have separate mutexes, which are never held together. No session is closed under either one,
 * because closing runs a hook that locks both.
 */
#include "outbound/anytls/client.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

namespace vexa::outbound::anytls {

namespace asio = io::asio;
using base::BaseError;

namespace {

BaseError failed(const std::string& server, std::string_view step, const BaseError& cause) {
  return BaseError::message(server + " " + std::string(step) + " error: " + cause.message());
}

}  // namespace

AnyTlsClient::AnyTlsClient(std::shared_ptr<SessionDialer> dialer, io::RuntimePtr runtime, rt::RuntimeRandPtr rand,
                           std::shared_ptr<proto::anytls::PaddingHolder> padding)
    : dialer_(std::move(dialer)), runtime_(std::move(runtime)), rand_(std::move(rand)), padding_(std::move(padding)) {}

AnyTlsClient::~AnyTlsClient() { close(); }

// Numbers start at 1 and grow with each session made, so a higher number means a newer session.
// The hook is set before the session enters the table.
io::Task<base::Result<std::pair<std::uint64_t, AnyTlsClient::Handle>>> AnyTlsClient::new_session(
    const std::string& server) {
  auto carrier = co_await dialer_->dial();
  if (!carrier) co_return base::fail(failed(server, "connect", carrier.error()));
  const auto scheme = padding_->get();
  auto ex = co_await asio::this_coro::executor;
  auto session = AnyTlsSession::start(
      {std::move(*carrier), runtime_, rand_, padding_, proto::anytls::client_settings_text(scheme->md5_hex)}, ex);
  const std::uint64_t seq = next_seq_.fetch_add(1) + 1;
  // The session stores this hook and the table holds the session, so a strong pointer here would
  // keep the client alive through its own sessions. weak_from_this() also requires that the client
  // be owned by a shared_ptr.
  session->set_close_hook([weak = weak_from_this(), seq] {
    if (auto self = weak.lock()) self->forget_session(seq);
  });
  {
    std::lock_guard lock(sessions_mutex_);
    sessions_.insert_or_assign(seq, session);
  }
  co_return std::pair{seq, std::move(session)};
}

io::Task<base::Result<io::StreamConnPtr>> AnyTlsClient::open_stream(std::string server, base::Bytes destination) {
  if (closed_.load()) co_return base::fail(failed(server, "connect", BaseError::closed()));
  std::uint64_t seq = 0;
  Handle session;
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_.empty()) {
      // The list is sorted by number, so the back is the newest. Popping it under the lock keeps
      // two opens from sharing one session.
      std::tie(seq, session) = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!session) {
    auto made = co_await new_session(server);
    if (!made) co_return base::fail(std::move(made.error()));
    std::tie(seq, session) = std::move(*made);
  }
  // Set before the stream opens: the server may end it as soon as its
  // destination arrives, and the session must still come back.
  session->set_idle_hook([weak = weak_from_this(), seq, handle = std::weak_ptr<AnyTlsSession>(session)] {
    if (auto self = weak.lock()) {
      self->return_idle(seq, handle);
    } else if (auto s = handle.lock()) {
      // With the client gone there is no pool to return to, so the session is closed. The handle
      // is weak because the session itself stores this hook.
      s->close();
    }
  });
  // The destination leaves with the stream's Syn: one write on the
  // session's worker, where a pooled session's carrier is used from.
  auto [stream, write_failed] = co_await session->open_stream(destination);
  if (!stream) {
    // A session whose open failed is not pooled again: closing it drops the idle hook and runs the
    // close hook, which removes it from the table.
    session->close();
    co_return base::fail(failed(server, write_failed ? "write addr" : "connect", stream.error()));
  }
  co_return std::move(*stream);
}

// Runs from a session's close hook. The handles are moved into locals declared outside the locked
// blocks, so a last reference is released with no mutex held.
void AnyTlsClient::forget_session(std::uint64_t seq) {
  Handle idle, live;
  {
    std::lock_guard lock(idle_mutex_);
    const auto it = std::find_if(idle_.begin(), idle_.end(), [&](const auto& e) { return e.first == seq; });
    if (it != idle_.end()) {
      idle = std::move(it->second);
      idle_.erase(it);
    }
  }
  {
    std::lock_guard lock(sessions_mutex_);
    if (auto it = sessions_.find(seq); it != sessions_.end()) {
      live = std::move(it->second);
      sessions_.erase(it);
    }
  }
}

void AnyTlsClient::return_idle(std::uint64_t seq, const std::weak_ptr<AnyTlsSession>& weak) {
  Handle session = weak.lock();
  if (!session || session->is_closed()) return;
  if (closed_.load()) {
    session->close();
    return;
  }
  Handle oldest;
  {
    std::lock_guard lock(idle_mutex_);
    // Sessions come back in any order, so the place is searched for: with 3 and 7 idle, 5 goes
    // between them and the next open still takes 7.
    const auto at =
        std::lower_bound(idle_.begin(), idle_.end(), seq, [](const auto& e, std::uint64_t s) { return e.first < s; });
    if (at != idle_.end() && at->first == seq) {
      at->second = std::move(session);
    } else {
      idle_.emplace(at, seq, std::move(session));
    }
    // The lowest number leaves, which may be the session just returned if it is older than the 16
    // others.
    if (idle_.size() > kMaxIdle) {
      oldest = std::move(idle_.front().second);
      idle_.erase(idle_.begin());
    }
  }
  if (oldest) oldest->close();  // its close hook takes it out of the table
}

void AnyTlsClient::close() {
  // The exchange lets one caller through, so a close() before the destructor leaves the latter
  // nothing to do.
  if (closed_.exchange(true)) return;
  std::unordered_map<std::uint64_t, Handle> live;
  {
    std::lock_guard lock(sessions_mutex_);
    // Swapped out first, because each close below may run forget_session, which would otherwise
    // erase from the map being walked.
    live.swap(sessions_);
  }
  std::vector<std::pair<std::uint64_t, Handle>> idle;
  {
    std::lock_guard lock(idle_mutex_);
    idle.swap(idle_);
  }
  idle.clear();
  for (auto& [seq, s] : live) s->close();
}

// A snapshot only: another open may take that session before the caller acts on the answer.
std::optional<asio::any_io_executor> AnyTlsClient::next_home() const {
  std::lock_guard lock(idle_mutex_);
  if (idle_.empty()) return std::nullopt;
  return idle_.back().second->executor();
}

std::size_t AnyTlsClient::idle_count() const {
  std::lock_guard lock(idle_mutex_);
  return idle_.size();
}

std::size_t AnyTlsClient::session_count() const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.size();
}

}  // namespace vexa::outbound::anytls
