/*
 * Opens byte streams that ride HTTP/2 POST requests, several of which may share a connection. A
 * dial passes the prebuilt request head to the carrier set, which holds a dialer for making new
 * connections. That dialer goes through TCP, optional TLS and the HTTP/2 handshake in turn, and
 * the first failure ends it with an error text. A keepalive task may then watch the connection and
 * mark its carrier dead through a shared flag.
 */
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
    // The outer test catches a timeout, the inner one a PING that failed; either ends the loop.
    if (pong && *pong) continue;
    // The flag is set before the close, so whoever sees this close take effect can already find
    // the carrier marked dead.
    dead->store(true);
    conn->close();
    co_return;
  }
}

}  // namespace

std::string request_path(std::string_view service_name) {
  const std::string name(service_name.empty() ? "GunService" : service_name);
  // An empty name gives "/GunService/Tun", "abc" gives "/abc/Tun", and "/a/b" is taken as the
  // whole path, with no suffix.
  return name.starts_with('/') ? name : "/" + name + "/Tun";
}

namespace {

// The TCP, TLS and HTTP/2 steps of one new connection, and its keepalive.
class GunDialer final : public CarrierDialer {
 public:
  explicit GunDialer(DialSettings settings) : settings_(std::move(settings)) {}

  io::Task<Result<std::shared_ptr<Carrier>>> dial() override {
    auto tcp = co_await settings_.dialer->dial_context("tcp", settings_.server);
    if (!tcp) co_return fail(base::message(settings_.server + " connect error: " + tcp.error()->message()));
    io::StreamConnPtr conn = std::move(*tcp);
    // Without TLS there is no ALPN to check, and HTTP/2 starts directly on the TCP connection.
    if (settings_.tls) {
      std::vector<std::string> alpn{"h2"};
      auto secured = co_await settings_.tls->connect(std::move(conn), settings_.server_name, std::move(alpn),
                                                     settings_.skip_cert_verify);
      if (!secured) co_return fail(base::message(secured.error()->message()));
      if (!settings_.skip_alpn_check && (*secured)->alpn() != "h2")
        co_return fail(
            base::message("http2: unexpected ALPN protocol " + std::string((*secured)->alpn()) + ", want h2"));
      conn = std::move(*secured);
    }
    const Settings windows{.stream_window = kWindow, .connection_window = kWindow, .max_frame_size = kCarrierFrameSize};
    auto h2 = co_await Connection::handshake(Role::Client, std::move(conn), windows);
    if (!h2) co_return fail(base::message("gun h2 handshake: " + h2.error().message()));
    std::shared_ptr<Connection> shared(std::move(*h2));
    auto carrier = std::make_shared<Carrier>(shared);
    if (settings_.ping_interval > 0 && settings_.clock) {
      const std::chrono::seconds interval(std::min(settings_.ping_interval, kLongestInterval));
      const asio::any_io_executor home = co_await asio::this_coro::executor;
      // The task shares ownership of the connection, so the handle's destructor, which closes it,
      // cannot run while the task still holds its copy.
      carrier->keep(io::spawn_task(home, keep_alive(shared, carrier->dead_flag(), settings_.clock, interval)));
    }
    co_return carrier;
  }

 private:
  const DialSettings settings_;
};

std::vector<Field> gun_head(const DialSettings& settings) {
  return {{":method", "POST"},
          {":scheme", "https"},
          {":authority", settings.host},
          {":path", request_path(settings.service_name)},
          {"content-type", "application/grpc"},
          {"user-agent", settings.user_agent.empty() ? "grpc-go/1.36.0" : settings.user_agent}};
}

}  // namespace

// Members are initialised in declaration order, so head_ must be declared before carriers_:
// gun_head reads the settings that the second initialiser moves away.
Pool::Pool(DialSettings settings, Limits limits)
    : head_(gun_head(settings)), carriers_(std::make_unique<GunDialer>(std::move(settings)), limits) {}

io::Task<Result<io::StreamConnPtr>> Pool::dial() { return carriers_.open_stream(head_, kGunStream); }

}  // namespace vexa::h2::gun
