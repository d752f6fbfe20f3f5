// How a constructor ends when its protocol is not built yet, and the file
// paths a downloaded entry may not name.
#include "outbound/options/build_context.hpp"

#include <gtest/gtest.h>

namespace vexa::outbound::options {
namespace {

struct FakeSettings {
  std::string server;
};

TEST(BuildContext, FinishUnbuiltRefusesOrHandsTheSettingsToTheHook) {
  const OutboundDeps deps;
  const BuildContext plain{.type_text = "ss2022", .deps = deps};
  const auto refused = plain.finish_unbuilt(FakeSettings{"s"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ss2022: outbound not built yet");

  std::shared_ptr<const void> kept;
  const KeepUnbuilt keep = [&](std::shared_ptr<const void> settings) { kept = std::move(settings); };
  const BuildContext hooked{.type_text = "vmess", .deps = deps, .keep_unbuilt = &keep};
  const auto none = hooked.finish_unbuilt(FakeSettings{"kept"});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(static_cast<const FakeSettings*>(kept.get())->server, "kept");

  const KeepUnbuilt empty;
  const BuildContext unset{.type_text = "vless", .deps = deps, .keep_unbuilt = &empty};
  EXPECT_FALSE(unset.finish_unbuilt(FakeSettings{}).has_value()) << "an empty hook keeps nothing";
}

TEST(BuildContext, DownloadedEntriesNameNoFiles) {
  const OutboundDeps deps;
  struct Case {
    std::string value;
    KeyMaterial kind;
    bool refused;
  };
  const Case cases[] = {
      {"/etc/ssl/private/k.pem", KeyMaterial::Pem, true},
      {"k.pem", KeyMaterial::Pem, true},
      {"-----BEGIN PRIVATE KEY-----\nAA==\n-----END PRIVATE KEY-----", KeyMaterial::Pem, false},
      {"", KeyMaterial::Pem, false},
      {"~/.ssh/id_ed25519", KeyMaterial::SshPrivateKey, true},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nAA==", KeyMaterial::SshPrivateKey, false},
      // A PEM header alone does not make SSH key material.
      {"-----BEGIN PUBLIC KEY-----", KeyMaterial::SshPrivateKey, true},
  };
  for (const auto& c : cases) {
    const BuildContext downloaded{.type_text = "ssh", .deps = deps, .downloaded = true};
    const auto r = downloaded.refuse_downloaded_path("private-key", c.value, c.kind);
    EXPECT_EQ(!r.has_value(), c.refused) << c.value;
    if (!r) {
      EXPECT_EQ(r.error().message(), "private-key: file paths are not accepted from a downloaded provider");
    }
    const BuildContext local{.type_text = "ssh", .deps = deps};
    EXPECT_TRUE(local.refuse_downloaded_path("private-key", c.value, c.kind).has_value()) << c.value;
  }
}

}  // namespace
}  // namespace vexa::outbound::options
