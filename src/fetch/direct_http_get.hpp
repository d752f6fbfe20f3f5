// DirectHttpGetClient: one file over HTTP/1.1, dialled directly from the
// calling thread.
//
// Each get builds its own event loop on the calling thread, dials through
// the runtime dialer, sends one GET and reads the answer; the
// loop and the connection end with the call. fetch runs the same exchange
// on the calling task's executor instead, within the same time limit.
// Redirects are followed (at
// most 10). The standard proxy variables are honoured (HTTP_PROXY,
// http_proxy for http; HTTPS_PROXY, https_proxy for https, through a
// CONNECT tunnel; then ALL_PROXY, all_proxy; with NO_PROXY / no_proxy;
// HTTP_PROXY is ignored when REQUEST_METHOD is set). https runs over the TLS
// connector given at construction, whose roots check the server (without
// one https URLs fail).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fetch/http_get.hpp"
#include "rt/host_lookup.hpp"
#include "tls/connector.hpp"

namespace vexa::fetch {

// The parts of an absolute URL a GET needs.
struct HttpUrl {
  std::string scheme;    // lower case
  std::string userinfo;  // as written, before the "@"
  std::string host;      // IPv6 literals without brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" at least
  bool ipv6_literal = false;
};

std::expected<HttpUrl, std::string> parse_http_url(std::string_view text);
// Where a Location value leads from `base`.
std::expected<HttpUrl, std::string> resolve_location(const HttpUrl& base, std::string_view location);

class DirectHttpGetClient final : public fetch::HttpGetClient {
 public:
  explicit DirectHttpGetClient(rt::HostLookupPtr lookup = nullptr, tls::TlsStreamConnectorPtr tls = nullptr)
      : lookup_(std::move(lookup)), tls_(std::move(tls)) {}
  // Every request through `proxy` (an http URL; its user information
  // becomes the Proxy-Authorization), whatever the environment says.
  DirectHttpGetClient(rt::HostLookupPtr lookup, HttpUrl proxy, tls::TlsStreamConnectorPtr tls = nullptr)
      : lookup_(std::move(lookup)), tls_(std::move(tls)), proxy_(std::move(proxy)) {}
  std::expected<fetch::HttpGetResponse, std::string> get(const fetch::HttpGetRequest& request) override;
  io::Task<fetch::HttpGetOutcome> fetch(const fetch::HttpGetRequest& request) override;

 private:
  rt::HostLookupPtr lookup_;
  tls::TlsStreamConnectorPtr tls_;
  std::optional<HttpUrl> proxy_;
};

inline constexpr std::string_view kDownloadProxyUnusable = "geo 下载代理配置无效：构建代理客户端失败，请检查代理配置";

// Every download through the one proxy VEXA_GEO_DOWNLOAD_PROXY names (an
// http or https URL; TLS to an https one through `tls`), whatever the
// environment says. Redirects are followed within one time budget for all
// hops: at most 10, to http and https only, a cross-origin hop without the
// credentials and cookies, and a Referer except from https down to http.
class DownloadProxyHttpGetClient final : public fetch::HttpGetClient {
 public:
  DownloadProxyHttpGetClient(HttpUrl proxy, tls::TlsStreamConnectorPtr tls, rt::HostLookupPtr lookup = nullptr);
  std::expected<fetch::HttpGetResponse, std::string> get(const fetch::HttpGetRequest& request) override;
  io::Task<fetch::HttpGetOutcome> fetch(const fetch::HttpGetRequest& request) override;

 private:
  // An https proxy cannot be spoken to without a TLS connector.
  bool usable() const;

  rt::HostLookupPtr lookup_;
  tls::TlsStreamConnectorPtr tls_;
  HttpUrl proxy_;
};

}  // namespace vexa::fetch
