/*
 * Maps the keys of a trusttunnel config entry onto the members of TrustTunnelOption through one
 * table of key and member pairs. Keys the table does not name go to the BasicOption deserializer.
 * Values are stored as written, and checks that weigh one option against another are left to the
 * step that prepares the settings.
 */
#include "outbound/trusttunnel/option.hpp"

#include "config/option_record.hpp"

namespace vexa::config {

using outbound::trusttunnel::TrustTunnelOption;

Decoded<TrustTunnelOption> Decode<TrustTunnelOption>::read(const Node& node, const DecodeContext& ctx) {
  using R = TrustTunnelOption;
  // Built on the first call and shared by later ones, since the table depends on neither the node
  // nor the context. required() applies to the field named just before it, so name, server and
  // port are the mandatory keys; separating such a pair changes which key must be present.
  static const OptionFields<R> fields = OptionFields<R>("TrustTunnelOption")
                                            .field("name", &R::name)
                                            .required()
                                            .field("server", &R::server)
                                            .required()
                                            .field("port", &R::port)
                                            .required()
                                            .field("username", &R::username)
                                            .field("password", &R::password)
                                            .field("alpn", &R::alpn)
                                            .field("sni", &R::sni)
                                            .field("skip-cert-verify", &R::skip_cert_verify)
                                            .field("fingerprint", &R::fingerprint)
                                            .field("certificate", &R::certificate)
                                            .field("private-key", &R::private_key)
                                            .field("client-fingerprint", &R::client_fingerprint)
                                            .field("ech-opts", &R::ech_opts)
                                            .field("udp", &R::udp)
                                            .field("quic", &R::quic)
                                            .field("max-connections", &R::max_connections)
                                            .field("min-streams", &R::min_streams)
                                            .field("max-streams", &R::max_streams)
                                            .leftover(&R::basic, &outbound::options::BasicOption::deserialize);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
