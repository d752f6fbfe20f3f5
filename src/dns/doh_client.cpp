/*
 * Answers a query over one HTTP connection that concurrent queries share through connection_.
 * exchange takes the shared connection or makes one, send_query does a single request and checks
 * the answer, and reconnect swaps in a new connection after a failure. mutex_ guards only the
 * pointer and is released before each co_await, so queries wait for the network side by side.
 */
#include "dns/doh_client.hpp"

#include <chrono>

#include "base/base64.hpp"

namespace vexa::dns {
namespace {

constexpr std::int64_t kConnectClockLimit = 30;
constexpr int kTimeoutRetries = 2;

std::string error_text(const Error& e) { return e ? e->message() : std::string("<nil>"); }

}  // namespace

DohClock system_unix_clock() {
  return [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

std::string doh_request_url(std::string_view url, ConstBytes query) {
  // A path of /q?x=1#top is cut to /q; without either mark, find gives npos and the whole text
  // stays.
  url = url.substr(0, url.find('#'));
  url = url.substr(0, url.find('?'));
  return std::string(url) + "?dns=" + base::base64url_unpadded(query);
}

DohClient::DohClient(std::string url, DohConnectorPtr connector, DohClock clock)
    : url_(std::move(url)), connector_(std::move(connector)), clock_(std::move(clock)) {}

void DohClient::reset_connection() {
  // Declared before the lock, so it is destroyed after the unlock and the connection's destructor
  // does not run under mutex_.
  DohConnectionPtr dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(connection_);
}

io::Task<DnsResult<DohConnectionPtr>> DohClient::reconnect() {
  {
    std::lock_guard lock(mutex_);
    connection_.reset();
  }
  auto fresh = co_await connector_->connect();
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  std::lock_guard lock(mutex_);
  connection_ = *fresh;
  co_return std::move(*fresh);
}

io::Task<DnsResult<Message>> DohClient::send_query(DohConnectionPtr connection, const Message& query) {
  auto wire = encode_message(query);
  if (!wire) co_return fail_with(wire.error());
  HeaderList headers = {{"Accept", "application/dns-message"}, {"User-Agent", ""}};
  auto response = co_await connection->send(doh_request_url(url_, *wire), std::move(headers));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status != 200)
    co_return fail_with(
        base::BaseError::message("expected status 200, got " + std::to_string(response->status) + " from " + url_));
  auto answer = decode_message(response->body);
  if (!answer) co_return fail_with(answer.error());
  if (answer->header.id != query.header.id) co_return fail_with(base::BaseError::message("dns: id mismatch"));
  co_return std::move(*answer);
}

io::Task<DnsResult<Message>> DohClient::exchange(const Message& query) {
  const std::uint16_t caller_id = query.header.id;
  Message copy = query;
  // With ID 0 the same question gives the same URL, which HTTP caches can match; send_query then
  // expects 0 back, and the caller's ID is restored on success.
  copy.header.id = 0;

  const std::int64_t first = clock_();
  DohConnectionPtr connection;
  bool shared = false;
  {
    std::lock_guard lock(mutex_);
    if (connection_) {
      connection = connection_;
      shared = true;
    }
  }
  if (!connection) {
    const std::int64_t second = clock_();
    if (second - first > kConnectClockLimit)
      co_return fail_with(base::BaseError::message("timeout exceeded: " + std::to_string(second - first) + "s"));
    auto fresh = co_await connector_->connect();
    if (!fresh)
      co_return fail_with(base::BaseError::message("failed to init http client: " + error_text(fresh.error())));
    std::lock_guard lock(mutex_);
    // Another query may have connected during the wait; its connection wins, the fresh one is
    // dropped, and this query counts as shared, so its time-outs are retried.
    if (connection_) {
      connection = connection_;
      shared = true;
    } else {
      connection_ = *fresh;
      connection = std::move(*fresh);
    }
  }

  auto result = co_await send_query(connection, copy);
  // Counting the first send, a query goes out at most three times; on a connection it made itself
  // it gets one try.
  for (int retries = 0; !result && shared && retries < kTimeoutRetries && base::is_timeout_error(*result.error());
       ++retries) {
    auto next = co_await reconnect();
    if (!next)
      co_return fail_with(base::BaseError::message("failed to reset http client: " + error_text(next.error())));
    result = co_await send_query(std::move(*next), copy);
  }
  if (result) {
    result->header.id = caller_id;
    co_return std::move(*result);
  }
  // The query has failed for good; the outcome of replacing the connection only shows in the error
  // text.
  auto reset = co_await reconnect();
  co_return fail_with(base::BaseError::message(
      error_text(result.error()) + " (resErr:" + (reset ? std::string("<nil>") : error_text(reset.error())) + ")"));
}

}  // namespace vexa::dns
