// Certificates made per run with the openssl command for the verifier
// tests: keys of each kind, CAs, and certificates issued with the
// extensions a case needs, read back as DER.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "support/process.hpp"
#include "tls/codec/error.hpp"
#include "tls/verify/end_entity.hpp"
#include "tls/verify/root_store.hpp"
#include "tls/verify/x509.hpp"

namespace vexa::tls::verify::testing {

// A key kind as `openssl genpkey` takes it.
struct KeyKind {
  std::vector<std::string> args;
  static KeyKind ec(const std::string& curve) {
    return {{"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + curve}};
  }
  static KeyKind rsa(int bits) {
    return {{"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits)}};
  }
  static KeyKind ed25519() { return {{"-algorithm", "ED25519"}}; }
};

struct Issued {
  std::string name;  // file stem in the directory
  std::string cert_path;
  std::string key_path;
  base::Bytes der;
};

struct IssueOptions {
  KeyKind key = KeyKind::ec("P-256");
  // openssl x509v3 extension lines, one per line.
  std::string extensions;
  int days = 30;
  std::vector<std::string> sign_args{"-sha256"};  // digest or -sigopt options for the issuer's key
};

inline std::string ca_extensions() {
  return "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
}
inline std::string leaf_extensions(const std::string& sans) {
  return "basicConstraints=CA:FALSE\nsubjectAltName=" + sans + "\nextendedKeyUsage=serverAuth\n";
}

class TestPki {
 public:
  // None when openssl is missing (the test then skips).
  static std::unique_ptr<TestPki> make() {
    auto openssl = vexa::testing::find_program("openssl");
    if (!openssl) return nullptr;
    return std::unique_ptr<TestPki>(new TestPki(*openssl));
  }

  // A self-signed certificate with the options' extensions.
  std::optional<Issued> root(const std::string& name, IssueOptions options = {KeyKind::ec("P-256"), ca_extensions()}) {
    Issued out = paths(name);
    if (!make_key(out, options.key) || !write(name + ".ext", options.extensions)) return std::nullopt;
    std::vector<std::string> args{"req",         "-x509",      "-new",
                                  "-key",        out.key_path, "-subj",
                                  "/CN=" + name, "-days",      std::to_string(options.days),
                                  "-extensions", "v3",         "-config",
                                  config(name),  "-out",       out.cert_path};
    args.insert(args.end(), options.sign_args.begin(), options.sign_args.end());
    if (!run(args) || !read_der(out)) return std::nullopt;
    return out;
  }

  // A certificate for `name` (its subject CN) signed by `issuer`.
  std::optional<Issued> issue(const Issued& issuer, const std::string& name, IssueOptions options) {
    Issued out = paths(name);
    if (!make_key(out, options.key) || !write(name + ".ext", options.extensions)) return std::nullopt;
    const std::string csr = dir_.file(name + ".csr");
    if (!run({"req", "-new", "-key", out.key_path, "-subj", "/CN=" + name, "-out", csr})) return std::nullopt;
    std::vector<std::string> args{"x509",        "-req",
                                  "-in",         csr,
                                  "-CA",         issuer.cert_path,
                                  "-CAkey",      issuer.key_path,
                                  "-set_serial", std::to_string(++serial_),
                                  "-days",       std::to_string(options.days),
                                  "-extfile",    dir_.file(name + ".ext"),
                                  "-out",        out.cert_path};
    args.insert(args.end(), options.sign_args.begin(), options.sign_args.end());
    if (!run(args) || !read_der(out)) return std::nullopt;
    return out;
  }

  std::string file(const std::string& name) const { return dir_.file(name); }
  bool run(std::vector<std::string> args) {
    args.insert(args.begin(), openssl_);
    const auto result = vexa::testing::run_command(std::move(args));
    last_error_ = result.err;
    return result.status == 0;
  }
  const std::string& last_error() const { return last_error_; }

 private:
  explicit TestPki(std::string openssl) : openssl_(std::move(openssl)) {}

  Issued paths(const std::string& name) const { return {name, dir_.file(name + ".pem"), dir_.file(name + ".key"), {}}; }
  bool write(const std::string& name, const std::string& text) const {
    vexa::testing::write_file(dir_.file(name), text);
    return true;
  }
  // A request configuration whose v3 section holds the extensions.
  std::string config(const std::string& name) const {
    const std::string path = dir_.file(name + ".cnf");
    vexa::testing::write_file(
        path, "[req]\ndistinguished_name=dn\n[dn]\n[v3]\n" + vexa::testing::read_file(dir_.file(name + ".ext")));
    return path;
  }
  bool make_key(const Issued& out, const KeyKind& kind) {
    std::vector<std::string> args{"genpkey"};
    args.insert(args.end(), kind.args.begin(), kind.args.end());
    args.insert(args.end(), {"-out", out.key_path});
    return run(args);
  }
  bool read_der(Issued& out) {
    const std::string der_path = out.cert_path + ".der";
    if (!run({"x509", "-in", out.cert_path, "-outform", "der", "-out", der_path})) return false;
    const std::string bytes = vexa::testing::read_file(der_path);
    out.der.assign(bytes.begin(), bytes.end());
    return !out.der.empty();
  }

  std::string openssl_;
  vexa::testing::TempDir dir_;
  int serial_ = 1000;
  std::string last_error_;
};

// A suite of tests over the certificates its `make_certs` makes once; each
// test skips when openssl is missing.
template <class Suite>
class PkiSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = TestPki::make();
    if (pki_) Suite::make_certs(*pki_);
  }
  static void TearDownTestSuite() { pki_.reset(); }
  void SetUp() override {
    if (!pki_) GTEST_SKIP() << "openssl is not available";
  }
  inline static std::unique_ptr<TestPki> pki_;
};

// "ok", or the error's text.
template <class T>
std::string outcome(const codec::TlsResult<T>& result) {
  return result ? "ok" : result.error().message();
}

// A certificate the test made, parsed as a handshake parses the end entity
// (throws, failing the test, for one that does not parse).
inline EndEntity end_entity(base::ConstByteSpan der) { return EndEntity::parse(der).value(); }

inline codec::UnixSeconds not_before(const base::Bytes& der) {
  auto cert = x509::parse_certificate(der);
  return cert ? x509::unix_seconds(X509_get0_notBefore(cert->get())).value_or(0) : 0;
}
inline codec::UnixSeconds not_after(const base::Bytes& der) {
  auto cert = x509::parse_certificate(der);
  return cert ? x509::unix_seconds(X509_get0_notAfter(cert->get())).value_or(0) : 0;
}

inline RootCertStorePtr store_of(std::initializer_list<const base::Bytes*> anchors) {
  auto store = std::make_shared<RootCertStore>();
  for (const base::Bytes* der : anchors) EXPECT_TRUE(store->add(*der));
  return store;
}

}  // namespace vexa::tls::verify::testing
