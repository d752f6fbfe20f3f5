// Full handshakes per core: the same OpenSSL client, over memory BIOs,
// against our server engine and then against OpenSSL's own SSL_accept.
// Both sides run on one thread, so a figure is a pair's cost; the ratio
// between the two servers is what to read.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tls/handshake/client_connection.hpp"
#include "tls/keys/hybrid_kx.hpp"
#include "tls/keys/kx.hpp"
#include "tls/server/server_fixture.hpp"
#include "tls/verify/supported.hpp"
#include "tls/verify/test_pki.hpp"
#include "tls_memory_pair.hpp"

namespace {

using vexa::bench::Client;
using vexa::bench::client_ctx;
using vexa::bench::CtxPtr;
using vexa::bench::LibCtxPtr;
using vexa::bench::OurServer;
using vexa::bench::TheirServer;
using vexa::bench::Version;
using vexa::bench::handshake;
using vexa::tls::handshake::testing::made_certs;
using vexa::tls::handshake::testing::server_config;
using vexa::tls::verify::testing::Issued;

const Issued& leaf_of(int kind) { return kind == 0 ? made_certs()->ecdsa : made_certs()->rsa; }

// How the threads of a row share the library and the server.
//   PerThreadServer: each thread makes its own server configuration (or
//     SSL_CTX); every client runs in the process's default library context.
//   OneServer: one server configuration (or SSL_CTX) for all threads, as a
//     daemon's workers share their acceptor's; each thread's client runs in
//     a library context of its own.
// OpenSSL 3.0's client takes about three thousand read locks of its library
// context a handshake, most of them in the decoder lookups that parse the
// server's certificate; our server takes next to none. With one context for
// every client, the clients, not the server, set the pace once every core
// runs. The servers always run in the process's default context.
enum class Split { PerThreadServer, OneServer };

struct ClientSide {
  ClientSide(Version version, Split split)
      : lib_ctx(split == Split::OneServer ? OSSL_LIB_CTX_new() : nullptr), ctx(client_ctx(version, lib_ctx.get())) {}
  LibCtxPtr lib_ctx;
  CtxPtr ctx;
};

// Each iteration one full handshake, the server made from `server_arg`.
template <class Server, class ServerArg>
void full_handshakes(benchmark::State& state, const ClientSide& client_side, const ServerArg& server_arg) {
  for (auto _ : state) {
    Client client(client_side.ctx.get());
    Server server(server_arg);
    if (!handshake(client, server)) {
      state.SkipWithError("handshake failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

using ServerConfigPtr = vexa::tls::handshake::ServerConfigPtr;

const ServerConfigPtr& one_server_config(int kind) {
  if (kind == 0) {
    static const ServerConfigPtr ecdsa = server_config(made_certs()->ecdsa);
    return ecdsa;
  }
  static const ServerConfigPtr rsa = server_config(made_certs()->rsa);
  return rsa;
}

void BM_Ours(benchmark::State& state, Split split) {
  const auto version = static_cast<Version>(state.range(1));
  if (!made_certs()->pki) {
    state.SkipWithError("openssl made no certificates");
    return;
  }
  const int kind = static_cast<int>(state.range(0));
  const ServerConfigPtr config = split == Split::OneServer ? one_server_config(kind) : server_config(leaf_of(kind));
  full_handshakes<OurServer>(state, ClientSide(version, split), config);
}

void BM_Ours(benchmark::State& state) { BM_Ours(state, Split::PerThreadServer); }

CtxPtr their_server_ctx(const Issued& leaf) {
  CtxPtr server_ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate_file(server_ctx.get(), leaf.cert_path.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(server_ctx.get(), leaf.key_path.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_session_cache_mode(server_ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(server_ctx.get(), 2);
  return server_ctx;
}

SSL_CTX* one_their_server_ctx(int kind) {
  if (kind == 0) {
    static const CtxPtr ecdsa = their_server_ctx(made_certs()->ecdsa);
    return ecdsa.get();
  }
  static const CtxPtr rsa = their_server_ctx(made_certs()->rsa);
  return rsa.get();
}

void BM_OpenSsl(benchmark::State& state, Split split) {
  const auto version = static_cast<Version>(state.range(1));
  if (!made_certs()->pki) {
    state.SkipWithError("openssl made no certificates");
    return;
  }
  const int kind = static_cast<int>(state.range(0));
  const CtxPtr own = split == Split::OneServer ? nullptr : their_server_ctx(leaf_of(kind));
  SSL_CTX* server_ctx = own ? own.get() : one_their_server_ctx(kind);
  full_handshakes<TheirServer>(state, ClientSide(version, split), server_ctx);
}

void BM_OpenSsl(benchmark::State& state) { BM_OpenSsl(state, Split::PerThreadServer); }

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

// Our client against our server, TLS 1.3 with ECDSA, the client offering
// one group: what the hybrid key exchange costs over X25519 (OpenSSL 3.0's
// client has no ML-KEM). Arguments: group (0 X25519, 1 X25519MLKEM768);
// what is timed (0 the pair, 1 the server's steps alone).
namespace pair {

using vexa::tls::handshake::EngineConnection;

vexa::base::Bytes drain(EngineConnection& conn) {
  vexa::tls::handshake::testing::MemoryWire wire;
  while (conn.wants_write()) {
    if (!conn.write_tls(wire)) break;
  }
  return wire.out;
}

bool feed(EngineConnection& conn, const vexa::base::Bytes& bytes) {
  vexa::tls::handshake::testing::MemoryWire wire;
  wire.in = bytes;
  while (!wire.in.empty()) {
    if (!conn.read_tls(wire) || !conn.process_new_packets()) return false;
  }
  return true;
}

// Both sides to the end; the time the server's steps took is added to
// `server_time`.
bool handshake(EngineConnection& client, EngineConnection& server, std::chrono::nanoseconds& server_time) {
  using Clock = std::chrono::steady_clock;
  for (int round = 0; round < 10; ++round) {
    const auto to_server = drain(client);
    const auto t0 = Clock::now();
    const bool fed = feed(server, to_server);
    const auto to_client = drain(server);
    server_time += Clock::now() - t0;
    if (!fed) return false;
    if (to_server.empty() && to_client.empty()) return !client.is_handshaking() && !server.is_handshaking();
    if (!feed(client, to_client)) return false;
  }
  return false;
}

}  // namespace pair

void BM_OursPair(benchmark::State& state) {
  namespace handshake = vexa::tls::handshake;
  namespace keys = vexa::tls::keys;
  namespace verify = vexa::tls::verify;
  if (!made_certs()->pki) {
    state.SkipWithError("openssl made no certificates");
    return;
  }
  auto provider = std::make_shared<keys::CryptoProvider>(*keys::aws_lc_provider());
  provider->kx_groups = {state.range(0) == 0 ? &keys::x25519_group() : &keys::x25519_mlkem768_group()};
  auto config = std::make_shared<handshake::ClientConfig>();
  config->provider = provider;
  config->verifier = verify::WebPkiServerVerifier::from_roots(verify::testing::store_of({&made_certs()->ca.der}),
                                                              verify::default_supported_algorithms());
  const auto server_config = vexa::tls::handshake::testing::server_config(made_certs()->ecdsa);
  const auto name = *vexa::tls::codec::parse_server_name("example.com");
  const bool server_only = state.range(1) == 1;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::chrono::nanoseconds server_time{0};
    auto client = handshake::ClientConnection::create(config, name).value();
    auto server = handshake::ServerConnection::create(server_config).value();
    if (!pair::handshake(client, server, server_time)) {
      state.SkipWithError("handshake failed");
      return;
    }
    const auto pair_time = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(std::chrono::duration<double>(server_only ? server_time : pair_time).count());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_OursPair)
    ->ArgNames({"hybrid", "server"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Every core at once, TLS 1.3 with ECDSA: items per second (wall time)
// against the one-thread figure times the cores.
int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }
BENCHMARK(BM_Ours)->Args({0, 0})->Threads(cores())->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSsl)->Args({0, 0})->Threads(cores())->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Ours, one_server, Split::OneServer)
    ->Args({0, 0})
    ->Threads(cores())
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OpenSsl, one_server, Split::OneServer)
    ->Args({0, 0})
    ->Threads(cores())
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
// Our client against our server on every core, a configuration each: no
// OpenSSL client at all.
BENCHMARK(BM_OursPair)
    ->ArgNames({"hybrid", "server"})
    ->ArgsProduct({{0}, {0, 1}})
    ->Threads(cores())
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
