/*
 * Turns an HTTP proxy entry's record into its outbound. The TLS options are checked first: with
 * TLS in use, the gathered settings go to ctx.finish_unbuilt and its result is returned; without
 * it, a plain HttpOutbound is made.
 */
#include "outbound/http/construct.hpp"

#include "outbound/http/http.hpp"
#include "outbound/configured_base.hpp"

namespace vexa::outbound::http {

namespace {

// What an HTTP-over-TLS outbound will be built from.
struct HttpTlsSettings {
  std::string name;
  std::string addr;
  HttpSettings http;
  options::OutboundTlsSettings tls;
};

}  // namespace

base::Result<OutboundAdapterPtr> build_http(HttpOption option, const options::BuildContext& ctx) {
  auto tls = options::check_proxy_tls(option, options::TlsOwner::Http, option.sni, ctx);
  if (!tls) return base::fail(std::move(tls.error()));
  // Taken while the option is whole, since both paths below move strings out of it.
  std::string addr = options::proxy_server_addr(option);
  if (*tls) {
    return ctx.finish_unbuilt(HttpTlsSettings{
        std::move(option.name), std::move(addr),
        HttpSettings{std::move(option.username), std::move(option.password), std::move(option.headers)},
        std::move(**tls)});
  }
  auto base = configured_base(AdapterType::Http, option.basic, ctx, std::move(option.name), std::move(addr), false);
  return std::make_shared<HttpOutbound>(
      std::move(base), HttpSettings{std::move(option.username), std::move(option.password), std::move(option.headers)});
}

}  // namespace vexa::outbound::http
