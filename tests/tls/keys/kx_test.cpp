#include "tls/keys/kx.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes.hpp"
#include "support/hex.hpp"
#include "tls/keys/prf.hpp"

namespace vexa::tls::keys {
namespace {

using codec::NamedGroup;
using codec::ProtocolVersion;
using codec::TlsError;
using testing::Bytes;
using testing::bytes_of;

struct GroupRow {
  const KxGroup* group;
  NamedGroup code;
  std::string name;
  std::size_t share_len, secret_len;
  bool fips_allowed;
};

std::vector<GroupRow> group_rows() {
  return {{&x25519_group(), NamedGroup::X25519, "X25519", 32, 32, false},
          {&secp256r1_group(), NamedGroup::secp256r1, "secp256r1", 65, 32, true},
          {&secp384r1_group(), NamedGroup::secp384r1, "secp384r1", 97, 48, true}};
}

TEST(KxGroups, BothSidesAgree) {
  for (const GroupRow& row : group_rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.group->name(), row.code);
    EXPECT_EQ(row.group->debug_name(), row.name);
    EXPECT_TRUE(row.group->usable_for_version(ProtocolVersion::TLSv1_2));
    EXPECT_TRUE(row.group->usable_for_version(ProtocolVersion::TLSv1_3));
    EXPECT_FALSE(row.group->fips());

    auto client = row.group->start();
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->group(), row.code);
    ASSERT_EQ((*client)->pub_key().size(), row.share_len);
    EXPECT_FALSE((*client)->x25519_agreement(Bytes(32, 9)));
    EXPECT_FALSE((*client)->hybrid_component());
    const Bytes client_share = bytes_of((*client)->pub_key());

    auto server = row.group->start_and_complete(client_share);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->group, row.code);
    ASSERT_EQ(server->pub_key.size(), row.share_len);
    EXPECT_EQ(server->secret.offset(), 0u);
    auto secret = complete_for_tls_version(**client, server->pub_key, ProtocolVersion::TLSv1_3);
    ASSERT_TRUE(secret);
    ASSERT_EQ(secret->secret().size(), row.secret_len);
    EXPECT_EQ(bytes_of(secret->secret()), bytes_of(server->secret.secret()));
  }
}

// Shares refused before and by the curve arithmetic, on either side.
TEST(KxGroups, RefusedShares) {
  struct Case {
    const KxGroup* group;
    std::string name;
    Bytes share;
  };
  Bytes off_curve(65, 0x01);
  off_curve[0] = 0x04;
  Bytes compressed(33, 0x01);
  compressed[0] = 0x02;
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
    EXPECT_EQ((*kx)->complete(c.share).error(), TlsError(codec::PeerMisbehaved::InvalidKeyShare));
    EXPECT_EQ(c.group->start_and_complete(c.share).error(), TlsError(codec::PeerMisbehaved::InvalidKeyShare));
  }
}

TEST(KxGroups, TlsVersionsKeepLeadingZerosOfCurves) {
  // Draw until a P-256 secret begins with a zero byte (one in 256 tries).
  for (int i = 0; i < 4096; ++i) {
    auto a = secp256r1_group().start();
    auto b = secp256r1_group().start_and_complete((*a)->pub_key());
    ASSERT_TRUE(b);
    if (b->secret.secret()[0] != 0) continue;
    auto secret = complete_for_tls_version(**a, b->pub_key, ProtocolVersion::TLSv1_2);
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->offset(), 0u);
    EXPECT_EQ(secret->secret().size(), 32u);
    return;
  }
  FAIL() << "no secret with a leading zero byte";
}

// A fake group whose usability depends on the version, to watch the lookup.
class FakeGroup final : public KxGroup {
 public:
  FakeGroup(std::uint16_t name, bool tls12) : name_(static_cast<NamedGroup>(name)), tls12_(tls12) {}
  std::string_view debug_name() const override { return "fake"; }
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
  mutable int names_asked = 0;

 private:
  NamedGroup name_;
  bool tls12_;
};

TEST(KxGroups, FindGroup) {
  const FakeGroup only13(0x6399, false), first(0x0017, true), second(0x0017, true), other(0x639A, true);
  const KxGroup* groups[] = {&only13, &first, &second, &other};
  EXPECT_EQ(find_kx_group(groups, NamedGroup::secp256r1, ProtocolVersion::TLSv1_3), &first);
  EXPECT_EQ(find_kx_group(groups, static_cast<NamedGroup>(0x6399), ProtocolVersion::TLSv1_3), &only13);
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
  const auto untouched = master;
  const Bytes label = vexa::testing::hex("6d6173746572"), seed(64, 1);
  EXPECT_EQ(tls12_prf_sha256().for_key_exchange(master, std::move(*kx), Bytes(31, 9), label, seed).error(),
            TlsError(codec::PeerMisbehaved::InvalidKeyShare));
  EXPECT_EQ(master, untouched);

  auto client = x25519_group().start();
  const Bytes client_share = bytes_of((*client)->pub_key());
  auto server = x25519_group().start_and_complete(client_share);
  ASSERT_TRUE(server);
  ASSERT_TRUE(tls12_prf_sha256().for_key_exchange(master, std::move(*client), server->pub_key, label, seed));
  std::array<std::uint8_t, 48> direct{};
  tls12_prf_sha256().for_secret(direct, server->secret.secret(), label, seed);
  EXPECT_EQ(master, direct);
}

}  // namespace
}  // namespace vexa::tls::keys
