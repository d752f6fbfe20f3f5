/*
 * Builds the default root store from the system's certificates followed by the embedded ones. The
 * environment decides first whether the system is consulted at all, then which file and
 * directories are read; the built-in candidates are probed only when it names none. Certificates
 * from those places are gathered into one list, sorted and stripped of duplicates before they
 * enter the store. Failures along the way just contribute nothing, so the caller has to handle an
 * empty store.
 */
#include "tls/verify/default_roots.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "base/file_read.hpp"
#include "tls/verify/pem.hpp"

namespace vexa::tls::verify {

namespace {

// The length is passed along because DER may contain zero bytes. The trailing comma separates the
// entries of the included list.
#define VEXA_EMBEDDED_ROOT(length, bytes) base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(bytes), length),
const base::ConstByteSpan kEmbeddedRoots[] = {
#include "tls/verify/embedded_roots.inc"
};
#undef VEXA_EMBEDDED_ROOT

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Every certificate of a PEM file; what cannot be read adds nothing. A
// file is read as far as its sections are well-formed.
void read_certificates(const std::string& path, std::vector<base::Bytes>& out) {
  const auto bytes = base::read_file_bytes(path);
  if (!bytes) return;
  const std::string contents(bytes->begin(), bytes->end());
  PemReader reader(contents);
  for (;;) {
    auto section = reader.next();
    // The end of the file and a malformed section both stop here; certificates already gathered
    // stay in `out`.
    if (!section || !*section) return;
    if ((*section)->kind == PemKind::Certificate) out.push_back(std::move((*section)->der));
  }
}

void read_directory(const std::string& dir, std::vector<base::Bytes>& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // An error code of its own keeps one unreadable entry from ending the loop, which stops once
    // `ec` is set. Subdirectories are not entered.
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) read_certificates(it->path().string(), out);  // follows links
  }
}

struct Locations {
  std::optional<std::string> file;
  std::vector<std::string> dirs;
};

Locations system_locations(const DefaultRootSources& sources) {
  Locations found;
  const std::optional<std::string> file = sources.env("SSL_CERT_FILE");
  const std::optional<std::string> dir_list = sources.env("SSL_CERT_DIR");
  found.file = file;
  if (dir_list) {
    std::string_view rest = *dir_list;
    // Empty pieces are dropped: "/a::/b" yields "/a", then an empty piece, then "/b", so two
    // directories.
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view piece = rest.substr(0, colon);
      if (!piece.empty()) found.dirs.emplace_back(piece);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  // Places named by the environment are returned without checking that they exist, and one of them
  // is enough to skip the probing below.
  if (found.file || !found.dirs.empty()) return found;
  // Nothing named: probe.
  found = {};
  if (file && exists(*file)) found.file = file;
  // Only the first file that exists is used, whereas the directory loop below takes each one that
  // exists.
  for (const std::string_view candidate : sources.system_files) {
    if (found.file) break;
    if (exists(std::string(candidate))) found.file = std::string(candidate);
  }
  if (dir_list && exists(*dir_list)) found.dirs.push_back(*dir_list);
  for (const std::string_view candidate : sources.system_dirs) {
    if (exists(std::string(candidate))) found.dirs.emplace_back(candidate);
  }
  return found;
}

}  // namespace

bool env_flag(const std::optional<std::string>& value) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  return value && std::ranges::find(kTrue, *value) != kTrue.end();
}

std::span<const base::ConstByteSpan> embedded_roots() { return kEmbeddedRoots; }

RootCertStore load_default_root_store(const DefaultRootSources& sources) {
  RootCertStore store;
  if (!env_flag(sources.env("DISABLE_SYSTEM_CA"))) {
    const Locations locations = system_locations(sources);
    std::vector<base::Bytes> certificates;
    if (locations.file) read_certificates(*locations.file, certificates);
    for (const std::string& dir : locations.dirs) read_directory(dir, certificates);
    // Directory order is unspecified, so sorting makes the result repeatable. It also has to
    // precede unique, which drops only neighbouring duplicates, such as a root found in both a
    // bundle and a directory.
    std::ranges::sort(certificates);
    certificates.erase(std::unique(certificates.begin(), certificates.end()), certificates.end());
    for (const base::Bytes& der : certificates) (void)store.add(der);  // one that is no anchor is skipped
  }
  if (!env_flag(sources.env("DISABLE_EMBED_CA"))) {
    for (const base::ConstByteSpan der : sources.embedded) (void)store.add(der);
  }
  return store;
}

}  // namespace vexa::tls::verify
