#include "convert/scheme_mieru.hpp"

#include <string>
#include <vector>

#include "convert/transport_options.hpp"
#include "convert/url.hpp"

namespace vexa::convert {

void convert_mieru_link(std::string_view link, SchemeContext& context) {
  const auto url = parse_share_url(link);
  if (!url || url->hostname.empty()) return;
  const QueryPairs& q = url->query;
  const std::vector<std::string> ports = query_get_all(q, "port");
  const std::vector<std::string> protocols = query_get_all(q, "protocol");
  if (ports.empty() || ports.size() != protocols.size()) return;

  std::string base = url->fragment;
  if (base.empty()) base = query_get(q, "profile");
  if (base.empty()) base = url->hostname;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    ProxyMapping m;
    put(m, "name", ConvValue::bytes(context.names.unique_proxy_name(base + ":" + ports[i] + "/" + protocols[i])));
    if (ports[i].find('-') != std::string::npos) {
      put(m, "port-range", ConvValue::text(ports[i]));
    } else if (const auto port = decimal_i64(ports[i])) {
      put(m, "port", ConvValue::integer(*port));
    } else {
      continue;  // this port alone is dropped; its name stays taken
    }
    put(m, "type", ConvValue::text("mieru"));
    put(m, "server", ConvValue::text(url->hostname));
    put(m, "transport", ConvValue::text(protocols[i]));
    put(m, "udp", ConvValue::boolean(true));
    put(m, "username", ConvValue::bytes(url->username));
    put(m, "password", ConvValue::bytes(url->password.value_or(std::string())));
    for (const std::string_view key : {"multiplexing", "handshake-mode", "traffic-pattern"}) {
      if (std::string value = query_get(q, key); !value.empty()) put(m, key, ConvValue::text(std::move(value)));
    }
    context.out.push_back(std::move(m));
  }
}

}  // namespace vexa::convert
