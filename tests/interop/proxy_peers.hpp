// The Debian proxies the outbound demos run against, as black boxes on
// 127.0.0.1: tinyproxy, dante's danted and microsocks, each configured in a
// temporary folder, started on a free port and stopped by its pid. Beside
// them: a throwaway system account for dante's username method, an HTTP
// fixture whose answer delay depends on the client address (group members
// differ by their outgoing address), and vexa itself, applied from a
// document in this process with its mixed port on loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/runtime_services.hpp"
#include "support/http_test_server.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"

namespace vexa::testing {

struct PeerLogin {
  std::string user;  // empty: no login
  std::string password;
};

class ProxyPeer {
 public:
  // None when the program is missing or did not come up (the test skips).
  // `bind`: the source address of the peer's outgoing connections.
  static std::unique_ptr<ProxyPeer> tinyproxy(const PeerLogin& login = {}, const std::string& bind = {});
  // A login means `socksmethod: username` against the system accounts.
  static std::unique_ptr<ProxyPeer> dante(const PeerLogin& login = {}, const std::string& external = "127.0.0.1");
  static std::unique_ptr<ProxyPeer> microsocks(const PeerLogin& login = {}, const std::string& bind = {});
  // shadowsocks-libev's ss-server with one method and password.
  // `extra`: more arguments (a plugin and its options).
  static std::unique_ptr<ProxyPeer> ss_server(const std::string& method, const std::string& password,
                                              const std::vector<std::string>& extra = {});
  ~ProxyPeer();
  ProxyPeer(const ProxyPeer&) = delete;
  ProxyPeer& operator=(const ProxyPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // What the peer printed on its standard output and error.
  std::string output() const;
  void stop();
  // Starts it again on the same port; false when it did not come up.
  bool restart();

 private:
  ProxyPeer() = default;
  bool launch();

  TempDir dir_;
  std::vector<std::string> argv_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

// A system account with a password, removed again with the object.
class SystemAccount {
 public:
  // None unless the test runs as root with useradd at hand.
  static std::unique_ptr<SystemAccount> create(const std::string& password);
  ~SystemAccount();
  SystemAccount(const SystemAccount&) = delete;
  SystemAccount& operator=(const SystemAccount&) = delete;
  const std::string& name() const { return name_; }

 private:
  SystemAccount() = default;
  std::string name_;
};

// Answers every request "204 No Content" after the delay set for the
// client's address (none by default).
class DelayFixture {
 public:
  DelayFixture();
  void set_delay(const std::string& client_ip, std::chrono::milliseconds delay);
  std::string url() const { return server_.url("/gen204"); }
  HttpTestServer& server() { return server_; }

 private:
  std::chrono::milliseconds delay_for(const std::string& client_ip) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  HttpTestServer server_;
};

// vexa built from documents in this process. Each apply gets a mixed port
// on 127.0.0.1 and a loopback default test URL; what the applies left
// listening is closed when the object goes. With CA roots the applies set
// them as the daemon's do (`tls.custom-certifactes`); without, they are
// left alone.
class AppliedVexa {
 public:
  explicit AppliedVexa(std::shared_ptr<tls::verify::CaRoots> ca_roots = {});
  ~AppliedVexa();
  AppliedVexa(const AppliedVexa&) = delete;
  AppliedVexa& operator=(const AppliedVexa&) = delete;

  base::Result<> apply(const std::string& yaml);
  std::uint16_t mixed_port() const { return mixed_port_; }
  TestRuntime& runtime() { return t_; }

 private:
  TestRuntime t_{2};
  rt::RuntimeServices services_;
  std::uint16_t mixed_port_;
};

// socat echoing every datagram to its sender on 127.0.0.1, on a free port.
struct UdpEcho {
  // None when socat is not installed or did not answer within 10 s.
  static std::unique_ptr<UdpEcho> start();
  std::uint16_t port = 0;
  std::unique_ptr<ChildProcess> process;
};

// "127.0.0.1:<port>".
std::string loopback(std::uint16_t port);

}  // namespace vexa::testing
