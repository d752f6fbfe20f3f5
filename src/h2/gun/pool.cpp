#include "h2/gun/pool.hpp"

#include <boost/asio/this_coro.hpp>
#include <algorithm>

#include "h2/request_stream.hpp"
#include "io/with_timeout.hpp"

namespace vexa::h2::gun {

namespace asio = boost::asio;

namespace {

using base::fail;

// Sleeps past this are as good as never (and would overflow the clock).
constexpr std::int64_t kLongestInterval = std::int64_t{1} << 30;

// Sends a PING after every interval; a peer that has not answered within
// the PONG timeout is dead, and its connection goes.
io::Task<> keep_alive(std::shared_ptr<Connection> conn, std::shared_ptr<std::atomic<bool>> dead,
                      std::shared_ptr<io::Timer> clock, std::chrono::seconds interval) {
  for (;;) {
    co_await clock->sleep(interval);
    auto pong = co_await io::with_timeout(conn->ping(), kPongTimeout, *clock);
    if (pong && *pong) continue;
    dead->store(true);
    conn->close();
    co_return;
  }
}

}  // namespace

std::string request_path(std::string_view service_name) {
  const std::string name(service_name.empty() ? "GunService" : service_name);
  return name.starts_with('/') ? name : "/" + name + "/Tun";
}

Entry::Entry(std::shared_ptr<Connection> conn, const DialSettings& settings)
    : conn_(std::move(conn)),
      host_(settings.host),
      path_(request_path(settings.service_name)),
      user_agent_(settings.user_agent.empty() ? "grpc-go/1.36.0" : settings.user_agent) {}

Entry::~Entry() { shut_down(); }

void Entry::shut_down() {
  ping_task_.abort();
  conn_->close();
}

bool Entry::dead() const { return dead_->load() || !conn_->usable(); }

std::uint64_t Entry::open_streams() const {
  std::lock_guard lock(mutex_);
  return open_streams_;
}

io::Task<Result<io::StreamConnPtr>> Entry::open_stream(std::shared_ptr<Entry> self) {
  Result<StreamPtr> stream;
  {
    auto held = co_await request_lock_.lock();
    stream = conn_->request({{":method", "POST"},
                             {":scheme", "https"},
                             {":authority", host_},
                             {":path", path_},
                             {"content-type", "application/grpc"},
                             {"user-agent", user_agent_}},
                            false);
  }
  if (!stream) co_return fail(base::message("gun send_request: " + stream.error().message()));
  {
    std::lock_guard lock(mutex_);
    ++open_streams_;
  }
  // Counted while the connection object lives; the linger after its close
  // keeps the entry, not the count.
  std::shared_ptr<void> ticket(nullptr, [entry = self](void*) {
    std::lock_guard lock(entry->mutex_);
    --entry->open_streams_;
  });
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  StreamLinks links{self, std::move(ticket), conn_->local_addr(), conn_->remote_addr()};
  co_return std::make_unique<RequestStreamConn>(kGunStream, std::move(*stream), std::move(links), home);
}

Pool::Pool(DialSettings settings, Limits limits) : settings_(std::move(settings)), limits_(limits) {
  if (limits_.max_connections == 0 && limits_.min_streams == 0 && limits_.max_streams == 0) limits_.max_connections = 1;
}

Pool::~Pool() {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) e->shut_down();
}

std::size_t Pool::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::shared_ptr<Entry> Pool::pick() {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [](const auto& e) { return e->dead(); });
  if (entries_.empty()) return nullptr;
  std::shared_ptr<Entry> best;
  std::uint64_t least = 0;
  for (const auto& e : entries_) {
    const auto n = e->open_streams();
    if (!best || n < least) {
      best = e;
      least = n;
    }
  }
  if (least == 0) return best;
  // The counts compare as signed: a negative limit is as good as none.
  const auto count = static_cast<std::int64_t>(std::min<std::uint64_t>(least, INT64_MAX));
  if (limits_.max_connections > 0) {
    const bool room = static_cast<std::int64_t>(entries_.size()) < limits_.max_connections;
    return room && count >= limits_.min_streams ? nullptr : best;
  }
  if (limits_.max_streams <= 0 || count >= limits_.max_streams) return nullptr;
  return best;
}

void Pool::remove(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  std::erase(entries_, entry);
}

io::Task<Result<std::shared_ptr<Entry>>> Pool::connect() {
  auto tcp = co_await settings_.dialer->dial_context("tcp", settings_.server);
  if (!tcp) co_return fail(base::message(settings_.server + " connect error: " + tcp.error()->message()));
  io::StreamConnPtr conn = std::move(*tcp);
  if (settings_.tls) {
    std::vector<std::string> alpn{"h2"};
    auto secured = co_await settings_.tls->connect(std::move(conn), settings_.server_name, std::move(alpn),
                                                   settings_.skip_cert_verify);
    if (!secured) co_return fail(base::message(secured.error()->message()));
    if (!settings_.skip_alpn_check && (*secured)->alpn() != "h2")
      co_return fail(base::message("http2: unexpected ALPN protocol " + std::string((*secured)->alpn()) + ", want h2"));
    conn = std::move(*secured);
  }
  const Settings windows{.stream_window = kWindow, .connection_window = kWindow};
  auto h2 = co_await Connection::handshake(Role::Client, std::move(conn), windows);
  if (!h2) co_return fail(base::message("gun h2 handshake: " + h2.error().message()));
  std::shared_ptr<Connection> shared(std::move(*h2));
  auto entry = std::make_shared<Entry>(shared, settings_);
  if (settings_.ping_interval > 0 && settings_.clock) {
    const std::chrono::seconds interval(std::min(settings_.ping_interval, kLongestInterval));
    const asio::any_io_executor home = co_await asio::this_coro::executor;
    entry->ping_task_ = io::spawn_task(home, keep_alive(shared, entry->dead_, settings_.clock, interval));
  }
  co_return entry;
}

io::Task<Result<io::StreamConnPtr>> Pool::dial() {
  std::optional<base::BaseError> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto entry = pick();
    if (!entry) {
      // One new connection at a time; a dial abandoned while it waits or
      // connects lets go of the lock with its frame.
      auto held = co_await dial_lock_.lock();
      entry = pick();
      if (!entry) {
        auto made = co_await connect();
        if (!made) co_return fail(made.error());
        entry = std::move(*made);
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
      }
    }
    auto conn = co_await entry->open_stream(entry);
    if (conn) co_return std::move(*conn);
    remove(entry);
    last = conn.error();
  }
  co_return fail(last.value_or(base::message("gun pool: dial retries exhausted")));
}

}  // namespace vexa::h2::gun
