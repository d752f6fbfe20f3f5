// The record of a `type: tuic` entry: what the user wrote, unchecked; every
// number left out is 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/decode.hpp"
#include "outbound/options/basic_option.hpp"
#include "outbound/options/ech.hpp"

namespace vexa::outbound::tuic {

struct TuicOption {
  std::string name = {};
  std::string server = {};
  std::uint16_t port = 0;
  std::string token = {};  // version 4's credential
  std::string uuid = {};   // version 5's, parsed by the constructor
  std::string password = {};
  std::string ip = {};                  // the dial host when given
  std::int64_t heartbeat_interval = 0;  // milliseconds
  std::optional<std::vector<std::string>> alpn = {};
  bool reduce_rtt = false;
  std::int64_t request_timeout = 0;
  std::string udp_relay_mode = {};
  std::string congestion_controller = {};
  bool disable_sni = false;
  std::int64_t max_udp_relay_packet_size = 0;
  bool fast_open = false;
  std::int64_t max_open_streams = 0;
  std::int64_t cwnd = 0;
  bool skip_cert_verify = false;
  std::string fingerprint = {};
  std::string certificate = {};
  std::string private_key = {};
  std::int64_t recv_window_conn = 0;
  std::int64_t recv_window = 0;
  bool disable_mtu_discovery = false;
  std::int64_t max_datagram_frame_size = 0;
  std::string sni = {};
  std::optional<options::EchOptionsDto> ech_opts = {};
  bool udp_over_stream = false;
  std::int64_t udp_over_stream_version = 0;
  options::BasicOption basic = {};
};

}  // namespace vexa::outbound::tuic

template <>
struct vexa::config::Decode<vexa::outbound::tuic::TuicOption> {
  static Decoded<vexa::outbound::tuic::TuicOption> read(const Node& n, const DecodeContext& c);
};
