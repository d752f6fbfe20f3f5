#include "tls/cert_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/tls_certs.hpp"

namespace vexa::tls {
namespace {

using vexa::testing::read_file;
using vexa::testing::write_file;

class CertFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = vexa::testing::TestCerts::make();
    if (!certs_) GTEST_SKIP() << "openssl is not available";
    cert_ = read_file(certs_->cert());
    key_ = read_file(certs_->key());
    write_file(home_.file("leaf.pem"), cert_);
    write_file(home_.file("leaf.key"), key_);
  }

  std::string outcome(std::string_view certificate, std::string_view private_key) const {
    auto loaded = load_cert_and_key(certificate, private_key, paths_);
    if (!loaded) return loaded.error();
    if (loaded->certificate == cert_ && loaded->private_key == key_) return "the pair";
    return loaded->certificate.empty() && loaded->private_key.empty() ? "empty" : "other texts";
  }

  std::unique_ptr<vexa::testing::TestCerts> certs_;
  vexa::testing::TempDir home_;
  vexa::testing::TempDir outside_;
  constant::Path paths_{home_.path(), {}, false};
  std::string cert_, key_;
};

TEST_F(CertFilesTest, OptionsAreBothInlineOrBothPaths) {
  const std::string no_cert = "unexpected error: no certificates found in certificate PEM";
  const std::string no_key = "unexpected error: private-key PEM parse: no items found";
  const std::string failed = "parse certificate failed, maybe format error:";
  write_file(outside_.file("leaf.pem"), cert_);
  struct Row {
    std::string certificate, private_key, expect;
  };
  const std::vector<Row> rows = {
      {"", "", "empty"},
      {cert_, key_, "the pair"},
      {"leaf.pem", "leaf.key", "the pair"},
      {home_.file("leaf.pem"), home_.file("leaf.key"), "the pair"},
      {"./sub/../leaf.pem", "leaf.key", "the pair"},
      {"nope.pem", "leaf.key", failed + no_cert + ", or path error: No such file or directory (os error 2)"},
      // The certificate's failure hides the key's.
      {"nope.pem", "nope.key", failed + no_cert + ", or path error: No such file or directory (os error 2)"},
      {"leaf.pem", "nope.key", failed + no_cert + ", or path error: No such file or directory (os error 2)"},
      {"leaf.pem", "", failed + no_cert + ", or path error: Is a directory (os error 21)"},
      {outside_.file("leaf.pem"), "leaf.key",
       failed + no_cert + ", or path error: " + paths_.err_not_safe_path(outside_.file("leaf.pem"))},
      {"leaf.key", "leaf.pem",
       failed + no_cert + ", or path error: unexpected error: no certificates found in certificate PEM"},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome(row.certificate, row.private_key), row.expect) << row.certificate;
  // A PEM text taken as a path names no file in home; which path error that
  // gives (no such file, a name too long, a refusal) depends on the
  // base64 between its slashes.
  for (const std::string& key : {std::string(), std::string("leaf.key")}) {
    const std::string got = outcome(cert_, key);
    EXPECT_EQ(got.substr(0, (failed + no_key + ", or path error: ").size()), failed + no_key + ", or path error: ");
  }
  EXPECT_NE(paths_.err_not_safe_path(outside_.file("x")).find("path is not subpath of home directory or SAFE_PATHS: "),
            std::string::npos);
}

TEST_F(CertFilesTest, FilesAreReadAsTheyStandOnDisk) {
  // Bytes that are not UTF-8 outside the sections do not matter.
  write_file(home_.file("latin1.pem"), "Zertifikat f\xfcr den Test\n" + cert_);
  auto latin1 = load_client_cert("latin1.pem", "leaf.key", paths_);
  ASSERT_TRUE(latin1) << latin1.error();
  ASSERT_TRUE(latin1->has_value());
  EXPECT_EQ((*latin1)->chain.size(), 1u);

  // A chain keeps its order; an encrypted key block is passed over.
  const std::string ca = read_file(certs_->ca());
  write_file(home_.file("chain.pem"), cert_ + ca);
  write_file(home_.file("keys.pem"),
             "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n" + key_);
  auto chain = load_client_cert("chain.pem", "keys.pem", paths_);
  ASSERT_TRUE(chain && chain->has_value());
  EXPECT_EQ((*chain)->chain.size(), 2u);

  // A link inside home to a file inside home is followed; one that leads out
  // of home is refused.
  ASSERT_EQ(::symlink(home_.file("leaf.pem").c_str(), home_.file("linked.pem").c_str()), 0);
  EXPECT_EQ(outcome("linked.pem", "leaf.key"), "the pair");
  write_file(outside_.file("away.pem"), cert_);
  ASSERT_EQ(::symlink(outside_.file("away.pem").c_str(), home_.file("away.pem").c_str()), 0);
  EXPECT_NE(outcome("away.pem", "leaf.key").find("path is not subpath of home directory or SAFE_PATHS"),
            std::string::npos);

  auto none = load_client_cert("", "", paths_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace vexa::tls
