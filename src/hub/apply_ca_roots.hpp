// The CA roots an apply leaves behind: the default store with each
// `tls.custom-certifactes` entry added to a copy of it, built whole and
// made current in one step. A bad entry is a warning, never a failure; an
// apply that fails later puts back what it found.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "tls/codec/error.hpp"
#include "tls/verify/ca_roots.hpp"

namespace vexa::hub {

// A copy of `store` with every certificate of the PEM entry added; the
// error its warning shows when the entry is empty, does not read or holds
// a certificate the store refuses.
tls::codec::TlsResult<tls::verify::RootCertStorePtr> with_custom_certificates(const tls::verify::RootCertStore& store,
                                                                              std::string_view pem);

// The warning of a refused entry: its text, then the error.
std::string custom_certificate_warning(std::string_view entry, const tls::codec::TlsError& error);

// Builds the store on the blocking pool (the default store loaded there
// the first time, then the entries added), warns for each refused entry
// and when no anchor is left at all, and installs it unless the installed
// one holds the same anchors. Gives the store it replaced, for the
// rollback (null inside: none was installed), or none when it replaced
// nothing.
io::Task<std::optional<tls::verify::RootCertStorePtr>> apply_ca_roots(
    const std::vector<std::string>& custom_certificates, tls::verify::CaRoots& roots, io::Runtime& runtime);

}  // namespace vexa::hub
