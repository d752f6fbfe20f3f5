#include "outbound/http/construct.hpp"

#include "outbound/http/http.hpp"
#include "outbound/configured_base.hpp"

namespace vexa::outbound::http {

base::Result<OutboundAdapterPtr> build_http(HttpOption option, const options::BuildContext& ctx) {
  if (auto checked = options::check_proxy_tls(option, "http outbound", ctx); !checked) return base::fail(std::move(checked.error()));
  std::string addr = options::proxy_server_addr(option);
  auto base = configured_base(AdapterType::Http, option.basic, ctx, std::move(option.name), std::move(addr), false);
  return std::make_shared<HttpOutbound>(
      std::move(base), HttpSettings{std::move(option.username), std::move(option.password), std::move(option.headers)});
}

}  // namespace vexa::outbound::http
