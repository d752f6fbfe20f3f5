/*
 * Maps the keys of a config node onto a Hysteria2Option through one table of key and member pairs.
 * Only name and server are marked required, so an entry without a port gets past this table.
 */
#include "outbound/hysteria2/option.hpp"

#include "config/option_record.hpp"

namespace vexa::config {

using outbound::hysteria2::Hysteria2Option;

Decoded<Hysteria2Option> Decode<Hysteria2Option>::read(const Node& node, const DecodeContext& ctx) {
  using R = Hysteria2Option;
  // A function-local static, so the table is built on the first read, under the language's
  // thread-safe initialisation, and reused afterwards. Each required() belongs to the field just
  // before it; keep the two together when reordering. leftover() ties basic to a deserialize
  // function instead of to a single key.
  static const OptionFields<R> fields =
      OptionFields<R>("Hysteria2Option")
          .field("name", &R::name)
          .required()
          .field("server", &R::server)
          .required()
          .field("port", &R::port)
          .field("ports", &R::ports)
          .field("hop-interval", &R::hop_interval)
          .field("up", &R::up)
          .field("down", &R::down)
          .field("password", &R::password)
          .field("obfs", &R::obfs)
          .field("obfs-password", &R::obfs_password)
          .field("sni", &R::sni)
          .field("ech-opts", &R::ech_opts)
          .field("skip-cert-verify", &R::skip_cert_verify)
          .field("fingerprint", &R::fingerprint)
          .field("certificate", &R::certificate)
          .field("private-key", &R::private_key)
          .field("alpn", &R::alpn)
          .field("cwnd", &R::cwnd)
          .field("udp-mtu", &R::udp_mtu)
          .field("initial-stream-receive-window", &R::initial_stream_receive_window)
          .field("max-stream-receive-window", &R::max_stream_receive_window)
          .field("initial-connection-receive-window", &R::initial_connection_receive_window)
          .field("max-connection-receive-window", &R::max_connection_receive_window)
          .leftover(&R::basic, &outbound::options::BasicOption::deserialize);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
