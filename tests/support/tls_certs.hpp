// Throwaway certificates for TLS tests, made with the openssl command: a
// test CA, a server certificate it signed for IP:127.0.0.1 and
// DNS:localhost.test, and an unrelated self-signed one for the same names.
#pragma once

#include <memory>
#include <string>

#include "support/process.hpp"

namespace vexa::testing {

class TestCerts {
 public:
  // None when openssl is missing or failed (the test then skips).
  static std::unique_ptr<TestCerts> make();

  std::string ca() const { return dir_.file("ca.pem"); }
  std::string cert() const { return dir_.file("leaf.pem"); }
  std::string key() const { return dir_.file("leaf.key"); }
  std::string self_signed_cert() const { return dir_.file("self.pem"); }
  std::string self_signed_key() const { return dir_.file("self.key"); }
  // Points SSL_CERT_FILE at the test CA for this process (and so for the
  // children it starts).
  void trust_in_process() const;

 private:
  TestCerts() = default;
  TempDir dir_;
};

}  // namespace vexa::testing
