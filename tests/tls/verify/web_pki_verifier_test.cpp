// WebPkiServerVerifier over chains made per run: the path, the dates, the
// key purposes, the names, the signature algorithms, and the texts users
// read.
#include <gtest/gtest.h>

#include <memory>

#include "tls/verify/verifier.hpp"
#include "tls/verify/test_pki.hpp"

namespace vexa::tls::verify {
namespace {

using testing::IssueOptions;
using testing::Issued;
using testing::KeyKind;
using testing::TestPki;
using testing::ca_extensions;
using testing::leaf_extensions;
using testing::not_after;
using testing::not_before;
using testing::end_entity;
using testing::outcome;
using testing::store_of;

// Certificates issued at run time go through the verifier, and the tests compare the text that
// comes back, with "ok" for acceptance. A shared root, intermediate and leaf serve the whole
// suite, and tests issue further certificates from the same PKI when they need odd ones. Most
// verdicts come through check, which takes the certificate, the chain sent with it, the name and
// the time. That time is worked out from the certificates' own dates, so a test can stand before,
// inside or after a validity period without waiting.
codec::ServerName dns(const std::string& name) { return *codec::parse_server_name(name); }
// The parse result is dereferenced unchecked, so pass only literals that are valid addresses. The
// result is an address name, which is matched against IP entries and not DNS ones.
codec::ServerName ip(const char* text) { return codec::ServerName(*base::IpAddr::parse(text)); }

// One PKI for the file: a root, an intermediate under it, and leaves.
class WebPkiVerifierTest : public testing::PkiSuite<WebPkiVerifierTest> {
 public:
  // Issuing runs from the top down because each call needs the issuer made before it. The three
  // results land in static members that every test may read.
  static void make_certs(TestPki& pki) {
    root_ = pki.root("root").value();
    // The intermediate outlives the leaf: made a second earlier on a slow
    // machine, a period of the same length would end a second before the
    // leaf's, and the leaf's last second would read as the chain expired.
    inter_ = pki.issue(root_, "inter", {KeyKind::ec("P-384"), ca_extensions(), 60}).value();
    leaf_ = pki.issue(inter_, "leaf", {KeyKind::ec("P-256"), leaf_extensions("DNS:example.com")}).value();
  }

 protected:
  // Issues under inter_, so a caller that trusts the root must also pass inter_.der in the chain.
  // The period of 30 is shorter than the intermediate's 60, so the leaf ends first.
  Issued leaf(const std::string& name, const std::string& extensions, KeyKind key = KeyKind::ec("P-256"),
              std::vector<std::string> sign_args = {"-sha256"}) {
    auto issued = pki_->issue(inter_, name, {std::move(key), extensions, 30, std::move(sign_args)});
    EXPECT_TRUE(issued) << pki_->last_error();
    // EXPECT_TRUE records a failure without leaving the function, so a default Issued is returned
    // and the calling test carries on, already marked as failed.
    return issued.value_or(Issued{});
  }

  // The chain holds what is sent besides the certificate itself. A new verifier is built on each
  // call, so no case can affect the next, and the stapled argument is left empty.
  static std::string check(const Issued& cert, std::vector<base::Bytes> chain, const codec::ServerName& name,
                           codec::UnixSeconds now, RootCertStorePtr roots = nullptr) {
    // Only a null pointer selects the default store with root_. A store that exists but holds no
    // anchors is not null and is used as given, which the empty store case relies on.
    auto verifier =
        WebPkiServerVerifier::from_roots(roots ? roots : store_of({&root_.der}), default_supported_algorithms());
    return outcome(verifier->verify_server_cert(end_entity(cert.der), chain, name, {}, now));
  }
  // One minute into the period. An issuer made earlier started no later than the certificate, so
  // the start dates of the whole chain are behind this moment too.
  static codec::UnixSeconds during(const Issued& cert) { return not_before(cert.der) + 60; }

  inline static Issued root_, inter_, leaf_;
};

TEST_F(WebPkiVerifierTest, ChainDatesAndNames) {
  // Both limits are read back from the issued certificate, so the numbers in the expected texts
  // match to the second.
  const codec::UnixSeconds end = not_after(leaf_.der);
  const codec::UnixSeconds start = not_before(leaf_.der);
  const std::string T = std::to_string(end + 1);
  const std::string N = std::to_string(end);
  struct Case {
    const char* what;
    codec::ServerName name;
    codec::UnixSeconds now;
    std::string want;
  };
  // The last second is inclusive: end gives "ok", while end + 1 is refused with a distance of 1.
  // The wording stays "1 seconds", and the texts are compared whole, so any rewording shows up
  // here.
  const Case cases[] = {
      {"valid", dns("example.com"), start + 60, "ok"},
      {"names compare without case", dns("EXAMPLE.com"), start + 60, "ok"},
      {"expired by a second", dns("example.com"), end + 1,
       "invalid peer certificate: certificate expired: verification time " + T +
           " (UNIX), but certificate is not valid after " + N + " (1 seconds ago)"},
      {"at its last second", dns("example.com"), end, "ok"},
      {"not yet valid", dns("example.com"), start - 10,
       "invalid peer certificate: certificate not valid yet: verification time " + std::to_string(start - 10) +
           " (UNIX), but certificate is not valid before " + std::to_string(start) + " (10 seconds in future)"},
      {"another name", dns("localhost"), start + 60,
       "invalid peer certificate: certificate not valid for name \"localhost\"; certificate is only valid for "
       "example.com"},
      {"an address for a DNS name", ip("127.0.0.1"), start + 60,
       "invalid peer certificate: certificate not valid for name \"127.0.0.1\"; certificate is only valid for "
       "example.com"},
      // The chain is checked first: expired and for another name reads as expired.
      {"expired and another name", dns("localhost"), end + 1,
       "invalid peer certificate: certificate expired: verification time " + T +
           " (UNIX), but certificate is not valid after " + N + " (1 seconds ago)"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(leaf_, {inter_.der}, c.name, c.now), c.want) << c.what;
}

TEST_F(WebPkiVerifierTest, TrustAnchorsAndPaths) {
  // Signs nothing in leaf_'s chain, so it serves both as a store with the wrong anchor and as a
  // useless extra entry in the chain.
  auto other_root = pki_->root("other-root").value();
  const codec::UnixSeconds now = during(leaf_);
  EXPECT_EQ(check(leaf_, {}, dns("example.com"), now), "invalid peer certificate: UnknownIssuer") << "no intermediate";
  EXPECT_EQ(check(leaf_, {inter_.der}, dns("example.com"), now, store_of({&other_root.der})),
            "invalid peer certificate: UnknownIssuer");
  // An untrusted chain for another name reports the chain.
  EXPECT_EQ(check(leaf_, {inter_.der}, dns("localhost"), now, store_of({&other_root.der})),
            "invalid peer certificate: UnknownIssuer");
  // The intermediate as the anchor: a path need not end at a self-signed root.
  EXPECT_EQ(check(leaf_, {}, dns("example.com"), now, store_of({&inter_.der})), "ok");
  // Extra and out-of-order intermediates do not matter.
  EXPECT_EQ(check(leaf_, {other_root.der, inter_.der, root_.der}, dns("example.com"), now), "ok");
  EXPECT_EQ(check(leaf_, {inter_.der}, dns("example.com"), now, std::make_shared<RootCertStore>()),
            "invalid peer certificate: UnknownIssuer")
      << "empty store";
  // Stapled bytes are not read.
  auto verifier = WebPkiServerVerifier::from_roots(store_of({&root_.der}), default_supported_algorithms());
  const std::vector<base::Bytes> chain{inter_.der};
  const std::uint8_t junk[] = {0xde, 0xad};
  // Called directly because check has no parameter for stapled bytes. The other arguments are a
  // valid combination, so junk is the one thing that could cause a refusal.
  EXPECT_TRUE(verifier->verify_server_cert(end_entity(leaf_.der), chain, dns("example.com"), junk, now));
}

TEST_F(WebPkiVerifierTest, AnchorDatesAreNotChecked) {
  auto short_root = pki_->root("short-root", {KeyKind::ec("P-256"), ca_extensions(), 1}).value();
  auto long_leaf =
      pki_->issue(short_root, "long-leaf", {KeyKind::ec("P-256"), leaf_extensions("DNS:example.com"), 30}).value();
  // An hour past the root's last second, while the leaf's longer period of 30 against 1 is still
  // running.
  const codec::UnixSeconds after_root = not_after(short_root.der) + 3600;
  // Without this the leaf could have expired as well, and the check below would say nothing about
  // the anchor's dates.
  ASSERT_LT(after_root, not_after(long_leaf.der));
  EXPECT_EQ(check(long_leaf, {}, dns("example.com"), after_root, store_of({&short_root.der})), "ok");
}

TEST_F(WebPkiVerifierTest, NamesAgainstSubjectAlternativeNamesOnly) {
  // The wildcard stands for exactly one label: a.example.org matches, example.org has none to fill
  // it and a.b.example.org has one too many.
  const Issued wildcard = leaf("wildcard", leaf_extensions("DNS:*.example.org,IP:127.0.0.1,IP:::1"));
  const Issued partial = leaf("partial", leaf_extensions("DNS:w*.example.net"));
  // No subjectAltName is given. The text example.com appears only as the name handed to leaf, and
  // that must not make it match.
  const Issued subject_only = leaf("example.com", "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  struct Case {
    const Issued* cert;
    codec::ServerName name;
    bool valid;
  };
  const Case cases[] = {
      {&wildcard, dns("a.example.org"), true},
      {&wildcard, dns("example.org"), false},
      {&wildcard, dns("a.b.example.org"), false},
      {&wildcard, ip("127.0.0.1"), true},
      {&wildcard, ip("::1"), true},
      {&wildcard, ip("127.0.0.2"), false},
      {&partial, dns("www.example.net"), false},
      {&subject_only, dns("example.com"), false},
  };
  for (const Case& c : cases) {
    // Compares acceptance alone, so a refusal for any reason satisfies a false row. The two checks
    // after the loop pin the full texts.
    EXPECT_EQ(check(*c.cert, {inter_.der}, c.name, during(*c.cert)) == "ok", c.valid)
        << c.cert->name << " for " << c.name.text();
  }
  EXPECT_EQ(check(wildcard, {inter_.der}, dns("localhost"), during(wildcard)),
            "invalid peer certificate: certificate not valid for name \"localhost\"; certificate is only valid for "
            "*.example.org, 127.0.0.1 or ::1");
  EXPECT_EQ(check(subject_only, {inter_.der}, dns("example.com"), during(subject_only)),
            "invalid peer certificate: certificate not valid for name \"example.com\"; certificate is not valid for "
            "any names (according to its subjectAltName extension)");
}

TEST_F(WebPkiVerifierTest, KeyPurposesAndBasicConstraints) {
  const Issued client_only =
      leaf("client-only", "basicConstraints=CA:FALSE\nsubjectAltName=DNS:example.com\nextendedKeyUsage=clientAuth\n");
  const Issued no_eku = leaf("no-eku", "basicConstraints=CA:FALSE\nsubjectAltName=DNS:example.com\n");
  const Issued ca_leaf = leaf("ca-leaf", "basicConstraints=CA:TRUE\nsubjectAltName=DNS:example.com\n");
  const Issued odd_eku =
      leaf("odd-eku", "basicConstraints=CA:FALSE\nsubjectAltName=DNS:example.com\nextendedKeyUsage=1.2.3.4\n");
  EXPECT_EQ(check(client_only, {inter_.der}, dns("example.com"), during(client_only)),
            "invalid peer certificate: certificate does not allow extended key usage for server authentication, "
            "allows client authentication");
  EXPECT_EQ(check(odd_eku, {inter_.der}, dns("example.com"), during(odd_eku)),
            "invalid peer certificate: certificate does not allow extended key usage for server authentication, "
            "allows 1, 2, 3, 4");
  // A certificate without the extension is not restricted in purpose, so it is accepted.
  EXPECT_EQ(check(no_eku, {inter_.der}, dns("example.com"), during(no_eku)), "ok");
  EXPECT_EQ(check(ca_leaf, {inter_.der}, dns("example.com"), during(ca_leaf)),
            "invalid peer certificate: Other(OtherError(CaUsedAsEndEntity))");

  // An intermediate that names only client authentication cannot issue
  // server certificates.
  auto client_ca =
      pki_->issue(root_, "client-ca", {KeyKind::ec("P-256"), ca_extensions() + "extendedKeyUsage=clientAuth\n"})
          .value();
  auto under =
      pki_->issue(client_ca, "under-client-ca", {KeyKind::ec("P-256"), leaf_extensions("DNS:example.com")}).value();
  // The certificate is issued for example.com and checked inside its dates, so the purpose named
  // by its issuer is what decides.
  const auto verdict = check(under, {client_ca.der}, dns("example.com"), during(under));
  EXPECT_NE(verdict.find("does not allow extended key usage for server authentication"), std::string::npos) << verdict;

  // A leaf is no CA.
  auto under_leaf =
      pki_->issue(leaf_, "under-leaf", {KeyKind::ec("P-256"), leaf_extensions("DNS:example.com")}).value();
  // Both leaf_ and inter_ are sent, so every link up to the root is at hand and the refusal is not
  // for a missing certificate. Which error comes back is left open.
  EXPECT_NE(check(under_leaf, {leaf_.der, inter_.der}, dns("example.com"), during(under_leaf)), "ok");
}

TEST_F(WebPkiVerifierTest, CertificateSignaturesOnlyByTheTable) {
  struct Case {
    const char* what;
    KeyKind issuer_key;
    std::vector<std::string> sign_args;
    std::string want;  // "ok", or a prefix of the text
  };
  // The refusals differ in kind: a 1024-bit RSA key reads as a bad signature, SHA-1 as an
  // unsupported algorithm, and P-224 as an algorithm unsupported for that public key. The digest
  // need not match the curve, as P-256 with SHA-384 passes.
  const Case cases[] = {
      {"ECDSA P-521 SHA-512", KeyKind::ec("P-521"), {"-sha512"}, "ok"},
      {"ECDSA P-256 SHA-384", KeyKind::ec("P-256"), {"-sha384"}, "ok"},
      {"Ed25519", KeyKind::ed25519(), {}, "ok"},
      {"RSA 2048 PKCS#1 SHA-256", KeyKind::rsa(2048), {"-sha256"}, "ok"},
      {"RSA 2048 PSS SHA-256",
       KeyKind::rsa(2048),
       {"-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:digest"},
       "ok"},
      {"RSA 1024", KeyKind::rsa(1024), {"-sha256"}, "invalid peer certificate: BadSignature"},
      {"ECDSA SHA-1",
       KeyKind::ec("P-256"),
       {"-sha1"},
       "invalid peer certificate: UnsupportedSignatureAlgorithmContext"},
      {"RSA SHA-1", KeyKind::rsa(2048), {"-sha1"}, "invalid peer certificate: UnsupportedSignatureAlgorithmContext"},
      {"ECDSA P-224",
       KeyKind::ec("P-224"),
       {"-sha256"},
       "invalid peer certificate: UnsupportedSignatureAlgorithmForPublicKeyContext"},
  };
  // Numbers the cases so that each pair gets names of its own: sig1-ca and sig1-leaf, then sig2-ca
  // and sig2-leaf.
  int n = 0;
  for (const Case& c : cases) {
    const std::string tag = "sig" + std::to_string(++n);
    // The issuer is its own root, signed with the same arguments as the leaf, and becomes the only
    // anchor, so no intermediate is needed.
    auto issuer = pki_->root(tag + "-ca", {c.issuer_key, ca_extensions(), 30, c.sign_args});
    // Must be an ASSERT, since the issuer is dereferenced next. A failure here also ends the test
    // before the remaining cases.
    ASSERT_TRUE(issuer) << c.what << ": " << pki_->last_error();
    auto cert = pki_->issue(*issuer, tag + "-leaf",
                            {KeyKind::ec("P-256"), leaf_extensions("DNS:example.com"), 30, c.sign_args});
    ASSERT_TRUE(cert) << c.what << ": " << pki_->last_error();
    const std::string verdict = check(*cert, {}, dns("example.com"), during(*cert), store_of({&(*issuer).der}));
    if (c.want == "ok") {
      EXPECT_EQ(verdict, "ok") << c.what;
    } else {
      // Compares only as many characters as the wanted prefix has, leaving the details after it
      // free. A verdict shorter than the prefix still fails.
      EXPECT_EQ(verdict.substr(0, c.want.size()), c.want) << c.what << ": " << verdict;
    }
  }
}

TEST_F(WebPkiVerifierTest, EndEntityThatIsNoCertificate) {
  const std::uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(outcome(EndEntity::parse(junk)), "invalid peer certificate: BadEncoding");
  // Works on a copy because leaf_ is shared by the suite. One byte after a complete certificate is
  // enough for a refusal.
  base::Bytes trailing = leaf_.der;
  trailing.push_back(0);
  EXPECT_EQ(outcome(EndEntity::parse(trailing)), "invalid peer certificate: BadEncoding");
  auto verifier = WebPkiServerVerifier::from_roots(store_of({&root_.der}), default_supported_algorithms());
  // An entry that cannot be parsed fails the whole check, unlike a well-formed entry that is
  // merely unneeded. Were it skipped, the missing intermediate would give UnknownIssuer instead.
  const std::vector<base::Bytes> bad_chain{base::Bytes{0x01, 0x02}};
  EXPECT_EQ(
      outcome(verifier->verify_server_cert(end_entity(leaf_.der), bad_chain, dns("example.com"), {}, during(leaf_))),
      "invalid peer certificate: BadEncoding");
}

}  // namespace
}  // namespace vexa::tls::verify
