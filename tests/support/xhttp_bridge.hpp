// An XHTTP server double started by a test: python3-h2 (HTTP/2 in the
// clear or over TLS) on one or two loopback listeners, each XHTTP stream (stream-one,
// stream-up, packet-up) relayed to one TCP connection to a target. A
// session's download and upload may reach different listeners, as with a
// download server of its own. It logs every connection and request head,
// so that a test can count connections and the streams on each. Stopped by
// its pid when the object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace vexa::testing {

struct XhttpBridgeOptions {
  std::uint16_t target_port = 0;  // on 127.0.0.1
  int listeners = 1;
  int stream_one_status = 200;  // a status outside 2xx ends the POST at once
  int download_status = 200;    // the answer to a download GET; not 200 ends it
  int upload_status = 200;      // the answer to a stream-up POST; not 200 ends it
  // PEM files: with both, the listeners speak TLS (ALPN h2); else h2c.
  std::string cert_file{}, key_file{};
};

struct XhttpStreamHead {
  int listener = 0;
  int connection = 0;  // numbered from 1 in the order of acceptance
  std::string method;
  std::string path;
  std::string authority;
  std::string content_type;
};

class XhttpBridge {
 public:
  // None when python3-h2 is missing or the double did not come up.
  static std::unique_ptr<XhttpBridge> start(const XhttpBridgeOptions& options);
  ~XhttpBridge();
  XhttpBridge(const XhttpBridge&) = delete;
  XhttpBridge& operator=(const XhttpBridge&) = delete;

  std::uint16_t port(int listener = 0) const { return ports_.at(static_cast<std::size_t>(listener)); }
  std::vector<XhttpStreamHead> streams() const;
  // Connections accepted on `listener`.
  std::size_t connections(int listener = 0) const;
  std::vector<std::string> problems() const;

 private:
  XhttpBridge() = default;

  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::vector<std::uint16_t> ports_;
};

}  // namespace vexa::testing
