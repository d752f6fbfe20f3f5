// The XHTTP carrier of the VLESS outbound: the request shaping of both
// sides, how each side's server is reached (TCP through the outbound's
// dialer, then TLS when configured), and the reuse pools when the entry
// sets reuse limits.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "h2/xhttp/dial.hpp"
#include "outbound/options/server_tls.hpp"
#include "rt/dialer.hpp"

namespace vexa::outbound::vless {

struct XhttpCarrier {
  h2::xhttp::Side upload;
  h2::xhttp::Connect main;  // the outbound's own server
  std::optional<h2::xhttp::DownloadSide> download;
  std::shared_ptr<h2::xhttp::ReuseManager> upload_pool;    // with reuse limits
  std::shared_ptr<h2::xhttp::ReuseManager> download_pool;  // with them and a download side
};

// A TCP stream to `addr`, inside TLS when `tls` is given; a refused dial
// or handshake reads "<addr> connect error: <cause>".
h2::xhttp::Connect tcp_tls_connect(rt::DialerPtr dialer, std::string addr, std::optional<options::ServerTls> tls);

// The carrier's stream; every failure names the server `addr` first.
io::Task<base::Result<io::StreamConnPtr>> dial_xhttp(const XhttpCarrier& carrier, const std::string& addr,
                                                     rt::RuntimeRandPtr rand);

}  // namespace vexa::outbound::vless
