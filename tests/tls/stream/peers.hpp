// The peers of the TLS stream tests, all on 127.0.0.1 and started per test:
// OpenSSL's s_server (answering lines reversed, or talking: commands and
// data from a pipe the test writes, what it receives in a file), socat as a
// TLS front for a plain TCP port, and a man in the middle that forwards
// bytes between the client and a server until the test holds them back,
// damages them or cuts the connection.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rt/dialer.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"
#include "support/tls_certs.hpp"
#include "tls/handshake/client_config.hpp"
#include "tls/keys/provider.hpp"
#include "tls/verify/pem.hpp"
#include "tls/verify/supported.hpp"
#include "tls/verify/verifier.hpp"

namespace vexa::tls::stream::testing {

using namespace std::chrono_literals;
using vexa::testing::ChildProcess;
using vexa::testing::TempDir;

inline base::ConstByteSpan bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The certificates of a suite's peers, made once; the tests skip without
// the peers' programs.
class PeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = vexa::testing::TestCerts::make().release(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    if (!certs_ || !vexa::testing::find_program("openssl") || !vexa::testing::find_program("socat"))
      GTEST_SKIP() << "openssl or socat not available";
  }
  inline static vexa::testing::TestCerts* certs_ = nullptr;
};

// A client configuration trusting the CA in `ca_pem_path` alone.
inline handshake::ClientConfigPtr config_trusting(const std::string& ca_pem_path, std::vector<std::string> alpn = {}) {
  auto store = std::make_shared<verify::RootCertStore>();
  auto ca = verify::parse_certificate_pem(vexa::testing::read_file(ca_pem_path));
  if (ca && !ca->empty()) (void)store->add(ca->front());
  auto config = std::make_shared<handshake::ClientConfig>();
  config->provider = keys::aws_lc_provider();
  config->verifier = verify::WebPkiServerVerifier::from_roots(store, verify::default_supported_algorithms());
  for (const auto& p : alpn) config->alpn_protocols.emplace_back(p.begin(), p.end());
  return config;
}

inline io::Task<rt::DialResult<io::StreamConnPtr>> dial(std::uint16_t port) {
  rt::RuntimeDialer dialer(nullptr, {});
  auto conn = co_await dialer.dial_context("tcp", "127.0.0.1:" + std::to_string(port));
  co_return conn;
}

class SServer {
 public:
  // Talking (`talk`): commands and data come from a pipe (tell()), what it
  // receives goes to a file (received()). Otherwise it answers each line
  // reversed.
  SServer(const vexa::testing::TestCerts& certs, std::vector<std::string> extra, bool talk = false,
          bool self_signed = false)
      : port_(vexa::testing::free_tcp_port()) {
    std::vector<std::string> argv = {*vexa::testing::find_program("openssl"),
                                     "s_server",
                                     "-accept",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "-tls1_3",
                                     "-cert",
                                     self_signed ? certs.self_signed_cert() : certs.cert(),
                                     "-key",
                                     self_signed ? certs.self_signed_key() : certs.key()};
    std::string in;
    if (talk) {
      in = dir_.file("commands");
      ::mkfifo(in.c_str(), 0600);
      // Open for both ends: neither the server's open nor ours blocks.
      to_server_ = ::open(in.c_str(), O_RDWR | O_CLOEXEC);
    } else {
      argv.insert(argv.end(), {"-quiet", "-rev"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(argv, dir_.file("out"), dir_.file("err"), in);
    up_ = vexa::testing::wait_for_tcp_port(port_, 20s);
  }
  ~SServer() {
    process_.reset();
    if (to_server_ >= 0) ::close(to_server_);
  }
  bool up() const { return up_; }
  std::uint16_t port() const { return port_; }
  void tell(const std::string& text) const { (void)!::write(to_server_, text.data(), text.size()); }
  std::string received() const { return vexa::testing::read_file(dir_.file("out")); }

 private:
  TempDir dir_;
  std::uint16_t port_;
  int to_server_ = -1;
  std::unique_ptr<ChildProcess> process_;
  bool up_ = false;
};

// socat as a TLS server in front of a plain TCP port. Each connection is
// served by a child of its own, so the probe that waits for the port to
// open uses up nothing: it never gets past the handshake.
class TlsFront {
 public:
  TlsFront(const vexa::testing::TestCerts& certs, std::uint16_t plain_port) : port_(vexa::testing::free_tcp_port()) {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{*vexa::testing::find_program("socat"), "-t", "30",
                                 "OPENSSL-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,cert=" +
                                     certs.cert() + ",key=" + certs.key() + ",verify=0,fork",
                                 "TCP:127.0.0.1:" + std::to_string(plain_port)},
        std::string(), std::string(), std::string(), true);
    up_ = vexa::testing::wait_for_tcp_port(port_, 20s);
  }
  bool up() const { return up_; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
  bool up_ = false;
};

// A listening socket on 127.0.0.1 and a free port.
inline int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool write_all(int fd, base::ConstByteSpan bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// One client at a time between the client and `upstream`. Bytes from the
// server are forwarded until hold() is called; from then on they are kept
// for release().
class Middle {
 public:
  // `receive_buffer`: a small window toward the client, which then
  // cannot write far ahead of what is forwarded.
  explicit Middle(std::uint16_t upstream, int receive_buffer = 0) : upstream_(upstream) {
    listener_ = listen_loopback(port_);
    if (receive_buffer > 0) ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    thread_ = std::thread([this] { run(); });
  }
  ~Middle() {
    stop_.store(true);
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
      if (server_ >= 0) ::shutdown(server_, SHUT_RDWR);
    }
    thread_.join();
    for (int fd : {listener_, client_, server_})
      if (fd >= 0) ::close(fd);
  }
  std::uint16_t port() const { return port_; }

  void hold() { holding_.store(true); }
  // The client's bytes wait in the sockets until resume_client().
  void hold_client() { holding_client_.store(true); }
  void resume_client() { holding_client_.store(false); }
  // Bytes from the server kept so far.
  base::Bytes held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // Whether the server has closed its side.
  bool server_ended() const { return server_ended_.load(); }
  // Sends `bytes` to the client in place of what was kept.
  void release(const base::Bytes& bytes) {
    std::lock_guard lock(mutex_);
    held_.clear();
    write_all(client_, bytes);
  }
  // Everything the client sent so far.
  base::Bytes from_client() {
    std::lock_guard lock(mutex_);
    return from_client_;
  }
  // The client's connection ends here (a FIN, no close_notify).
  void cut_client() {
    std::lock_guard lock(mutex_);
    ::shutdown(client_, SHUT_WR);
  }

 private:
  void run() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = connect_loopback(upstream_);
    {
      std::lock_guard lock(mutex_);
      client_ = client;
      server_ = server;
    }
    if (server < 0 || stop_.load()) return;
    std::thread up([this] {
      std::uint8_t buf[16384];
      for (;;) {
        while (holding_client_.load() && !stop_.load()) std::this_thread::sleep_for(10ms);
        const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
        if (n <= 0) break;
        {
          std::lock_guard lock(mutex_);
          from_client_.insert(from_client_.end(), buf, buf + n);
        }
        if (!write_all(server_, base::ConstByteSpan(buf, static_cast<std::size_t>(n)))) break;
      }
      ::shutdown(server_, SHUT_WR);
    });
    std::uint8_t buf[16384];
    for (;;) {
      const ssize_t n = ::recv(server_, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      if (holding_.load()) {
        held_.insert(held_.end(), buf, buf + n);
      } else if (!write_all(client_, base::ConstByteSpan(buf, static_cast<std::size_t>(n)))) {
        break;
      }
    }
    server_ended_.store(true);
    up.join();
  }

  std::uint16_t upstream_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int client_ = -1;
  int server_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> holding_{false};
  std::atomic<bool> holding_client_{false};
  std::atomic<bool> server_ended_{false};
  std::mutex mutex_;
  base::Bytes held_;
  base::Bytes from_client_;
  std::thread thread_;
};

// The records in `bytes`, each whole with its header.
inline std::vector<base::Bytes> split_records(const base::Bytes& bytes) {
  std::vector<base::Bytes> out;
  for (std::size_t at = 0; at + 5 <= bytes.size();) {
    const std::size_t len = (std::size_t{bytes[at + 3]} << 8) | bytes[at + 4];
    if (at + 5 + len > bytes.size()) break;
    out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + 5 + len));
    at += 5 + len;
  }
  return out;
}

}  // namespace vexa::tls::stream::testing

namespace vexa::tls::stream::testing {

// A server scripted in bytes: it takes the client's first record, answers
// with `answer` and then reads what the client sends until it closes,
// which `sent_after()` holds. With `reset`, it answers with a reset.
class ScriptedServer {
 public:
  ScriptedServer(base::Bytes answer, bool reset = false) : answer_(std::move(answer)), reset_(reset) {
    listener_ = listen_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // What the client sent after its first record until it closed.
  base::Bytes sent_after() {
    if (thread_.joinable()) thread_.join();
    return after_;
  }
  bool got_hello() const { return got_hello_.load(); }

 private:
  void run() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const timeval patience{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    base::Bytes in;
    std::uint8_t buf[4096];
    while (in.size() < 5 || in.size() < 5 + ((std::size_t{in[3]} << 8) | in[4])) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.insert(in.end(), buf, buf + n);
    }
    got_hello_.store(!in.empty());
    if (reset_) {
      const linger abort_now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
      ::close(fd);
      return;
    }
    write_all(fd, answer_);
    if (answer_.empty()) ::shutdown(fd, SHUT_WR);
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      after_.insert(after_.end(), buf, buf + n);
    }
    ::close(fd);
  }

  base::Bytes answer_;
  bool reset_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> got_hello_{false};
  base::Bytes after_;
  std::thread thread_;
};

}  // namespace vexa::tls::stream::testing

namespace vexa::tls::stream::testing {

// A plain TCP peer behind a TLS front: it takes one connection, sends
// `payload` and shuts its write side (with nothing to send, once the
// client has ended its own), and reads everything that arrives until the
// end; made `paused`, it does either only once go() is called.
class PlainPeer {
 public:
  explicit PlainPeer(base::Bytes payload, bool paused = false, int receive_buffer = 0)
      : payload_(std::move(payload)), go_(!paused) {
    listener_ = listen_loopback(port_);
    // Taken over by the accepted socket: a small window makes a slow peer.
    if (receive_buffer > 0) ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    thread_ = std::thread([this] { run(); });
  }
  ~PlainPeer() {
    go();
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  void go() { go_.store(true); }
  // All the peer read, once its connection has ended.
  base::Bytes received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void run() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::thread writer([this, fd] {
      if (payload_.empty()) return;
      while (!go_.load()) std::this_thread::sleep_for(10ms);
      write_all(fd, payload_);
      ::shutdown(fd, SHUT_WR);
    });
    while (!go_.load()) std::this_thread::sleep_for(10ms);
    std::uint8_t buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.insert(received_.end(), buf, buf + n);
    }
    writer.join();
    if (payload_.empty()) ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  base::Bytes payload_;
  std::atomic<bool> go_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  base::Bytes received_;
  std::thread thread_;
};

// Bytes that tell their offset apart, so that a lost, doubled or moved
// piece shows.
inline base::Bytes pattern(std::size_t n, std::uint8_t salt) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + i / 251 + salt) & 0xff);
  return out;
}

}  // namespace vexa::tls::stream::testing
