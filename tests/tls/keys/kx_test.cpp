/*
 * Tests the key exchange groups: X25519, P-256, P-384, ML-KEM-768 and the hybrid of X25519 and
 * ML-KEM. A client calls start(), its share goes to start_and_complete() on the server's side, and
 * the server's share comes back to complete(); both must then hold the same secret. Around that
 * round trip are checks of the hybrid's byte layout, of bad shares giving one and the same error,
 * and of leading zeros in curve secrets. The last two tests cover group lookup and the TLS 1.2
 * master secret.
 */
#include "tls/keys/kx.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "support/hex.hpp"
#include "crypto/ecdh.hpp"
#include "crypto/mlkem.hpp"
#include "tls/keys/hybrid_kx.hpp"
#include "tls/keys/prf.hpp"

namespace vexa::tls::keys {
namespace {

using codec::NamedGroup;
using codec::ProtocolVersion;
using codec::TlsError;
using testing::Bytes;
using testing::bytes_of;

// One group and what it should report. The name is just the beginning of debug_name(), so the
// hybrid's row can stop before the details of its second half.
struct GroupRow {
  const KxGroup* group;
  NamedGroup code;
  std::string name;
  std::size_t client_share_len, server_share_len, secret_len;
  bool tls12;
  // The classical half a hybrid lends to a second, plain share.
  std::optional<NamedGroup> component;
};

// An uncompressed point is one form byte and two coordinates, so P-256 has 1 + 2 * 32 = 65 bytes
// and P-384 has 1 + 2 * 48 = 97. The hybrid adds up its halves: 1184 + 32 for the client, 1088 +
// 32 for the server, 32 + 32 for the secret.
std::vector<GroupRow> group_rows() {
  return {
      {&x25519_group(), NamedGroup::X25519, "X25519", 32, 32, 32, true, {}},
      {&secp256r1_group(), NamedGroup::secp256r1, "secp256r1", 65, 65, 32, true, {}},
      {&secp384r1_group(), NamedGroup::secp384r1, "secp384r1", 97, 97, 48, true, {}},
      {&mlkem768_group(), NamedGroup::MLKEM768, "MlKem { alg: MlKem768, group: MLKEM768 }", 1184, 1088, 32, false, {}},
      {&x25519_mlkem768_group(), NamedGroup::X25519MLKEM768, "Hybrid { classical: X25519, post_quantum: MlKem", 1216,
       1120, 64, false, NamedGroup::X25519}};
}

// A client's share against a server's, both ways of each group.
TEST(KxGroups, BothSidesAgree) {
  for (const GroupRow& row : group_rows()) {
    SCOPED_TRACE(static_cast<int>(row.code));
    EXPECT_EQ(row.group->name(), row.code);
    EXPECT_TRUE(row.group->debug_name().starts_with(row.name)) << row.group->debug_name();
    EXPECT_EQ(row.group->usable_for_version(ProtocolVersion::TLSv1_2), row.tls12);
    EXPECT_TRUE(row.group->usable_for_version(ProtocolVersion::TLSv1_3));
    EXPECT_FALSE(row.group->fips());

    auto client = row.group->start();
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->group(), row.code);
    ASSERT_EQ((*client)->pub_key().size(), row.client_share_len);
    EXPECT_FALSE((*client)->x25519_agreement(Bytes(32, 9)));
    const auto component = (*client)->hybrid_component();
    EXPECT_EQ(component.has_value(), row.component.has_value());
    // The client's share is copied out and handed over as plain bytes, as if it had crossed the
    // wire.
    const Bytes client_share = bytes_of((*client)->pub_key());

    auto server = row.group->start_and_complete(client_share);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->group, row.code);
    // ML-KEM answers a key with a ciphertext, so the server's share has a different length from
    // the client's, while both shares of a curve are equally long.
    ASSERT_EQ(server->pub_key.size(), row.server_share_len);
    // Offset 0 means that no leading bytes of the secret are skipped.
    EXPECT_EQ(server->secret.offset(), 0u);
    auto secret = complete_for_tls_version(**client, server->pub_key, ProtocolVersion::TLSv1_3);
    ASSERT_TRUE(secret);
    ASSERT_EQ(secret->secret().size(), row.secret_len);
    EXPECT_EQ(bytes_of(secret->secret()), bytes_of(server->secret.secret()));
  }
}

// The hybrid's layout, against a server share built from the two
// primitives by hand: ML-KEM first in both shares and in the secret, the
// X25519 key last, and that same key lent as a plain X25519 share.
TEST(KxGroups, HybridLayout) {
  auto client = x25519_mlkem768_group().start();
  ASSERT_TRUE(client);
  const Bytes share = bytes_of((*client)->pub_key());
  // The hybrid's 1216 bytes are cut at 1184, the length of an ML-KEM-768 encapsulation key, which
  // leaves 32 for X25519.
  const Bytes encaps_key(share.begin(), share.begin() + 1184), x25519_key(share.begin() + 1184, share.end());
  const auto component = (*client)->hybrid_component();
  ASSERT_TRUE(component);
  EXPECT_EQ(component->first, NamedGroup::X25519);
  EXPECT_EQ(bytes_of(component->second), x25519_key);

  Bytes ciphertext(crypto::kMlKem768CiphertextLen), mlkem_secret(32), x25519_secret(32);
  ASSERT_TRUE(crypto::mlkem768_encaps(encaps_key, Bytes(32, 5), ciphertext, mlkem_secret));
  auto server_key = crypto::EcdhKey::generate(crypto::EcdhCurve::X25519);
  ASSERT_TRUE(server_key);
  // The server's half of the work done by hand: encapsulate to the first part of the share, agree
  // with the last part.
  ASSERT_TRUE(server_key->agree(x25519_key, x25519_secret));

  Bytes server_share = ciphertext;
  server_share.insert(server_share.end(), server_key->public_key().begin(), server_key->public_key().end());
  // The secret keeps the order of the shares, ML-KEM before X25519. The other order would have the
  // same 64 bytes of length and still be wrong.
  Bytes expected = mlkem_secret;
  expected.insert(expected.end(), x25519_secret.begin(), x25519_secret.end());
  auto secret = (*client)->complete(server_share);
  ASSERT_TRUE(secret);
  EXPECT_EQ(bytes_of(secret->secret()), expected);
}

// The server picked plain X25519 from the lent share: the hybrid completes
// as X25519 alone.
TEST(KxGroups, HybridCompletesItsX25519Half) {
  auto client = x25519_mlkem768_group().start();
  ASSERT_TRUE(client);
  const Bytes lent = bytes_of((*client)->hybrid_component()->second);
  auto server = x25519_group().start_and_complete(lent);
  ASSERT_TRUE(server);
  // This takes the plain 32-byte share; complete() on the same exchange would want the full 1120
  // bytes of a hybrid answer.
  auto secret = (*client)->complete_hybrid_component(server->pub_key);
  ASSERT_TRUE(secret);
  EXPECT_EQ(bytes_of(secret->secret()), bytes_of(server->secret.secret()));
}

// Shares refused before and by the curve arithmetic, on either side.
TEST(KxGroups, RefusedShares) {
  struct Case {
    const KxGroup* group;
    std::string name;
    Bytes share;
  };
  // Right length and right form byte, with 0x01 in every byte of x and y, so that only the curve
  // equation is left to refuse it.
  Bytes off_curve(65, 0x01);
  off_curve[0] = 0x04;
  // A compressed point is a form byte, 0x02 or 0x03, and x alone, 33 bytes in all. Only the
  // uncompressed form is accepted.
  Bytes compressed(33, 0x01);
  compressed[0] = 0x02;
  // The all-zero X25519 share has a valid length; it is refused because the agreement gives an
  // all-zero secret. A P-256 point offered to P-384 has 65 bytes where 97 are needed.
  const Case cases[] = {
      {&x25519_group(), "x25519 31 bytes", Bytes(31, 9)},
      {&x25519_group(), "x25519 33 bytes", Bytes(33, 9)},
      {&x25519_group(), "x25519 low order (zero secret)", Bytes(32, 0)},
      {&secp256r1_group(), "p256 empty", {}},
      {&secp256r1_group(), "p256 compressed", compressed},
      {&secp256r1_group(), "p256 0x03 form",
       [&] {
         Bytes b = compressed;
         b[0] = 0x03;
         return b;
       }()},
      {&secp256r1_group(), "p256 off the curve", off_curve},
      {&secp256r1_group(), "p256 point at infinity", vexa::testing::hex("00")},
      {&secp384r1_group(), "p384 given a p256 point",
       [] {
         auto kx = secp256r1_group().start();
         return bytes_of((*kx)->pub_key());
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kx = c.group->start();
    ASSERT_TRUE(kx);
    // Both shares of a curve group have the same form, so each bad one is tried as the server's
    // answer and then as the client's offer, with the same error expected.
    EXPECT_EQ((*kx)->complete(c.share).error(), TlsError(codec::PeerMisbehaved::InvalidKeyShare));
    EXPECT_EQ(c.group->start_and_complete(c.share).error(), TlsError(codec::PeerMisbehaved::InvalidKeyShare));
  }
}

// Post-quantum shares of the wrong length or content, a client share at
// the server and a server share at the client: the exchange refuses the
// share, whichever half is bad.
TEST(KxGroups, RefusedPostQuantumShares) {
  const auto valid_client_share = [](const KxGroup& group) { return bytes_of((*group.start())->pub_key()); };
  const Bytes ek = [&] {
    Bytes b = valid_client_share(mlkem768_group());
    b[0] = 0xFF;  // the first coefficient 0x?FF with a high nibble: 4095
    // Coefficients are packed 12 bits each, and the low nibble of byte 1 holds the top bits of the
    // first: 0xF00 + 0xFF = 4095, above the modulus 3329. The high nibble belongs to the second
    // coefficient and is kept.
    b[1] |= 0x0F;
    return b;
  }();
  Bytes hybrid_bad_x25519 = valid_client_share(x25519_mlkem768_group());
  // The last 32 bytes are the X25519 half. Zeroing them leaves the ML-KEM key valid, so just one
  // half is bad.
  std::fill(hybrid_bad_x25519.end() - 32, hybrid_bad_x25519.end(), 0);
  Bytes hybrid_bad_mlkem = valid_client_share(x25519_mlkem768_group());
  // Here it is the other way round: the bad key covers the first 1184 bytes and the X25519 half
  // stays valid.
  std::copy(ek.begin(), ek.end(), hybrid_bad_mlkem.begin());
  struct Case {
    const KxGroup* group;
    std::string name;
    Bytes share;
    bool at_server;  // a client share for start_and_complete, else a server share for complete
  };
  // Wrong lengths are one byte to either side of 1184, 1088, 1216 and 1120. The zero-filled server
  // share has the right length, and a bad ciphertext alone is no error for ML-KEM, so its X25519
  // half is what gets it refused.
  const Case cases[] = {
      {&mlkem768_group(), "mlkem client share 1183", Bytes(1183, 1), true},
      {&mlkem768_group(), "mlkem client share 1185", Bytes(1185, 1), true},
      {&mlkem768_group(), "mlkem key past the modulus", ek, true},
      {&mlkem768_group(), "mlkem ciphertext 1087", Bytes(1087, 1), false},
      {&mlkem768_group(), "mlkem ciphertext 1089", Bytes(1089, 1), false},
      {&x25519_mlkem768_group(), "hybrid client share 1215", Bytes(1215, 1), true},
      {&x25519_mlkem768_group(), "hybrid client share 1217", Bytes(1217, 1), true},
      {&x25519_mlkem768_group(), "hybrid client share, low-order X25519", hybrid_bad_x25519, true},
      {&x25519_mlkem768_group(), "hybrid client share, key past the modulus", hybrid_bad_mlkem, true},
      {&x25519_mlkem768_group(), "hybrid server share 1119", Bytes(1119, 1), false},
      {&x25519_mlkem768_group(), "hybrid server share 1121", Bytes(1121, 1), false},
      {&x25519_mlkem768_group(), "hybrid server share, low-order X25519", Bytes(1120, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.at_server) {
      EXPECT_EQ(c.group->start_and_complete(c.share).error(), TlsError(codec::PeerMisbehaved::InvalidKeyShare));
    } else {
      auto kx = c.group->start();
      ASSERT_TRUE(kx);
      EXPECT_EQ((*kx)->complete(c.share).error(), TlsError(codec::PeerMisbehaved::InvalidKeyShare));
    }
  }
}

// A ciphertext made for another key is no error: implicit rejection gives
// a secret the server does not have, and the handshake fails later.
TEST(KxGroups, HybridForeignCiphertextGivesAnotherSecret) {
  auto client = x25519_mlkem768_group().start();
  auto other = x25519_mlkem768_group().start();
  ASSERT_TRUE(client && other);
  // The server answers the other client, so neither its ciphertext nor its X25519 secret matches
  // the client that completes below.
  auto server = x25519_mlkem768_group().start_and_complete(bytes_of((*other)->pub_key()));
  ASSERT_TRUE(server);
  auto secret = (*client)->complete(server->pub_key);
  ASSERT_TRUE(secret);
  EXPECT_NE(bytes_of(secret->secret()), bytes_of(server->secret.secret()));
}

// A P-256 secret keeps its full 32 bytes in TLS 1.2, even when the first is zero; a shortened one
// would give the peers different master secrets about once in 256 handshakes. With 4096 draws, the
// chance of meeting no such secret is about one in nine million.
TEST(KxGroups, TlsVersionsKeepLeadingZerosOfCurves) {
  // Draw until a P-256 secret begins with a zero byte (one in 256 tries).
  for (int i = 0; i < 4096; ++i) {
    auto a = secp256r1_group().start();
    auto b = secp256r1_group().start_and_complete((*a)->pub_key());
    ASSERT_TRUE(b);
    // Other secrets cannot show the difference, so a new pair is drawn.
    if (b->secret.secret()[0] != 0) continue;
    auto secret = complete_for_tls_version(**a, b->pub_key, ProtocolVersion::TLSv1_2);
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->offset(), 0u);
    EXPECT_EQ(secret->secret().size(), 32u);
    // One hit is enough; leaving the loop any other way means none was found, which fails the
    // test.
    return;
  }
  FAIL() << "no secret with a leading zero byte";
}

// A fake group whose usability depends on the version, to watch the lookup.
class FakeGroup final : public KxGroup {
 public:
  // Takes the raw code, so a test can also use numbers that have no enumerator.
  FakeGroup(std::uint16_t name, bool tls12) : name_(static_cast<NamedGroup>(name)), tls12_(tls12) {}
  std::string_view debug_name() const override { return "fake"; }
  // The lookup has no need of a key exchange, so starting one gives an error.
  codec::TlsResult<std::unique_ptr<KeyExchange>> start() const override {
    return std::unexpected(TlsError(TlsError::Kind::FailedToGetRandomBytes));
  }
  NamedGroup name() const override {
    ++names_asked;
    return name_;
  }
  bool fips() const override { return false; }
  bool usable_for_version(ProtocolVersion version) const override {
    return tls12_ || version != ProtocolVersion::TLSv1_2;
  }
  // Mutable because name() is const and still has to count its calls.
  mutable int names_asked = 0;

 private:
  NamedGroup name_;
  bool tls12_;
};

TEST(KxGroups, FindGroup) {
  // 0x0017 is the code of secp256r1. Two entries carry it, so the lookup has to show that the
  // earlier one in the list wins.
  const FakeGroup only13(0x6399, false), first(0x0017, true), second(0x0017, true), other(0x639A, true);
  const KxGroup* groups[] = {&only13, &first, &second, &other};
  EXPECT_EQ(find_kx_group(groups, NamedGroup::secp256r1, ProtocolVersion::TLSv1_3), &first);
  EXPECT_EQ(find_kx_group(groups, static_cast<NamedGroup>(0x6399), ProtocolVersion::TLSv1_3), &only13);
  // The lookups above have already asked this group its name, so the count starts again from zero.
  only13.names_asked = 0;
  EXPECT_EQ(find_kx_group(groups, static_cast<NamedGroup>(0x6399), ProtocolVersion::TLSv1_2), nullptr);
  EXPECT_EQ(only13.names_asked, 0);  // an unusable group is not asked its name
  EXPECT_EQ(find_kx_group(groups, static_cast<NamedGroup>(0x639A), ProtocolVersion::TLSv1_2), &other);
  EXPECT_EQ(find_kx_group({}, NamedGroup::secp256r1, ProtocolVersion::TLSv1_3), nullptr);
  const KxGroup* real[] = {&x25519_group(), &secp256r1_group(), &secp384r1_group()};
  EXPECT_EQ(find_kx_group(real, NamedGroup::secp384r1, ProtocolVersion::TLSv1_2), &secp384r1_group());
  EXPECT_EQ(find_kx_group(real, NamedGroup::secp521r1, ProtocolVersion::TLSv1_3), nullptr);
}

// The master secret over a refused share is not written.
TEST(KxGroups, PrfMasterSecret) {
  auto kx = x25519_group().start();
  std::array<std::uint8_t, 48> master{};
  master.fill(0xAA);
  // A copy of the 0xAA fill, to show that a failed call leaves the output alone.
  const auto untouched = master;
  const Bytes label = vexa::testing::hex("6d6173746572"), seed(64, 1);
  // 31 bytes are one short of an X25519 share. The exchange is moved into the call, so the
  // successful case below starts a new one.
  EXPECT_EQ(tls12_prf_sha256().for_key_exchange(master, std::move(*kx), Bytes(31, 9), label, seed).error(),
            TlsError(codec::PeerMisbehaved::InvalidKeyShare));
  EXPECT_EQ(master, untouched);

  auto client = x25519_group().start();
  // Copied now because the client is moved away when the master secret is made.
  const Bytes client_share = bytes_of((*client)->pub_key());
  auto server = x25519_group().start_and_complete(client_share);
  ASSERT_TRUE(server);
  ASSERT_TRUE(tls12_prf_sha256().for_key_exchange(master, std::move(*client), server->pub_key, label, seed));
  std::array<std::uint8_t, 48> direct{};
  // The expected value comes from the server's side of the exchange, fed to the PRF directly with
  // the same label and seed.
  tls12_prf_sha256().for_secret(direct, server->secret.secret(), label, seed);
  EXPECT_EQ(master, direct);
}

}  // namespace
}  // namespace vexa::tls::keys
