/*
 * Checks crypto providers in two ways. The first test takes the one from aws_lc_provider() and
 * compares its suites, groups and signature schemes with fixed tables, order included, then reads
 * suite parameters through the variant and draws random bytes. The second builds small providers
 * by hand from stub random sources and groups whose fips() answer is set in the constructor, and
 * looks at how CryptoProvider::fips() combines those answers.
 */
#include "tls/keys/provider.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vexa::tls::keys {
namespace {

// SupportedSuite is a variant of pointers to TLS 1.3 and TLS 1.2 suites. One generic lambda serves
// both because both have a suite member.
std::uint16_t code_of(const SupportedSuite& suite) {
  return std::visit([](const auto* s) { return static_cast<std::uint16_t>(s->suite); }, suite);
}

TEST(CryptoProvider, SuitesAndGroupsInPreferenceOrder) {
  const auto provider = aws_lc_provider();
  std::vector<std::uint16_t> codes;
  for (const SupportedSuite& suite : provider->cipher_suites) codes.push_back(code_of(suite));
  EXPECT_EQ(codes,
            (std::vector<std::uint16_t>{0x1302, 0x1301, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8}));
  std::vector<std::uint16_t> groups;
  for (const KxGroup* group : provider->kx_groups) groups.push_back(static_cast<std::uint16_t>(group->name()));
  EXPECT_EQ(groups, (std::vector<std::uint16_t>{0x001D, 0x0017, 0x0018, 0x11EC}));
  std::vector<std::uint16_t> schemes;
  for (const auto scheme : provider->signature_verification_algorithms.schemes()) {
    schemes.push_back(static_cast<std::uint16_t>(scheme));
  }
  EXPECT_EQ(schemes, (std::vector<std::uint16_t>{0x0503, 0x0403, 0x0603, 0x0807, 0x0806, 0x0805, 0x0804, 0x0601, 0x0501,
                                                 0x0401}));
  EXPECT_EQ(provider->signature_verification_algorithms.all.size(), 19u);

  // Each suite's hash, AEAD and limit; the TLS 1.2 ones' signature lists.
  struct Expect {
    std::size_t hash_len, key_len;
    std::uint64_t limit;
  };
  // Rows are matched with cipher_suites by index, so a suite added, dropped or moved in the
  // provider needs the same change here. 1u << 24 is 16,777,216, and ~std::uint64_t{0} is the
  // largest 64-bit value, which no 64-bit counter can pass.
  const Expect expected[] = {{48, 32, 1u << 24}, {32, 16, 1u << 24}, {32, 32, ~std::uint64_t{0}},
                             {48, 32, 1u << 24}, {32, 16, 1u << 24}, {32, 32, ~std::uint64_t{0}},
                             {48, 32, 1u << 24}, {32, 16, 1u << 24}, {32, 32, ~std::uint64_t{0}}};
  const std::vector<std::uint16_t> ecdsa{0x0807, 0x0603, 0x0503, 0x0403};
  const std::vector<std::uint16_t> rsa{0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401};
  for (std::size_t i = 0; i < provider->cipher_suites.size(); ++i) {
    SCOPED_TRACE(i);
    const SupportedSuite& suite = provider->cipher_suites[i];
    // The first three entries must hold the TLS 1.3 alternative and the rest the TLS 1.2 one:
    // std::get throws on a mismatch, which fails the test.
    if (i < 3) {
      const Tls13Suite& s = *std::get<const Tls13Suite*>(suite);
      EXPECT_EQ(s.hash->output_len(), expected[i].hash_len);
      EXPECT_EQ(s.aead->key_len(), expected[i].key_len);
      EXPECT_EQ(s.confidentiality_limit, expected[i].limit);
    } else {
      const Tls12Suite& s = *std::get<const Tls12Suite*>(suite);
      EXPECT_EQ(s.hash->output_len(), expected[i].hash_len);
      EXPECT_EQ(s.aead->key_block_shape().key_len, expected[i].key_len);
      EXPECT_EQ(s.confidentiality_limit, expected[i].limit);
      EXPECT_EQ(s.key_exchange, Tls12KeyExchange::Ecdhe);
      std::vector<std::uint16_t> sign;
      for (const codec::SignatureScheme scheme : s.sign) sign.push_back(static_cast<std::uint16_t>(scheme));
      // Indices 3 to 5 take the ecdsa list, 6 to 8 the rsa one.
      EXPECT_EQ(sign, i < 6 ? ecdsa : rsa);
    }
  }
  EXPECT_FALSE(provider->fips());
  std::array<std::uint8_t, 16> a{}, b{};
  EXPECT_TRUE(provider->secure_random->fill(a));
  EXPECT_TRUE(provider->secure_random->fill(b));
  // Both arrays start as zeros, so a fill that wrote nothing would leave them equal. Two random
  // 16-byte draws match with a chance of 1 in 2^128.
  EXPECT_NE(a, b);
  EXPECT_TRUE(provider->secure_random->fill({}));
}

// Components that answer FIPS as told, to see the provider's answer
// combine them.
class FipsRandom final : public SecureRandom {
 public:
  explicit FipsRandom(bool fips) : fips_(fips) {}
  std::string_view debug_name() const override { return "fips-random"; }
  bool fill(base::ByteSpan) const override { return true; }
  bool fips() const override { return fips_; }

 private:
  bool fips_;
};

class FipsGroup final : public KxGroup {
 public:
  explicit FipsGroup(bool fips) : fips_(fips) {}
  std::string_view debug_name() const override { return "fips-group"; }
  codec::TlsResult<std::unique_ptr<KeyExchange>> start() const override {
    // The FIPS test never starts an exchange, so a fixed error is enough to satisfy the interface.
    return std::unexpected(codec::TlsError(codec::TlsError::Kind::FailedToGetRandomBytes));
  }
  codec::NamedGroup name() const override { return codec::NamedGroup::secp256r1; }
  bool fips() const override { return fips_; }
  bool usable_for_version(codec::ProtocolVersion) const override { return true; }

 private:
  bool fips_;
};

TEST(CryptoProvider, FipsNeedsEveryComponent) {
  const FipsRandom fips_random(true), plain_random(false);
  const FipsGroup fips_group(true), plain_group(false);
  struct Case {
    const char* name;
    std::vector<const KxGroup*> groups;
    const SecureRandom* random;
    bool fips;
  };
  // An empty list has no component to object, so in the first row the random source decides alone.
  // The last two rows each depart from the second by one component.
  const Case cases[] = {
      {"nothing listed, FIPS random", {}, &fips_random, true},
      {"FIPS group and random", {&fips_group}, &fips_random, true},
      {"random not FIPS", {&fips_group}, &plain_random, false},
      {"one group not FIPS", {&fips_group, &plain_group}, &fips_random, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CryptoProvider provider{{}, c.groups, {}, c.random};
    EXPECT_EQ(provider.fips(), c.fips);
  }
  // This library's suites are not FIPS: one is enough to say no.
  const CryptoProvider with_suite{{&tls13_aes_128_gcm_sha256()}, {}, {}, &fips_random};
  EXPECT_FALSE(with_suite.fips());
  // Nor are its signature checks.
  const CryptoProvider with_checks{{}, {&fips_group}, verify::default_supported_algorithms(), &fips_random};
  EXPECT_FALSE(with_checks.fips());
}

}  // namespace
}  // namespace vexa::tls::keys
