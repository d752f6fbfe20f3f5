/*
 * Builds the Host text for tunnel requests and hashes the key they authenticate with. Endpoint and
 * mask host are each split into host and port, merged part by part with the mask preferred, and
 * joined again. The returned name is a view into its argument, while the joined host is a new
 * string.
 */
#include "proto/sudoku/httpmask.hpp"

#include <openssl/evp.h>

#include "base/text.hpp"

namespace vexa::proto::sudoku {

namespace {

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Lenient: a text without a port is all host; a bracketed host keeps what
// follows "]:" as its port.
HostPort split_loose(std::string_view text) {
  if (text.starts_with('[')) {
    if (const auto end = text.find("]:", 1); end != std::string_view::npos)
      return {text.substr(1, end - 1), text.substr(end + 2)};
    if (text.size() >= 2 && text.ends_with(']')) return {text.substr(1, text.size() - 2), {}};
    return {text, {}};
  }
  // Only a single colon separates a port. A text with several, such as a bare IPv6 address, is
  // taken as all host.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || text.substr(0, colon).find(':') != std::string_view::npos) return {text, {}};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

std::string bracketed(std::string_view host) {
  return host.find(':') == std::string_view::npos ? std::string(host) : "[" + std::string(host) + "]";
}

std::string join_loose(std::string_view host, std::string_view port) {
  // Without a port there is nothing to tell apart from the host's own colons, so no brackets are
  // added.
  if (port.empty()) return std::string(host);
  return bracketed(host) + ":" + std::string(port);
}

}  // namespace

std::string tunnel_host(std::string_view endpoint, std::string_view mask_host) {
  const HostPort server = split_loose(endpoint);
  std::string joined;
  if (mask_host.empty()) {
    joined = join_loose(server.host, server.port);
  } else {
    const HostPort mask = split_loose(mask_host);
    // Each part falls back on its own: endpoint "a:8443" with mask "b" gives "b:8443", and with
    // mask ":80" it gives "a:80", shortened to "a" below.
    joined = join_loose(mask.host.empty() ? server.host : mask.host, mask.port.empty() ? server.port : mask.port);
  }
  // Port 80 is what a plain request names without it.
  const HostPort final_parts = split_loose(joined);
  if (final_parts.port == "80") return bracketed(final_parts.host);
  return joined;
}

std::string_view tunnel_host_name(std::string_view host) { return split_loose(host).host; }

std::array<std::uint8_t, 32> httpmask_auth_key(std::string_view key) {
  constexpr std::string_view kLabel = "sudoku-httpmask-auth-v1:";
  // Spaces around the key do not change the result.
  const std::string_view k = base::trim_unicode_space(key);
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // SHA-256 from the library's default provider cannot fail once allocated.
  if (md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1) {
    EVP_DigestUpdate(md, kLabel.data(), kLabel.size());
    EVP_DigestUpdate(md, k.data(), k.size());
    EVP_DigestFinal_ex(md, out.data(), &len);
  }
  // Freeing a null context does nothing, so this one call serves every path.
  EVP_MD_CTX_free(md);
  return out;
}

}  // namespace vexa::proto::sudoku
