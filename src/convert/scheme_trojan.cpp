#include "convert/scheme_trojan.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "base/text.hpp"
#include "convert/scheme_common.hpp"
#include "convert/transport_options.hpp"
#include "convert/url.hpp"
#include "convert/util.hpp"

namespace vexa::convert {

namespace scheme_trojan_detail {
namespace {

using TrojanBlockFn = void (*)(const QueryPairs& q, ProxyMapping& out);
struct TrojanNetworkRow {
  std::string_view network;
  TrojanBlockFn block;
};
// The carriers whose block a Trojan link describes; others get none.
constexpr std::array<TrojanNetworkRow, 2> kTrojanNetworks = {{
    {"ws",
     [](const QueryPairs& q, ProxyMapping& out) {
       ConvObject headers;
       put(headers, "User-Agent", ConvValue::text(std::string(kRandomUserAgent)));
       ConvObject opts;
       put(opts, "headers", ConvValue::object(std::move(headers)));
       put(opts, "path", ConvValue::bytes(query_get_bytes(q, "path")));
       put(out, "ws-opts", ConvValue::object(std::move(opts)));
     }},
    {"grpc",
     [](const QueryPairs& q, ProxyMapping& out) {
       ConvObject opts;
       put(opts, "grpc-service-name", ConvValue::bytes(query_get_bytes(q, "serviceName")));
       put(out, "grpc-opts", ConvValue::object(std::move(opts)));
     }},
}};

}  // namespace
}  // namespace scheme_trojan_detail

void convert_trojan_link(std::string_view link, SchemeContext& context) {
  using namespace scheme_trojan_detail;
  const auto url = parse_share_url(link);
  if (!url) return;
  const QueryPairs& q = url->query;
  ProxyMapping m;
  put(m, "name", ConvValue::bytes(context.names.unique_proxy_name(url->fragment)));
  put(m, "type", ConvValue::text("trojan"));
  put(m, "server", ConvValue::text(url->hostname));
  put(m, "port", ConvValue::text(url->port));
  put(m, "password", ConvValue::bytes(url->username));
  put(m, "udp", ConvValue::boolean(true));
  put(m, "skip-cert-verify", ConvValue::boolean(boolean_word(query_get(q, "allowInsecure"))));
  if (std::string sni = query_get_bytes(q, "sni"); !sni.empty()) put(m, "sni", ConvValue::bytes(std::move(sni)));
  if (const std::string alpn = query_get(q, "alpn"); !alpn.empty()) put(m, "alpn", split_to_array(alpn, ','));
  if (const std::string network = base::ascii_lower(query_get(q, "type")); !network.empty()) {
    put(m, "network", ConvValue::text(network));
    const auto* row = std::ranges::find(kTrojanNetworks, std::string_view(network), &TrojanNetworkRow::network);
    if (row != kTrojanNetworks.end()) row->block(q, m);
  }
  // A Trojan link carries no REALITY key, and the client fingerprint picks
  // only a REALITY ClientHello: it is written when the link names one.
  if (std::string fp = query_get(q, "fp"); !fp.empty()) put(m, "client-fingerprint", ConvValue::text(std::move(fp)));
  if (std::string pcs = query_get(q, "pcs"); !pcs.empty()) put(m, "fingerprint", ConvValue::text(std::move(pcs)));
  context.out.push_back(std::move(m));
}

void convert_anytls_link(std::string_view link, SchemeContext& context) {
  const auto url = parse_share_url(link);
  if (!url || url->hostname.empty() || url->port.empty()) return;
  const QueryPairs& q = url->query;
  ProxyMapping m;
  put(m, "name",
      ConvValue::bytes(
          context.names.unique_proxy_name(url->fragment.empty() ? link_address_name(*url) : url->fragment)));
  put(m, "type", ConvValue::text("anytls"));
  put(m, "server", ConvValue::text(url->hostname));
  put(m, "port", ConvValue::text(url->port));
  put(m, "username", ConvValue::bytes(url->username));
  put(m, "password", ConvValue::bytes(url->password.value_or(url->username)));
  put(m, "sni", ConvValue::text(query_get(q, "sni")));
  put(m, "fingerprint", ConvValue::text(query_get(q, "hpkp")));
  put(m, "skip-cert-verify", ConvValue::boolean(query_get(q, "insecure") == "1"));
  put(m, "udp", ConvValue::boolean(true));
  context.out.push_back(std::move(m));
}

}  // namespace vexa::convert
