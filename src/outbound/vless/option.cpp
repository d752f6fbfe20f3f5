/*
 * Fills a VlessOption from a configuration node through one table that ties keys to the members
 * they set, so supporting another key means adding a member and a row here.
 */
#include "outbound/vless/option.hpp"

#include "config/option_record.hpp"

namespace vexa::config {

using outbound::vless::VlessOption;

Decoded<VlessOption> Decode<VlessOption>::read(const Node& node, const DecodeContext& ctx) {
  // Built on the first call and shared by later ones: a function-local static is initialised once
  // even when threads race, and being const it is only read afterwards. A required() applies to
  // the field just before it, so a new row must not be slipped between the two. http-opts goes
  // through presence() because its member is a bool, which has no room for the block's contents.
  static const OptionFields<VlessOption> fields =
      OptionFields<VlessOption>("VlessOption")
          .field("name", &VlessOption::name)
          .required()
          .field("server", &VlessOption::server)
          .required()
          .field("port", &VlessOption::port)
          .required()
          .field("uuid", &VlessOption::uuid)
          .required()
          .field("flow", &VlessOption::flow)
          .field("tls", &VlessOption::tls)
          .field("alpn", &VlessOption::alpn)
          .field("udp", &VlessOption::udp)
          .field("packet-addr", &VlessOption::packet_addr)
          .field("xudp", &VlessOption::xudp)
          .field("packet-encoding", &VlessOption::packet_encoding)
          .field("encryption", &VlessOption::encryption)
          .field("network", &VlessOption::network)
          .field("ech-opts", &VlessOption::ech_opts)
          .field("reality-opts", &VlessOption::reality_opts)
          .presence("http-opts", &VlessOption::http_opts)
          .field("h2-opts", &VlessOption::h2_opts)
          .field("grpc-opts", &VlessOption::grpc_opts)
          .field("ws-opts", &VlessOption::ws_opts)
          .field("xhttp-opts", &VlessOption::xhttp_opts)
          .field("skip-cert-verify", &VlessOption::skip_cert_verify)
          .field("fingerprint", &VlessOption::fingerprint)
          .field("certificate", &VlessOption::certificate)
          .field("private-key", &VlessOption::private_key)
          .field("servername", &VlessOption::servername)
          .field("client-fingerprint", &VlessOption::client_fingerprint)
          .leftover(&VlessOption::basic, &outbound::options::BasicOption::deserialize);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
