#include "hub/apply_ca_roots.hpp"

#include <memory>

#include "log/log.hpp"
#include "tls/verify/default_roots.hpp"
#include "tls/verify/pem.hpp"

namespace vexa::hub {

namespace verify = tls::verify;
using tls::codec::TlsError;

tls::codec::TlsResult<verify::RootCertStorePtr> with_custom_certificates(const verify::RootCertStore& store,
                                                                         std::string_view pem) {
  if (pem.empty()) return std::unexpected(TlsError::general("certificate is empty"));
  auto chain = verify::parse_certificate_pem(pem);
  if (!chain) return std::unexpected(std::move(chain.error()));
  auto copy = std::make_shared<verify::RootCertStore>(store);
  for (const base::Bytes& der : *chain) {
    if (!copy->add(der)) return std::unexpected(TlsError::general("add certificate failed"));
  }
  return copy;
}

std::string custom_certificate_warning(std::string_view entry, const TlsError& error) {
  return std::string(entry) + "\nadd certificate error: " + error.message();
}

io::Task<verify::RootCertStorePtr> apply_ca_roots(const std::vector<std::string>& custom_certificates,
                                                  verify::CaRoots& roots, io::Runtime& runtime) {
  verify::RootCertStorePtr before = roots.installed();
  // The files are read here, once, rather than at a first handshake on a
  // worker.
  std::move_only_function<void()> load = [&roots] { (void)roots.default_store(); };
  co_await runtime.spawn_blocking(std::move(load));
  roots.reset();
  for (const std::string& entry : custom_certificates) {
    auto added = with_custom_certificates(*roots.current(), entry);
    if (!added) {
      log::emit_log(log::LogLevel::Warning, custom_certificate_warning(entry, added.error()));
      continue;
    }
    roots.set(std::move(*added));
  }
  if (roots.current()->empty()) log::emit_log_str(log::LogLevel::Warning, verify::kEmptyRootStoreWarning);
  co_return before;
}

}  // namespace vexa::hub
