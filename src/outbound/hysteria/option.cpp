/*
 * Maps the keys of a `type: hysteria` entry onto the members of HysteriaOption through a single
 * table of key names and member pointers. Decoding does not judge whether a value is supported: an
 * entry with `obfs` set can decode here and is refused later by prepare_hysteria. A new option
 * therefore needs a member in the record and a row in this table, and a decision in
 * prepare_hysteria on what to do with it.
 */
#include "outbound/hysteria/option.hpp"

#include "config/option_record.hpp"

namespace vexa::config {

using outbound::hysteria::HysteriaOption;

Decoded<HysteriaOption> Decode<HysteriaOption>::read(const Node& node, const DecodeContext& ctx) {
  using R = HysteriaOption;
  // Built once, on the first call, and reused for later entries. Each required() takes no key and
  // belongs to the field just before it, so a row inserted between the two would shift the
  // requirement to the wrong key. Five keys carry it: name, server, port, up and down. The numeric
  // speeds do not, as they only replace rates already given as text. The `basic` member has no key
  // of its own and is filled through BasicOption::deserialize.
  static const OptionFields<R> fields = OptionFields<R>("HysteriaOption")
                                            .field("name", &R::name)
                                            .required()
                                            .field("server", &R::server)
                                            .required()
                                            .field("port", &R::port)
                                            .required()
                                            .field("ports", &R::ports)
                                            .field("protocol", &R::protocol)
                                            .field("obfs-protocol", &R::obfs_protocol)
                                            .field("up", &R::up)
                                            .required()
                                            .field("up-speed", &R::up_speed)
                                            .field("down", &R::down)
                                            .required()
                                            .field("down-speed", &R::down_speed)
                                            .field("auth", &R::auth)
                                            .field("auth-str", &R::auth_str)
                                            .field("obfs", &R::obfs)
                                            .field("sni", &R::sni)
                                            .field("skip-cert-verify", &R::skip_cert_verify)
                                            .field("fingerprint", &R::fingerprint)
                                            .field("alpn", &R::alpn)
                                            .field("recv-window-conn", &R::recv_window_conn)
                                            .field("recv-window", &R::recv_window)
                                            .field("ech-opts", &R::ech_opts)
                                            .field("disable-mtu-discovery", &R::disable_mtu_discovery)
                                            .field("fast-open", &R::fast_open)
                                            .field("hop-interval", &R::hop_interval)
                                            .field("certificate", &R::certificate)
                                            .field("private-key", &R::private_key)
                                            .leftover(&R::basic, &outbound::options::BasicOption::deserialize);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
