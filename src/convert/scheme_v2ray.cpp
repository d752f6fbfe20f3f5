#include "convert/scheme_v2ray.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "convert/json.hpp"
#include "convert/transport_options.hpp"
#include "convert/url.hpp"
#include "convert/util.hpp"

namespace vexa::convert {

namespace scheme_v2ray_detail {
namespace {

using base::Base64Mode;

// The members of a VMess link's JSON body.
class JsonBody {
 public:
  explicit JsonBody(const ConvObject& object) : object_(object) {}

  // A copy of the member with its own kind; Null when absent.
  ConvValue copy(std::string_view key) const {
    const ConvValue* value = find(object_, key);
    return value ? *value : ConvValue();
  }
  // The member when it is a string.
  const std::string* text(std::string_view key) const {
    const ConvValue* value = find(object_, key);
    return value ? value->get_if<std::string>() : nullptr;
  }
  // The member when it is a string with something in it.
  const std::string* filled(std::string_view key) const {
    const std::string* value = text(key);
    return value && !value->empty() ? value : nullptr;
  }

 private:
  const ConvObject& object_;
};

ConvValue text_list(std::string item) {
  ConvArray items;
  items.push_back(ConvValue::text(std::move(item)));
  return ConvValue::array(std::move(items));
}

ConvValue host_headers(const JsonBody& j, bool as_list) {
  ConvObject headers;
  if (const std::string* host = j.filled("host"))
    put(headers, "Host", as_list ? text_list(*host) : ConvValue::text(*host));
  return ConvValue::object(std::move(headers));
}

using JsonBlockFn = void (*)(const JsonBody& j, std::string_view network, ProxyMapping& out);

void json_ws_block(const JsonBody& j, std::string_view network, ProxyMapping& out) {
  ConvObject opts;
  put(opts, "path", ConvValue::text("/"));
  put(opts, "headers", host_headers(j, false));
  if (const std::string* path = j.filled("path")) {
    WsEarlyData early = ws_early_data_options(*path, network);
    for (auto& [key, value] : early.entries) put(opts, key, std::move(value));
    put(opts, "path", ConvValue::text(std::move(early.path)));
  }
  put(out, "ws-opts", ConvValue::object(std::move(opts)));
}

void json_http_block(const JsonBody& j, std::string_view, ProxyMapping& out) {
  ConvObject opts;
  const std::string* path = j.filled("path");
  put(opts, "path", text_list(path ? *path : std::string("/")));
  put(opts, "headers", host_headers(j, true));
  put(out, "http-opts", ConvValue::object(std::move(opts)));
}

// HTTP/2 reads its hosts as a list and its path as one value.
void json_h2_block(const JsonBody& j, std::string_view, ProxyMapping& out) {
  ConvObject opts;
  if (const std::string* host = j.filled("host")) put(opts, "host", text_list(*host));
  put(opts, "path", j.copy("path"));
  put(out, "h2-opts", ConvValue::object(std::move(opts)));
}

void json_grpc_block(const JsonBody& j, std::string_view, ProxyMapping& out) {
  ConvObject opts;
  put(opts, "grpc-service-name", j.copy("path"));
  put(out, "grpc-opts", ConvValue::object(std::move(opts)));
}

struct JsonNetworkRow {
  std::string_view network;
  JsonBlockFn block;
};
constexpr std::array<JsonNetworkRow, 5> kJsonNetworks = {{
    {"ws", json_ws_block},
    {"httpupgrade", json_ws_block},
    {"http", json_http_block},
    {"h2", json_h2_block},
    {"grpc", json_grpc_block},
}};

void convert_vmess_json(std::string_view decoded, SchemeContext& context) {
  const std::string text = base::utf8_lossy(decoded);
  const auto value = parse_json_text(text);
  const ConvObject* object = value ? value->get_if<ConvObject>() : nullptr;
  if (object == nullptr) return;
  const JsonBody j(*object);
  const std::string* ps = j.text("ps");
  if (ps == nullptr) return;

  ProxyMapping m;
  put(m, "name", ConvValue::bytes(context.names.unique_proxy_name(*ps)));
  put(m, "type", ConvValue::text("vmess"));
  put(m, "server", j.copy("add"));
  put(m, "port", j.copy("port"));
  put(m, "uuid", j.copy("id"));
  put(m, "alterId", j.copy("aid"));
  put(m, "udp", ConvValue::boolean(true));
  put(m, "xudp", ConvValue::boolean(true));
  put(m, "skip-cert-verify", ConvValue::boolean(false));
  const std::string* scy = j.filled("scy");
  put(m, "cipher", ConvValue::text(scy ? *scy : std::string("auto")));
  if (const std::string* sni = j.filled("sni")) put(m, "servername", ConvValue::text(*sni));
  const std::string* tls = j.text("tls");
  put(m, "tls", ConvValue::boolean(tls != nullptr && base::ascii_lower(*tls).ends_with("tls")));
  if (const std::string* alpn = j.text("alpn")) put(m, "alpn", split_to_array(*alpn, ','));

  if (const std::string* net = j.text("net")) {
    std::string network = base::ascii_lower(*net);
    const std::string* header = j.text("type");
    if (header != nullptr && *header == "http") network = "http";
    else if (network == "http") network = "h2";
    put(m, "network", ConvValue::text(network));
    const auto* row = std::ranges::find(kJsonNetworks, std::string_view(network), &JsonNetworkRow::network);
    if (row != kJsonNetworks.end()) row->block(j, network, m);
  }
  context.out.push_back(std::move(m));
}

void convert_vmess_url(std::string_view link, SchemeContext& context) {
  const auto url = parse_share_url(link);
  if (!url) return;
  ProxyMapping m;
  if (!apply_v2ray_share_link(*url, "vmess", context.names, m)) return;
  put(m, "alterId", ConvValue::integer(0));
  std::string cipher = query_get(url->query, "encryption");
  put(m, "cipher", ConvValue::text(cipher.empty() ? std::string("auto") : std::move(cipher)));
  context.out.push_back(std::move(m));
}

}  // namespace
}  // namespace scheme_v2ray_detail

void convert_vmess_link(std::string_view link, SchemeContext& context) {
  using namespace scheme_v2ray_detail;
  const std::size_t sep = link.find("://");
  if (sep == std::string_view::npos) return;
  // A body that is base64 is the JSON form, whatever it holds; only a body
  // that is not is read as a URL.
  if (const auto decoded = base64_decode_first(link.substr(sep + 3), {Base64Mode::StandardNoPad, Base64Mode::Standard}))
    convert_vmess_json(*decoded, context);
  else convert_vmess_url(link, context);
}

void convert_vless_link(std::string_view link, SchemeContext& context) {
  auto url = parse_share_url(link);
  if (!url) return;
  if (const auto host = base64_decode_first(url->host, {base::Base64Mode::StandardNoPad, base::Base64Mode::Standard}))
    url->set_host(base::utf8_lossy(*host));
  ProxyMapping m;
  if (!apply_v2ray_share_link(*url, "vless", context.names, m)) return;
  if (const std::string flow = base::ascii_lower(query_get(url->query, "flow")); !flow.empty())
    put(m, "flow", ConvValue::text(flow));
  if (std::string encryption = query_get(url->query, "encryption"); !encryption.empty())
    put(m, "encryption", ConvValue::text(std::move(encryption)));
  context.out.push_back(std::move(m));
}

}  // namespace vexa::convert
