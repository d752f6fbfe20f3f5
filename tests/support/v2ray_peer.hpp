// Debian's v2ray as a black-box server for the interop tests: one inbound
// on a free loopback port and the freedom outbound, killed by PID when the
// test drops it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/tls_certs.hpp"

namespace vexa::testing {

class V2rayPeer {
 public:
  // An inbound of `protocol` ("vmess", "vless") with the given settings and
  // streamSettings objects. None when v2ray is missing or never listens.
  static std::unique_ptr<V2rayPeer> start(const std::string& protocol, const std::string& settings,
                                          const std::string& stream_settings);
  ~V2rayPeer();
  V2rayPeer(const V2rayPeer&) = delete;
  V2rayPeer& operator=(const V2rayPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // What v2ray wrote, both streams.
  std::string output() const;

 private:
  V2rayPeer() = default;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

// The streamSettings members that put the run's certificate behind TLS.
std::string v2ray_tls_settings(const TestCerts& certs);

}  // namespace vexa::testing
