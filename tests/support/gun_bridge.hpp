// A gun bridge started by a test: node's http2 over TLS on 127.0.0.1 that
// takes each POST to ".../Tun" as one gun stream and forwards its frames'
// payloads to a TCP target (and the target's bytes back as frames), for
// the gRPC transport against a server that has no gRPC of its own. Stopped
// by its pid when the object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace vexa::testing {

// One request head as the bridge received it.
struct GunStreamHead {
  std::string method;
  std::string path;
  std::string authority;
  std::string content_type;
  std::string user_agent;
  std::string te;
};

class GunBridge {
 public:
  // None when node is missing or the bridge did not come up. `cert` and
  // `key` are PEM files; the target is 127.0.0.1:`target_port`.
  static std::unique_ptr<GunBridge> start(const std::string& cert, const std::string& key, std::uint16_t target_port);
  ~GunBridge();
  GunBridge(const GunBridge&) = delete;
  GunBridge& operator=(const GunBridge&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<GunStreamHead> streams() const;
  // HTTP/2 connections accepted.
  std::size_t connections() const;
  // What the bridge found out of the format (a bad varint, a body ending
  // inside a frame) or could not do (the target refused): empty when all
  // went well.
  std::vector<std::string> problems() const;

 private:
  GunBridge() = default;

  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace vexa::testing
