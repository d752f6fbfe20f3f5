/*
 * Reads a trojan entry and its nested ss-opts map into their records. Each record has one table
 * that ties a key, spelled as in the config, to a member, and read() hands the node to that table.
 * A new key therefore needs both a member in the record and a row here.
 */
#include "outbound/trojan/option.hpp"

#include "config/option_record.hpp"

namespace vexa::config {

using outbound::trojan::TrojanOption;
using outbound::trojan::TrojanSSOptsDto;

Decoded<TrojanSSOptsDto> Decode<TrojanSSOptsDto>::read(const Node& node, const DecodeContext& ctx) {
  // A function static: the first call builds the table under C++'s thread-safe initialisation, and
  // later calls reuse it.
  static const OptionFields<TrojanSSOptsDto> fields = OptionFields<TrojanSSOptsDto>("TrojanSSOptsDto")
                                                          .field("enabled", &TrojanSSOptsDto::enabled)
                                                          .field("method", &TrojanSSOptsDto::method)
                                                          .field("password", &TrojanSSOptsDto::password);
  return fields.read(node, ctx);
}

Decoded<TrojanOption> Decode<TrojanOption>::read(const Node& node, const DecodeContext& ctx) {
  // required() marks the field just before it, so its place in the chain matters: name, server,
  // port and password carry it. The basic member is filled by BasicOption's own deserialize, so
  // its keys have no rows here.
  static const OptionFields<TrojanOption> fields =
      OptionFields<TrojanOption>("TrojanOption")
          .field("name", &TrojanOption::name)
          .required()
          .field("server", &TrojanOption::server)
          .required()
          .field("port", &TrojanOption::port)
          .required()
          .field("password", &TrojanOption::password)
          .required()
          .field("alpn", &TrojanOption::alpn)
          .field("sni", &TrojanOption::sni)
          .field("skip-cert-verify", &TrojanOption::skip_cert_verify)
          .field("fingerprint", &TrojanOption::fingerprint)
          .field("certificate", &TrojanOption::certificate)
          .field("private-key", &TrojanOption::private_key)
          .field("udp", &TrojanOption::udp)
          .field("network", &TrojanOption::network)
          .field("ech-opts", &TrojanOption::ech_opts)
          .field("reality-opts", &TrojanOption::reality_opts)
          .field("grpc-opts", &TrojanOption::grpc_opts)
          .field("ws-opts", &TrojanOption::ws_opts)
          .field("ss-opts", &TrojanOption::ss_opts)
          .field("client-fingerprint", &TrojanOption::client_fingerprint)
          .field("kcp", &TrojanOption::kcp)
          .leftover(&TrojanOption::basic, &outbound::options::BasicOption::deserialize);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
