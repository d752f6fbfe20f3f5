// What the HTTP and SOCKS5 entries share: a proxy server with a login, which
// the outbound may reach over TLS with a client certificate and a
// certificate pin. The two differ only in `sni` and `headers` (HTTP), `udp`
// (SOCKS5) and the prefix of their messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "config/decode.hpp"
#include "config/raw_proxy.hpp"
#include "outbound/options/build_context.hpp"

namespace vexa::outbound::options {

struct ProxyServerOption : config::BasicOption {
  std::string name;
  std::string server;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  bool tls = false;
  bool skip_cert_verify = false;
  std::string fingerprint;
  std::string certificate;
  std::string private_key;
};

// The shared keys of a record derived from ProxyServerOption, `name`,
// `server` and `port` required in that order, then the record's own keys.
template <class R>
config::Fields<R> with_proxy_server(config::Fields<R>&& own) {
  using config::member_of;
  using B = ProxyServerOption;
  return config::with_basic(std::move(own)
                                .field("name", member_of<R>(&B::name), &config::weak::decode_text)
                                .required()
                                .field("server", member_of<R>(&B::server), &config::weak::decode_text)
                                .required()
                                .field("port", member_of<R>(&B::port), &config::weak::decode_u16)
                                .required()
                                .field("username", member_of<R>(&B::username), &config::weak::decode_text)
                                .field("password", member_of<R>(&B::password), &config::weak::decode_text)
                                .field("tls", member_of<R>(&B::tls), &config::weak::decode_bool)
                                .field("skip-cert-verify", member_of<R>(&B::skip_cert_verify), &config::weak::decode_bool)
                                .field("fingerprint", member_of<R>(&B::fingerprint), &config::weak::decode_text)
                                .field("certificate", member_of<R>(&B::certificate), &config::weak::decode_text)
                                .field("private-key", member_of<R>(&B::private_key), &config::weak::decode_text));
}

// Nothing is looked at without `tls`. With it: the client certificate, the
// pin ("<prefix>: unexpected error: <why>" for a bad one), then the TLS
// client itself.
base::Result<void> check_proxy_tls(const ProxyServerOption& option, std::string_view prefix, const BuildContext& ctx);

// "host:port", an IPv6 literal in brackets.
std::string proxy_server_addr(const ProxyServerOption& option);

}  // namespace vexa::outbound::options
