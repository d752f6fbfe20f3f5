/*
 * Checks the TLS 1.2 secrets by using both ends of a connection against each other. Secrets come
 * either from a known master secret through resume, or from an X25519 exchange through
 * from_key_exchange; cipher pairs and exported keying material are then derived from them.
 * Agreement is judged by records that open on the other side and by equal master secrets, not by
 * fixed vectors.
 */
#include "tls/keys/tls12_secrets.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <variant>
#include <vector>

#include "bytes.hpp"

namespace vexa::tls::keys {
namespace {

using testing::Bytes;
using codec::ContentType;
using codec::ProtocolVersion;

// Picks the TLS 1.2 entries out of the provider's list, in its order; get_if gives null for
// entries of another kind. Callers that use front() need at least one such suite.
std::vector<const Tls12Suite*> tls12_suites() {
  std::vector<const Tls12Suite*> out;
  // Held: the provider owns the suites the pointers point into.
  static const auto provider = aws_lc_provider();
  for (const SupportedSuite& suite : provider->cipher_suites) {
    if (const auto* tls12 = std::get_if<const Tls12Suite*>(&suite)) out.push_back(*tls12);
  }
  return out;
}

// Callers pass different values for the two sides, so swapping the client's random with the
// server's would change what is derived.
Tls12Randoms randoms(std::uint8_t client, std::uint8_t server) {
  Tls12Randoms r;
  r.client.fill(client);
  r.server.fill(server);
  return r;
}

// `to` opens what `from` sealed.
bool carries(const Tls12CipherPair& from, const Tls12CipherPair& to, std::uint64_t seq) {
  const Bytes plaintext = {1, 2, 3, 4, 5};
  const base::ConstByteSpan pieces[] = {plaintext};
  auto sealed =
      from.encrypter->encrypt(PlainRecord{ContentType::ApplicationData, ProtocolVersion::TLSv1_2, pieces}, seq);
  if (!sealed) return false;
  // The sealed bytes begin with the record header, while decrypt takes the type and version as
  // arguments and wants the payload alone.
  Bytes payload(sealed->bytes.begin() + kRecordHeaderLen, sealed->bytes.end());
  auto opened = to.decrypter->decrypt(ContentType::ApplicationData, ProtocolVersion::TLSv1_2, payload, seq);
  return opened && Bytes(opened->plaintext.begin(), opened->plaintext.end()) == plaintext;
}

TEST(Tls12Secrets, BothSidesMakeMirrorImageProtection) {
  MasterSecret master{};
  master.fill(0x33);
  for (const Tls12Suite* suite : tls12_suites()) {
    SCOPED_TRACE(std::to_string(codec::code_of(suite->suite)));
    const Tls12Secrets secrets = Tls12Secrets::resume(master, randoms(1, 2), *suite);
    const Tls12CipherPair client = secrets.make_cipher_pair(Side::Client);
    const Tls12CipherPair server = secrets.make_cipher_pair(Side::Server);
    EXPECT_TRUE(carries(client, server, 0));
    // The sequence number is an argument, not a count kept by the pair, so 7 works with no records
    // before it. Both ends must pass the same one.
    EXPECT_TRUE(carries(server, client, 7));
    // Each direction has keys of its own.
    EXPECT_FALSE(carries(client, client, 0));
  }
}

TEST(Tls12Secrets, MasterSecretFromTheExchangeWithAndWithoutTheSessionHash) {
  const Tls12Suite& suite = *tls12_suites().front();
  // Both ends of one exchange, made again for each derivation.
  const auto derive = [&](const Tls12Randoms& r, std::optional<base::ConstByteSpan> hash) {
    struct Pair {
      Bytes client, server;
    } out;
    auto client = x25519_group().start();
    auto server = x25519_group().start();
    // Both public keys are copied out before either exchange is moved from below.
    const Bytes client_pub((*client)->pub_key().begin(), (*client)->pub_key().end());
    const Bytes server_pub((*server)->pub_key().begin(), (*server)->pub_key().end());
    auto a = Tls12Secrets::from_key_exchange(std::move(*client), server_pub, hash, r, suite);
    auto b = Tls12Secrets::from_key_exchange(std::move(*server), client_pub, hash, r, suite);
    out.client.assign(a->master_secret().begin(), a->master_secret().end());
    out.server.assign(b->master_secret().begin(), b->master_secret().end());
    return out;
  };
  const auto plain = derive(randoms(1, 2), std::nullopt);
  EXPECT_EQ(plain.client, plain.server);
  EXPECT_EQ(plain.client.size(), kTls12MasterSecretLen);
  const std::array<std::uint8_t, 32> session_hash{9};
  const auto extended = derive(randoms(1, 2), session_hash);
  EXPECT_EQ(extended.client, extended.server);

  // A refused share is the exchange's error.
  auto kx = x25519_group().start();
  const Bytes all_zero(32, 0);
  EXPECT_FALSE(Tls12Secrets::from_key_exchange(std::move(*kx), all_zero, std::nullopt, randoms(1, 2), suite));
}

TEST(Tls12Secrets, ExporterTellsAMissingContextFromAnEmptyOne) {
  MasterSecret master{};
  master.fill(0x44);
  const Tls12Secrets secrets = Tls12Secrets::resume(master, randoms(5, 6), *tls12_suites().front());
  const Bytes label = {'E', 'X', 'P'};
  std::array<std::uint8_t, 20> none{}, empty{}, again{};
  ASSERT_TRUE(secrets.export_keying_material(none, label, std::nullopt));
  // A context that is present puts its two-byte length into the seed even when that length is
  // zero, whereas a missing one adds nothing; hence the different output.
  ASSERT_TRUE(secrets.export_keying_material(empty, label, base::ConstByteSpan()));
  ASSERT_TRUE(secrets.export_keying_material(again, label, std::nullopt));
  EXPECT_NE(none, empty);
  EXPECT_EQ(none, again);
  // One more than 65535, the largest length two bytes can hold.
  const Bytes too_long(65536, 0);
  EXPECT_FALSE(secrets.export_keying_material(none, label, too_long));
}

}  // namespace
}  // namespace vexa::tls::keys
