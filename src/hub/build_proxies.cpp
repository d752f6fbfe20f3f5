/*
 * Builds one outbound adapter from one configuration entry. build_proxy decodes the entry into a
 * variant, hands it to the builder for its type and puts the entry's index in front of a builder's
 * error. The HTTP and SOCKS5 builders share leaf_base, which refuses TLS, picks the dialer and
 * fills the common fields, while the DNS builder fills its own base. An entry that leaf_base
 * refuses never reaches an adapter's constructor.
 */
#include "hub/build_proxies.hpp"

#include <variant>

#include "base/text.hpp"
#include "config/raw_proxy.hpp"
#include "group/proxy_dialer.hpp"
#include "outbound/dns/dns_outbound.hpp"
#include "outbound/http/http.hpp"
#include "outbound/socks5/socks5.hpp"
#include "proto/socks5.hpp"
#include "rt/dialer.hpp"
#include "tunnel/registry.hpp"

namespace vexa::hub {

namespace {

base::Result<outbound::AdapterBase> leaf_base(outbound::AdapterType kind, std::string_view label,
                                             const config::BasicOption& basic, const std::string& name,
                                             const std::string& server, std::uint16_t port, bool tls, bool udp,
                                             io::RuntimePtr runtime) {
  // The label leads each refusal, so the text names the kind of outbound: with "socks5" the TLS
  // refusal reads "socks5: tls not built yet".
  auto fail = [&](std::string_view why) {
    return base::fail(base::BaseError::message(std::string(label) + ": " + std::string(why)));
  };
  // Refused here until they are built, never left to fail at the first dial.
  if (tls) return fail("tls not built yet");
  rt::DialerPtr dialer;
  if (!basic.dialer_proxy.empty()) {
    // Looked up in the installed registry at each dial.
    dialer = std::make_shared<group::ProxyDialer>(
        basic.dialer_proxy, [](std::string_view name) { return tunnel::lookup_proxy(name); });
  } else {
    // `runtime` is copied here and moved only into the AdapterBase below, so the dialer has to be
    // built before that return. On the other branch the interface name, mark and TFO flag reach
    // only the base, not the dialer made here.
    dialer = std::make_shared<rt::RuntimeDialer>(
        runtime, rt::RuntimeDialerOptions{.interface_name = basic.interface_name,
                                          .routing_mark = basic.routing_mark,
                                          .tfo = basic.tfo});
  }
  return outbound::AdapterBase{
      .kind = kind,
      .dialer = std::move(dialer),
      .runtime = std::move(runtime),
      .name = name,
      .addr = base::join_host_port(server, std::to_string(port)),
      .interface = basic.interface_name,
      .routing_mark = basic.routing_mark,
      .udp = udp,
      .tfo = basic.tfo,
      .mptcp = basic.mptcp,
      .dialer_proxy = basic.dialer_proxy,
  };
}

base::Result<outbound::OutboundAdapterPtr> new_http(const config::HttpOption& o, io::RuntimePtr runtime) {
  // The literal `false` is the UDP flag: this kind is built without UDP, while new_socks5 passes
  // on the entry's own `udp`.
  auto base = leaf_base(outbound::AdapterType::Http, "http outbound", o, o.name, o.server, o.port, o.tls, false,
                        std::move(runtime));
  if (!base) return base::fail(std::move(base.error()));
  return std::make_shared<outbound::http::HttpOutbound>(std::move(*base),
                                                 outbound::http::HttpSettings{o.username, o.password, o.headers});
}

base::Result<outbound::OutboundAdapterPtr> new_socks5(const config::Socks5Option& o, io::RuntimePtr runtime) {
  // A login field has a one-byte length; a longer one cannot be sent whole.
  if (o.username.size() > 255 || o.password.size() > 255)
    return base::fail(base::BaseError::message("socks5: username or password longer than 255 bytes"));
  auto base = leaf_base(outbound::AdapterType::Socks5, "socks5", o, o.name, o.server, o.port, o.tls, o.udp,
                        std::move(runtime));
  if (!base) return base::fail(std::move(base.error()));
  return std::make_shared<outbound::socks5::Socks5Outbound>(std::move(*base),
                                                   proto::socks5::Credentials{o.username, o.password});
}

// Answered by the process's DNS relay, which the apply installs first.
base::Result<outbound::OutboundAdapterPtr> new_dns(const config::DnsOption& o, io::RuntimePtr runtime) {
  // `dialer` and `addr` keep their defaults, and `dialer_proxy` travels beside the base instead of
  // inside it. `create` can refuse, so its result is checked before the pointer is converted.
  auto built = outbound::dns::DnsOutbound::create(
      outbound::AdapterBase{
          .kind = outbound::AdapterType::Dns,
          .runtime = std::move(runtime),
          .name = o.name,
          .interface = o.interface_name,
          .routing_mark = o.routing_mark,
          .udp = true,
          .tfo = o.tfo,
          .mptcp = o.mptcp,
      },
      o.dialer_proxy);
  if (!built) return base::fail(std::move(built.error()));
  return outbound::OutboundAdapterPtr(std::move(*built));
}

}  // namespace

base::Result<outbound::OutboundAdapterPtr> build_proxy(const config::Node& entry, std::size_t index,
                                                      io::RuntimePtr runtime) {
  // A decoding error goes back as it came, without the "proxy {index}: " prefix that builder
  // errors get below.
  auto option = config::parse_proxy_entry(entry, index);
  if (!option) return base::fail(std::move(option.error()));
  auto built = std::visit(
      [&](const auto& o) -> base::Result<outbound::OutboundAdapterPtr> {
        using T = std::decay_t<decltype(o)>;
        // decay_t strips const and reference so that the type can match. The last branch takes
        // every remaining alternative: a type added to the variant needs its own branch here, or
        // it is handed to new_socks5.
        if constexpr (std::is_same_v<T, config::HttpOption>) return new_http(o, runtime);
        else if constexpr (std::is_same_v<T, config::DnsOption>) return new_dns(o, runtime);
        else return new_socks5(o, runtime);
      },
      *option);
  // Prefixes add up from the inside out: an HTTP entry with TLS at index 2 reads "proxy 2: http
  // outbound: tls not built yet".
  if (!built) return base::fail(base::BaseError::message("proxy " + std::to_string(index) + ": " + built.error().message()));
  return built;
}

}  // namespace vexa::hub
