// Full handshakes per core: the same OpenSSL client, over memory BIOs,
// against our server engine and then against OpenSSL's own SSL_accept.
// Both sides run on one thread, so a figure is a pair's cost; the ratio
// between the two servers is what to read.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "tls/handshake/memory_wire.hpp"
#include "tls/handshake/server_connection.hpp"
#include "tls/server/server_fixture.hpp"

namespace {

using vexa::tls::handshake::ServerConnection;
using vexa::tls::handshake::testing::made_certs;
using vexa::tls::handshake::testing::MemoryWire;
using vexa::tls::handshake::testing::server_config;
using vexa::tls::verify::testing::Issued;

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

enum class Version { Tls13, Tls12 };

CtxPtr client_ctx(Version version) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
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
      : conn(ServerConnection::create(config).value()) {}
  bool give(const std::string& bytes) {
    MemoryWire wire;
    wire.in.assign(bytes.begin(), bytes.end());
    while (!wire.in.empty()) {
      if (!conn.read_tls(wire)) return false;
      if (!conn.process_new_packets()) return false;
    }
    return true;
  }
  std::string take() {
    MemoryWire wire;
    while (conn.wants_write()) {
      if (!conn.write_tls(wire)) break;
    }
    return std::string(wire.out.begin(), wire.out.end());
  }
  ServerConnection conn;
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

const Issued& leaf_of(int kind) { return kind == 0 ? made_certs()->ecdsa : made_certs()->rsa; }

void BM_Ours(benchmark::State& state) {
  const auto version = static_cast<Version>(state.range(1));
  if (!made_certs()->pki) {
    state.SkipWithError("openssl made no certificates");
    return;
  }
  const auto config = server_config(leaf_of(static_cast<int>(state.range(0))));
  const CtxPtr ctx = client_ctx(version);
  for (auto _ : state) {
    Client client(ctx.get());
    OurServer server(config);
    if (!handshake(client, server)) {
      state.SkipWithError("handshake failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OpenSsl(benchmark::State& state) {
  const auto version = static_cast<Version>(state.range(1));
  if (!made_certs()->pki) {
    state.SkipWithError("openssl made no certificates");
    return;
  }
  const Issued& leaf = leaf_of(static_cast<int>(state.range(0)));
  CtxPtr server_ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate_file(server_ctx.get(), leaf.cert_path.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(server_ctx.get(), leaf.key_path.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_session_cache_mode(server_ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(server_ctx.get(), 2);
  const CtxPtr ctx = client_ctx(version);
  for (auto _ : state) {
    Client client(ctx.get());
    TheirServer server(server_ctx.get());
    if (!handshake(client, server)) {
      state.SkipWithError("handshake failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Resumption: one full handshake, then each iteration resumes (TLS 1.2: by
// session id; TLS 1.3: by a ticket, which arrives after the handshake, so
// the client reads once to take it).
template <class MakeServer>
void resumed(benchmark::State& state, Version version, MakeServer make_server) {
  if (!made_certs()->pki) {
    state.SkipWithError("openssl made no certificates");
    return;
  }
  const CtxPtr ctx = client_ctx(version);
  // The session as OpenSSL hands it over once its ticket has come (TLS 1.3
  // tickets arrive after the handshake): into the slot the connection
  // names, if any; kept out of the client's own store.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.get(), [](SSL* ssl, SSL_SESSION* got) {
    auto* slot = static_cast<SSL_SESSION**>(SSL_get_app_data(ssl));
    if (!slot) return 0;
    if (*slot) SSL_SESSION_free(*slot);
    *slot = got;
    return 1;
  });
  SSL_SESSION* session = nullptr;
  // One connection, resuming `session` or not; what it is given next
  // replaces it.
  const auto connect = [&](bool resume) -> const char* {
    Client client(ctx.get());
    if (resume) SSL_set_session(client.ssl, session);
    SSL_set_app_data(client.ssl, &session);
    auto server = make_server();
    if (!handshake(client, *server)) return "handshake failed";
    if (resume && !SSL_session_reused(client.ssl)) return "no resumption";
    client.give(server->take());
    char byte;
    (void)SSL_read(client.ssl, &byte, 1);
    return nullptr;
  };
  if (const char* failed = connect(false); failed || !session) {
    state.SkipWithError(failed ? failed : "no session");
    return;
  }
  // A TLS 1.3 session is offered once: each connection resumes the one
  // its predecessor was given.
  for (auto _ : state) {
    if (const char* failed = connect(true)) {
      state.SkipWithError(failed);
      break;
    }
  }
  SSL_SESSION_free(session);
  state.SetItemsProcessed(state.iterations());
}

void BM_OursResumed(benchmark::State& state) {
  const auto config = server_config(made_certs()->ecdsa);
  resumed(state, static_cast<Version>(state.range(0)), [&] { return std::make_unique<OurServer>(config); });
}

void BM_OpenSslResumed(benchmark::State& state) {
  const auto version = static_cast<Version>(state.range(0));
  const Issued& leaf = made_certs()->ecdsa;
  CtxPtr server_ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate_file(server_ctx.get(), leaf.cert_path.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(server_ctx.get(), leaf.key_path.c_str(), SSL_FILETYPE_PEM);
  // TLS 1.2 by session id, as ours; TLS 1.3 by its two tickets, as ours.
  if (version == Version::Tls12) SSL_CTX_set_options(server_ctx.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(server_ctx.get(), 2);
  SSL_CTX_set_session_id_context(server_ctx.get(), reinterpret_cast<const unsigned char*>("bench"), 5);
  resumed(state, version, [&] { return std::make_unique<TheirServer>(server_ctx.get()); });
}

// Argument: version (0 TLS 1.3, 1 TLS 1.2).
void resumed_cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"tls12"});
  for (const int version : {0, 1}) b->Args({version});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_OursResumed)->Apply(resumed_cases);
BENCHMARK(BM_OpenSslResumed)->Apply(resumed_cases);

// Arguments: key (0 ECDSA P-256, 1 RSA-2048), version (0 TLS 1.3, 1 TLS 1.2).
void cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rsa", "tls12"});
  for (const int key : {0, 1})
    for (const int version : {0, 1}) b->Args({key, version});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Ours)->Apply(cases);
BENCHMARK(BM_OpenSsl)->Apply(cases);

}  // namespace

BENCHMARK_MAIN();
