/*
 * Runs the TLS 1.3 secret chain from the early secret to record keys, Finished MACs, ticket keys
 * and exported material. KeySchedule holds an expander over the current stage's secret: derive()
 * reads secrets off it and advance() replaces it with the next stage's. The stage classes wrap
 * that object and pass it on by move, so the caller goes through early, handshake, handshake
 * traffic and application stages in turn, feeding in the shared secret and transcript hashes.
 * After the application stage no expander is kept: key updates, exports and ticket keys build
 * their own from a stored secret.
 */
#include "tls/keys/key_schedule.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

#include "crypto/wipe.hpp"

namespace vexa::tls::keys {

namespace {

struct SecretRow {
  std::string_view label;
  std::string_view log_name;  // empty: never logged
};

// Indexed by SecretKind's value, so the rows must keep the enum's order: ServerHandshakeTraffic is
// 3 and picks "s hs traffic". A row out of place would derive under the wrong label, and the
// peer's keys would no longer match.
constexpr std::array<SecretRow, 9> kSecrets{{
    {"res binder", ""},
    {"c e traffic", "CLIENT_EARLY_TRAFFIC_SECRET"},
    {"c hs traffic", "CLIENT_HANDSHAKE_TRAFFIC_SECRET"},
    {"s hs traffic", "SERVER_HANDSHAKE_TRAFFIC_SECRET"},
    {"c ap traffic", "CLIENT_TRAFFIC_SECRET_0"},
    {"s ap traffic", "SERVER_TRAFFIC_SECRET_0"},
    {"exp master", "EXPORTER_SECRET"},
    {"res master", ""},
    {"derived", ""},
}};

const SecretRow& row(SecretKind kind) { return kSecrets[static_cast<std::size_t>(kind)]; }

// The hash of the empty string: constants for the suites' two hashes, so
// that "derived" and the binder key cost no hashing.
SecretBlock empty_hash(const Hash& hash) {
  static constexpr std::array<std::uint8_t, 32> kSha256{
      0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
      0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
  static constexpr std::array<std::uint8_t, 48> kSha384{
      0x38, 0xb0, 0x60, 0xa7, 0x51, 0xac, 0x96, 0x38, 0x4c, 0xd9, 0x32, 0x7e, 0xb1, 0xb1, 0xe3, 0x6a,
      0x21, 0xfd, 0xb7, 0x11, 0x14, 0xbe, 0x07, 0x43, 0x4c, 0x0c, 0xc7, 0xbf, 0x63, 0xf6, 0xe1, 0xda,
      0x27, 0x4e, 0xde, 0xbf, 0xe7, 0x6f, 0x65, 0xfb, 0xd5, 0x1a, 0xd2, 0xf1, 0x48, 0x98, 0xb9, 0x5b};
  switch (hash.digest()) {
    case crypto::Digest::Sha256: return SecretBlock::copy_of(kSha256);
    case crypto::Digest::Sha384: return SecretBlock::copy_of(kSha384);
    default: return hash.start()->finish();
  }
}

// The empty name is tested first, so the binder, resumption and derived secrets are not even
// offered to the log.
void log_secret(SecretKind kind, const SecretBlock& secret, const KeyLog& key_log, ClientRandom client_random) {
  const std::string_view name = row(kind).log_name;
  if (!name.empty() && key_log.will_log(name)) key_log.log(name, client_random, secret.bytes());
}

}  // namespace

SecretBlock KeySchedule::derive(SecretKind kind) const {
  return expand_label_block(*current_, row(kind).label, empty_hash(*suite_->hash).bytes());
}

SecretBlock KeySchedule::derive(SecretKind kind, const SecretBlock& hash) const {
  return expand_label_block(*current_, row(kind).label, hash.bytes());
}

SecretBlock KeySchedule::derive_logged(SecretKind kind, const SecretBlock& hash, const KeyLog& key_log,
                                       ClientRandom client_random) const {
  SecretBlock secret = derive(kind, hash);
  log_secret(kind, secret, key_log, client_random);
  return secret;
}

// The salt has to be derived while current_ still holds the old stage, because derive() reads that
// expander; the assignment then drops it.
void KeySchedule::advance(base::ConstByteSpan ikm) {
  const SecretBlock salt = derive(SecretKind::Derived);
  current_ = suite_->hkdf->extract_from_secret(salt.bytes(), ikm);
}

EarlySecretSchedule EarlySecretSchedule::with_psk(const Tls13Suite& suite, base::ConstByteSpan psk) {
  return EarlySecretSchedule(KeySchedule(suite, suite.hkdf->extract_from_secret(std::nullopt, psk)));
}

// Without a PSK the extract step still runs, over zeros, so the later stages are the same either
// way.
EarlySecretSchedule EarlySecretSchedule::without_psk(const Tls13Suite& suite) {
  return EarlySecretSchedule(KeySchedule(suite, suite.hkdf->extract_from_zero_ikm(std::nullopt)));
}

SecretBlock EarlySecretSchedule::client_early_traffic_secret(const SecretBlock& client_hello_hash,
                                                             const KeyLog& key_log, ClientRandom client_random) const {
  return core_.derive_logged(SecretKind::ClientEarlyTraffic, client_hello_hash, key_log, client_random);
}

// Moving core_ out leaves this stage without an expander, so the binder key and the early traffic
// secret must be taken before this call.
HandshakeSecretSchedule EarlySecretSchedule::input_shared_secret(SharedSecret secret) && {
  core_.advance(secret.secret());
  // The SharedSecret wipes its buffer as it goes out of scope here.
  return HandshakeSecretSchedule(std::move(core_));
}

HandshakeTrafficSchedule HandshakeSecretSchedule::derive_handshake_secrets(const SecretBlock& hash,
                                                                           const KeyLog& key_log,
                                                                           ClientRandom client_random) && {
  // Both secrets come from one stage and one hash and differ by label alone. They are derived
  // before core_ is moved away, since derive_logged() needs its expander.
  SecretBlock client = core_.derive_logged(SecretKind::ClientHandshakeTraffic, hash, key_log, client_random);
  SecretBlock server = core_.derive_logged(SecretKind::ServerHandshakeTraffic, hash, key_log, client_random);
  return HandshakeTrafficSchedule(std::move(core_), std::move(client), std::move(server));
}

ApplicationSecretSchedule HandshakeTrafficSchedule::derive_application_secrets(const SecretBlock& hash,
                                                                               const KeyLog& key_log,
                                                                               ClientRandom client_random) && {
  // No new key input enters at this stage, so the extract runs over one hash length of zeros: 32
  // bytes for SHA-256, 48 for SHA-384. advance() must come before the three derivations, or they
  // would hang off the handshake secret.
  const std::array<std::uint8_t, SecretBlock::kCapacity> zeros{};
  core_.advance(base::ConstByteSpan(zeros).first(core_.suite().hash->output_len()));
  SecretBlock client = core_.derive_logged(SecretKind::ClientApplicationTraffic, hash, key_log, client_random);
  SecretBlock server = core_.derive_logged(SecretKind::ServerApplicationTraffic, hash, key_log, client_random);
  SecretBlock exporter = core_.derive_logged(SecretKind::ExporterMaster, hash, key_log, client_random);
  return ApplicationSecretSchedule(std::move(core_), std::move(client), std::move(server), std::move(exporter));
}

std::pair<TrafficSecretSchedule, ResumptionMasterSecret> ApplicationSecretSchedule::resumption_master_secret(
    const SecretBlock& hash) && {
  // The last use of the master secret's expander: core_ is not passed on, only the secrets already
  // made and this one.
  SecretBlock resumption = core_.derive(SecretKind::ResumptionMaster, hash);
  const Tls13Suite& suite = core_.suite();
  return {TrafficSecretSchedule(suite, std::move(client_), std::move(server_), std::move(exporter_)),
          ResumptionMasterSecret(suite, std::move(resumption))};
}

SecretBlock TrafficSecretSchedule::next_application_traffic_secret(Side side) {
  SecretBlock& secret = side == Side::Client ? client_ : server_;
  // The expander is made over the current secret before that secret is overwritten. Calls chain:
  // two in a row give the secret two updates on, so a side must be stepped exactly once per key
  // update to stay level with the peer.
  const auto expander = suite_->hkdf->expander_for_okm(secret);
  secret = expand_label_block(*expander, "traffic upd", {});
  return secret;
}

codec::TlsResult<void> export_keying_material(const Tls13Suite& suite, const SecretBlock& exporter_secret,
                                              base::ByteSpan out, base::ConstByteSpan label,
                                              std::optional<base::ConstByteSpan> context) {
  if (label.size() > kMaxLabelLen) return std::unexpected(codec::TlsError::general("exporter label too long"));
  // Two derivations follow: the caller's label gives a secret of its own over the empty hash, then
  // "exporter" over the context's hash fills out from that secret.
  const Hash& hash = *suite.hash;
  const SecretBlock empty = hash.hash({});
  const auto exporter = suite.hkdf->expander_for_okm(exporter_secret);
  const std::string_view label_text(reinterpret_cast<const char*>(label.data()), label.size());
  const SecretBlock per_label = expand_label_block(*exporter, label_text, empty.bytes());
  const SecretBlock context_hash = hash.hash(context.value_or(base::ConstByteSpan{}));
  const auto expander = suite.hkdf->expander_for_okm(per_label);
  // Fails when out is longer than HKDF can give: 255 * 32 = 8160 bytes with SHA-256.
  if (!expand_label(*expander, "exporter", context_hash.bytes(), out)) {
    return std::unexpected(codec::TlsError::general("exporting too much"));
  }
  return {};
}

codec::TlsResult<void> TrafficSecretSchedule::export_keying_material(base::ByteSpan out, base::ConstByteSpan label,
                                                                     std::optional<base::ConstByteSpan> context) const {
  return keys::export_keying_material(*suite_, exporter_, out, label, context);
}

namespace {

ConnectionTrafficKeys keys_of(const Tls13Suite& suite, const SecretBlock& secret) {
  TrafficKeyAndIv material = derive_traffic_key_and_iv(*suite.hkdf, secret, suite.aead->key_len());
  return suite.aead->extract_keys(std::move(material.key), material.iv);
}

}  // namespace

// A client sends under client_ and receives under server_, a server the reverse. The secrets are
// only read, so this makes no key update.
ExtractedTrafficKeys TrafficSecretSchedule::extract_secrets(Side local) const {
  const SecretBlock& own = local == Side::Client ? client_ : server_;
  const SecretBlock& peer = local == Side::Client ? server_ : client_;
  return ExtractedTrafficKeys{keys_of(*suite_, own), keys_of(*suite_, peer)};
}

ConnectionTrafficKeys TrafficSecretSchedule::update_secrets(Side side) {
  const SecretBlock next = next_application_traffic_secret(side);
  return keys_of(*suite_, next);
}

// The nonce is the label's context, so one resumption secret gives different keys for different
// ticket nonces.
SecretBlock ResumptionMasterSecret::ticket_psk(base::ConstByteSpan ticket_nonce) const {
  const auto expander = suite_->hkdf->expander_for_okm(secret_);
  return expand_label_block(*expander, "resumption", ticket_nonce);
}

// Deterministic, so the receiving end gets the value to expect by making the same call with the
// sender's base key.
HmacTag sign_verify_data(const Hkdf& hkdf, const SecretBlock& base_key, const SecretBlock& hash) {
  const auto expander = hkdf.expander_for_okm(base_key);
  const SecretBlock finished_key = expand_label_block(*expander, "finished", {});
  return hkdf.hmac_sign(finished_key, hash.bytes());
}

TrafficKeyAndIv derive_traffic_key_and_iv(const Hkdf& hkdf, const SecretBlock& secret, std::size_t key_len) {
  const auto expander = hkdf.expander_for_okm(secret);
  std::array<std::uint8_t, TrafficKey::kCapacity> key{};
  TrafficIv iv{};
  // The AEADs' key and IV lengths are far below the expander's limit.
  if (key_len > key.size() || !expand_label(*expander, "key", {}, base::ByteSpan(key).first(key_len)) ||
      !expand_label(*expander, "iv", {}, iv)) {
    // There is no error return, so a length that cannot be met stops the program instead of
    // letting records go out under a zero or partial key.
    std::abort();
  }
  TrafficKeyAndIv out{TrafficKey(base::ConstByteSpan(key).first(key_len)), iv};
  crypto::secure_wipe(key);
  return out;
}

// Key and IV depend on the suite and secret alone, so make_decrypter() over the same pair matches.
// A new secret needs a new encrypter.
std::unique_ptr<RecordEncrypter> make_encrypter(const Tls13Suite& suite, const SecretBlock& secret) {
  TrafficKeyAndIv material = derive_traffic_key_and_iv(*suite.hkdf, secret, suite.aead->key_len());
  return suite.aead->encrypter(std::move(material.key), material.iv);
}

std::unique_ptr<RecordDecrypter> make_decrypter(const Tls13Suite& suite, const SecretBlock& secret) {
  TrafficKeyAndIv material = derive_traffic_key_and_iv(*suite.hkdf, secret, suite.aead->key_len());
  return suite.aead->decrypter(std::move(material.key), material.iv);
}

}  // namespace vexa::tls::keys
