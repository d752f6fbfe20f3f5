// The CA roots an apply installs: the default store, the configuration's
// own certificates on top, installed in one step and only when they
// changed, warnings for bad entries and for an empty store, and the store
// put back when the apply fails.
#include <gtest/gtest.h>

#include "fetch/direct_http_get.hpp"
#include "hub/apply_ca_roots.hpp"
#include "hub/applied.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/tls_certs.hpp"
#include "support/tls_connectors.hpp"
#include "support/tls_test_server.hpp"

namespace vexa::hub {
namespace {

std::string yaml_of(const std::vector<std::string>& entries) {
  if (entries.empty()) return "tls:\n  custom-certifactes: []\n";
  std::string yaml = "tls:\n  custom-certifactes:\n";
  for (const auto& e : entries) yaml += "    - " + base::quoted(e) + "\n";
  return yaml;
}

TEST(CaRootsApply, CustomCertificatesWarningsAndRollback) {
  const auto certs = testing::TestCerts::make();
  if (!certs) GTEST_SKIP() << "openssl is not available";
  const std::string ca = testing::read_file(certs->ca());
  test::Applied applied;
  applied.services.ca_roots = testing::roots_without_defaults();
  auto& roots = *applied.services.ca_roots;
  testing::LogCapture logs;

  ASSERT_TRUE(applied.apply(yaml_of({""})));
  EXPECT_EQ(logs.take(log::LogLevel::Warning),
            (std::vector<std::string>{"\nadd certificate error: unexpected error: certificate is empty",
                                      "no CA root certificates loaded: every certificate check will fail"}));
  EXPECT_EQ(roots.generation(), 1u) << "the default installed";

  ASSERT_TRUE(applied.apply(yaml_of({"junk", ca})));
  EXPECT_EQ(logs.take(log::LogLevel::Warning),
            (std::vector<std::string>{"junk\nadd certificate error: unexpected error: no certificates found in "
                                      "certificate PEM"}));
  EXPECT_EQ(roots.current()->size(), 1u);
  EXPECT_EQ(roots.generation(), 2u) << "the default and the one entry, installed in one step";
  const auto with_ca = roots.current();

  // The same anchors again replace nothing: the connectors keep their
  // contexts.
  ASSERT_TRUE(applied.apply(yaml_of({ca})));
  EXPECT_EQ(roots.current(), with_ca);
  EXPECT_EQ(roots.generation(), 2u);

  // A reload that fails keeps the store of the running configuration.
  EXPECT_FALSE(applied.apply(yaml_of({}) + "rules:\n  - NOT-A-RULE,x,DIRECT\n"));
  EXPECT_EQ(roots.current(), with_ca);

  // A reload without the entry stops trusting it.
  ASSERT_TRUE(applied.apply(yaml_of({})));
  EXPECT_TRUE(roots.current()->empty());
}

TEST(CaRootsApply, EntriesAddToACopy) {
  const auto certs = testing::TestCerts::make();
  if (!certs) GTEST_SKIP() << "openssl is not available";
  const std::string both = testing::read_file(certs->ca()) + testing::read_file(certs->cert());
  const tls::verify::RootCertStore empty;
  auto added = with_custom_certificates(empty, both);
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)->size(), 2u);
  EXPECT_TRUE(empty.empty());
  const std::string bad_der = "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n";
  auto refused = with_custom_certificates(empty, bad_der);
  ASSERT_FALSE(refused);
  EXPECT_EQ(custom_certificate_warning("x", refused.error()),
            "x\nadd certificate error: unexpected error: add certificate failed");
}

// With no system or embedded roots, `custom-certifactes` holding the test
// CA is what lets an https download through the connector pass.
TEST(CaRootsApplyCallers, CustomCertificatesDecideWhatTheConnectorTrusts) {
  const auto certs = testing::TestCerts::make();
  if (!certs) GTEST_SKIP() << "openssl is not available";
  testing::TlsTestServer server(certs->cert(), certs->key(), {}, [](const std::string&) {
    return testing::TlsReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  });
  test::Applied applied;
  applied.services.ca_roots = testing::roots_without_defaults();
  fetch::DirectHttpGetClient client(nullptr, testing::make_tls_connector(applied.services.ca_roots));
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto get = [&] { return client.get(fetch::HttpGetRequest{0, url, {}, std::chrono::seconds(20)}); };

  ASSERT_TRUE(applied.apply(yaml_of({testing::read_file(certs->ca())})));
  auto trusted = get();
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(std::string(trusted->body.begin(), trusted->body.end()), "ok");

  ASSERT_TRUE(applied.apply(yaml_of({})));
  auto refused = get();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("invalid peer certificate: UnknownIssuer"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace vexa::hub
