// A controller on 127.0.0.1 with the process's registries, a server of a
// small echo router, and a raw HTTP client that sends exactly the bytes a
// test writes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/unix_time.hpp"
#include "controller/render.hpp"
#include "controller/server.hpp"
#include "inbound/registry.hpp"
#include "inbound/tunnels.hpp"
#include "net/accept_loop.hpp"
#include "net/listener.hpp"
#include "statistic/tracker.hpp"
#include "rt/rand.hpp"
#include "support/http_exchange.hpp"
#include "support/test_runtime.hpp"

namespace vexa::controller::test {

using testing::exchange_raw;
using testing::parse_reply;
using testing::Reply;
using testing::request;

inline const std::string kAuth = "authorization: Bearer s3cr3t";

class ControllerTest : public ::testing::Test {
 protected:
  rt::RuntimeServices services() {
    return rt::RuntimeServices{rt_.runtime_ptr(), std::make_shared<rt::SystemRand>(),
                               std::make_shared<base::SystemWallClock>(), rt_.strand()};
  }
  // The routes' context, reporting the listeners the process runs; a test
  // fills in the parts it watches.
  virtual RouteContext context() {
    RouteContext c(services());
    c.listener_port_source = inbound::bound_port;
    return c;
  }
  // Starts a controller on an ephemeral loopback port; returns the port.
  std::uint16_t start(std::string secret = "s3cr3t", CorsSettings cors = {}) {
    ControllerSettings s{"127.0.0.1:0", std::move(secret), std::move(cors)};
    auto ctx = std::make_shared<const RouteContext>(context());
    rt_.run([](ControllerSettings s, RouteContextPtr ctx) -> io::Task<> {
      co_await start_controller(std::move(s), std::move(ctx));
    }(std::move(s), std::move(ctx)));
    const auto addr = controller_address();
    EXPECT_TRUE(addr.has_value());
    return addr ? addr->port : 0;
  }
  void TearDown() override {
    rt_.run([]() -> io::Task<> { co_await stop_controller(); }());
  }
  Reply get(const std::string& target, std::vector<std::string> extra = {kAuth}) {
    return request(port_, "GET", target, extra);
  }

  // One runtime for the whole binary: listeners an apply leaves registered
  // process-wide stay bound to its executors from one test to the next.
  friend class SharedRuntimeStop;
  static std::unique_ptr<testing::TestRuntime>& shared_runtime_slot() {
    static auto* slot = new std::unique_ptr<testing::TestRuntime>(std::make_unique<testing::TestRuntime>(2));
    return *slot;
  }
  static testing::TestRuntime& shared_runtime() { return *shared_runtime_slot(); }
  testing::TestRuntime& rt_ = shared_runtime();
  std::uint16_t port_ = 0;
};

// GET /version, and POST /echo answering the body as it was read (or the
// reason it could not be) and the "x-raw" value as sent.
inline std::shared_ptr<const Router> echo_router(std::string secret = "") {
  RouteTable t;
  t.add("GET", "/version", [](const Request&, const Params&) -> io::Task<Response> {
    co_return json_text_response(R"({"nuvo":true,"version":"1.10.0"})");
  });
  t.add("POST", "/echo", [](const Request& req, const Params&) -> io::Task<Response> {
    if (req.body_error) co_return body_rejection(*req.body_error);
    Response r;
    r.body = req.body;
    if (const auto v = req.header("x-raw")) r.set("x-raw-seen", "[" + std::string(*v) + "]");
    co_return r;
  });
  return std::make_shared<const Router>(std::move(t), std::move(secret), CorsSettings{});
}

// A router served on an ephemeral loopback port, as the controller serves
// its own, with the time a request gets to arrive given by the test.
class RouterServerTest : public ControllerTest {
 protected:
  void serve(std::shared_ptr<const Router> router, io::Duration request_limit = kHeadReadLimit) {
    const auto svc = services();
    auto listener =
        net::DefaultTcpListenFactory(svc.listen_executor).listen_tcp(*base::SocketAddr::parse("127.0.0.1:0"));
    ASSERT_TRUE(listener.has_value());
    listener_ = std::move(*listener);
    port_ = listener_->local_addr()->port;
    auto state = make_server_state(std::move(router), rt_.runtime_ptr(), request_limit);
    auto handler = std::make_shared<const net::ConnectionHandler>(
        [state, runtime = rt_.runtime_ptr()](io::StreamConnPtr conn, const base::SocketAddr&) {
          runtime->spawn_detached(serve_connection(std::move(conn), state));
        });
    accept_ = rt_.runtime().spawn(net::accept_loop(listener_, handler, rt_.runtime_ptr()));
  }
  void TearDown() override {
    if (listener_) (void)listener_->close();
    accept_.abort();
    ControllerTest::TearDown();
  }

  std::shared_ptr<net::StreamListener> listener_;
  io::TaskHandle accept_;
};

// After the last test: what the applies left listening is closed and the
// shared runtime is stopped while the process is whole. Left running, its
// workers would serve those sockets while static objects are destroyed, and
// the process could die at exit.
class SharedRuntimeStop : public ::testing::Environment {
 public:
  void TearDown() override {
    inbound::close_all_listeners();
    inbound::close_all_tunnels();
    statistic::TrackerManager::global()->close_all();
    ControllerTest::shared_runtime_slot().reset();
  }
};
inline const auto* const kSharedRuntimeStop = ::testing::AddGlobalTestEnvironment(new SharedRuntimeStop);

// `count` idle connections in the process's tracker while it lives, with
// records of differing lengths: a connections document of count × ~550 B.
class IdleConnections {
 public:
  explicit IdleConnections(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      constant::Metadata md;
      md.network = constant::NetworkKind::Tcp;
      md.type = constant::InboundType::Socks5;
      md.source_ip = base::IpAddr::v4(127, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
      md.source_port = static_cast<std::uint16_t>(20000 + i);
      md.host = std::string(i % 29, 'h') + ".example";
      auto info = std::make_shared<statistic::TrackerInfo>(std::move(md));
      info->id_chars = statistic::new_uuid_v4();
      info->upload = i * 31;
      info->chains = {"DIRECT"};
      auto t = std::make_shared<Idle>(std::move(info));
      ids_.emplace_back(t->id());
      statistic::TrackerManager::global()->join(std::move(t));
    }
  }
  ~IdleConnections() {
    for (const auto& id : ids_) statistic::TrackerManager::global()->leave(id);
  }

 private:
  class Idle final : public statistic::Tracker {
   public:
    explicit Idle(statistic::TrackerInfoPtr info) : Tracker(std::move(info)) {}
    std::string debug() const override { return "Idle"; }
    base::Result<> close() override { return {}; }
  };
  std::vector<std::string> ids_;
};

}  // namespace vexa::controller::test

#include "config/raw_config.hpp"
#include "hub/apply_config.hpp"
#include "hub/apply_lock.hpp"
#include "hub/running_settings.hpp"

namespace vexa::controller::test {

// A controller over a configuration applied the way the start-up sequence
// applies it, with the reload seam recorded.
class ConfiguredTest : public ControllerTest {
 protected:
  void apply(const std::string& yaml) {
    auto raw = config::unmarshal_raw_config(yaml);
    ASSERT_TRUE(raw.has_value()) << raw.error().message();
    auto doc = std::make_shared<const config::RawConfig>(std::move(*raw));
    const auto svc = services();
    auto applied =
        rt_.run([](std::shared_ptr<const config::RawConfig> d, rt::RuntimeServices s) -> io::Task<base::Result<>> {
          auto held = co_await hub::apply_lock().lock();
          co_return co_await hub::apply_config(*d, s);
        }(doc, svc));
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    hub::install_reload_seam(hub::ReloadSeam{svc, doc->global_client_fingerprint});
  }
  void TearDown() override {
    hub::remove_reload_seam();
    ControllerTest::TearDown();
  }
  Reply send(const std::string& method, const std::string& target, const std::string& body = {}) {
    return request(port_, method, target, {kAuth}, body);
  }
};

}  // namespace vexa::controller::test
