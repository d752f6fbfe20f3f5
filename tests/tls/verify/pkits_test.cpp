// Path validation against NIST's PKITS certificates (no revocation lists):
// signatures, validity periods, name chaining, basic constraints, key
// usage, critical extensions and name constraints.
#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "support/process.hpp"
#include "tls/verify/path.hpp"
#include "tls/verify/x509.hpp"

namespace vexa::tls::verify {
namespace {

// Loads one certificate by its PKITS name, without directory or extension, from the source tree.
// The bytes go to the parser as read, so the files have to be DER and not PEM.
base::Bytes pkits(const std::string& name) {
  const std::string text =
      vexa::testing::read_file(std::string(build_paths::source_dir) + "/tests/data/tls/pkits/" + name + ".crt");
  return base::Bytes(text.begin(), text.end());
}

// Validates each PKITS end entity up to the one trust anchor and compares the outcome with the
// start of the expected message.
TEST(Pkits, Paths) {
  RootCertStore roots;
  // Every case ends at this anchor, so the test stops if it cannot be loaded.
  ASSERT_TRUE(roots.add(pkits("TrustAnchorRootCertificate")));
  // Midnight UTC on 1 January 2020. A fixed time keeps the date cases, and all the others, from
  // changing as the certificates age.
  constexpr codec::UnixSeconds k2020 = 1577836800;
  const std::string ok = "ok";
  const std::string expired = "invalid peer certificate: certificate expired";
  const std::string not_yet = "invalid peer certificate: certificate not valid yet";
  const std::string unknown = "invalid peer certificate: UnknownIssuer";
  const std::string bad_signature = "invalid peer certificate: BadSignature";
  // Cut off at the parenthesis because the detail inside differs from case to case. These rows
  // therefore check that the path is refused with this kind of error, not for which reason.
  const std::string other = "invalid peer certificate: Other(";
  struct Case {
    const char* end_entity;
    // Intermediates only, with the end entity's issuer first. It is empty where the trust anchor
    // issued the end entity itself.
    std::vector<const char*> chain;
    const std::string& want;
  };
  // For the path length row, pathLenConstraint0CACert allows no further CA below it, but
  // pathLenConstraint0subCACert is one, so the path is refused. The name chaining failures give
  // UnknownIssuer instead, since no certificate on offer has the issuer name the end entity asks
  // for.
  const Case cases[] = {
      {"ValidCertificatePathTest1EE", {"GoodCACert"}, ok},
      {"InvalidCASignatureTest2EE", {"BadSignedCACert"}, bad_signature},
      {"InvalidEESignatureTest3EE", {"GoodCACert"}, bad_signature},
      {"InvalidCAnotBeforeDateTest1EE", {"BadnotBeforeDateCACert"}, not_yet},
      {"InvalidEEnotBeforeDateTest2EE", {"GoodCACert"}, not_yet},
      {"Validpre2000UTCnotBeforeDateTest3EE", {"GoodCACert"}, ok},
      {"ValidGeneralizedTimenotBeforeDateTest4EE", {"GoodCACert"}, ok},
      {"InvalidCAnotAfterDateTest5EE", {"BadnotAfterDateCACert"}, expired},
      {"InvalidEEnotAfterDateTest6EE", {"GoodCACert"}, expired},
      {"Invalidpre2000UTCEEnotAfterDateTest7EE", {"GoodCACert"}, expired},
      {"ValidGeneralizedTimenotAfterDateTest8EE", {"GoodCACert"}, ok},
      {"InvalidNameChainingTest1EE", {"GoodCACert"}, unknown},
      {"InvalidNameChainingOrderTest2EE", {"NameOrderingCACert"}, unknown},
      {"ValidNameChainingWhitespaceTest3EE", {"GoodCACert"}, ok},
      {"ValidNameChainingCapitalizationTest5EE", {"GoodCACert"}, ok},
      {"ValidNameUIDsTest6EE", {"UIDCACert"}, ok},
      {"InvalidMissingbasicConstraintsTest1EE", {"MissingbasicConstraintsCACert"}, other},
      {"InvalidcAFalseTest2EE", {"basicConstraintsCriticalcAFalseCACert"}, other},
      {"InvalidcAFalseTest3EE", {"basicConstraintsNotCriticalcAFalseCACert"}, other},
      {"ValidbasicConstraintsNotCriticalTest4EE", {"basicConstraintsNotCriticalCACert"}, ok},
      {"InvalidpathLenConstraintTest5EE", {"pathLenConstraint0subCACert", "pathLenConstraint0CACert"}, other},
      {"InvalidkeyUsageCriticalkeyCertSignFalseTest1EE", {"keyUsageCriticalkeyCertSignFalseCACert"}, other},
      {"ValidkeyUsageNotCriticalTest3EE", {"keyUsageNotCriticalCACert"}, ok},
      {"ValidUnknownNotCriticalCertificateExtensionTest1EE", {}, ok},
      {"InvalidUnknownCriticalCertificateExtensionTest2EE", {}, other},
      {"ValidDNnameConstraintsTest1EE", {"nameConstraintsDN1CACert"}, ok},
      {"InvalidDNnameConstraintsTest2EE", {"nameConstraintsDN1CACert"}, other},
  };
  for (const Case& c : cases) {
    auto end_entity = x509::parse_certificate(pkits(c.end_entity));
    // Fatal, as the result is dereferenced below. A certificate that does not parse ends the whole
    // test, not just its case.
    ASSERT_TRUE(end_entity) << c.end_entity;
    std::vector<base::Bytes> chain;
    for (const char* name : c.chain) chain.push_back(pkits(name));
    ChainRequest request;
    // A borrowed pointer: end_entity keeps ownership and has to outlive the verify_chain call, as
    // does roots below.
    request.end_entity = end_entity->get();
    request.intermediates = chain;
    request.roots = &roots;
    request.now = k2020;
    request.algorithms = all_verification_algorithms();
    const auto result = verify_chain(request);
    const std::string got = result ? "ok" : result.error().message();
    // Only as much of the message as want is long gets compared. The expired text has 45
    // characters, so the times that follow it in the full message are ignored. substr stops at the
    // end of a shorter message, which then simply differs.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.end_entity << ": " << got;
  }
}

}  // namespace
}  // namespace vexa::tls::verify
