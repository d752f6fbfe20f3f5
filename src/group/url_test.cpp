/*
 * Measures how long an outbound takes to answer an HTTP HEAD request. url_test_probe parses the
 * URL, fills in the destination and races exchange() against a timer. exchange() dials, adds TLS
 * for https, sends the request and reads the status, with an optional second round on the same
 * connection. Failures travel back as error values through each step.
 */
#include "group/url_test.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "outbound/conn.hpp"
#include "outbound/http/http.hpp"
#include "stream/stream_io.hpp"
#include "tls/codec/server_name.hpp"

namespace vexa::group {

namespace {

using outbound::http::read_response_head;
using outbound::http::response_status;

OutboundResult<ProbeResult> fail_text(std::string text) {
  return outbound_fail(base::BaseError::message(std::move(text)));
}

io::Task<OutboundResult<std::uint16_t>> round_trip(io::PrefixedConn& conn, const std::string& request) {
  // This is a view, not a copy: request must stay alive until the write completes, which the
  // caller's coroutine frame ensures.
  const base::ConstByteSpan bytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  if (auto w = co_await stream::write_all(conn, bytes); !w) co_return outbound_fail(std::move(w.error()));
  // A byte per read: a second request may follow on the same connection.
  auto head = co_await read_response_head(conn, 1);
  if (!head) co_return outbound_fail(std::move(head.error()));
  auto status = response_status(*head);
  if (!status) co_return outbound_fail(std::move(status.error()));
  co_return *status;
}

// Keeps the low 16 bits of the millisecond count, so 70000 ms would come out as 4464. The 30
// seconds of kMaxUrlTestLimit stay below the 65536 where this wraps. Negative durations give 0.
std::uint16_t millis(io::Duration d) {
  if (d < io::Duration::zero()) return 0;
  return static_cast<std::uint16_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count() & 0xFFFF);
}

io::Task<OutboundResult<ProbeResult>> exchange(OutboundAdapter& outbound, ProbeUrl url, Metadata metadata,
                                               bool unified_delay, io::RuntimePtr runtime,
                                               tls::TlsStreamConnectorPtr tls) {
  // The clock starts before the dial, so without unified delay the result covers dialling, the TLS
  // handshake and the first answer.
  io::Duration start = runtime->now();
  auto dialled = co_await outbound.dial_context(std::move(metadata));
  if (!dialled) co_return std::unexpected(std::move(dialled.error()));
  io::StreamConnPtr conn = std::move(*dialled);
  const std::string request = build_probe_request(url);
  if (url.scheme == "https") {
    // The name is checked before the connection is given to the TLS connector; up to that point
    // this function still owns it and closes it on failure.
    if (!tls::codec::parse_server_name(url.host)) {
      (void)conn->close();
      co_return fail_text("url_test: invalid SNI/ServerName " + url.host + ": " +
                          std::string(tls::codec::kInvalidServerName));
    }
    if (!tls) {
      (void)conn->close();
      co_return fail_text("url_test: no TLS client for https probes");
    }
    // Named: co_await temporaries.
    std::string server_name = url.host;
    std::vector<std::string> no_alpn;
    auto secured = co_await tls->connect(std::move(conn), std::move(server_name), std::move(no_alpn), false);
    if (!secured) co_return std::unexpected(std::move(secured.error()));
    conn = std::move(*secured);
  } else if (url.scheme != "http") {
    co_return fail_text("url_test: unsupported protocol scheme " + url.scheme);
  }
  io::PrefixedConn probe(std::move(conn));
  auto status = co_await round_trip(probe, request);
  if (!status) co_return std::unexpected(std::move(status.error()));
  // The second round runs on a connection already set up, so its time leaves out the dial and
  // handshake. If the first answer arrives at 300 ms and the second at 350 ms, the delay is about
  // 50 ms. A failed second round is not an error: the first status and the original start are
  // kept.
  if (unified_delay) {
    const io::Duration second_start = runtime->now();
    if (auto again = co_await round_trip(probe, request)) {
      status = again;
      start = second_start;
    }
  }
  co_return ProbeResult{*status, millis(runtime->now() - start)};
}

}  // namespace

base::Result<ProbeUrl> parse_probe_url(std::string_view url) {
  auto not_supported = [&] { return base::fail(base::BaseError::message(std::string(url) + " scheme not Support")); };
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return not_supported();
  ProbeUrl out;
  out.scheme = base::ascii_lower(url.substr(0, sep));
  const std::string_view rest = url.substr(sep + 3);
  const auto auth_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  tail = tail.substr(0, tail.find('#'));
  out.target = tail.empty() ? "/" : (tail.front() == '/' ? std::string(tail) : "/" + std::string(tail));
  // The last '@' separates the user information, so an earlier one stays part of it.
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) out.userinfo = std::string(authority.substr(0, at));
  const std::string_view host_header = at == std::string_view::npos ? authority : authority.substr(at + 1);
  out.host_header = std::string(host_header);
  std::string_view port;
  if (!host_header.empty() && host_header.front() == '[') {
    const auto close = host_header.find(']');
    // Without a closing bracket the text is kept whole as the host, and the port falls back to the
    // scheme's default.
    if (close == std::string_view::npos) {
      out.host = std::string(host_header);
    } else {
      out.host = std::string(host_header.substr(1, close - 1));
      if (close + 1 < host_header.size() && host_header[close + 1] == ':') port = host_header.substr(close + 2);
    }
  } else if (const auto colon = host_header.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(host_header.substr(0, colon));
    port = host_header.substr(colon + 1);
  } else {
    out.host = std::string(host_header);
  }
  if (port.empty()) {
    if (out.scheme == "http") out.port = "80";
    else if (out.scheme == "https") out.port = "443";
    else return not_supported();
  } else {
    out.port = std::string(port);
  }
  return out;
}

std::string build_probe_request(const ProbeUrl& url) {
  std::string out = "HEAD " + (url.target.empty() ? std::string("/") : url.target) + " HTTP/1.1\r\n";
  out += "Host: " + url.host_header;
  out += "\r\nUser-Agent: Go-http-client/1.1";
  out += "\r\nAccept-Encoding: gzip";
  if (url.userinfo) {
    const std::string& u = *url.userinfo;
    // Basic credentials are a name and password joined by a colon, so a bare "u" is encoded as
    // "u:".
    out += "\r\nAuthorization: Basic " + base::base64_encode(u.find(':') != std::string::npos ? u : u + ":");
  }
  return out + "\r\n\r\n";
}

// The outbound is held by reference across suspensions, so the caller must keep it alive until
// this task finishes.
io::Task<OutboundResult<ProbeResult>> url_test_probe(OutboundAdapter& outbound, std::string url, io::Duration limit,
                                                     bool unified_delay, io::RuntimePtr runtime,
                                                     tls::TlsStreamConnectorPtr tls) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto parsed = parse_probe_url(url);
  if (!parsed) co_return outbound_fail(std::move(parsed.error()));
  // The parser removed the brackets of an IPv6 literal; they are put back so that the port can be
  // told apart, as in "[::1]:443".
  const std::string address =
      (parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host) + ":" + parsed->port;
  Metadata metadata;
  if (auto set = metadata.set_remote_address(address); !set)
    co_return fail_text("url_test: bad remote address " + address + ": " + set.error());
  // Named: co_await temporaries.
  auto work = exchange(outbound, std::move(*parsed), std::move(metadata), unified_delay, runtime, std::move(tls));
  auto timer = runtime->sleep(limit);
  // The first side to finish cancels the other. Because exchange() returns failures as values, a
  // failed probe also ends the race at once, with index 0; index 1 means the timer won.
  auto outcome = co_await (std::move(work) || std::move(timer));
  if (outcome.index() == 1) co_return fail_text("url_test: probe exceeded timeout ([L-M7-URLTEST-TIMEOUT])");
  co_return std::move(std::get<0>(outcome));
}

}  // namespace vexa::group
