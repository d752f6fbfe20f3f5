// One SOCKS5 UDP association on vexa's mixed port and one datagram through
// it to a UDP echo, as the UDP demos of the proxy entries run it.
#pragma once

#include <cstdint>
#include <string>

#include "inbound/inbound_fixture.hpp"
#include "interop/proxy_peers.hpp"
#include "support/bytes.hpp"

namespace vexa::tunnel::test {

// "echo <payload>" when the echo's answer comes back with the echo as its
// source, else what came (empty when nothing did). A few tries, for a
// server still starting.
inline std::string associate_and_echo(testing::AppliedVexa& vexa, std::uint16_t echo_port, const std::string& payload) {
  Client control(vexa.mixed_port());
  const auto associated = socks5_udp_associate(control);
  if (!associated) return associated.error();
  inbound::test::UdpClient udp;
  const std::string header = testing::byte_string({0, 0, 0, 1, 0x7F, 0, 0, 1}) + testing::port_bytes(echo_port);
  std::string got;
  for (int i = 0; i < 10 && got.empty(); ++i) {
    udp.send_to(*associated, header + payload);
    got = udp.receive();
  }
  if (got.starts_with(header)) return "echo " + got.substr(header.size());
  return got;
}

// One association held open for several datagrams to a UDP echo on
// 127.0.0.1.
class EchoAssociation {
 public:
  EchoAssociation(std::uint16_t mixed_port, std::uint16_t echo_port)
      : control_(mixed_port),
        header_(testing::byte_string({0, 0, 0, 1, 0x7F, 0, 0, 1}) + testing::port_bytes(echo_port)) {
    auto associated = socks5_udp_associate(control_);
    if (associated) relay_ = *associated;
    else error_ = associated.error();
  }
  // Empty once associated, else what went wrong.
  const std::string& error() const { return error_; }
  // The payload of the echo's answer (empty when none came from the echo).
  std::string exchange(const std::string& payload) const {
    udp_.send_to(relay_, header_ + payload);
    const std::string got = udp_.receive();
    return got.starts_with(header_) ? got.substr(header_.size()) : std::string();
  }

 private:
  Client control_;
  inbound::test::UdpClient udp_;
  std::string header_;
  std::uint16_t relay_ = 0;
  std::string error_;
};

}  // namespace vexa::tunnel::test
