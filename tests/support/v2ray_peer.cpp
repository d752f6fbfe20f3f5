/*
 * Runs v2ray as a child process on a configuration written to the peer's own temporary directory,
 * and hands it out only once its port accepts connections. Its output goes to files there, so it
 * can be read while the process runs.
 */
#include "support/v2ray_peer.hpp"

#include <chrono>
#include <vector>

#include "support/nginx_peer.hpp"

namespace vexa::testing {

// Both settings arguments are pasted in as raw JSON and must be complete objects; `protocol` comes
// without quotes.
std::unique_ptr<V2rayPeer> V2rayPeer::start(const std::string& protocol, const std::string& settings,
                                            const std::string& stream_settings) {
  const auto program = find_program("v2ray");
  if (!program) return nullptr;
  std::unique_ptr<V2rayPeer> v(new V2rayPeer());
  v->port_ = free_tcp_port();
  write_file(v->dir_.file("config.json"), R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                                              std::to_string(v->port_) + R"(,"protocol":")" + protocol +
                                              R"(","settings":)" + settings + R"(,"streamSettings":)" +
                                              stream_settings + R"(}],"outbounds":[{"protocol":"freedom"}]})");
  v->process_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{*program, "-config", v->dir_.file("config.json")},
                                     v->dir_.file("out"), v->dir_.file("err"), std::string(), true);
  // Returning here destroys `v`, whose destructor stops the process.
  if (!wait_for_tcp_port(v->port_, std::chrono::seconds(10))) return nullptr;
  return v;
}

V2rayPeer::~V2rayPeer() {
  if (process_) process_->stop();
}

std::string V2rayPeer::output() const { return read_file(dir_.file("out")) + read_file(dir_.file("err")); }

// Members without the outer braces, so a caller can put others, such as the transport, beside
// them.
std::string v2ray_tls_settings(const TestCerts& certs) {
  return R"("security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + certs.cert() + R"(","keyFile":")" +
         certs.key() + R"("}]})";
}

}  // namespace vexa::testing
