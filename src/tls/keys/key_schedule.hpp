// The TLS 1.3 key schedule (RFC 8446 section 7.1): the chain of secrets
// from the early secret to the traffic secrets, their record keys, the
// Finished and binder MACs, key updates and the exporter.
//
// Each stage is consumed by the call that makes the next, so no secret of
// an earlier stage can be derived once a later one exists. Secrets live in
// fixed, wiped SecretBlocks; the record layer installs the encrypters and
// decrypters made here.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/buffer.hpp"
#include "tls/keys/hkdf.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/error.hpp"
#include "tls/keys/key_log.hpp"
#include "tls/keys/kx.hpp"
#include "tls/keys/provider.hpp"
#include "tls/keys/record.hpp"
#include "tls/keys/secret_block.hpp"

namespace vexa::tls::keys {

enum class Side : std::uint8_t { Client, Server };

// The secrets Derive-Secret makes, each with its label and the name it
// goes to the key log under (none for the last three kinds and the binder).
enum class SecretKind : std::uint8_t {
  ResumptionBinder,
  ClientEarlyTraffic,
  ClientHandshakeTraffic,
  ServerHandshakeTraffic,
  ClientApplicationTraffic,
  ServerApplicationTraffic,
  ExporterMaster,
  ResumptionMaster,
  Derived,
};

// A stage's suite and the expander over its secret.
class KeySchedule {
 public:
  KeySchedule(const Tls13Suite& suite, std::unique_ptr<HkdfExpander> current)
      : suite_(&suite), current_(std::move(current)) {}

  const Tls13Suite& suite() const { return *suite_; }
  // Derive-Secret(current, kind's label, hash of the empty string): the
  // binder key and "derived".
  SecretBlock derive(SecretKind kind) const;
  // Derive-Secret over a transcript hash.
  SecretBlock derive(SecretKind kind, const SecretBlock& hash) const;
  // The same, given to the key log when it wants the kind's name.
  SecretBlock derive_logged(SecretKind kind, const SecretBlock& hash, const KeyLog& key_log,
                            ClientRandom client_random) const;
  // The next stage's expander: salted with "derived", over `ikm`.
  void advance(base::ConstByteSpan ikm);

 private:
  const Tls13Suite* suite_;
  std::unique_ptr<HkdfExpander> current_;
};

class HandshakeSecretSchedule;

class EarlySecretSchedule {
 public:
  // HKDF-Extract without salt, over the pre-shared key or over zeros.
  static EarlySecretSchedule with_psk(const Tls13Suite& suite, base::ConstByteSpan psk);
  static EarlySecretSchedule without_psk(const Tls13Suite& suite);

  SecretBlock binder_key() const { return core_.derive(SecretKind::ResumptionBinder); }
  SecretBlock client_early_traffic_secret(const SecretBlock& client_hello_hash, const KeyLog& key_log,
                                          ClientRandom client_random) const;
  // The handshake secret over the exchange's secret (from its offset on);
  // the shared secret is wiped as it goes.
  HandshakeSecretSchedule input_shared_secret(SharedSecret secret) &&;

 private:
  explicit EarlySecretSchedule(KeySchedule core) : core_(std::move(core)) {}
  KeySchedule core_;
};

class HandshakeTrafficSchedule;

class HandshakeSecretSchedule {
 public:
  // The handshake traffic secrets over the transcript through the ServerHello.
  HandshakeTrafficSchedule derive_handshake_secrets(const SecretBlock& hash, const KeyLog& key_log,
                                                    ClientRandom client_random) &&;

 private:
  friend class EarlySecretSchedule;
  explicit HandshakeSecretSchedule(KeySchedule core) : core_(std::move(core)) {}
  KeySchedule core_;
};

class ApplicationSecretSchedule;

class HandshakeTrafficSchedule {
 public:
  const SecretBlock& client_handshake_traffic_secret() const { return client_; }
  const SecretBlock& server_handshake_traffic_secret() const { return server_; }
  // The master secret, then the application traffic and exporter secrets
  // over the transcript through the server Finished.
  ApplicationSecretSchedule derive_application_secrets(const SecretBlock& hash, const KeyLog& key_log,
                                                       ClientRandom client_random) &&;

 private:
  friend class HandshakeSecretSchedule;
  HandshakeTrafficSchedule(KeySchedule core, SecretBlock client, SecretBlock server)
      : core_(std::move(core)), client_(std::move(client)), server_(std::move(server)) {}
  KeySchedule core_;
  SecretBlock client_, server_;
};

class TrafficSecretSchedule;
class ResumptionMasterSecret;

class ApplicationSecretSchedule {
 public:
  const SecretBlock& client_application_traffic_secret() const { return client_; }
  const SecretBlock& server_application_traffic_secret() const { return server_; }
  // The resumption master secret over the transcript through the client
  // Finished; the master secret goes with this stage.
  std::pair<TrafficSecretSchedule, ResumptionMasterSecret> resumption_master_secret(const SecretBlock& hash) &&;

 private:
  friend class HandshakeTrafficSchedule;
  ApplicationSecretSchedule(KeySchedule core, SecretBlock client, SecretBlock server, SecretBlock exporter)
      : core_(std::move(core)),
        client_(std::move(client)),
        server_(std::move(server)),
        exporter_(std::move(exporter)) {}
  KeySchedule core_;
  SecretBlock client_, server_, exporter_;
};

// The traffic keys of both directions, the local side's first.
struct ExtractedTrafficKeys {
  ConnectionTrafficKeys tx;
  ConnectionTrafficKeys rx;
};

class TrafficSecretSchedule {
 public:
  const Tls13Suite& suite() const { return *suite_; }
  const SecretBlock& current(Side side) const { return side == Side::Client ? client_ : server_; }
  // The next application traffic secret of `side` ("traffic upd"), which
  // takes the current one's place; a copy is returned.
  SecretBlock next_application_traffic_secret(Side side);
  // The exporter over this connection's exporter secret (below).
  codec::TlsResult<void> export_keying_material(base::ByteSpan out, base::ConstByteSpan label,
                                                std::optional<base::ConstByteSpan> context) const;
  // The current keys of both directions, for a record layer handed away.
  ExtractedTrafficKeys extract_secrets(Side local) const;
  // The keys of `side`'s next secret, which becomes current.
  ConnectionTrafficKeys update_secrets(Side side);

 private:
  friend class ApplicationSecretSchedule;
  TrafficSecretSchedule(const Tls13Suite& suite, SecretBlock client, SecretBlock server, SecretBlock exporter)
      : suite_(&suite), client_(std::move(client)), server_(std::move(server)), exporter_(std::move(exporter)) {}
  const Tls13Suite* suite_;
  SecretBlock client_, server_, exporter_;
};

class ResumptionMasterSecret {
 public:
  const SecretBlock& secret() const { return secret_; }
  // A ticket's pre-shared key: HKDF-Expand-Label(secret, "resumption", nonce).
  SecretBlock ticket_psk(base::ConstByteSpan ticket_nonce) const;

 private:
  friend class ApplicationSecretSchedule;
  ResumptionMasterSecret(const Tls13Suite& suite, SecretBlock secret) : suite_(&suite), secret_(std::move(secret)) {}
  const Tls13Suite* suite_;
  SecretBlock secret_;
};

// RFC 8446 section 7.5 over an exporter master secret; a missing and an
// empty context are the same. More than 255 hash lengths is refused.
codec::TlsResult<void> export_keying_material(const Tls13Suite& suite, const SecretBlock& exporter_secret,
                                              base::ByteSpan out, base::ConstByteSpan label,
                                              std::optional<base::ConstByteSpan> context);

// Finished verify data and PSK binders: HMAC over `hash` with the key
// HKDF-Expand-Label(base_key, "finished", "", hash length). Comparing a
// received value with it is the caller's, in constant time.
HmacTag sign_verify_data(const Hkdf& hkdf, const SecretBlock& base_key, const SecretBlock& hash);

struct TrafficKeyAndIv {
  TrafficKey key;
  TrafficIv iv;
};

// The record key ("key", the AEAD's length) and IV ("iv", 12 bytes).
TrafficKeyAndIv derive_traffic_key_and_iv(const Hkdf& hkdf, const SecretBlock& secret, std::size_t key_len);

// The record protection of one direction under `secret`; the record layer
// installs it with the suite's confidentiality limit.
std::unique_ptr<RecordEncrypter> make_encrypter(const Tls13Suite& suite, const SecretBlock& secret);
std::unique_ptr<RecordDecrypter> make_decrypter(const Tls13Suite& suite, const SecretBlock& secret);

}  // namespace vexa::tls::keys
