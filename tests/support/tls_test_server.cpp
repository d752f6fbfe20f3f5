/*
 * Serves TLS on the descriptors its Server hands over: it cuts the decrypted bytes into requests
 * at each blank line, records them and writes back what the handler returns. The constructor
 * readies the ALPN list and the SSL_CTX before it starts the Server, as serve() needs them from
 * the first connection. The destructor raises `stop_` before dropping the Server, so that the
 * waits in serve() end.
 */
#include "support/tls_test_server.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <csignal>
#include <stdexcept>
#include <thread>

namespace vexa::testing {
namespace {

// The server's list is passed first, so its order decides: with "h2" then "http/1.1" here, a
// client offering both gets "h2". No common protocol ends the handshake with an alert.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned>(wire->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TlsTestServer::TlsTestServer(const std::string& cert, const std::string& key, std::vector<std::string> alpn,
                             Handler handler)
    : handler_(std::move(handler)) {
  // OpenSSL writes to the socket itself: a reply or close_notify sent after
  // a client gave up would otherwise end the test process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // ALPN wire form: a length byte before each name, so "h2" becomes three bytes, the first being
  // 2.
  for (const auto& p : alpn) {
    alpn_wire_.push_back(static_cast<char>(p.size()));
    alpn_wire_ += p;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("test tls server: cannot load the certificate");
  // The context keeps this pointer, so `alpn_wire_` must stay in place and unchanged while
  // connections are served.
  if (!alpn_wire_.empty()) SSL_CTX_set_alpn_select_cb(ctx, select_alpn, &alpn_wire_);
  ctx_ = std::shared_ptr<void>(ctx, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
  server_ = std::make_unique<Server>([this](int fd) { serve(fd); });
}

TlsTestServer::~TlsTestServer() {
  stop_ = true;
  server_.reset();
}

std::vector<std::string> TlsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TlsTestServer::serve(int fd) {
  // Reads give up after a while so that the destructor never waits long.
  timeval tv{0, 200 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_.get()));
  SSL_set_fd(ssl, fd);
  // Repeats an SSL call that only ran into the receive timeout, checking `stop_` between tries.
  // Returns the positive result, the failing one, or 0 once stopped.
  auto until_stopped = [&](auto step) {
    while (!stop_) {
      const int r = step();
      if (r > 0) return r;
      const int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return r;
    }
    return 0;
  };
  if (until_stopped([&] { return SSL_accept(ssl); }) > 0) {
    std::string pending;
    char buf[4096];
    bool open = true;
    while (open && !stop_) {
      // One read may bring several requests, so `pending` is searched before reading more. For
      // "GET / HTTP/1.1" and its blank line `end` is 14 and the head takes 18 bytes; what follows
      // starts the next request.
      const auto end = pending.find("\r\n\r\n");
      if (end == std::string::npos) {
        const int n = until_stopped([&] { return SSL_read(ssl, buf, sizeof buf); });
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      std::string head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      {
        // Released before the handler runs, so a handler may call requests() itself.
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      TlsReply reply = handler_(head);
      if (reply.delay.count() > 0) {
        // Sleeps in short slices so that a long delay does not hold up the destructor.
        for (auto until = std::chrono::steady_clock::now() + reply.delay;
             !stop_ && std::chrono::steady_clock::now() < until;)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // An empty reply sends nothing, yet `close_after` still applies.
      if (!reply.bytes.empty() && SSL_write(ssl, reply.bytes.data(), static_cast<int>(reply.bytes.size())) <= 0) break;
      open = !reply.close_after;
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

}  // namespace vexa::testing
