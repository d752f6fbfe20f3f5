/*
 * Builds the set of CA roots a configuration asks for and makes it the installed one. The building
 * runs as a blocking job, in which each custom entry yields either an extended copy of the store
 * or a warning; the coroutine then logs the warnings, compares the result with the installed store
 * and swaps it in if they differ. Since entries are added to copies, neither the default store nor
 * the installed one changes while this goes on.
 */
#include "hub/apply_ca_roots.hpp"

#include <algorithm>
#include <memory>

#include "log/log.hpp"
#include "tls/verify/default_roots.hpp"
#include "tls/verify/pem.hpp"

namespace vexa::hub {

namespace verify = tls::verify;
using tls::codec::TlsError;

namespace {

// A store equal to the installed one replaces nothing: the connectors keep
// the contexts they built over it.
bool same_anchors(const verify::RootCertStore& a, const verify::RootCertStore& b) {
  // Order counts: the same certificates listed in another order make the stores differ, and the
  // new one is installed.
  return std::ranges::equal(a.roots(), b.roots(), [](const verify::TrustAnchor& x, const verify::TrustAnchor& y) {
    return x.certificate == y.certificate;
  });
}

struct BuiltRoots {
  verify::RootCertStorePtr store;
  std::vector<std::string> warnings;
};

BuiltRoots build_roots(const std::vector<std::string>& custom_certificates, const verify::CaRoots& roots) {
  BuiltRoots built{roots.default_store(), {}};
  for (const std::string& entry : custom_certificates) {
    // Each entry builds on the result of those before it: if the second of three is refused, the
    // store ends up with the first and third.
    auto added = with_custom_certificates(*built.store, entry);
    if (!added) {
      built.warnings.push_back(custom_certificate_warning(entry, added.error()));
      continue;
    }
    built.store = std::move(*added);
  }
  return built;
}

}  // namespace

tls::codec::TlsResult<verify::RootCertStorePtr> with_custom_certificates(const verify::RootCertStore& store,
                                                                         std::string_view pem) {
  if (pem.empty()) return std::unexpected(TlsError::general("certificate is empty"));
  auto chain = verify::parse_certificate_pem(pem);
  if (!chain) return std::unexpected(std::move(chain.error()));
  auto copy = std::make_shared<verify::RootCertStore>(store);
  for (const base::Bytes& der : *chain) {
    // One refused certificate drops the whole entry, since the copy holding the earlier ones is
    // discarded.
    if (!copy->add(der)) return std::unexpected(TlsError::general("add certificate failed"));
  }
  return copy;
}

std::string custom_certificate_warning(std::string_view entry, const TlsError& error) {
  return std::string(entry) + "\nadd certificate error: " + error.message();
}

io::Task<std::optional<verify::RootCertStorePtr>> apply_ca_roots(const std::vector<std::string>& custom_certificates,
                                                                 verify::CaRoots& roots, io::Runtime& runtime) {
  // The files are read and the entries parsed here, off the workers, rather
  // than at a first handshake; connections meanwhile keep the store they
  // have.
  BuiltRoots built;
  // The job writes through references into this coroutine's frame, so it has to be awaited before
  // built is read.
  std::move_only_function<void()> build = [&] { built = build_roots(custom_certificates, roots); };
  co_await runtime.spawn_blocking(std::move(build));
  for (std::string& warning : built.warnings) log::emit_log(log::LogLevel::Warning, std::move(warning));
  if (built.store->empty()) log::emit_log_str(log::LogLevel::Warning, verify::kEmptyRootStoreWarning);
  verify::RootCertStorePtr before = roots.installed();
  // With no store installed the comparison is skipped and the new one is set, even if it is empty.
  if (before && same_anchors(*before, *built.store)) co_return std::nullopt;
  roots.set(std::move(built.store));
  co_return before;
}

}  // namespace vexa::hub
