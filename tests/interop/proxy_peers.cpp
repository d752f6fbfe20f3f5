#include "interop/proxy_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "base/unix_time.hpp"
#include "config/raw_config.hpp"
#include "hub/apply_config.hpp"
#include "inbound/registry.hpp"
#include "inbound/tunnels.hpp"
#include "rt/rand.hpp"
#include "statistic/tracker.hpp"
#include "support/nginx_peer.hpp"
#include "support/ports.hpp"
#include "tunnel/registry.hpp"

namespace vexa::testing {

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// UDP has no connection to wait for, so readiness is proved by a round trip rather than by probing
// the port.
std::unique_ptr<UdpEcho> UdpEcho::start() {
  const auto socat = find_program("socat");
  if (!socat) return nullptr;
  auto echo = std::make_unique<UdpEcho>();
  echo->port = free_dual_loopback_port();
  echo->process = std::make_unique<ChildProcess>(std::vector<std::string>{
      *socat, "UDP4-RECVFROM:" + std::to_string(echo->port) + ",bind=127.0.0.1,fork", "EXEC:cat"});
  // Up once a datagram sent straight to it comes back.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // 200 ms per receive: a datagram sent before socat has bound its port is lost, and the probe
  // must give up on it and send another.
  timeval tv{0, 200 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(echo->port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = eventually(
      [&] {
        char buf[8];
        ::sendto(fd, "up", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // A timed-out receive returns -1, which counts as not up yet; only the two bytes of "up"
        // coming back end the wait.
        return ::recv(fd, buf, sizeof buf, 0) == 2;
      },
      std::chrono::seconds(10));
  ::close(fd);
  if (!up) return nullptr;
  return echo;
}

std::unique_ptr<ProxyPeer> ProxyPeer::tinyproxy(const PeerLogin& login, const std::string& bind) {
  const auto program = find_program("tinyproxy");
  if (!program) return nullptr;
  // The constructor is private, so std::make_unique cannot reach it; the other factories use new
  // for the same reason.
  std::unique_ptr<ProxyPeer> peer(new ProxyPeer());
  peer->port_ = free_tcp_port();
  // LogLevel Connect puts every CONNECT request line on standard output.
  std::string conf = "Port " + std::to_string(peer->port_) +
                     "\nListen 127.0.0.1\nAllow 127.0.0.0/8\nTimeout 30\nLogLevel Connect\nMaxClients 200\n";
  if (!login.user.empty()) conf += "BasicAuth " + login.user + " " + login.password + "\n";
  if (!bind.empty()) conf += "Bind " + bind + "\n";
  write_file(peer->dir_.file("tinyproxy.conf"), conf);
  peer->argv_ = {*program, "-d", "-c", peer->dir_.file("tinyproxy.conf")};
  // On failure the peer goes out of scope here, and its destructor stops the child if it is still
  // running.
  if (!peer->launch()) return nullptr;
  return peer;
}

std::unique_ptr<ProxyPeer> ProxyPeer::dante(const PeerLogin& login, const std::string& external) {
  const auto program = find_program("danted");
  if (!program) return nullptr;
  std::unique_ptr<ProxyPeer> peer(new ProxyPeer());
  peer->port_ = free_tcp_port();
  std::string conf = "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(peer->port_) +
                     "\nexternal: " + external +
                     "\nclientmethod: none\nsocksmethod: " + (login.user.empty() ? "none" : "username") + "\n";
  // As root it checks passwords itself and does the rest unprivileged.
  if (::geteuid() == 0) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
  // The first rule admits clients from loopback; the second limits what they may ask for to
  // loopback targets and to connect and UDP association with its replies. Dante blocks what no
  // rule passes, so a demo needing another command or target has to extend this.
  conf +=
      "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
      "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect udpassociate udpreply }\n";
  write_file(peer->dir_.file("danted.conf"), conf);
  peer->argv_ = {*program, "-f", peer->dir_.file("danted.conf")};
  if (!peer->launch()) return nullptr;
  return peer;
}

std::unique_ptr<ProxyPeer> ProxyPeer::microsocks(const PeerLogin& login, const std::string& bind) {
  const auto program = find_program("microsocks");
  if (!program) return nullptr;
  std::unique_ptr<ProxyPeer> peer(new ProxyPeer());
  peer->port_ = free_tcp_port();
  peer->argv_ = {*program, "-i", "127.0.0.1", "-p", std::to_string(peer->port_)};
  // microsocks reads no configuration file, so login and source address are added as arguments,
  // and only when given.
  if (!login.user.empty()) peer->argv_.insert(peer->argv_.end(), {"-u", login.user, "-P", login.password});
  if (!bind.empty()) peer->argv_.insert(peer->argv_.end(), {"-b", bind});
  if (!peer->launch()) return nullptr;
  return peer;
}

std::unique_ptr<ProxyPeer> ProxyPeer::ss_server(const std::string& method, const std::string& password,
                                                const std::vector<std::string>& extra) {
  const auto program = find_program("ss-server");
  if (!program) return nullptr;
  std::unique_ptr<ProxyPeer> peer(new ProxyPeer());
  peer->port_ = free_tcp_port();
  peer->argv_ = {*program, "-s", "127.0.0.1", "-p", std::to_string(peer->port_), "-k", password, "-m", method};
  // The extra arguments go last, after the ones each ss-server gets.
  peer->argv_.insert(peer->argv_.end(), extra.begin(), extra.end());
  if (!peer->launch()) return nullptr;
  return peer;
}

// Runs before the members are destroyed, so the child is gone before the folder with its
// configuration and output files.
ProxyPeer::~ProxyPeer() { stop(); }

bool ProxyPeer::launch() {
  // A group of its own: danted's workers hold the sessions and would outlive
  // their parent by half a minute.
  process_ = std::make_unique<ChildProcess>(argv_, dir_.file("out"), dir_.file("err"), std::string(), true);
  // The child is already stored in process_ at this point, so a false result still leaves stop()
  // something to end.
  return wait_for_tcp_port(port_, std::chrono::seconds(10));
}

// Standard output comes first and standard error after it, so the order of the text is not the
// order in time. Both are files in the peer's folder and stay readable after stop().
std::string ProxyPeer::output() const { return read_file(dir_.file("out")) + read_file(dir_.file("err")); }

// May be called repeatedly: once process_ is reset, a later call, such as the destructor's, does
// nothing.
void ProxyPeer::stop() {
  if (process_) process_->stop();
  process_.reset();
}

bool ProxyPeer::restart() {
  // The old child must let go of the port before the new one binds it.
  stop();
  return launch();
}

std::unique_ptr<SystemAccount> SystemAccount::create(const std::string& password) {
  const auto useradd = find_program("useradd");
  const auto chpasswd = find_program("chpasswd");
  if (::geteuid() != 0 || !useradd || !chpasswd) return nullptr;
  std::unique_ptr<SystemAccount> account(new SystemAccount());
  // The pid keeps test processes running side by side apart: pid 4321 gives "vexat4321". Two
  // accounts alive at once in one process would get the same name.
  account->name_ = "vexat" + std::to_string(::getpid());
  if (run_command({*useradd, "--no-create-home", "--shell", "/usr/sbin/nologin", account->name_}).status != 0)
    return nullptr;
  // chpasswd reads "name:password" lines from standard input, which keeps the password out of the
  // argument list.
  if (run_command({*chpasswd}, std::chrono::seconds(30), account->name_ + ":" + password + "\n").status != 0)
    return nullptr;  // the destructor removes the account
  return account;
}

SystemAccount::~SystemAccount() {
  if (name_.empty()) return;
  if (const auto userdel = find_program("userdel")) (void)run_command({*userdel, name_});
}

// server_ is the last member, so the mutex and the map exist before a request can reach this
// callback and outlive the server at destruction.
DelayFixture::DelayFixture()
    : server_([this](const std::string&, const std::string& client_ip) {
        // The delay is looked up for each request, so set_delay() also affects a server that is
        // already answering.
        return ScriptedReply{"HTTP/1.1 204 No Content\r\n\r\n", delay_for(client_ip)};
      }) {}

void DelayFixture::set_delay(const std::string& client_ip, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delays_[client_ip] = delay;
}

std::chrono::milliseconds DelayFixture::delay_for(const std::string& client_ip) const {
  std::lock_guard lock(mutex_);
  auto it = delays_.find(client_ip);
  return it == delays_.end() ? std::chrono::milliseconds(0) : it->second;
}

AppliedVexa::AppliedVexa(std::shared_ptr<tls::verify::CaRoots> ca_roots)
    : services_{t_.runtime_ptr(), std::make_shared<rt::SystemRand>(), std::make_shared<base::SystemWallClock>(),
                t_.strand()},
      mixed_port_(free_tcp_port()) {
  // Left null when the caller gave no roots.
  services_.ca_roots = std::move(ca_roots);
  // Read once per process: nothing a test starts probes a public address.
  ::setenv("VEXA_DEFAULT_TEST_URL", "http://127.0.0.1:1/gen204", 1);
}

AppliedVexa::~AppliedVexa() {
  // Closed while the runtime still runs: its workers must not serve these
  // sockets while the process's statics go.
  inbound::close_all_listeners();
  inbound::close_all_tunnels();
  // Comes after the listeners are closed, so they cannot bring in new connections while the
  // tracked ones are being closed.
  statistic::TrackerManager::global()->close_all();
  // The applied entries too: an outbound that keeps sessions (a pool and
  // its tasks) must let them go on this runtime, not at the next test's
  // apply, after these workers are gone.
  tunnel::update_proxies({}, {}, {});
}

base::Result<> AppliedVexa::apply(const std::string& yaml) {
  // The port line is put in front of the caller's text, for example "mixed-port: 40001", so the
  // document must be a block mapping without a mixed-port key of its own.
  auto raw = config::unmarshal_raw_config("mixed-port: " + std::to_string(mixed_port_) + "\n" + yaml);
  if (!raw) return base::fail(base::BaseError::message(raw.error().message()));
  // The coroutine refers to raw and to the lambda's captures by reference. That holds because
  // run() returns the finished result before either goes out of scope.
  return t_.run([&]() -> io::Task<base::Result<>> { co_return co_await hub::apply_config(*raw, services_); }());
}

}  // namespace vexa::testing
