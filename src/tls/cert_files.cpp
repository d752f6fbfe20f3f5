/*
 * Turns two configuration options into certificate and key texts that have passed the PEM parser.
 * load_cert_and_key() tries the options as inline PEM first and falls back to load_files(), which
 * resolves, checks and reads them as paths; load_client_cert() builds on it and returns the parsed
 * form. Errors travel as text, so a double failure can report both causes.
 */
#include "tls/cert_files.hpp"

#include <utility>

#include "base/error.hpp"
#include "base/file_read.hpp"
#include "base/utf8.hpp"

namespace vexa::tls {

namespace {

// For errno 2 the text ends in " (os error 2)".
std::string os_error_text(int err) {
  return base::IoError::from_errno(err).message() + " (os error " + std::to_string(err) + ")";
}

// The file's text with invalid UTF-8 replaced, or the read's error text.
std::expected<std::string, std::string> read_text(const std::string& path) {
  auto bytes = base::read_file_bytes(path);
  if (!bytes) return std::unexpected(os_error_text(bytes.error()));
  return base::utf8_lossy(*bytes);
}

// Why the two options do not name two readable, parseable files.
std::expected<CertAndKeyPem, std::string> load_files(std::string_view certificate, std::string_view private_key,
                                                     const constant::Path& paths) {
  const std::string cert_path = paths.resolve(certificate);
  const std::string key_path = paths.resolve(private_key);
  // Both paths are checked before either file is opened, so a refused key path also keeps the
  // certificate from being read.
  if (!paths.is_safe_path(cert_path)) return std::unexpected(paths.err_not_safe_path(cert_path));
  if (!paths.is_safe_path(key_path)) return std::unexpected(paths.err_not_safe_path(key_path));
  auto cert_text = read_text(cert_path);
  auto key_text = read_text(key_path);
  if (!cert_text) return std::unexpected(std::move(cert_text.error()));
  if (!key_text) return std::unexpected(std::move(key_text.error()));
  // The parse serves as a check only: the texts are returned, not the parsed form.
  if (auto parsed = verify::parse_cert_and_key_pem(*cert_text, *key_text); !parsed)
    return std::unexpected(parsed.error().message());
  return CertAndKeyPem{std::move(*cert_text), std::move(*key_text)};
}

}  // namespace

std::expected<CertAndKeyPem, std::string> load_cert_and_key(std::string_view certificate, std::string_view private_key,
                                                            const constant::Path& paths) {
  if (certificate.empty() && private_key.empty()) return CertAndKeyPem{};
  // One empty option comes here too: the pair is parsed as it stands and, if that fails, both are
  // tried as paths.
  auto inline_parse = verify::parse_cert_and_key_pem(certificate, private_key);
  if (inline_parse) return CertAndKeyPem{std::string(certificate), std::string(private_key)};
  auto files = load_files(certificate, private_key, paths);
  if (files) return files;
  return std::unexpected("parse certificate failed, maybe format error:" + inline_parse.error().message() +
                         ", or path error: " + files.error());
}

std::expected<std::optional<verify::CertifiedKeyDer>, std::string> load_client_cert(std::string_view certificate,
                                                                                    std::string_view private_key,
                                                                                    const constant::Path& paths) {
  auto texts = load_cert_and_key(certificate, private_key, paths);
  if (!texts) return std::unexpected(std::move(texts.error()));
  // load_cert_and_key() hands back texts without their parsed form, so they are parsed again; two
  // empty texts also take this way.
  auto parsed = verify::parse_cert_and_key_pem(texts->certificate, texts->private_key);
  if (!parsed) return std::unexpected(parsed.error().message());
  return std::move(*parsed);
}

}  // namespace vexa::tls
