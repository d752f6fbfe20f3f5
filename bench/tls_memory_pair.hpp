// An OpenSSL client and a TLS server, ours or OpenSSL's, joined through
// memory: the handshake benchmarks' pair, with no socket in between.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "tls/handshake/memory_wire.hpp"
#include "tls/handshake/server_connection.hpp"

namespace vexa::bench {

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

struct LibCtxFree {
  void operator()(OSSL_LIB_CTX* lib) const { OSSL_LIB_CTX_free(lib); }
};
using LibCtxPtr = std::unique_ptr<OSSL_LIB_CTX, LibCtxFree>;

enum class Version { Tls13, Tls12 };

// `lib` null: the process's default library context.
inline CtxPtr client_ctx(Version version, OSSL_LIB_CTX* lib = nullptr) {
  CtxPtr ctx(SSL_CTX_new_ex(lib, nullptr, TLS_client_method()));
  const int v = version == Version::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  SSL_CTX_set_min_proto_version(ctx.get(), v);
  SSL_CTX_set_max_proto_version(ctx.get(), v);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // TLS 1.2 clients take an ECDSA certificate only on a curve they list.
  SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256");
  return ctx;
}

// One OpenSSL connection over a pair of memory BIOs, either side.
struct MemoryBioEnd {
  explicit MemoryBioEnd(SSL_CTX* ctx) : ssl(SSL_new(ctx)), in(BIO_new(BIO_s_mem())), out(BIO_new(BIO_s_mem())) {
    SSL_set_bio(ssl, in, out);
  }
  // Marked as shut down, so the session stays resumable.
  ~MemoryBioEnd() {
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(ssl);
  }
  MemoryBioEnd(const MemoryBioEnd&) = delete;
  MemoryBioEnd& operator=(const MemoryBioEnd&) = delete;
  std::string take() {
    std::string bytes;
    char buf[16384];
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    return bytes;
  }
  SSL* ssl;
  BIO* in;
  BIO* out;
};

// One client connection.
struct Client : MemoryBioEnd {
  explicit Client(SSL_CTX* ctx) : MemoryBioEnd(ctx) {
    SSL_set_connect_state(ssl);
    SSL_set_tlsext_host_name(ssl, "example.com");
  }
  bool step() { return SSL_do_handshake(ssl) == 1; }
  void give(const std::string& bytes) { BIO_write(in, bytes.data(), static_cast<int>(bytes.size())); }
};

// Our engine as the server side of a memory pair.
struct OurServer {
  explicit OurServer(const vexa::tls::handshake::ServerConfigPtr& config)
      : conn(vexa::tls::handshake::ServerConnection::create(config).value()) {}
  bool give(const std::string& bytes) {
    vexa::tls::handshake::testing::MemoryWire wire;
    wire.in.assign(bytes.begin(), bytes.end());
    while (!wire.in.empty()) {
      if (!conn.read_tls(wire)) return false;
      if (!conn.process_new_packets()) return false;
    }
    return true;
  }
  std::string take() {
    vexa::tls::handshake::testing::MemoryWire wire;
    while (conn.wants_write()) {
      if (!conn.write_tls(wire)) break;
    }
    return std::string(wire.out.begin(), wire.out.end());
  }
  vexa::tls::handshake::ServerConnection conn;
};

// OpenSSL as the server side of a memory pair.
struct TheirServer : MemoryBioEnd {
  explicit TheirServer(SSL_CTX* ctx) : MemoryBioEnd(ctx) { SSL_set_accept_state(ssl); }
  bool give(const std::string& bytes) {
    BIO_write(in, bytes.data(), static_cast<int>(bytes.size()));
    const int r = SSL_do_handshake(ssl);
    return r == 1 || SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ;
  }
};

template <class Server>
bool handshake(Client& client, Server& server) {
  for (int round = 0; round < 8; ++round) {
    const bool done = client.step();
    const std::string flight = client.take();
    if (!flight.empty() && !server.give(flight)) return false;
    if (done) return true;
    client.give(server.take());
  }
  return false;
}

}  // namespace vexa::bench
