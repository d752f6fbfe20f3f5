/*
 * Maps the keys of a `type: vmess` entry onto VmessOption by way of one table of key and member
 * pairs. Values are stored as read, with no check here on how they combine.
 */
#include "outbound/vmess/option.hpp"

#include "config/option_record.hpp"

namespace vexa::config {

using outbound::vmess::VmessOption;

Decoded<VmessOption> Decode<VmessOption>::read(const Node& node, const DecodeContext& ctx) {
  // Built on the first call and shared by later ones; it is const and holds nothing of any entry,
  // and the language guards the initialisation when calls race. In the chain `required()` has no
  // argument and marks the field just before it, so a new field must not be put between a field
  // and its mark. `http-opts` goes through `presence` because its member is a bool, not a block,
  // and `leftover` fills `basic` by BasicOption's own deserializer.
  static const OptionFields<VmessOption> fields =
      OptionFields<VmessOption>("VmessOption")
          .field("name", &VmessOption::name)
          .required()
          .field("server", &VmessOption::server)
          .required()
          .field("port", &VmessOption::port)
          .required()
          .field("uuid", &VmessOption::uuid)
          .required()
          .field("alterid", &VmessOption::alterid)
          .required()
          .field("cipher", &VmessOption::cipher)
          .required()
          .field("udp", &VmessOption::udp)
          .field("network", &VmessOption::network)
          .field("tls", &VmessOption::tls)
          .field("alpn", &VmessOption::alpn)
          .field("skip-cert-verify", &VmessOption::skip_cert_verify)
          .field("fingerprint", &VmessOption::fingerprint)
          .field("certificate", &VmessOption::certificate)
          .field("private-key", &VmessOption::private_key)
          .field("servername", &VmessOption::servername)
          .field("ech-opts", &VmessOption::ech_opts)
          .field("reality-opts", &VmessOption::reality_opts)
          .presence("http-opts", &VmessOption::http_opts)
          .field("h2-opts", &VmessOption::h2_opts)
          .field("grpc-opts", &VmessOption::grpc_opts)
          .field("ws-opts", &VmessOption::ws_opts)
          .field("packet-addr", &VmessOption::packet_addr)
          .field("xudp", &VmessOption::xudp)
          .field("packet-encoding", &VmessOption::packet_encoding)
          .field("global-padding", &VmessOption::global_padding)
          .field("authenticated-length", &VmessOption::authenticated_length)
          .field("client-fingerprint", &VmessOption::client_fingerprint)
          .leftover(&VmessOption::basic, &outbound::options::BasicOption::deserialize);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
