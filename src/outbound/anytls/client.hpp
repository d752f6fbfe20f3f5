// AnyTlsClient: the sessions behind one AnyTLS outbound. Each stream asked
// for takes the newest idle session, or a new one on a freshly dialled
// carrier; a session carries one stream at a time and comes back to the
// idle set when that stream ends. At most 16 sessions wait idle: a 17th
// closes the oldest. Sessions leave only when they close, or with the pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "outbound/anytls/session.hpp"
#include "proto/anytls/anytls.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::anytls {

// Opens one carrier to the server with the prologue written on it.
class SessionDialer {
 public:
  virtual ~SessionDialer() = default;
  virtual io::Task<base::Result<io::StreamConnPtr>> dial() = 0;
};

class AnyTlsClient : public std::enable_shared_from_this<AnyTlsClient> {
 public:
  static constexpr std::size_t kMaxIdle = 16;

  AnyTlsClient(std::shared_ptr<SessionDialer> dialer, io::RuntimePtr runtime, rt::RuntimeRandPtr rand,
               std::shared_ptr<proto::anytls::PaddingHolder> padding);
  ~AnyTlsClient();

  // A stream whose first data is `destination`; `server` names the server
  // in error texts.
  io::Task<base::Result<io::StreamConnPtr>> open_stream(std::string server, base::Bytes destination);

  // The worker of the session the next open_stream would take now (the
  // newest idle one), if any: a stream opened and relayed from there stays
  // on one thread.
  std::optional<io::asio::any_io_executor> next_home() const;

  // Closes every session, idle or busy; later opens fail.
  void close();

  std::size_t idle_count() const;
  std::size_t session_count() const;

 private:
  using Handle = std::shared_ptr<AnyTlsSession>;

  io::Task<base::Result<std::pair<std::uint64_t, Handle>>> new_session(const std::string& server);
  void forget_session(std::uint64_t seq);
  void return_idle(std::uint64_t seq, const std::weak_ptr<AnyTlsSession>& weak);

  std::shared_ptr<SessionDialer> dialer_;
  io::RuntimePtr runtime_;
  rt::RuntimeRandPtr rand_;
  std::shared_ptr<proto::anytls::PaddingHolder> padding_;
  std::atomic<std::uint64_t> next_seq_{0};
  std::atomic<bool> closed_{false};
  mutable std::mutex idle_mutex_;
  // By seq, oldest first: the newest idle session is the last. A vector
  // (at most kMaxIdle + 1 entries) keeps its room, where a map would take
  // and free a node each time a session comes back and goes out again.
  std::vector<std::pair<std::uint64_t, Handle>> idle_;
  mutable std::mutex sessions_mutex_;
  std::unordered_map<std::uint64_t, Handle> sessions_;
};

}  // namespace vexa::outbound::anytls
