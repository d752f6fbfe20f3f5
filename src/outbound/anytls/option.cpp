/*
 * Maps the keys of a config entry to the members of its record through one table. It does no
 * checking of how the values fit together; prepare_anytls does that later.
 */
#include "outbound/anytls/option.hpp"

#include "config/option_record.hpp"

namespace vexa::config {

using outbound::anytls::AnyTlsOption;

Decoded<AnyTlsOption> Decode<AnyTlsOption>::read(const Node& node, const DecodeContext& ctx) {
  using R = AnyTlsOption;
  // Built on the first call and shared by later ones; C++ makes that initialisation thread-safe.
  // Each required() belongs to the field named just before it, so a new key must not be put
  // between a field and its mark. The leftover entry hands over to BasicOption, so the options
  // common to outbounds need no line here.
  static const OptionFields<R> fields = OptionFields<R>("AnyTLSOption")
                                            .field("name", &R::name)
                                            .required()
                                            .field("server", &R::server)
                                            .required()
                                            .field("port", &R::port)
                                            .required()
                                            .field("password", &R::password)
                                            .required()
                                            .field("alpn", &R::alpn)
                                            .field("sni", &R::sni)
                                            .field("skip-cert-verify", &R::skip_cert_verify)
                                            .field("fingerprint", &R::fingerprint)
                                            .field("certificate", &R::certificate)
                                            .field("private-key", &R::private_key)
                                            .field("udp", &R::udp)
                                            .field("ech-opts", &R::ech_opts)
                                            .field("client-fingerprint", &R::client_fingerprint)
                                            .leftover(&R::basic, &outbound::options::BasicOption::deserialize);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
