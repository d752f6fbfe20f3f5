// The CA roots an apply leaves behind: the default store made current
// again, then each `tls.custom-certifactes` entry added to a copy of it. A
// bad entry is a warning, never a failure; an apply that fails later puts
// back what it found.
#pragma once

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

// Loads the default store on the blocking pool (the first time), installs
// it, adds the entries, and warns when no anchor is left at all. Gives the
// store installed before, for the rollback (null: none was).
io::Task<tls::verify::RootCertStorePtr> apply_ca_roots(const std::vector<std::string>& custom_certificates,
                                                       tls::verify::CaRoots& roots, io::Runtime& runtime);

}  // namespace vexa::hub
