// OpensslTlsConnector: the TLS client connector over OpenSSL 3.
//
// TLS 1.2 and 1.3 only. Certificates are checked against the process's CA
// roots when the connector is given them (the current store at each
// connect: a newly installed store rebuilds the contexts), else against
// OpenSSL's default roots (the system bundle and directory, or
// SSL_CERT_FILE / SSL_CERT_DIR when set), and the server name: a DNS name is sent as SNI and matched
// against the certificate's names, an IP address is matched against its IP
// addresses and sends no SNI. No client certificate is ever offered.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tls/connector.hpp"
#include "tls/verify/ca_roots.hpp"

namespace boost::asio::ssl {
class context;
}

namespace vexa::tls {

class OpensslTlsConnector final : public TlsStreamConnector {
 public:
  OpensslTlsConnector() = default;
  explicit OpensslTlsConnector(std::shared_ptr<const verify::CaRoots> roots) : roots_(std::move(roots)) {}

  io::Task<ConnectResult> connect(io::StreamConnPtr inner, std::string server_name, std::vector<std::string> alpn,
                                  bool skip_cert_verify) override;

 private:
  // One OpenSSL context per (ALPN list, skip flag): loading the roots is the
  // expensive part, and a context is immutable once made.
  using ContextKey = std::pair<std::vector<std::string>, bool>;
  std::expected<std::shared_ptr<boost::asio::ssl::context>, base::ErrorPtr> context_for(
      const std::vector<std::string>& alpn, bool skip_cert_verify);

  std::shared_ptr<const verify::CaRoots> roots_;
  std::mutex mutex_;
  verify::RootCertStorePtr contexts_store_;  // the store the contexts trust
  std::map<ContextKey, std::shared_ptr<boost::asio::ssl::context>> contexts_;
};

}  // namespace vexa::tls
