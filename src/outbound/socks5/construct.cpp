/*
 * Checks a SOCKS5 entry and turns it into an outbound. The TLS settings are checked first, then
 * the login lengths; an entry with TLS then becomes a settings record given to finish_unbuilt, and
 * one without becomes a Socks5Outbound.
 */
#include "outbound/socks5/construct.hpp"

#include "outbound/configured_base.hpp"
#include "outbound/socks5/socks5.hpp"

namespace vexa::outbound::socks5 {

namespace {

// What a SOCKS5-over-TLS outbound will be built from.
struct Socks5TlsSettings {
  std::string name;
  std::string addr;
  bool udp = false;
  stream::socks5::Credentials login;
  options::OutboundTlsSettings tls;
};

}  // namespace

base::Result<OutboundAdapterPtr> build_socks5(Socks5Option option, const options::BuildContext& ctx) {
  auto tls = options::check_proxy_tls(option, options::TlsOwner::Socks5, {}, ctx);
  if (!tls) return base::fail(std::move(tls.error()));
  // A login field has a one-byte length; a longer one cannot be sent whole.
  if (option.username.size() > 255 || option.password.size() > 255)
    return base::fail(base::BaseError::message("socks5: username or password longer than 255 bytes"));
  // Worked out while the record is whole: its fields are moved out below.
  std::string addr = options::proxy_server_addr(option);
  // The outer result was checked above; this tests the optional inside it, which holds the
  // settings when the entry uses TLS.
  if (*tls) {
    return ctx.finish_unbuilt(Socks5TlsSettings{
        std::move(option.name), std::move(addr), option.udp,
        stream::socks5::Credentials{std::move(option.username), std::move(option.password)}, std::move(**tls)});
  }
  auto base = configured_base(AdapterType::Socks5, option.basic, ctx, std::move(option.name), std::move(addr), option.udp);
  return std::make_shared<Socks5Outbound>(std::move(base),
                                          stream::socks5::Credentials{std::move(option.username), std::move(option.password)});
}

}  // namespace vexa::outbound::socks5
