#include "convert/scheme_shadowsocks.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "convert/url.hpp"
#include "convert/util.hpp"

namespace vexa::convert {

namespace scheme_shadowsocks_detail {
namespace {

using base::Base64Mode;

// The plugin named in a `plugin` value such as obfs-local;obfs=http;obfs-host=h.
using PluginFn = void (*)(std::string_view value, const QueryPairs& p, ProxyMapping& out);
struct PluginRow {
  std::string_view name_part;  // found anywhere in the plugin's name
  PluginFn fn;
};
constexpr std::array<PluginRow, 2> kPlugins = {{
    {"obfs",
     [](std::string_view, const QueryPairs& p, ProxyMapping& out) {
       ConvObject opts;
       put(opts, "mode", ConvValue::text(query_get(p, "obfs")));
       put(opts, "host", ConvValue::text(query_get(p, "obfs-host")));
       put(out, "plugin", ConvValue::text("obfs"));
       put(out, "plugin-opts", ConvValue::object(std::move(opts)));
     }},
    {"v2ray-plugin",
     [](std::string_view value, const QueryPairs& p, ProxyMapping& out) {
       ConvObject opts;
       put(opts, "mode", ConvValue::text(query_get(p, "mode")));
       put(opts, "host", ConvValue::text(query_get(p, "host")));
       put(opts, "path", ConvValue::text(query_get(p, "path")));
       put(opts, "tls", ConvValue::boolean(value.find("tls") != std::string_view::npos));
       put(out, "plugin", ConvValue::text("v2ray-plugin"));
       put(out, "plugin-opts", ConvValue::object(std::move(opts)));
     }},
}};

// A plugin with options: its name, then its options after ';'. A bare name
// says nothing the entry could use.
void put_plugin(std::string_view value, ProxyMapping& out) {
  if (value.find(';') == std::string_view::npos) return;
  std::string query = "pluginName=";
  query.reserve(query.size() + value.size());
  for (const char c : value) query.push_back(c == ';' ? '&' : c);
  const QueryPairs p = parse_query(query);
  const std::string name = query_get(p, "pluginName");
  const auto* row =
      std::ranges::find_if(kPlugins, [&](const PluginRow& r) { return name.find(r.name_part) != std::string::npos; });
  if (row != kPlugins.end()) row->fn(value, p, out);
}

// The old form hides method, password, host and port in one base64 text
// where the host stands; a link with a port is already in the new form.
// Writers pad that text or not, and either is the same link.
std::optional<ParsedUrl> unwrap_old_form(ParsedUrl url) {
  if (!url.port.empty()) return url;
  const auto inner = base64_decode_first(url.host, {Base64Mode::StandardNoPad, Base64Mode::Standard});
  if (!inner) return std::nullopt;
  return parse_share_url("ss://" + base::utf8_lossy(*inner));
}

struct Credentials {
  std::string cipher;
  std::string password;
};

std::optional<Credentials> credentials_of(const ParsedUrl& url) {
  if (url.password) return Credentials{.cipher = url.username, .password = *url.password};
  const auto decoded = base64_decode_first(url.username, {Base64Mode::UrlSafeNoPad, Base64Mode::Standard});
  if (!decoded) return std::nullopt;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{.cipher = decoded->substr(0, colon), .password = decoded->substr(colon + 1)};
}

// d[k] of an ssr link: the first value of `key`, base64 again; empty when
// absent or not base64.
std::string ssr_param(const QueryPairs& params, std::string_view key) {
  const auto it = std::ranges::find(params, key, &QueryPair::key);
  if (it == params.end()) return {};
  return base64_decode_first(base::utf8_lossy(it->value), {Base64Mode::UrlSafeNoPad}).value_or(std::string());
}

}  // namespace
}  // namespace scheme_shadowsocks_detail

void convert_ss_link(std::string_view link, SchemeContext& context) {
  using namespace scheme_shadowsocks_detail;
  auto outer = parse_share_url(link);
  if (!outer) return;
  // The outer fragment names the proxy even when the old form replaces the
  // rest of the link, and a link skipped from here on has used its name.
  std::string name = context.names.unique_proxy_name(outer->fragment);
  const auto url = unwrap_old_form(std::move(*outer));
  if (!url) return;
  const auto credentials = credentials_of(*url);
  if (!credentials) return;

  const QueryPairs& q = url->query;
  ProxyMapping m;
  put(m, "name", ConvValue::bytes(std::move(name)));
  put(m, "type", ConvValue::text("ss"));
  put(m, "server", ConvValue::text(url->hostname));
  put(m, "port", ConvValue::text(url->port));
  put(m, "cipher", ConvValue::bytes(credentials->cipher));
  put(m, "password", ConvValue::bytes(credentials->password));
  put(m, "udp", ConvValue::boolean(true));
  if (query_get(q, "udp-over-tcp") == "true" || query_get(q, "uot") == "1")
    put(m, "udp-over-tcp", ConvValue::boolean(true));
  put_plugin(query_get(q, "plugin"), m);
  context.out.push_back(std::move(m));
}

void convert_ssr_link(std::string_view link, SchemeContext& context) {
  using namespace scheme_shadowsocks_detail;
  const std::size_t sep = link.find("://");
  if (sep == std::string_view::npos) return;
  const std::string_view body = link.substr(sep + 3);
  const auto decoded = body.size() % 4 == 0
                           ? base64_decode_first(body, {Base64Mode::Standard, Base64Mode::UrlSafe})
                           : base64_decode_first(body, {Base64Mode::StandardNoPad, Base64Mode::UrlSafeNoPad});
  if (!decoded) return;
  const std::string text = base::utf8_lossy(*decoded);
  const std::size_t split = text.find("/?");
  if (split == std::string::npos) return;
  const std::vector<std::string_view> pieces = base::split(std::string_view(text).substr(0, split), ':');
  if (pieces.size() != 6) return;
  const ParsedQuery params = parse_query_bytes(base64_to_url_safe(std::string_view(text).substr(split + 2)));
  if (params.dropped) return;

  ProxyMapping m;
  put(m, "name", ConvValue::bytes(context.names.unique_proxy_name(ssr_param(params.pairs, "remarks"))));
  put(m, "type", ConvValue::text("ssr"));
  put(m, "server", ConvValue::text(std::string(pieces[0])));
  put(m, "port", ConvValue::text(std::string(pieces[1])));
  put(m, "protocol", ConvValue::text(std::string(pieces[2])));
  put(m, "cipher", ConvValue::text(std::string(pieces[3])));
  put(m, "obfs", ConvValue::text(std::string(pieces[4])));
  put(m, "password",
      ConvValue::bytes(
          base64_decode_first(base64_to_url_safe(pieces[5]), {Base64Mode::UrlSafeNoPad}).value_or(std::string())));
  put(m, "udp", ConvValue::boolean(true));
  put(m, "obfs-param", ConvValue::bytes(ssr_param(params.pairs, "obfsparam")));
  put(m, "protocol-param", ConvValue::bytes(ssr_param(params.pairs, "protoparam")));
  context.out.push_back(std::move(m));
}

}  // namespace vexa::convert
