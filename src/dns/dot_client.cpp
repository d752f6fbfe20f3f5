/*
 * Sends DNS queries over TLS streams and keeps finished streams for later queries. An exchange
 * encodes the query once, then loops: it takes an idle stream or opens one, sets a deadline, swaps
 * one framed message and pools the stream before decoding the answer. The idle streams sit in a
 * deque under a mutex, which is released before a stream is closed and is not held while a
 * coroutine waits.
 */
#include "dns/dot_client.hpp"

#include <utility>
#include <vector>

#include "base/text.hpp"

namespace vexa::dns {

DotClient::DotClient(std::string host, std::string port, rt::DialerPtr dialer, tls::TlsStreamConnectorPtr tls,
                     bool skip_cert_verify, bool disable_reuse, io::Duration timeout)
    : host_(std::move(host)),
      port_(std::move(port)),
      dialer_(std::move(dialer)),
      tls_(std::move(tls)),
      skip_cert_verify_(skip_cert_verify),
      disable_reuse_(disable_reuse),
      timeout_(timeout) {}

DotClient::~DotClient() { reset_connection(); }

std::size_t DotClient::idle_streams() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void DotClient::reset_connection() {
  if (disable_reuse_) return;
  std::deque<io::StreamConnPtr> dropped;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the pool under the lock; the closes run after it, so other queries need not
    // wait for them. A stream that an exchange is using is not in the deque and is left alone.
    dropped.swap(idle_);
  }
  for (auto& s : dropped) (void)s->close();
}

io::StreamConnPtr DotClient::take_idle() {
  if (disable_reuse_) return nullptr;
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return nullptr;
  // The newest stream has been idle for the shortest time, so the server is least likely to have
  // closed it.
  auto s = std::move(idle_.back());
  idle_.pop_back();
  return s;
}

void DotClient::put_idle(io::StreamConnPtr stream) {
  if (disable_reuse_) {
    (void)stream->close();
    return;
  }
  io::StreamConnPtr oldest;
  {
    std::lock_guard lock(mutex_);
    // With eight streams idle, a ninth pushes out the front one, so the deque stays within
    // kDotIdleStreams.
    if (idle_.size() >= kDotIdleStreams) {
      oldest = std::move(idle_.front());
      idle_.pop_front();
    }
    idle_.push_back(std::move(stream));
  }
  if (oldest) (void)oldest->close();
}

io::Task<DnsResult<io::StreamConnPtr>> DotClient::open_stream() {
  auto conn = co_await dialer_->dial_context("tcp", base::join_host_port(host_, port_));
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto secured = co_await tls_->connect(std::move(*conn), host_, {}, skip_cert_verify_);
  if (!secured) co_return std::unexpected(std::move(secured.error()));
  co_return io::StreamConnPtr(std::move(*secured));
}

io::Task<DnsResult<Message>> DotClient::exchange(const Message& query) {
  auto wire = encode_message(query);
  if (!wire) co_return fail_with(wire.error());
  for (;;) {
    auto stream = take_idle();
    const bool reused = stream != nullptr;
    if (!reused) {
      auto fresh = co_await open_stream();
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      stream = std::move(*fresh);
    }
    // Set only once the stream is open, so timeout_ does not cover open_stream, and a retry sets
    // it anew.
    if (auto r = stream->set_deadline(timeout_); !r) {
      (void)stream->close();
      // The failed stream has already left the pool, so the retries run out: with three dead
      // streams idle, the fourth pass dials.
      if (reused) continue;
      co_return fail_with(std::move(r.error()));
    }
    auto bytes = co_await tcp_frame_exchange(*stream, *wire);
    if (!bytes) {
      (void)stream->close();
      // A dead pooled stream costs nothing but itself.
      if (reused) continue;
      co_return fail_with(std::move(bytes.error()));
    }
    (void)stream->set_deadline(std::nullopt);
    // Pooled before the answer is checked: a malformed or mismatched answer fails the query, not
    // the stream.
    put_idle(std::move(stream));
    auto answer = decode_message(*bytes);
    if (!answer) co_return fail_with(answer.error());
    if (!answer_matches_question(query, *answer))
      co_return fail_with(base::BaseError::message(std::string(kQuestionMismatch)));
    co_return std::move(*answer);
  }
}

}  // namespace vexa::dns
