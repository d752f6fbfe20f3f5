// The HTTP CONNECT outbound: one CONNECT request per dial to an HTTP proxy,
// whose 200 answer hands over the raw tunnel. TCP only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "io/prefixed_conn.hpp"
#include "outbound/conn.hpp"
#include "outbound/http/option.hpp"
#include "outbound/leaf.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/outbound.hpp"
#include "proto/http1/headers.hpp"
#include "stream/stream_io.hpp"

namespace vexa::outbound::http {

using proto::http1::HeaderList;

struct HttpSettings {
  std::string username;
  std::string password;
  HeaderList headers;  // as configured, in order
};

// Replaces the value of the entry whose name is byte-equal, else appends.
void set_header(HeaderList& headers, std::string_view name, std::string value);

// The whole CONNECT request for `destination` ("host:port"): Host,
// User-Agent and Proxy-Connection, the configured headers over them, then
// Basic credentials when both username and password are set.
std::string http_connect_request(std::string_view destination, const HttpSettings& settings);

// Judges a complete response head (the status line through the blank line)
// as a strict HTTP/1.1 reader would, then by its status: 200 passes.
base::Result<> check_connect_response(std::string_view head);

// Reads a response head up to and including its blank line (LF LF or
// LF CR LF) from `conn`, `chunk` bytes at most per read; whatever came
// after the blank line stays unread in `conn`, and with a chunk of 1 the
// stream beneath holds it still. A head not ended by its 65537th byte is "response
// header too large", an early end "unexpected EOF".
io::Task<base::Result<std::string>> read_response_head(io::PrefixedConn& conn, std::size_t chunk);
// The length of the head at the front of `data`, through the first blank
// line; none while no blank line has come. Line ends at `data[from]` or
// later are the only ones looked at (those before were looked at already).
std::optional<std::size_t> response_head_length(std::string_view data, std::size_t from);
// The status code of a head's status line, with the status-line texts of
// check_connect_response.
base::Result<std::uint16_t> response_status(std::string_view head);

class HttpOutbound final : public LeafAdapter {
 public:
  // With `tls` the connection to the server is wrapped in its TLS client.
  HttpOutbound(AdapterBase base, HttpSettings settings, std::optional<options::ServerTls> tls = std::nullopt)
      : LeafAdapter(std::move(base)), settings_(std::move(settings)), tls_(std::move(tls)) {}

  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) override;
  // "no support", at once.
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata metadata) override;

 private:
  io::Task<OutboundResult<OutboundConnPtr>> dial_destination(std::string destination);

  HttpSettings settings_;
  std::optional<options::ServerTls> tls_;
};

// HTTP never offers UDP. With `tls` the entry's TLS client is built here,
// once; without it the TLS keys are not looked at.
base::Result<OutboundAdapterPtr> build_http(HttpOption option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::http
