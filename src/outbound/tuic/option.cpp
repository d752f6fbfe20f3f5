/*
 * Decodes a tuic config entry into a TuicOption by way of a table that pairs each key with a
 * member. The table fixes the accepted spelling of the keys and which of them are mandatory; what
 * the values mean is decided later by prepare_tuic. Keys not listed are passed on to the
 * BasicOption deserializer, which fills the basic member.
 */
#include "outbound/tuic/option.hpp"

#include "config/option_record.hpp"

namespace vexa::config {

using outbound::tuic::TuicOption;

// Stores numbers as given, without applying defaults: max-open-streams 50 arrives as 50 and
// becomes a limit of 51 only in prepare_tuic. A new option therefore needs a member in the record,
// a line in this table and its handling there; without the line, its key would be treated as a
// leftover.
Decoded<TuicOption> Decode<TuicOption>::read(const Node& node, const DecodeContext& ctx) {
  using R = TuicOption;
  // A function-local static, so it is initialized once, even when first calls race, and is
  // read-only afterwards. name, server and port are the required keys. token and uuid are both
  // optional at this stage, because refusing the one and parsing the other belongs to
  // prepare_tuic.
  static const OptionFields<R> fields = OptionFields<R>("TuicOption")
                                            .field("name", &R::name)
                                            .required()
                                            .field("server", &R::server)
                                            .required()
                                            .field("port", &R::port)
                                            .required()
                                            .field("token", &R::token)
                                            .field("uuid", &R::uuid)
                                            .field("password", &R::password)
                                            .field("ip", &R::ip)
                                            .field("heartbeat-interval", &R::heartbeat_interval)
                                            .field("alpn", &R::alpn)
                                            .field("reduce-rtt", &R::reduce_rtt)
                                            .field("request-timeout", &R::request_timeout)
                                            .field("udp-relay-mode", &R::udp_relay_mode)
                                            .field("congestion-controller", &R::congestion_controller)
                                            .field("disable-sni", &R::disable_sni)
                                            .field("max-udp-relay-packet-size", &R::max_udp_relay_packet_size)
                                            .field("fast-open", &R::fast_open)
                                            .field("max-open-streams", &R::max_open_streams)
                                            .field("cwnd", &R::cwnd)
                                            .field("skip-cert-verify", &R::skip_cert_verify)
                                            .field("fingerprint", &R::fingerprint)
                                            .field("certificate", &R::certificate)
                                            .field("private-key", &R::private_key)
                                            .field("recv-window-conn", &R::recv_window_conn)
                                            .field("recv-window", &R::recv_window)
                                            .field("disable-mtu-discovery", &R::disable_mtu_discovery)
                                            .field("max-datagram-frame-size", &R::max_datagram_frame_size)
                                            .field("sni", &R::sni)
                                            .field("ech-opts", &R::ech_opts)
                                            .field("udp-over-stream", &R::udp_over_stream)
                                            .field("udp-over-stream-version", &R::udp_over_stream_version)
                                            .leftover(&R::basic, &outbound::options::BasicOption::deserialize);
  // The table keeps no state of the entry; node and context are handed in on each call, so entries
  // do not affect one another.
  return fields.read(node, ctx);
}

}  // namespace vexa::config
