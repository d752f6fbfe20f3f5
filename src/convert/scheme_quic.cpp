#include "convert/scheme_quic.hpp"

#include <string>
#include <utility>

#include "convert/url.hpp"
#include "convert/util.hpp"

namespace vexa::convert {

namespace scheme_quic_detail {
namespace {

void put_alpn(const QueryPairs& q, ProxyMapping& out) {
  if (const std::string alpn = query_get(q, "alpn"); !alpn.empty()) put(out, "alpn", split_to_array(alpn, ','));
}

// The first of the two keys that has a value, else empty.
std::string first_given(const QueryPairs& q, std::string_view key, std::string_view fallback) {
  std::string value = query_get(q, key);
  return value.empty() ? query_get(q, fallback) : value;
}

// Name, type, server and port as every QUIC link writes them; `port` is
// the link's port text or its scheme's default.
ProxyMapping common_keys(const ParsedUrl& url, std::string_view type, std::string port, NameCounter& names) {
  ProxyMapping m;
  put(m, "name", ConvValue::bytes(names.unique_proxy_name(url.fragment)));
  put(m, "type", ConvValue::text(std::string(type)));
  put(m, "server", ConvValue::text(url.hostname));
  put(m, "port", ConvValue::text(std::move(port)));
  return m;
}

}  // namespace
}  // namespace scheme_quic_detail

void convert_hysteria_link(std::string_view link, SchemeContext& context) {
  using namespace scheme_quic_detail;
  const auto url = parse_share_url(link);
  if (!url) return;
  const QueryPairs& q = url->query;
  ProxyMapping m = common_keys(*url, "hysteria", url->port, context.names);
  put(m, "sni", ConvValue::text(query_get(q, "peer")));
  put(m, "obfs", ConvValue::text(query_get(q, "obfs")));
  put_alpn(q, m);
  put(m, "auth_str", ConvValue::text(query_get(q, "auth")));
  put(m, "protocol", ConvValue::text(query_get(q, "protocol")));
  put(m, "up", ConvValue::text(first_given(q, "up", "upmbps")));
  put(m, "down", ConvValue::text(first_given(q, "down", "downmbps")));
  put(m, "skip-cert-verify", ConvValue::boolean(boolean_word(query_get(q, "insecure"))));
  context.out.push_back(std::move(m));
}

void convert_hysteria2_link(std::string_view link, SchemeContext& context) {
  using namespace scheme_quic_detail;
  const auto url = parse_share_url(link);
  if (!url) return;
  const QueryPairs& q = url->query;
  ProxyMapping m = common_keys(*url, "hysteria2", url->port.empty() ? std::string("443") : url->port, context.names);
  // The whole user info is the password, a "user:pass" one too.
  if (std::string password = url->userinfo_text(); !password.empty())
    put(m, "password", ConvValue::bytes(std::move(password)));
  for (const std::string_view key : {"obfs", "obfs-password", "sni", "up", "down"})
    put(m, key, ConvValue::text(query_get(q, key)));
  put(m, "skip-cert-verify", ConvValue::boolean(boolean_word(query_get(q, "insecure"))));
  put_alpn(q, m);
  put(m, "fingerprint", ConvValue::text(query_get(q, "pinSHA256")));
  context.out.push_back(std::move(m));
}

void convert_tuic_link(std::string_view link, SchemeContext& context) {
  using namespace scheme_quic_detail;
  const auto url = parse_share_url(link);
  if (!url) return;
  const QueryPairs& q = url->query;
  ProxyMapping m = common_keys(*url, "tuic", url->port, context.names);
  put(m, "udp", ConvValue::boolean(true));
  if (url->password) {
    put(m, "uuid", ConvValue::bytes(url->username));
    put(m, "password", ConvValue::bytes(*url->password));
  } else {
    put(m, "token", ConvValue::bytes(url->username));
  }
  for (const auto& [key, param] :
       {std::pair<std::string_view, std::string_view>{"congestion-controller", "congestion_control"},
        {"sni", "sni"},
        {"udp-relay-mode", "udp_relay_mode"}}) {
    if (std::string value = query_get(q, param); !value.empty()) put(m, key, ConvValue::text(std::move(value)));
  }
  put_alpn(q, m);
  if (query_get(q, "disable_sni") == "1") put(m, "disable-sni", ConvValue::boolean(true));
  context.out.push_back(std::move(m));
}

}  // namespace vexa::convert
