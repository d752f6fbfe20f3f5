/*
 * Runs the openssl command in a temporary directory to make a CA, a leaf certificate signed by it
 * and a separate self-signed pair. The runs are chained, so the first failure skips the rest and
 * make() returns null.
 */
#include "support/tls_certs.hpp"

#include <cstdlib>
#include <vector>

namespace vexa::testing {

std::unique_ptr<TestCerts> TestCerts::make() {
  auto openssl = find_program("openssl");
  if (!openssl) return nullptr;
  std::unique_ptr<TestCerts> certs(new TestCerts());
  const auto& d = certs->dir_;
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  const std::string names = "subjectAltName=IP:127.0.0.1,DNS:localhost.test";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), *openssl);
    return run_command(std::move(args)).status == 0;
  };
  // Puts the key options between the two parts, so each certificate or request gets a fresh
  // unencrypted P-256 key.
  auto with_key = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), ec.begin(), ec.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The order matters: the signing run reads the CA files and the request written by the two
  // before it. It needs `-copy_extensions copy` to carry the subjectAltName from the request into
  // the leaf.
  const bool ok =
      run(with_key({"req", "-x509"}, {"-days", "3", "-subj", "/CN=vexa test CA", "-addext",
                                      "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
                                      "-keyout", d.file("ca.key"), "-out", d.file("ca.pem")})) &&
      run(with_key({"req"}, {"-subj", "/CN=127.0.0.1", "-addext", names, "-keyout", d.file("leaf.key"), "-out",
                             d.file("leaf.csr")})) &&
      run({"x509", "-req", "-in", d.file("leaf.csr"), "-CA", d.file("ca.pem"), "-CAkey", d.file("ca.key"),
           "-CAcreateserial", "-days", "3", "-copy_extensions", "copy", "-out", d.file("leaf.pem")}) &&
      run(with_key({"req", "-x509"}, {"-days", "3", "-subj", "/CN=127.0.0.1", "-addext", names, "-keyout",
                                      d.file("self.key"), "-out", d.file("self.pem")}));
  if (!ok) return nullptr;
  return certs;
}

// The final 1 replaces a value already set in the environment.
void TestCerts::trust_in_process() const { ::setenv("SSL_CERT_FILE", ca().c_str(), 1); }

}  // namespace vexa::testing
