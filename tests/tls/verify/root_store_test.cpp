// Trust anchors: the store, PEM texts, the default store's sources and the
// switches, and the process's current store.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "support/process.hpp"
#include "tls/verify/ca_roots.hpp"
#include "tls/verify/default_roots.hpp"
#include "tls/verify/pem.hpp"
#include "tls/verify/test_pki.hpp"

namespace vexa::tls::verify {
namespace {

using testing::Issued;
using testing::TestPki;

std::string pem_of(const Issued& cert) { return vexa::testing::read_file(cert.cert_path); }

// The base is handed this class so that its SetUpTestSuite can call make_certs here, once per
// suite and before the first test. When openssl is missing, make_certs isn't called, the
// certificates below stay empty, and PkiSuite::SetUp skips each test before it can read them.
class RootStoreTest : public testing::PkiSuite<RootStoreTest> {
 public:
  // Public because PkiSuite calls it from outside this class. value() throws when an openssl step
  // failed, so no test goes on with an empty certificate.
  static void make_certs(TestPki& pki) {
    a_ = pki.root("anchor-a").value();
    b_ = pki.root("anchor-b").value();
  }

 protected:
  // Static, since they are made in a static function and shared by the tests of a suite.
  // DefaultRootsTest inherits both; gtest runs the suite setup again for it, which overwrites them
  // with a new pair.
  inline static Issued a_, b_;
};

TEST_F(RootStoreTest, AddSubjectsAndText) {
  RootCertStore store;
  const std::uint8_t junk[] = {0x30, 0x03, 0x01, 0x01, 0xFF};
  const auto refused = store.add(junk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid peer certificate: BadEncoding");
  // A refused certificate leaves nothing behind, so the count of 3 below comes from the three good
  // adds alone.
  EXPECT_EQ(store.size(), 0u);
  ASSERT_TRUE(store.add(a_.der));
  ASSERT_TRUE(store.add(b_.der));
  ASSERT_TRUE(store.add(a_.der));
  EXPECT_EQ(store.size(), 3u) << "duplicates are kept";
  EXPECT_EQ(store.debug(), "RootCertStore { roots: \"(3 roots)\" }");
  const auto subjects = store.subjects();
  ASSERT_EQ(subjects.size(), 3u);
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    ASSERT_GE(subjects[i].der.size(), 2u);
    EXPECT_EQ(subjects[i].der[0], 0x30);
    const auto& subject = store.roots()[i].subject;
    // Compares only the tail, which leaves room for whatever header stands before the stored
    // subject, however many length bytes it takes.
    EXPECT_TRUE(std::equal(subject.begin(), subject.end(), subjects[i].der.end() - subject.size()));
  }
  EXPECT_NE(subjects[0], subjects[1]);
  EXPECT_EQ(subjects[0], subjects[2]);
  // rfind with position 0 can match only at the start, so this is a prefix test; the hex 30 is the
  // first byte checked in the loop above.
  EXPECT_EQ(subjects[0].debug().rfind("DistinguishedName(30", 0), 0u) << subjects[0].debug();
}

TEST_F(RootStoreTest, PemTexts) {
  const std::string key = vexa::testing::read_file(a_.key_path);
  const std::string cert = pem_of(a_);
  // Text outside the sections and the private key section are passed over, and the certificates
  // come back in the order of the text: a, then b.
  auto chain = parse_certificate_pem("junk before\n" + key + cert + pem_of(b_) + "junk after\n");
  ASSERT_TRUE(chain) << chain.error().message();
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0], a_.der);
  EXPECT_EQ((*chain)[1], b_.der);
  // The certificate in front of the key is skipped. The form is Pkcs8 because `openssl genpkey`
  // writes its keys that way.
  auto parsed_key = parse_private_key_pem(cert + key);
  ASSERT_TRUE(parsed_key) << parsed_key.error().message();
  EXPECT_EQ(parsed_key->form, PrivateKeyForm::Pkcs8);
  // A malformed section after the key is never read.
  EXPECT_TRUE(parse_private_key_pem(key + "-----BEGIN CERTIFICATE-----\nAAAA\n"));

  struct Case {
    std::string text;
    // In both error fields an empty string means that the parse must succeed.
    std::string certificate_error;
    std::string key_error;
  };
  // The end line is 25 characters and a newline, 26 in all, so cutting 30 removes it whole
  // together with the tail of the base64 body.
  const std::string cut = cert.substr(0, cert.size() - 30);
  // Both parsers read the same texts. Except for the empty text and the lone key, the fault sits
  // in a certificate section, and the key parser reports it too: it has to read its way through
  // the sections in front of a key. In "A*AA" the number in DecodeError(1) is the offset of the
  // '*', counted from 0.
  const Case cases[] = {
      {"", "unexpected error: no certificates found in certificate PEM",
       "unexpected error: private-key PEM parse: no items found"},
      {key, "unexpected error: no certificates found in certificate PEM", ""},
      {cut, "unexpected error: certificate PEM parse: missing section end marker: \"-----END CERTIFICATE-----\"",
       "unexpected error: private-key PEM parse: missing section end marker: \"-----END CERTIFICATE-----\""},
      {"-----BEGIN CERTIFICATE\nAAAA\n-----END CERTIFICATE-----\n",
       "unexpected error: certificate PEM parse: illegal section start: \"-----BEGIN CERTIFICATE\"",
       "unexpected error: private-key PEM parse: illegal section start: \"-----BEGIN CERTIFICATE\""},
      {"-----BEGIN CERTIFICATE-----\nA*AA\n-----END CERTIFICATE-----\n",
       "unexpected error: certificate PEM parse: base64 decode error: DecodeError(1)",
       "unexpected error: private-key PEM parse: base64 decode error: DecodeError(1)"},
  };
  for (const Case& c : cases) {
    const auto certs = parse_certificate_pem(c.text);
    // A success becomes the empty string, so one comparison covers both outcomes, and a wrong
    // result prints the message that was really given.
    EXPECT_EQ(certs ? "" : certs.error().message(), c.certificate_error) << c.text;
    const auto k = parse_private_key_pem(c.text);
    EXPECT_EQ(k ? "" : k.error().message(), c.key_error) << c.text;
  }

  const std::map<std::string, PrivateKeyForm> forms{{"RSA PRIVATE KEY", PrivateKeyForm::Pkcs1},
                                                    {"EC PRIVATE KEY", PrivateKeyForm::Sec1},
                                                    {"PRIVATE KEY", PrivateKeyForm::Pkcs8}};
  for (const auto& [label, form] : forms) {
    // The label alone decides the form. "AQID" is base64 for the bytes 1, 2, 3, which are no key
    // of any kind, yet the parse succeeds: the body is decoded here, not checked.
    const auto k = parse_private_key_pem("-----BEGIN " + label + "-----\nAQID\n-----END " + label + "-----\n");
    ASSERT_TRUE(k) << label;
    EXPECT_EQ(k->form, form) << label;
    EXPECT_EQ(k->der, (base::Bytes{1, 2, 3})) << label;
  }
}

TEST_F(RootStoreTest, CertificateWithKey) {
  const std::string key = vexa::testing::read_file(a_.key_path);
  const std::string cert = pem_of(a_);
  // Two empty texts are a success that holds nothing, which is why the result is tested first and
  // the value inside it second.
  auto none = parse_cert_and_key_pem("", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto both = parse_cert_and_key_pem(cert, key);
  ASSERT_TRUE(both && *both);
  EXPECT_EQ((*both)->chain.size(), 1u);
  // One text without the other is an error, not the empty success above.
  EXPECT_EQ(parse_cert_and_key_pem("", key).error().message(),
            "unexpected error: no certificates found in certificate PEM");
  EXPECT_EQ(parse_cert_and_key_pem(cert, "").error().message(),
            "unexpected error: private-key PEM parse: no items found");
  EXPECT_EQ(parse_cert_and_key_pem("", "junk").error().message(),
            "unexpected error: no certificates found in certificate PEM")
      << "the certificate's error first";
}

// The value has to match exactly: "1 " fails on its trailing space and "tRUE" on its mix of cases.
// An unset variable counts as false, like an empty one.
TEST(EnvFlag, OnlyTheTrueSpellings) {
  const std::map<std::string, bool> cases{{"1", true},    {"t", true},    {"T", true},     {"TRUE", true},
                                          {"true", true}, {"True", true}, {"yes", false},  {"1 ", false},
                                          {"", false},    {"0", false},   {"tRUE", false}, {"on", false}};
  for (const auto& [value, want] : cases) EXPECT_EQ(env_flag(value), want) << "'" << value << "'";
  EXPECT_FALSE(env_flag(std::nullopt));
}

// The default store over a scratch file system: which sources are read
// under which settings.
class DefaultRootsTest : public RootStoreTest {
 protected:
  void SetUp() override {
    PkiSuite::SetUp();
    // GTEST_SKIP inside PkiSuite::SetUp returns from that function only. Without this check the
    // setup would go on and read certificate files that were never made.
    if (IsSkipped()) return;
    bundle_ = dir_.file("bundle.pem");
    vexa::testing::write_file(bundle_, pem_of(a_));
    ASSERT_EQ(::mkdir(dir_.file("certs").c_str(), 0755), 0);
    vexa::testing::write_file(dir_.file("certs/a.pem"), pem_of(a_));  // also in the bundle
    // The section opened after b is never closed. The expected results still contain b, so an
    // error later in a file doesn't discard the certificates read before it.
    vexa::testing::write_file(dir_.file("certs/b.pem"), pem_of(b_) + "-----BEGIN CERTIFICATE-----\n");
    vexa::testing::write_file(dir_.file("certs/junk.pem"), "not a certificate");
    // The link makes the directory yield b twice, which only shows as one b if duplicates are
    // removed.
    ASSERT_EQ(::symlink(dir_.file("certs/b.pem").c_str(), dir_.file("certs/b-link.pem").c_str()), 0);
    // Each list ends in a path that doesn't exist, so probing has to pass over missing sources
    // without giving up the others.
    files_ = {bundle_, dir_.file("missing.pem")};
    dirs_ = {dir_.file("certs"), dir_.file("missing")};
  }

  // The store's anchors as names: a, b, and E for each embedded root.
  std::string load(std::map<std::string, std::string> env) {
    // The embedded root is b, which the directory holds as well. That b appears twice in the
    // "probed" result shows that duplicates are removed among the system roots, not between them
    // and the embedded ones.
    const base::ConstByteSpan embedded[] = {b_.der};
    std::vector<std::string_view> files(files_.begin(), files_.end());
    std::vector<std::string_view> dirs(dirs_.begin(), dirs_.end());
    // Unset and set to empty must stay apart: an unset SSL_CERT_FILE lets the loader probe, while
    // an empty one leaves it without system roots.
    DefaultRootSources sources{[&](const char* name) -> std::optional<std::string> {
                                 auto it = env.find(name);
                                 if (it == env.end()) return std::nullopt;
                                 return it->second;
                               },
                               files, dirs, embedded};
    const RootCertStore store = load_default_root_store(sources);
    std::string names;
    for (std::size_t i = 0; i < store.size(); ++i) {
      const auto& der = store.roots()[i].certificate;
      // The letter tells which certificate it is, not where it came from; "?" would be an anchor
      // that none of the sources put there on purpose.
      names += der == a_.der ? "a" : der == b_.der ? "b" : "?";
    }
    return names;
  }

  vexa::testing::TempDir dir_;
  std::string bundle_;
  std::vector<std::string> files_, dirs_;
};

TEST_F(DefaultRootsTest, SourcesAndSwitches) {
  // The system roots sorted and without duplicates (a is in the bundle and
  // the directory, b behind a link too), then the embedded one (b again).
  const std::string system = a_.der < b_.der ? "ab" : "ba";
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // With a sorting first, `system` is "ab" and the probed store reads "abb"; otherwise it is
  // "bab". Naming a file or a directory replaces the probing: SSL_CERT_FILE alone gives a from the
  // bundle and then the embedded b, and a missing SSL_CERT_DIR gives the embedded b only. A value
  // of ":" splits into empty pieces and counts as not set.
  const Case cases[] = {
      {"probed", {}, system + "b"},
      {"system off", {{"DISABLE_SYSTEM_CA", "1"}}, "b"},
      {"system off, spelled True", {{"DISABLE_SYSTEM_CA", "True"}}, "b"},
      {"yes switches nothing off", {{"DISABLE_SYSTEM_CA", "yes"}}, system + "b"},
      {"embedded off", {{"DISABLE_EMBED_CA", "t"}}, system},
      {"both off", {{"DISABLE_SYSTEM_CA", "1"}, {"DISABLE_EMBED_CA", "1"}}, ""},
      {"SSL_CERT_FILE empty: no system roots", {{"SSL_CERT_FILE", ""}}, "b"},
      {"SSL_CERT_FILE alone", {{"SSL_CERT_FILE", bundle_}}, "ab"},
      {"SSL_CERT_DIR alone", {{"SSL_CERT_DIR", dirs_[0]}}, system + "b"},
      {"SSL_CERT_DIR of empty pieces: probed", {{"SSL_CERT_DIR", ":"}}, system + "b"},
      {"SSL_CERT_DIR missing", {{"SSL_CERT_DIR", dirs_[1]}}, "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(load(c.env), c.want) << c.what;
}

TEST(EmbeddedRoots, EveryOneIsAnAnchor) {
  RootCertStore store;
  for (const base::ConstByteSpan der : embedded_roots()) EXPECT_TRUE(store.add(der));
  // Without a lower bound an empty list would pass the size comparison below as 0 == 0.
  EXPECT_GT(store.size(), 100u);
  EXPECT_EQ(store.size(), embedded_roots().size());
}

// Verifications share the parsed anchors they use; the store keeps the
// most recently used few, and one it drops stays whole for whoever holds it.
TEST(EmbeddedRoots, ParsedAnchorsAreSharedAndBounded) {
  RootCertStore store;
  for (const base::ConstByteSpan der : embedded_roots()) ASSERT_TRUE(store.add(der));
  constexpr std::size_t kKept = RootCertStore::kParsedAnchors;
  // The test uses anchors 0 to kKept and then at least one beyond them.
  ASSERT_GT(store.size(), kKept + 1);
  // Encodes the parsed certificate again and compares it with the bytes at the same index, so a
  // null or the wrong anchor fails.
  const auto same_as_added = [&](const x509::CertPtr& cert, std::size_t i) {
    return cert && x509::encode(cert.get()) == store.roots()[i].certificate;
  };

  // Held to the end of the test. While it lives no other certificate can get its address, which
  // makes the pointer comparisons below reliable.
  const x509::CertPtr first = store.anchor_certificate(0);
  ASSERT_TRUE(same_as_added(first, 0));
  EXPECT_EQ(store.anchor_certificate(0).get(), first.get()) << "parsed once";
  for (std::size_t i = 1; i < kKept; ++i) ASSERT_TRUE(same_as_added(store.anchor_certificate(i), i));
  // This lookup also counts as a use of anchor 0, which leaves anchor 1 as the oldest for the next
  // step.
  EXPECT_EQ(store.anchor_certificate(0).get(), first.get()) << "a full store still has it";
  // One more: the least recently used goes, which is anchor 1, not 0.
  ASSERT_TRUE(same_as_added(store.anchor_certificate(kKept), kKept));
  EXPECT_EQ(store.anchor_certificate(0).get(), first.get()) << "use counts, not first parse";
  // Asks for up to kKept further anchors without touching 0 in between; if kKept were 8, these
  // would be 9 to 16. The second bound keeps the index inside the store.
  for (std::size_t i = kKept + 1; i <= 2 * kKept && i < store.size(); ++i) (void)store.anchor_certificate(i);
  const x509::CertPtr again = store.anchor_certificate(0);
  EXPECT_NE(again.get(), first.get()) << "dropped once others were used";
  EXPECT_TRUE(same_as_added(again, 0));
  EXPECT_TRUE(same_as_added(first, 0)) << "the holder's reference outlives the drop";
}

TEST_F(RootStoreTest, CurrentStoreAndGeneration) {
  // An embedded root is on offer, so the empty store below is the work of the switches and not of
  // a lack of sources.
  const base::ConstByteSpan embedded[] = {a_.der};
  CaRoots roots(DefaultRootSources{[](const char*) -> std::optional<std::string> { return "1"; }, {}, {}, embedded});
  // Both switches "1": nothing loads at all.
  EXPECT_EQ(roots.current()->size(), 0u);
  EXPECT_EQ(roots.generation(), 0u) << "the first use counts no replacement";
  EXPECT_EQ(roots.current(), roots.default_store());

  auto own = std::make_shared<RootCertStore>();
  ASSERT_TRUE(own->add(b_.der));
  const RootCertStorePtr held = roots.current();
  // Setting the same store twice counts twice: the generation counts calls, not changes of the
  // pointer.
  roots.set(own);
  roots.set(own);
  EXPECT_EQ(roots.generation(), 2u);
  EXPECT_EQ(roots.current(), own);
  EXPECT_EQ(held->size(), 0u) << "a snapshot outlives its replacement";
  // Going back to the default store is a replacement as well, so the generation rises to 3 instead
  // of returning to 0.
  roots.reset();
  EXPECT_EQ(roots.generation(), 3u);
  EXPECT_EQ(roots.current(), roots.default_store());
}

}  // namespace
}  // namespace vexa::tls::verify
