// TLS 1.2 sessions of our client and our server, recorded flight by flight
// in tests/data/tls/recordings/tls12_sessions.vec with every random byte and
// key share fixed and an Ed25519 certificate (its signatures repeat too).
// Each side alone replays its half against the other's recorded flights and
// must write the recorded bytes exactly, so any change on the wire shows.
// After a deliberate change, remake the file on the host:
//   tls_handshake_tests --gtest_also_run_disabled_tests
//     --gtest_filter=RecordedTls12Session.DISABLED_Remake
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "build_paths.hpp"
#include "support/hex.hpp"
#include "support/process.hpp"
#include "support/recording_key_log.hpp"
#include "support/tls_data.hpp"
#include "tls/handshake/fixed_peer.hpp"
#include "tls/keys/certified_key.hpp"
#include "tls/server/engine_pair.hpp"
#include "tls/verify/pem.hpp"

namespace vexa::tls::handshake {
namespace {

using codec::CipherSuite;
using testing::drain;
using testing::feed;
using vexa::testing::RecordingKeyLog;

const std::string kTls12Recording = "recordings/tls12_sessions.vec";

std::string recording_path(const std::string& name) {
  return std::string(build_paths::source_dir) + "/tests/data/tls/" + name;
}

// Bytes that only ever count up from where they started.
class SteppingRandom final : public keys::SecureRandom {
 public:
  explicit SteppingRandom(std::uint8_t first) : next_(first) {}
  std::string_view debug_name() const override { return "SteppingRandom"; }
  bool fill(base::ByteSpan out) const override {
    for (auto& b : out) b = next_++;
    return true;
  }
  bool fips() const override { return false; }

 private:
  mutable std::uint8_t next_;
};

// One side's algorithms with nothing left to chance: its suites, an X25519
// key of its own and a random source of its own.
struct FixedSide {
  FixedSide(std::vector<keys::SupportedSuite> suites, std::uint8_t seed)
      : random(seed), group(base::Bytes(32, static_cast<std::uint8_t>(seed + 1))) {
    auto made = std::make_shared<keys::CryptoProvider>(*keys::aws_lc_provider());
    made->cipher_suites = std::move(suites);
    made->kx_groups = {&group};
    made->secure_random = &random;
    provider = std::move(made);
  }
  SteppingRandom random;
  testing::FixedX25519Group group;
  std::shared_ptr<const keys::CryptoProvider> provider;
};

// The Ed25519 certificate `name` beside the recording, and its key.
base::Bytes recording_certificate(const std::string& name) {
  auto chain = verify::parse_certificate_pem(vexa::testing::read_file(recording_path("recordings/" + name + ".crt")));
  EXPECT_TRUE(chain && chain->size() == 1);
  return chain && !chain->empty() ? chain->front() : base::Bytes{};
}
verify::PrivateKeyDer recording_key(const std::string& name) {
  auto key = verify::parse_private_key_pem(vexa::testing::read_file(recording_path("recordings/" + name + ".key")));
  EXPECT_TRUE(key);
  return key ? std::move(*key) : verify::PrivateKeyDer{};
}

// Our server and our client for one recorded session; each holds its
// FixedSide, which must outlive the connection. The server speaks TLS 1.3
// too, so its answer to a client of TLS 1.2 alone carries the downgrade
// sentinel. With `client_auth` the server insists on the client's own
// certificate.
struct RecordedPair {
  RecordedPair(CipherSuite code, bool client_auth)
      : server_side({&keys::tls13_aes_128_gcm_sha256(), testing::suite_of(code)}, 0x10),
        client_side({testing::suite_of(code)}, 0x80),
        client_auth(client_auth) {}

  ServerConnection server() const {
    verify::ClientCertVerifierPtr verifier = std::make_shared<verify::NoClientAuth>();
    if (client_auth) {
      verifier = std::make_shared<testing::PinnedClientCertificate>(recording_certificate(kClient),
                                                                    verify::default_supported_algorithms());
    }
    auto config = ServerConfig::with_single_cert(server_side.provider, std::move(verifier),
                                                 {recording_certificate(kServer)}, recording_key(kServer));
    EXPECT_TRUE(config);
    return ServerConnection::create(std::make_shared<ServerConfig>(std::move(*config))).value();
  }
  ClientConnection client() const {
    auto config = std::make_shared<ClientConfig>();
    config->provider = client_side.provider;
    config->versions.tls13 = false;
    config->verifier = std::make_shared<testing::PinnedCertificate>(recording_certificate(kServer),
                                                                    verify::default_supported_algorithms());
    config->key_log = key_log;
    if (client_auth) {
      auto certified = keys::CertifiedKey::from_der({recording_certificate(kClient)}, recording_key(kClient),
                                                    keys::library_key_provider());
      EXPECT_TRUE(certified);
      config->client_certificate = std::make_shared<const keys::CertifiedKey>(std::move(*certified));
    }
    return testing::client_for(config);
  }

  static constexpr const char* kServer = "tls12_ed25519";
  static constexpr const char* kClient = "tls12_ed25519_client";
  FixedSide server_side, client_side;
  bool client_auth;
  std::shared_ptr<RecordingKeyLog> key_log = std::make_shared<RecordingKeyLog>();
};

void write_text_to(EngineConnection& conn, std::string_view text) {
  conn.write(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// What a side does once it has taken in the other's last flight, before
// its own flight is taken off it.
struct ReplayStep {
  bool client;
  std::function<void(EngineConnection&)> act;
};

const std::vector<ReplayStep>& replay_steps() {
  static const std::vector<ReplayStep> steps = {
      {true, [](EngineConnection&) {}},   // ClientHello
      {false, [](EngineConnection&) {}},  // ServerHello to ServerHelloDone
      {true, [](EngineConnection&) {}},   // ClientKeyExchange, ChangeCipherSpec, Finished
      {false, [](EngineConnection&) {}},  // ChangeCipherSpec, Finished
      {true,
       [](EngineConnection& client) {
         EXPECT_FALSE(client.is_handshaking());
         write_text_to(client, "hello server");
       }},
      {false,
       [](EngineConnection& server) {
         EXPECT_EQ(testing::read_all(server), "hello server");
         write_text_to(server, "hello client");
         server.send_close_notify();
       }},
      {true,
       [](EngineConnection& client) {
         EXPECT_EQ(testing::read_all(client), "hello client");
         client.send_close_notify();
       }},
  };
  return steps;
}

// The session's flights with the connections given; a missing side's
// flights are taken from `recorded`.
std::vector<base::Bytes> play_session(ServerConnection* server, ClientConnection* client,
                                      const std::vector<base::Bytes>& recorded = {}) {
  std::vector<base::Bytes> flights;
  for (std::size_t i = 0; i < replay_steps().size(); ++i) {
    const ReplayStep& step = replay_steps()[i];
    EngineConnection* side = step.client ? static_cast<EngineConnection*>(client) : server;
    if (side == nullptr) {
      flights.push_back(i < recorded.size() ? recorded[i] : base::Bytes{});
      continue;
    }
    if (i > 0) {
      EXPECT_EQ(feed(*side, flights.back()), "") << "flight " << i;
    }
    step.act(*side);
    flights.push_back(drain(*side));
  }
  // The server takes the client's close_notify as the end.
  if (server) {
    EXPECT_EQ(feed(*server, flights.back()), "");
    std::uint8_t buf[1];
    auto end = server->reader().read(buf);
    EXPECT_TRUE(end && *end == 0) << "a clean end";
  }
  return flights;
}

std::string flight_name(std::size_t i) {
  return "Flight_" + std::to_string(i + 1) + (replay_steps()[i].client ? "_Client" : "_Server");
}

struct RecordedSuite {
  CipherSuite suite;
  bool client_auth;
  const char* section;
};
const RecordedSuite kRecordedSuites[] = {
    {CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, false, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, false, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    {CipherSuite::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, false,
     "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
    {CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, true,
     "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 with a client certificate"},
};

TEST(RecordedTls12Session, EachSideWritesTheRecordedBytes) {
  const auto sections = vexa::testing::tls_data_sections(kTls12Recording);
  for (const RecordedSuite& r : kRecordedSuites) {
    SCOPED_TRACE(r.section);
    const auto found = sections.find(r.section);
    ASSERT_NE(found, sections.end());
    std::vector<base::Bytes> recorded;
    for (std::size_t i = 0; i < replay_steps().size(); ++i) recorded.push_back(found->second.at(flight_name(i)));
    // The server answers a downgraded hello with the random's sentinel.
    const base::Bytes& server_hello = recorded.at(1);
    ASSERT_GT(server_hello.size(), 5u + 38);
    EXPECT_EQ(base::hex_lower(base::ConstByteSpan(server_hello).subspan(5 + 6 + 24, 8)), "444f574e47524401");

    RecordedPair for_server(r.suite, r.client_auth);
    ServerConnection server = for_server.server();
    const auto by_server = play_session(&server, nullptr, recorded);
    EXPECT_EQ(server.peer_certificates().size(), r.client_auth ? 1u : 0u);
    RecordedPair for_client(r.suite, r.client_auth);
    ClientConnection client = for_client.client();
    const auto by_client = play_session(nullptr, &client, recorded);
    for (std::size_t i = 0; i < replay_steps().size(); ++i) {
      const auto& ours = replay_steps()[i].client ? by_client : by_server;
      EXPECT_EQ(base::hex_lower(ours[i]), base::hex_lower(recorded[i])) << flight_name(i);
    }
    EXPECT_EQ(for_client.key_log->secret("CLIENT_RANDOM"), found->second.at("CLIENT_RANDOM"));
  }
}

TEST(RecordedTls12Session, DISABLED_Remake) {
  std::ofstream out(recording_path(kTls12Recording));
  ASSERT_TRUE(out.good());
  out << "# TLS 1.2 sessions of our client and our server, made by\n"
         "# tests/tls/handshake/recorded_tls12_session_test.cpp (RecordedTls12Session.DISABLED_Remake)\n"
         "# with fixed random bytes and X25519 keys and the Ed25519 certificate beside this\n"
         "# file: each flight as its side wrote it, and the master secret of the client's\n"
         "# key log.\n";
  for (const RecordedSuite& r : kRecordedSuites) {
    RecordedPair session(r.suite, r.client_auth);
    ServerConnection server = session.server();
    ClientConnection client = session.client();
    const auto flights = play_session(&server, &client);
    out << "\n[" << r.section << "]\n";
    for (std::size_t i = 0; i < flights.size(); ++i) {
      out << flight_name(i) << " = " << base::hex_lower(flights[i]) << "\n";
    }
    out << "CLIENT_RANDOM = " << base::hex_lower(*session.key_log->secret("CLIENT_RANDOM")) << "\n";
  }
}

}  // namespace
}  // namespace vexa::tls::handshake
