// What the HTTP and SOCKS5 entries share: a proxy server with a login, which
// the outbound may reach over TLS with a client certificate and a
// certificate pin. The two differ only in `sni` and `headers` (HTTP), `udp`
// (SOCKS5) and the prefix of their messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "config/decode.hpp"
#include "config/option_record.hpp"
#include "outbound/options/basic_option.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/server_tls.hpp"
#include "outbound/options/tls_options.hpp"

namespace vexa::outbound::options {

struct ProxyServerOption {
  std::string name = {};
  std::string server = {};
  std::uint16_t port = 0;
  std::string username = {};
  std::string password = {};
  bool tls = false;
  bool skip_cert_verify = false;
  std::string fingerprint = {};
  std::string certificate = {};
  std::string private_key = {};
  BasicOption basic = {};
};

// A base's member as one of R, which the field table is typed by.
template <class R, class T, class B>
T R::*member_of(T B::*m) {
  return static_cast<T R::*>(m);
}

// The shared keys of a record derived from ProxyServerOption, `name`,
// `server` and `port` required in that order, the record's own keys given
// by `own`, and the common dialer block from what is left.
template <class R, class Own>
config::OptionFields<R> proxy_server_fields(std::string_view record, Own own) {
  using B = ProxyServerOption;
  auto fields = config::OptionFields<R>(record)
                    .field("name", member_of<R>(&B::name))
                    .required()
                    .field("server", member_of<R>(&B::server))
                    .required()
                    .field("port", member_of<R>(&B::port))
                    .required()
                    .field("username", member_of<R>(&B::username))
                    .field("password", member_of<R>(&B::password))
                    .field("tls", member_of<R>(&B::tls));
  return own(std::move(fields))
      .field("skip-cert-verify", member_of<R>(&B::skip_cert_verify))
      .field("fingerprint", member_of<R>(&B::fingerprint))
      .field("certificate", member_of<R>(&B::certificate))
      .field("private-key", member_of<R>(&B::private_key))
      .leftover(member_of<R>(&B::basic), &BasicOption::deserialize);
}

// Nothing is looked at without `tls`. With it, the shared TLS steps under
// the owner's texts (the client certificate, the pin, the server name),
// then the entry's TLS client. `sni` is HTTP's own key (SOCKS5 has none).
base::Result<std::optional<ServerTls>> proxy_server_tls(const ProxyServerOption& option, TlsOwner owner,
                                                        std::string_view sni, const BuildContext& ctx);

// "host:port", an IPv6 literal in brackets.
std::string proxy_server_addr(const ProxyServerOption& option);

}  // namespace vexa::outbound::options
