/*
 * Provides the plain and the TLS carrier behind one interface. accept_carrier puts a receive
 * timeout on the socket, and the read loops of both depend on it: a read that times out is tried
 * again after a look at the stop flag. read_exact is built on read_some, so it works over any
 * layer.
 */
#include "support/blocking_carrier.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace vexa::testing {

// On false, `out` may already hold the bytes that came before the end; they are not given back.
bool BlockingCarrier::read_exact(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const std::size_t r = read_some(out, n);
    if (r == 0) return false;
    out += r;
    n -= r;
  }
  return true;
}

namespace {

class SocketCarrier final : public BlockingCarrier {
 public:
  // Keeps a reference to the flag, which must therefore outlive the carrier.
  SocketCarrier(int fd, const std::atomic<bool>& stop) : BlockingCarrier(fd), stop_(stop) {}
  std::size_t read_some(std::uint8_t* out, std::size_t n) override {
    while (!stop_) {
      const auto r = ::recv(fd(), out, n, 0);
      if (r > 0) return static_cast<std::size_t>(r);
      // 0 is the peer's end and leaves errno unset, so it is tested first. A timeout or an
      // interrupted call goes round again.
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return 0;
    }
    return 0;
  }
  bool write(const std::uint8_t* data, std::size_t n) override {
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
      const auto r = ::send(fd(), data, n, MSG_NOSIGNAL);
      if (r <= 0) return false;
      data += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  bool buffered() const override { return false; }

 private:
  const std::atomic<bool>& stop_;
};

class TlsCarrier final : public BlockingCarrier {
 public:
  TlsCarrier(int fd, SSL_CTX* ctx, const std::atomic<bool>& stop)
      : BlockingCarrier(fd), ssl_(SSL_new(ctx)), stop_(stop) {
    SSL_set_fd(ssl_, fd);
  }
  // SSL_set_fd does not hand over ownership, so the socket stays open here.
  ~TlsCarrier() override { SSL_free(ssl_); }
  bool accept() {
    return until_done([&] { return SSL_accept(ssl_); }) > 0;
  }
  std::size_t read_some(std::uint8_t* out, std::size_t n) override {
    // The cap keeps the size within the int SSL_read takes; callers get the rest by reading again.
    const int r = until_done([&] { return SSL_read(ssl_, out, static_cast<int>(std::min<std::size_t>(n, 1 << 20))); });
    return r > 0 ? static_cast<std::size_t>(r) : 0;
  }
  bool write(const std::uint8_t* data, std::size_t n) override {
    while (n > 0) {
      const int r =
          until_done([&] { return SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(n, 16384))); });
      if (r <= 0) return false;
      data += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  bool buffered() const override { return SSL_pending(ssl_) > 0; }

 private:
  template <class Step>
  int until_done(Step step) {
    // A receive timeout surfaces as SSL_ERROR_WANT_READ. The step is then repeated with the same
    // arguments, as OpenSSL expects of a retried write.
    while (!stop_) {
      const int r = step();
      if (r > 0) return r;
      const int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return r;
    }
    return 0;
  }

  SSL* ssl_;
  const std::atomic<bool>& stop_;
};

}  // namespace

Readable wait_readable(const BlockingCarrier* c, int other) {
  if (c != nullptr && c->buffered()) return {true, false};
  // poll ignores negative descriptors, so a missing carrier or socket simply never reports
  // anything.
  pollfd p[2] = {{other, POLLIN, 0}, {c != nullptr ? c->fd() : -1, POLLIN, 0}};
  if (::poll(p, 2, 100) <= 0) return {};
  // Hang-ups and errors count as readable too, so that the following read finds the end.
  return {p[1].revents != 0, p[0].revents != 0};
}

std::shared_ptr<void> tls_server_context(const std::string& cert, const std::string& key) {
  // OpenSSL writes to the socket itself: a reply sent after a client gave
  // up would otherwise end the test process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("test server: cannot load the certificate");
  return std::shared_ptr<void>(ctx, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
}

std::unique_ptr<BlockingCarrier> accept_carrier(int fd, const std::shared_ptr<void>& tls_context,
                                                const std::atomic<bool>& stop) {
  // Set before the handshake, so that a silent client cannot keep SSL_accept from noticing `stop`.
  timeval tv{0, 200 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!tls_context) return std::make_unique<SocketCarrier>(fd, stop);
  auto tls = std::make_unique<TlsCarrier>(fd, static_cast<SSL_CTX*>(tls_context.get()), stop);
  if (!tls->accept()) return nullptr;
  return tls;
}

}  // namespace vexa::testing
