// OpenSSL on both sides of the TLS client benchmarks: the server every
// client meets (SSL_accept on threads of a process of its own, so that
// neither its CPU nor its heap is counted as the client's), and the
// SSL_connect client the engine is compared with. TLS 1.3 only, no
// tickets, so that a handshake is the same work each time.
//
// After its handshake a client sends one command byte:
//   'h'          one byte back, then read until the client goes away
//   'i'          one byte back, then the connection is parked (held idle,
//                freed when the client closes it)
//   's' + N      N bytes read (8 bytes, big-endian), then one byte back
//   'w' + N      N bytes written, then read until the client goes away
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/wire.hpp"
#include "loopback_sockets.hpp"

namespace vexa::bench {

inline constexpr std::size_t kTlsChunk = 16384;

// One listener of the server: the chain it sends (leaf first, PEM), its
// key, the groups it accepts and the suites it picks from.
struct TlsServerSpec {
  std::string chain_path;
  std::string key_path;
  std::string groups = "X25519:P-256:P-384";
  std::string suites = "TLS_AES_128_GCM_SHA256";
  std::uint16_t port = 0;  // filled by start
};

// SSL_read or SSL_write over all of `size` bytes; false when the
// connection ended first.
template <class Byte, class Op>
bool ssl_all(SSL* ssl, Byte* p, std::size_t size, Op op) {
  while (size > 0) {
    const int n = op(ssl, p, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}
inline bool ssl_read_exact(SSL* ssl, void* out, std::size_t size) {
  return ssl_all(ssl, static_cast<unsigned char*>(out), size, SSL_read);
}
inline bool ssl_write_all(SSL* ssl, const void* data, std::size_t size) {
  return ssl_all(ssl, static_cast<const unsigned char*>(data), size, SSL_write);
}

class OpensslTlsServer {
 public:
  // Forks the server; `threads` accept threads per listener, all of them
  // on `cpu` when it is not -1. Ports are written into `specs`.
  static OpensslTlsServer start(std::vector<TlsServerSpec>& specs, int threads, int cpu = -1) {
    std::vector<int> listeners;
    for (auto& s : specs) listeners.push_back(listen_loopback(s.port, 65535));
    OpensslTlsServer out;
    out.pid_ = ::fork();
    if (out.pid_ == 0) {
      // A benchmark stopped by a signal leaves no server behind.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::sched_setaffinity(0, sizeof one, &one);
      }
      serve(specs, listeners, threads);
      ::_exit(0);
    }
    for (int fd : listeners) ::close(fd);
    return out;
  }
  OpensslTlsServer(OpensslTlsServer&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ~OpensslTlsServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  OpensslTlsServer() = default;

  static SSL_CTX* context(const TlsServerSpec& s) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (SSL_CTX_use_certificate_chain_file(ctx, s.chain_path.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, s.key_path.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_set1_groups_list(ctx, s.groups.c_str()) != 1 || SSL_CTX_set_ciphersuites(ctx, s.suites.c_str()) != 1) {
      ERR_print_errors_fp(stderr);
      std::exit(1);
    }
    return ctx;
  }

  // Idle connections, freed when their client closes.
  struct Parking {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::mutex mu;
    std::map<int, SSL*> held;

    void park(SSL* ssl, int fd) {
      {
        std::lock_guard lock(mu);
        held[fd] = ssl;
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    [[noreturn]] void run() {
      epoll_event events[256];
      for (;;) {
        const int n = ::epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
          const int fd = events[i].data.fd;
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          std::lock_guard lock(mu);
          SSL_free(held[fd]);
          held.erase(fd);
          ::close(fd);
        }
      }
    }
  };

  static void serve_one(SSL_CTX* ctx, int fd, Parking& parking) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::uint8_t cmd[9];
    std::vector<unsigned char> buf(65536);
    bool ok = SSL_accept(ssl) == 1 && ssl_read_exact(ssl, cmd, 1);
    if (ok && (cmd[0] == 'h' || cmd[0] == 'i')) {
      ok = ssl_write_all(ssl, "k", 1);
      if (ok && cmd[0] == 'i') return parking.park(ssl, fd);
    } else if (ok && cmd[0] == 's' && ssl_read_exact(ssl, cmd + 1, 8)) {
      for (std::uint64_t left = base::wire::load_be64(base::ConstByteSpan(cmd + 1, 8)); ok && left > 0;) {
        const int n = SSL_read(ssl, buf.data(), static_cast<int>(std::min<std::uint64_t>(left, buf.size())));
        ok = n > 0;
        left -= ok ? static_cast<std::uint64_t>(n) : 0;
      }
      ok = ok && ssl_write_all(ssl, "k", 1);
    } else if (ok && cmd[0] == 'w' && ssl_read_exact(ssl, cmd + 1, 8)) {
      for (std::uint64_t left = base::wire::load_be64(base::ConstByteSpan(cmd + 1, 8)); ok && left > 0;) {
        const std::size_t n = std::min<std::uint64_t>(left, kTlsChunk);
        ok = ssl_write_all(ssl, buf.data(), n);
        left -= n;
      }
    }
    while (ok && SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
    }
    SSL_free(ssl);
    ::close(fd);
  }

  [[noreturn]] static void serve(const std::vector<TlsServerSpec>& specs, const std::vector<int>& listeners,
                                 int threads) {
    ::signal(SIGPIPE, SIG_IGN);
    auto* parking = new Parking;
    std::vector<std::thread> pool;
    for (std::size_t i = 0; i < specs.size(); ++i) {
      SSL_CTX* ctx = context(specs[i]);
      for (int t = 0; t < threads; ++t)
        pool.emplace_back([ctx, fd = listeners[i], parking] {
          for (;;) {
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) serve_one(ctx, c, *parking);
          }
        });
    }
    parking->run();
  }

  pid_t pid_ = -1;
};

// The SSL_connect side: a default client context over one root, checking
// the chain and the name as the engine does.
class OpensslTlsClient {
 public:
  OpensslTlsClient(const std::string& root_path, std::string name) : name_(std::move(name)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx_, root_path.c_str(), nullptr) != 1) {
      ERR_print_errors_fp(stderr);
      std::exit(1);
    }
  }
  ~OpensslTlsClient() { SSL_CTX_free(ctx_); }
  OpensslTlsClient(const OpensslTlsClient&) = delete;
  OpensslTlsClient& operator=(const OpensslTlsClient&) = delete;

  // A handshake over the connected `fd`; null (the error printed once)
  // when it failed.
  SSL* connect(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, name_.c_str());
    SSL_set1_host(ssl, name_.c_str());
    if (SSL_connect(ssl) == 1) return ssl;
    if (!failed_) ERR_print_errors_fp(stderr);
    failed_ = true;
    SSL_free(ssl);
    return nullptr;
  }

 private:
  SSL_CTX* ctx_;
  std::string name_;
  bool failed_ = false;
};

}  // namespace vexa::bench
