#include "convert/scheme_proxy.hpp"

#include <string>
#include <vector>

#include "base/text.hpp"
#include "convert/scheme_common.hpp"
#include "convert/url.hpp"
#include "convert/util.hpp"

namespace vexa::convert {

namespace scheme_proxy_detail {
namespace {

struct ProxyKind {
  std::string_view type;
  bool tls;
};

// The user info as the link writes it, or what its base64 says. Only a
// decoding that holds a ':' is credentials: a plain user name such as
// "user" is valid base64 too, and its decoding would be a binary name that
// fails the whole subscription.
std::string credentials_text(const ParsedUrl& url) {
  std::string text = url.userinfo_text();
  if (text.empty()) return text;
  auto decoded = base64_decode_first(text, {base::Base64Mode::StandardNoPad, base::Base64Mode::Standard});
  if (decoded && decoded->find(':') != std::string::npos) return std::move(*decoded);
  return text;
}

void convert_proxy_link(std::string_view link, SchemeContext& context, ProxyKind kind) {
  const auto url = parse_share_url(link);
  if (!url || url->hostname.empty() || url->port.empty()) return;
  ProxyMapping m;
  put(m, "name",
      ConvValue::bytes(
          context.names.unique_proxy_name(url->fragment.empty() ? link_address_name(*url) : url->fragment)));
  // Kept as the link writes them: a character the user info escapes stays
  // escaped, and only "user:pass" has a password.
  const std::string credentials = credentials_text(*url);
  const std::vector<std::string_view> pieces = base::split(credentials, ':');
  put(m, "username", ConvValue::bytes(credentials.empty() ? std::string() : std::string(pieces.front())));
  put(m, "password", ConvValue::bytes(pieces.size() == 2 ? std::string(pieces[1]) : std::string()));
  put(m, "type", ConvValue::text(std::string(kind.type)));
  put(m, "server", ConvValue::text(url->hostname));
  put(m, "port", ConvValue::text(url->port));
  // A TLS proxy from a subscription verifies its server like any other.
  put(m, "skip-cert-verify", ConvValue::boolean(false));
  if (kind.tls) put(m, "tls", ConvValue::boolean(true));
  context.out.push_back(std::move(m));
}

}  // namespace
}  // namespace scheme_proxy_detail

void convert_socks_link(std::string_view link, SchemeContext& context) {
  scheme_proxy_detail::convert_proxy_link(link, context, {.type = "socks5", .tls = false});
}

void convert_http_link(std::string_view link, SchemeContext& context) {
  scheme_proxy_detail::convert_proxy_link(link, context, {.type = "http", .tls = false});
}

void convert_https_link(std::string_view link, SchemeContext& context) {
  scheme_proxy_detail::convert_proxy_link(link, context, {.type = "http", .tls = true});
}

}  // namespace vexa::convert
