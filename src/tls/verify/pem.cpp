/*
 * Splits PEM text into labelled sections and decodes their base64 bodies. PemReader::next does the
 * parsing, cutting each line it reads off text_, so successive calls walk the text once.
 * read_pem_sections collects everything and fails on any malformed section, while
 * parse_private_key_pem pulls sections one at a time and stops at the first key. The DER itself is
 * not examined here: a section's kind comes from its label alone.
 */
#include "tls/verify/pem.hpp"

#include <utility>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace vexa::tls::verify {

namespace {

struct LabelKind {
  std::string_view label;
  PemKind kind;
};

// Labels must match whole and in case; one such as ENCRYPTED PRIVATE KEY becomes Other, which the
// parsers below pass over.
constexpr LabelKind kLabels[] = {
    {"CERTIFICATE", PemKind::Certificate},
    {"RSA PRIVATE KEY", PemKind::RsaPrivateKey},
    {"PRIVATE KEY", PemKind::PrivateKey},
    {"EC PRIVATE KEY", PemKind::EcPrivateKey},
};

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

PemKind kind_of(std::string_view label) {
  for (const LabelKind& row : kLabels)
    if (row.label == label) return row.kind;
  return PemKind::Other;
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Leaves out the newline, since lines are already split on it.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::expected<std::optional<PemSection>, std::string> PemReader::next() {
  std::optional<std::string> end_marker;  // set while inside a section
  PemKind kind = PemKind::Other;
  std::string body;
  while (!text_.empty()) {
    const std::size_t newline = text_.find('\n');
    const std::string_view line = without_cr(text_.substr(0, newline));
    // The last line may lack a newline. Without this case npos + 1 would wrap to 0 and the same
    // text would be read forever.
    text_ = newline == std::string_view::npos ? std::string_view() : text_.substr(newline + 1);
    if (!end_marker) {
      if (!line.starts_with("-----BEGIN")) continue;
      // The shortest line accepted has 16 characters, 11 + 5, and an empty label; the size test
      // keeps the subtraction below from wrapping.
      if (!line.starts_with(kBegin) || !line.ends_with(kDashes) || line.size() < kBegin.size() + kDashes.size()) {
        return std::unexpected("illegal section start: " + base::quoted(line));
      }
      // For a CERTIFICATE line of 27 characters, 27 - 11 - 5 leaves the label's 11.
      const std::string_view label = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
      end_marker = std::string(kEnd) + std::string(label) + std::string(kDashes);
      kind = kind_of(label);
      continue;
    }
    // Only the END line with the same label closes the section. Any other line, another BEGIN
    // included, is added to the body.
    if (line == *end_marker) {
      auto der = base::base64_decode_lenient(body, base::Base64Mode::Standard);
      if (!der) return std::unexpected("base64 decode error: " + base::base64_error_text(der.error()));
      return PemSection{kind, std::move(*der)};
    }
    for (const char c : line)
      if (!is_space(c)) body += c;
    // Estimates the decoded size before decoding, after each line, so an endless section stops
    // early. The limit is 10485760 bytes: 13981015 characters give 10485759 and pass, one more
    // gives 10485762 and fails.
    if (body.size() / 4 * 3 > kMaxPemSection) {
      return std::unexpected(std::string("PEM section exceeds maximum allowed size of 10 MB"));
    }
  }
  if (end_marker) return std::unexpected("missing section end marker: " + base::quoted(*end_marker));
  return std::optional<PemSection>();
}

std::expected<std::vector<PemSection>, std::string> read_pem_sections(std::string_view text) {
  PemReader reader(text);
  std::vector<PemSection> sections;
  for (;;) {
    auto section = reader.next();
    // Sections already read are dropped with the error.
    if (!section) return std::unexpected(std::move(section.error()));
    if (!*section) return sections;
    sections.push_back(std::move(**section));
  }
}

codec::TlsResult<std::vector<base::Bytes>> parse_certificate_pem(std::string_view text) {
  auto sections = read_pem_sections(text);
  if (!sections) return std::unexpected(codec::TlsError::general("certificate PEM parse: " + sections.error()));
  std::vector<base::Bytes> chain;
  for (PemSection& section : *sections)
    if (section.kind == PemKind::Certificate) chain.push_back(std::move(section.der));
  if (chain.empty()) return std::unexpected(codec::TlsError::general("no certificates found in certificate PEM"));
  return chain;
}

codec::TlsResult<PrivateKeyDer> parse_private_key_pem(std::string_view text) {
  auto fail = [](const std::string& message) {
    return std::unexpected(codec::TlsError::general("private-key PEM parse: " + message));
  };
  // Sections after the key are not read: a malformed one does not matter.
  PemReader reader(text);
  for (;;) {
    auto section = reader.next();
    if (!section) return fail(section.error());
    if (!*section) return fail("no items found");
    PemSection& found = **section;
    // The label picks the form. Certificates and unknown sections before the key are skipped, but
    // must still be well formed for next to get past them.
    switch (found.kind) {
      case PemKind::RsaPrivateKey: return PrivateKeyDer{PrivateKeyForm::Pkcs1, std::move(found.der)};
      case PemKind::PrivateKey: return PrivateKeyDer{PrivateKeyForm::Pkcs8, std::move(found.der)};
      case PemKind::EcPrivateKey: return PrivateKeyDer{PrivateKeyForm::Sec1, std::move(found.der)};
      case PemKind::Certificate:
      case PemKind::Other: break;
    }
  }
}

codec::TlsResult<std::optional<CertifiedKeyDer>> parse_cert_and_key_pem(std::string_view cert_text,
                                                                        std::string_view key_text) {
  // With just one text empty, parsing goes on and fails: an empty certificate text gives "no
  // certificates found in certificate PEM", an empty key text "no items found".
  if (cert_text.empty() && key_text.empty()) return std::optional<CertifiedKeyDer>();
  auto chain = parse_certificate_pem(cert_text);
  if (!chain) return std::unexpected(std::move(chain.error()));
  auto key = parse_private_key_pem(key_text);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::optional<CertifiedKeyDer>(CertifiedKeyDer{std::move(*chain), std::move(*key)});
}

}  // namespace vexa::tls::verify
