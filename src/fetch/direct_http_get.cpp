/*
 * Carries out one HTTP GET: it parses the URL, picks a proxy, dials, adds TLS where needed, sends
 * the request and reads the answer, starting over on a new connection for each redirect. The
 * exchange coroutine holds that whole path; what surrounds it only decides how it is driven and
 * timed. A blocking get runs it on an event loop of its own, while fetch runs it as a child task
 * on the caller's executor. Both clients share it and differ only in the ExchangeMode they pass,
 * which fixes the proxy and selects the redirect rules. Failures come back as text in the result.
 */
#include "fetch/direct_http_get.hpp"

#include "base/base64.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "io/child_task.hpp"
#include "io/ext_io.hpp"
#include "io/runtime.hpp"
#include "proto/http1/head.hpp"
#include "rt/dialer.hpp"
#include "stream/http1_reader.hpp"
#include "stream/stream_io.hpp"

namespace vexa::fetch {

namespace {

using rt::HostLookupPtr;
using rt::RuntimeDialer;
using rt::RuntimeDialerOptions;
namespace asio = boost::asio;
namespace http1 = proto::http1;
using Outcome = std::expected<fetch::HttpGetResponse, std::string>;

// The hop count starts at 0 and a redirect is refused once it reaches 10, so ten redirects are
// followed, eleven requests are sent at most, and an eleventh redirect is an error.
constexpr int kMaxRedirects = 10;
// Bounds two heads: a proxy's answer to CONNECT, counted here, and the response head, for which
// the limit is handed to the reader.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// The size of the read buffer, and so the most body bytes one pass of the read loop handles.
constexpr std::size_t kChunk = 32 * 1024;

// Turns %XX into the byte it names and leaves everything else as it stands, so malformed input
// never fails: "p%40ss" becomes "p@ss", while "100%" and "%zz" come out unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      unsigned v = 0;
      const auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (ec == std::errc() && p == s.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// "user:password" as written in a URL, to a Basic credential.
std::string basic_credentials(std::string_view userinfo) {
  // The split is made at the first literal colon and before decoding, so an encoded colon stays
  // inside its part: "a%3Ab:c" is user "a:b" with password "c". Without a colon the whole text is
  // the user and the password is empty.
  const auto colon = userinfo.find(':');
  const std::string user = percent_decode(userinfo.substr(0, colon));
  const std::string pass = colon == std::string_view::npos ? "" : percent_decode(userinfo.substr(colon + 1));
  return "Basic " + base::base64_encode(user + ":" + pass);
}

// Host and port with the port always written, as dialling and CONNECT need it; IPv6 gets its
// brackets back, as in "[::1]:443".
std::string authority(const HttpUrl& url) {
  std::string host = url.ipv6_literal ? "[" + url.host + "]" : url.host;
  return host + ":" + std::to_string(url.port);
}

// Unlike authority, leaves out the port when it is the scheme's default: http on 80 gives
// "example.com", but http on 443 gives "example.com:443". url_text and the absolute target sent to
// a proxy use the same form.
std::string host_header(const HttpUrl& url) {
  std::string host = url.ipv6_literal ? "[" + url.host + "]" : url.host;
  const bool default_port = (url.scheme == "http" && url.port == 80) || (url.scheme == "https" && url.port == 443);
  return default_port ? host : host + ":" + std::to_string(url.port);
}

// Puts the common prefix on an error. The helpers that exchange calls for a head, a connection,
// TLS or a tunnel have already applied it, so exchange passes their errors on as they are and
// wraps only those of the URL and proxy parsers and of the stream itself.
std::string fail_get(std::string_view why) { return "http get: " + std::string(why); }

// The request head for one hop; an unusable header fails it.
std::expected<std::string, std::string> request_head(const HttpUrl& url, const fetch::HeaderList& headers,
                                                     const HttpUrl* proxy) {
  // Through a proxy the target is the absolute URL, without credentials.
  const std::string target = proxy ? url.scheme + "://" + host_header(url) + url.target : url.target;
  std::string head;
  http1::append_request_line(head, "GET", target, 1, 1);
  http1::append_header(head, "Host", host_header(url));
  bool agent = false, accept = false;
  for (const auto& [name, value] : headers) {
    // Each pair is tested before it is appended, and the first one refused discards the whole
    // head, so a bad header is never sent in part.
    if (!http1::valid_field_name(name)) return std::unexpected(fail_get("invalid HTTP header name: " + name));
    if (!http1::valid_field_value(value)) return std::unexpected(fail_get("invalid HTTP header value for " + name));
    agent = agent || base::ascii_iequals(name, "user-agent");
    accept = accept || base::ascii_iequals(name, "accept");
    http1::append_header(head, name, value);
  }
  // Accept and User-Agent are defaults: each is added only if the caller's list had no such name,
  // compared without regard to case.
  if (!accept) http1::append_header(head, "Accept", "*/*");
  if (!agent) http1::append_header(head, "User-Agent", "pelzan");
  if (!url.userinfo.empty()) http1::append_header(head, "Authorization", basic_credentials(url.userinfo));
  if (proxy && !proxy->userinfo.empty())
    http1::append_header(head, "Proxy-Authorization", basic_credentials(proxy->userinfo));
  // Every hop dials a connection of its own and none is used again, so the server is told to close
  // it after the answer.
  http1::append_header(head, "Connection", "close");
  head += "\r\n";
  return head;
}

// Other 3xx codes, such as 300 and 304, are not followed and are returned as ordinary answers.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Response headers as pairs: lower-case names, every value of a name
// together in arrival order, names in the order they first came.
fetch::HeaderList header_pairs(fetch::HeaderList fields) {
  http1::group_repeats(fields);
  for (auto& [name, value] : fields) {
    name = base::ascii_lower(name);
    value = base::utf8_lossy(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
  }
  return fields;
}

// A variable set to the empty string counts as unset, so an empty HTTPS_PROXY does not switch the
// proxy off: the lookup goes on to the next name.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool in_prefix(const base::IpAddr& ip, const base::IpAddr& net, unsigned bits) {
  if (ip.is_v4() != net.is_v4()) return false;
  const std::uint8_t* a = ip.v6_bytes().data();
  const std::uint8_t* b = net.v6_bytes().data();
  const unsigned width = ip.is_v4() ? 32 : 128;
  if (bits > width) return false;
  for (unsigned i = 0; i < bits / 8; ++i)
    if (a[i] != b[i]) return false;
  if (const unsigned rest = bits % 8; rest != 0) {
    // Compares only the leading bits of a partly covered byte. With bits = 20 two whole bytes are
    // compared above, the rest is 4, and the mask is 0xFF << 4 cut to one byte, 0xF0.
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    if ((a[bits / 8] & mask) != (b[bits / 8] & mask)) return false;
  }
  return true;
}

// Whether NO_PROXY (or no_proxy) exempts the host: "*", an address, an
// address block, or a domain with everything below it.
bool exempt_from_proxy(const HttpUrl& url) {
  auto list = env("NO_PROXY");
  if (!list) list = env("no_proxy");
  if (!list) return false;
  // Decides how every entry is read: for an address host the entries other than "*" are tried only
  // as addresses or blocks, for a named host only as domains. The name is not resolved, so a block
  // never exempts a host given by name.
  const auto ip = base::IpAddr::parse(url.host);
  std::string_view rest = *list;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    entry = base::trim(entry, " ");
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (ip) {
      const auto slash = entry.find('/');
      const auto net = base::IpAddr::parse(entry.substr(0, slash));
      if (!net) continue;
      unsigned bits = net->is_v4() ? 32 : 128;
      if (slash != std::string_view::npos) {
        const auto digits = entry.substr(slash + 1);
        const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        // A prefix length that is not wholly a number drops the entry, rather than letting it fall
        // back to a match on the full address.
        if (ec != std::errc() || p != digits.data() + digits.size()) continue;
      }
      if (in_prefix(*ip, *net, bits)) return true;
      continue;
    }
    if (entry.front() == '.') entry.remove_prefix(1);
    const std::string domain = base::ascii_lower(entry);
    // The dot put before the domain keeps the match on label borders: "example.com" covers itself
    // and "api.example.com" but not "badexample.com". A leading dot was removed above, so
    // ".example.com" means the same. The URL's host is already lower case from parse_http_url.
    if (url.host == domain || (url.host.size() > domain.size() && url.host.ends_with("." + domain))) return true;
  }
  return false;
}

// The proxy the environment names for the URL, if any: HTTP_PROXY /
// http_proxy for http, HTTPS_PROXY / https_proxy for https, then ALL_PROXY /
// all_proxy. The upper-case HTTP_PROXY is not trusted inside a CGI request,
// where a client's "Proxy:" header arrives under that name.
std::expected<std::optional<HttpUrl>, std::string> environment_proxy(const HttpUrl& url) {
  std::optional<std::string> text;
  if (url.scheme == "https") {
    text = env("HTTPS_PROXY");
    if (!text) text = env("https_proxy");
  } else {
    if (!env("REQUEST_METHOD")) text = env("HTTP_PROXY");
    if (!text) text = env("http_proxy");
  }
  if (!text) text = env("ALL_PROXY");
  if (!text) text = env("all_proxy");
  if (!text || exempt_from_proxy(url)) return std::optional<HttpUrl>();
  const std::string full = text->find("://") == std::string::npos ? "http://" + *text : *text;
  auto proxy = parse_http_url(full);
  if (!proxy) return std::unexpected("invalid proxy " + *text + ": " + proxy.error());
  // Only a proxy fixed at construction may be an https one; from the environment any scheme but
  // http is an error, not a reason to connect directly.
  if (proxy->scheme != "http") return std::unexpected("unsupported proxy scheme: " + proxy->scheme);
  return std::optional<HttpUrl>(std::move(*proxy));
}

// Asks the proxy on `conn` for a tunnel to the URL's host and port. The
// answer head is read byte by byte so that nothing after it is taken from
// the stream the TLS session will run on.
io::Task<std::expected<void, std::string>> open_tunnel(io::StreamConn& conn, const HttpUrl& url, const HttpUrl& proxy) {
  std::string head;
  // The request names the origin, in the request line and in Host alike, while the connection
  // leads to the proxy. The proxy's credentials go here, so they are not part of the request later
  // sent through the tunnel.
  http1::append_request_line(head, "CONNECT", authority(url), 1, 1);
  http1::append_header(head, "Host", authority(url));
  if (!proxy.userinfo.empty()) http1::append_header(head, "Proxy-Authorization", basic_credentials(proxy.userinfo));
  head += "\r\n";
  io::ConstByteSpan rest(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
  while (!rest.empty()) {
    // A write may take only part of the bytes, so the loop carries on from where the last one
    // ended.
    auto n = co_await conn.write(rest);
    if (!n) co_return std::unexpected(fail_get(n.error().message()));
    rest = rest.subspan(*n);
  }
  std::string answer;
  std::uint8_t byte = 0;
  while (!answer.ends_with("\r\n\r\n")) {
    // Tested before each read, so a proxy that never ends its head is given up after 64 KiB.
    if (answer.size() >= kHeaderLimit) co_return std::unexpected(fail_get("proxy answer head too long"));
    auto n = co_await conn.read({&byte, 1});
    if (!n) co_return std::unexpected(fail_get(n.error().message()));
    if (*n == 0) co_return std::unexpected(fail_get("proxy closed the connection"));
    answer.push_back(static_cast<char>(byte));
  }
  // "HTTP/1.x 200 ..."
  const auto space = answer.find(' ');
  // Only status 200 opens the tunnel. The error quotes the first line of the answer, up to its
  // carriage return.
  if (!answer.starts_with("HTTP/1.") || space == std::string::npos || answer.compare(space + 1, 3, "200") != 0)
    co_return std::unexpected(fail_get("proxy refused the tunnel: " + answer.substr(0, answer.find('\r'))));
  co_return std::expected<void, std::string>{};
}

// Whether a Location value may be followed as the download proxy's loop
// follows them: printable ASCII and tabs only.
bool followable_location(std::string_view location) {
  // A space or tab passes here, but resolve_location still refuses one in the path or query; both
  // refusals have the same effect in exchange, which then returns the redirect itself as the
  // answer.
  return std::all_of(location.begin(), location.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

bool same_origin(const HttpUrl& a, const HttpUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// The user information is left out, which is what lets adjust_for_redirect use the result as a
// Referer.
std::string url_text(const HttpUrl& url) { return url.scheme + "://" + host_header(url) + url.target; }

void drop_headers(fetch::HeaderList& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    for (std::string_view name : names)
      if (base::ascii_iequals(h.first, name)) return true;
    return false;
  });
}

// The headers of the next hop of the download proxy's loop: credentials
// only for the origin they were written for, and a Referer naming where
// the redirect came from, except from https down to http.
void adjust_for_redirect(fetch::HeaderList& headers, const HttpUrl& from, const HttpUrl& to) {
  if (!same_origin(from, to))
    drop_headers(headers, {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"});
  // request_head writes an Authorization from the URL's user information, so one carried in the
  // list would be sent beside it.
  if (!to.userinfo.empty()) drop_headers(headers, {"authorization"});
  // The old Referer goes before the scheme test, so a step from https down to http sends none at
  // all, not even the caller's own.
  drop_headers(headers, {"referer"});
  if (from.scheme == "https" && to.scheme == "http") return;
  // The URL kept no fragment, and its credentials stay out of the header.
  const std::string referer = url_text(from);
  if (http1::valid_field_value(referer)) headers.emplace_back("Referer", referer);
}

// How the exchange runs: through a fixed proxy (none: the environment's),
// and whether the download proxy's redirect rules hold.
struct ExchangeMode {
  std::optional<HttpUrl> proxy;
  bool download_proxy = false;
};

// The connection a hop's request goes out on: to the proxy or to the
// origin.
io::Task<std::expected<io::StreamConnPtr, std::string>> dial_hop(RuntimeDialer& dialer, const HttpUrl& target) {
  // Named: a temporary in a co_await expression may be destroyed twice.
  std::string network = "tcp", address = authority(target);
  auto conn = co_await dialer.dial_context(std::move(network), std::move(address));
  if (!conn) co_return std::unexpected(fail_get(conn.error()->message()));
  co_return std::move(*conn);
}

// Wraps a connection in TLS to `peer` and gives back the wrapped one; the plain one is moved in
// and must not be used afterwards. For an https URL behind an https proxy it runs twice on the
// same connection, first for the proxy and then, inside the tunnel, for the origin.
io::Task<std::expected<io::StreamConnPtr, std::string>> secure(io::StreamConnPtr conn, const HttpUrl& peer,
                                                               const tls::TlsStreamConnectorPtr& tls) {
  // No ALPN: servers then speak HTTP/1.1, the only version read here.
  std::string name = peer.host;
  std::vector<std::string> alpn;
  auto secured = co_await tls->connect(std::move(conn), std::move(name), std::move(alpn), false);
  if (!secured) co_return std::unexpected(fail_get(secured.error()->message()));
  co_return std::move(*secured);
}

// Runs hops until an answer is not a redirect to follow. `request` and `mode` are held by
// reference across every suspension, so both must outlive the task, as must the sink the request
// points to.
io::Task<Outcome> exchange(const fetch::HttpGetRequest& request, HostLookupPtr lookup, tls::TlsStreamConnectorPtr tls,
                           const ExchangeMode& mode) {
  const std::optional<HttpUrl>& fixed_proxy = mode.proxy;
  auto url = parse_http_url(request.url);
  if (!url) co_return std::unexpected(fail_get(url.error()));
  RuntimeDialer dialer(nullptr, RuntimeDialerOptions{}, std::move(lookup));
  // A copy, because redirects remove and add headers while the request is const; what one hop
  // drops stays dropped for all later ones.
  fetch::HeaderList headers = request.headers;
  for (int hop = 0;; ++hop) {
    const bool https = url->scheme == "https";
    // Checked on every pass, since a redirect may have changed the scheme.
    if (!https && url->scheme != "http") co_return std::unexpected(fail_get("unsupported URL scheme: " + url->scheme));
    if (https && !tls) co_return std::unexpected(fail_get("https downloads need a TLS connector"));
    // The environment is asked again for every hop, so a redirect to another scheme or to a host
    // in NO_PROXY may change the route. A fixed proxy skips that lookup, and NO_PROXY with it.
    auto proxy =
        fixed_proxy ? std::expected<std::optional<HttpUrl>, std::string>(fixed_proxy) : environment_proxy(*url);
    if (!proxy) co_return std::unexpected(fail_get(proxy.error()));
    const bool tls_proxy = *proxy && (*proxy)->scheme == "https" && fixed_proxy;
    if (*proxy && (*proxy)->scheme != "http" && !tls_proxy)
      co_return std::unexpected(fail_get("unsupported proxy scheme: " + (*proxy)->scheme));
    if (tls_proxy && !tls) co_return std::unexpected(fail_get("an https proxy needs a TLS connector"));
    // An https URL reaches its proxy through a tunnel, so the request
    // itself is the one sent to the origin.
    const HttpUrl* forwarding = proxy->has_value() && !https ? &**proxy : nullptr;
    // Built before dialling, so an unusable header fails without opening a connection.
    auto head = request_head(*url, headers, forwarding);
    if (!head) co_return std::unexpected(std::move(head.error()));
    auto conn = co_await dial_hop(dialer, proxy->has_value() ? **proxy : *url);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    // The order of the layers matters: TLS to an https proxy comes first, then the CONNECT over
    // it, then TLS to the origin. The CONNECT and its credentials thus travel inside the proxy's
    // TLS session.
    if (tls_proxy) {
      conn = co_await secure(std::move(*conn), **proxy, tls);
      if (!conn) co_return std::unexpected(std::move(conn.error()));
    }
    if (https) {
      if (proxy->has_value()) {
        if (auto t = co_await open_tunnel(**conn, *url, **proxy); !t) co_return std::unexpected(std::move(t.error()));
      }
      conn = co_await secure(std::move(*conn), *url, tls);
      if (!conn) co_return std::unexpected(std::move(conn.error()));
    }
    {
      const auto bytes = base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(head->data()), head->size());
      if (auto w = co_await stream::write_all(**conn, bytes); !w)
        co_return std::unexpected(fail_get(io::into_io_error(w.error()).message()));
    }
    // The reader takes over the connection and lives for this pass only. Following a redirect
    // leaves the scope, so the redirect's body is not read and the next hop starts on a fresh
    // connection.
    stream::Http1ResponseReader reader(std::move(*conn), kHeaderLimit);
    auto answer = co_await reader.read_head(false);
    if (!answer) co_return std::unexpected(fail_get(answer.error().message()));
    const unsigned status = answer->status;
    if (mode.download_proxy && is_redirect(status)) {
      const auto* location = answer->headers.get("Location");
      auto next = location && followable_location(*location) ? resolve_location(*url, *location)
                                                             : std::expected<HttpUrl, std::string>(std::unexpected(""));
      // A missing, unfollowable or unparsable Location is no error under these rules: control
      // falls through and the redirect response is returned with its body. A well-formed Location
      // with another scheme does fail.
      if (next) {
        if (next->scheme != "http" && next->scheme != "https")
          co_return std::unexpected(fail_get("unsupported redirect scheme"));
        if (hop >= kMaxRedirects) co_return std::unexpected(fail_get("too many redirects"));
        // Must come before `url` is replaced: the old URL supplies the Referer and is the origin
        // the credentials are compared against.
        adjust_for_redirect(headers, *url, *next);
        url = std::move(next);
        continue;
      }
    } else if (is_redirect(status)) {
      // Without a Location the response is returned as the answer; one that does not parse is an
      // error here, unlike under the download proxy's rules.
      if (const auto* location = answer->headers.get("Location")) {
        if (hop >= kMaxRedirects) co_return std::unexpected(fail_get("too many redirects"));
        auto next = resolve_location(*url, *location);
        if (!next) co_return std::unexpected(fail_get(next.error()));
        // Credentials go only to the origin they were written for.
        if (next->host != url->host || next->port != url->port || next->scheme != url->scheme) {
          // A relative Location inherits the user information of the URL it came from and an
          // absolute one brings its own; across origins either is cleared, so request_head writes
          // no Authorization from it.
          next->userinfo.clear();
          std::erase_if(headers, [](const auto& h) {
            for (std::string_view name :
                 {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"})
              if (base::ascii_iequals(h.first, name)) return true;
            return false;
          });
        }
        url = std::move(next);
        continue;
      }
    }
    fetch::HttpGetResponse response;
    response.status = static_cast<std::uint16_t>(status);
    response.headers = header_pairs(std::move(answer->headers));
    std::vector<std::uint8_t> chunk(kChunk);
    // Never exceeds a non-zero size limit, since each piece is trimmed to what is left; the
    // unsigned subtraction below therefore cannot wrap.
    std::uint64_t kept = 0;
    while (reader.body_pending()) {
      auto n = co_await reader.read_body(chunk);
      if (!n) co_return std::unexpected("http body read: " + n.error().message());
      std::span<const std::uint8_t> piece(chunk.data(), *n);
      // Nothing past the limit is kept: the first byte beyond it is enough
      // to know that the body was cut.
      const bool over = request.size_limit != 0 && piece.size() > request.size_limit - kept;
      // With a limit of 100000 and full chunks of 32768, three chunks make 98304 and leave 1696,
      // so a fourth full chunk is cut to 1696. A body of exactly 100000 bytes is not marked as
      // cut.
      if (over) piece = piece.first(static_cast<std::size_t>(request.size_limit - kept));
      // With a sink the body goes there piece by piece and response.body stays empty. A failed
      // write ends the exchange with the sink's own error, after earlier pieces have already been
      // delivered.
      if (request.sink == nullptr) {
        response.body.insert(response.body.end(), piece.begin(), piece.end());
      } else if (!piece.empty()) {
        if (auto written = co_await request.sink->write(piece); !written)
          co_return std::unexpected(std::move(written.error()));
      }
      kept += piece.size();
      if (over) {
        // The rest is refused as well: the connection closes without
        // reading on through its release.
        (void)reader.conn().abort();
        response.cut = true;
        break;
      }
    }
    co_return response;
  }
}

// The download proxy's loop has one budget for all its hops.
std::string_view timed_out_text(const ExchangeMode& mode) {
  return mode.download_proxy ? "request timed out" : "operation timed out";
}

// The exchange on a loop of the calling thread, within the request's
// time limit.
Outcome run_blocking(const fetch::HttpGetRequest& request, HostLookupPtr lookup, tls::TlsStreamConnectorPtr tls,
                     const ExchangeMode& mode);

// The end of one limited exchange, shared with the limit's wait, which may
// complete after the exchange has returned; both run on the task's strand.
struct ExchangeLimit {
  // Points into the coroutine frame of exchange_within, so it is cleared as soon as the child has
  // been joined; the timer's handler tests it before use.
  io::ChildTaskBase* running = nullptr;
  // Set by the timer alone, which is how a time-out is told from other ways the child may have
  // been ended.
  bool passed = false;
};

// The exchange as a child task that the time limit and an abort of the
// caller both end for real: its connection goes with it.
io::Task<Outcome> exchange_within(const fetch::HttpGetRequest& request, HostLookupPtr lookup,
                                  tls::TlsStreamConnectorPtr tls, const ExchangeMode& mode) {
  const auto state = co_await asio::this_coro::cancellation_state;
  io::throw_if_cancelled(state);
  const auto ex = co_await asio::this_coro::executor;
  // Named: a temporary in a co_await expression may be destroyed twice.
  auto work = exchange(request, std::move(lookup), std::move(tls), mode);
  io::ChildTask<Outcome> running(ex, std::move(work));
  auto limit = std::make_shared<ExchangeLimit>();
  limit->running = &running;
  asio::steady_timer timer(ex);
  // A timeout of zero or less means no limit: the timer is then given the longest duration.
  io::expire_after_or_never(timer, request.timeout.count() > 0 ? request.timeout : io::Duration::max());
  timer.async_wait([limit](boost::system::error_code ec) {
    // An error code means the wait was cancelled, which is the normal end when the exchange
    // finishes first.
    if (ec) return;
    limit->passed = true;
    if (limit->running) limit->running->abort();
  });
  co_await running.join();
  // Cancelling does not recall a handler already queued with success. Clearing the pointer first
  // means such a late handler finds nothing to abort, and its shared pointer keeps the state alive
  // until it has run.
  limit->running = nullptr;
  timer.cancel();
  // The caller's own cancellation is reported ahead of a time-out. If the limit passed while the
  // child was finishing, the time-out wins and the child's result is dropped.
  io::throw_if_cancelled(state);
  if (limit->passed) co_return std::unexpected(fail_get(timed_out_text(mode)));
  // Stands as the result if take_result throws, so an exception from the child becomes an error
  // value here.
  Outcome out = std::unexpected(fail_get("aborted"));
  try {
    out = running.take_result();
  } catch (...) {
  }
  co_return out;
}

}  // namespace

std::expected<HttpUrl, std::string> parse_http_url(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return std::unexpected("relative URL without a base: " + std::string(text));
  HttpUrl url;
  url.scheme = base::ascii_lower(text.substr(0, sep));
  for (char c : url.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return std::unexpected("invalid URL scheme: " + std::string(text.substr(0, sep)));
  std::string_view rest = text.substr(sep + 3);
  // The fragment is cut off first, so a "/", "?" or "@" inside it cannot affect the later splits.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto path_at = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, path_at);
  std::string target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  // A query straight after the host gets the missing slash, so the target starts with "/" in every
  // case, which resolve_location relies on.
  if (target.front() == '?') target.insert(target.begin(), '/');
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::unexpected("invalid character in URL path");
  url.target = std::move(target);
  // The last "@" divides, so a password may hold an unencoded one: "u:p@ss@host" has the user
  // information "u:p@ss".
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(auth.substr(0, at));
    auth = auth.substr(at + 1);
  }
  std::string_view port_text;
  if (auth.starts_with('[')) {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address in URL");
    url.host = std::string(auth.substr(1, close - 1));
    url.ipv6_literal = true;
    const auto after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("invalid URL authority");
      port_text = after.substr(1);
    }
  } else {
    const auto colon = auth.rfind(':');
    // With no colon the position is npos and the whole text is the host.
    url.host = base::ascii_lower(auth.substr(0, colon));
    if (colon != std::string_view::npos) port_text = auth.substr(colon + 1);
  }
  if (url.host.empty()) return std::unexpected("empty host in URL");
  for (char c : url.host)
    if (static_cast<unsigned char>(c) <= 0x20 || std::string_view("/\\@#?%<>^|").find(c) != std::string_view::npos)
      return std::unexpected("invalid host in URL: " + url.host);
  if (!port_text.empty()) {
    unsigned v = 0;
    const auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
    // Needs every character to be a digit and the value to fit 16 bits, so the cast below loses
    // nothing.
    if (ec != std::errc() || p != port_text.data() + port_text.size() || v > 65535)
      return std::unexpected("invalid port number in URL");
    url.port = static_cast<std::uint16_t>(v);
  } else if (url.scheme == "http") {
    url.port = 80;
  } else if (url.scheme == "https") {
    url.port = 443;
  }
  return url;
}

std::expected<HttpUrl, std::string> resolve_location(const HttpUrl& base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return parse_http_url(location);
  if (location.starts_with("//")) return parse_http_url(base.scheme + ":" + std::string(location));
  // Starting from a copy keeps scheme, host, port and user information for a Location that names
  // only a path or query.
  HttpUrl next = base;
  if (location.starts_with('/')) {
    next.target = std::string(location);
  } else if (location.starts_with('?')) {
    // Keeps the path and replaces the query: "/a/b?x=1" with "?y=2" gives "/a/b?y=2".
    next.target = base.target.substr(0, base.target.find('?')) + std::string(location);
  } else {
    const std::string path = base.target.substr(0, base.target.find('?'));
    // Replaces what follows the last slash of the path: "/a/b?x=1" with "c" gives "/a/c". The
    // query is removed first, since a slash inside it would otherwise be taken for the last one.
    next.target = path.substr(0, path.rfind('/') + 1) + std::string(location);
  }
  // Cut before the character check, so a space in the fragment does not refuse the redirect.
  if (const auto hash = next.target.find('#'); hash != std::string::npos) next.target.resize(hash);
  for (char c : next.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return std::unexpected("invalid character in redirect location");
  return next;
}

namespace {

Outcome run_blocking(const fetch::HttpGetRequest& request, HostLookupPtr lookup, tls::TlsStreamConnectorPtr tls,
                     const ExchangeMode& mode) {
  asio::io_context ioc;
  asio::cancellation_signal cancel;
  // Stays empty until the completion handler runs. The handler runs inside the loop's run calls on
  // this same thread, so no lock is needed.
  std::optional<Outcome> out;
  asio::co_spawn(ioc, exchange(request, std::move(lookup), std::move(tls), mode),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, Outcome result) {
                   if (error) {
                     out = std::unexpected(fail_get("aborted"));
                   } else {
                     out = std::move(result);
                   }
                 }));
  if (request.timeout.count() > 0) {
    // Returns early once the exchange has finished and the loop has no work left; a timeout of
    // zero or less runs without a limit.
    ioc.run_for(request.timeout);
  } else {
    ioc.run();
  }
  if (!out) {
    // Out of time: the exchange is asked to unwind; whatever is still
    // waiting then goes with the loop (its connection and any name lookup
    // end with it).
    cancel.emit(asio::cancellation_type::terminal);
    // A loop that has stopped would return at once from another run, so it is restarted before the
    // short grace period. A result that arrives within those 50 ms is not used: the call reports
    // the time-out, at most about that much after the limit.
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(50));
    return std::unexpected(fail_get(timed_out_text(mode)));
  }
  return std::move(*out);
}

}  // namespace

// Runs on the caller's executor, so an abort of the calling task ends the request too, which the
// blocking get has no way to receive.
io::Task<fetch::HttpGetOutcome> DirectHttpGetClient::fetch(const fetch::HttpGetRequest& request) {
  co_return co_await exchange_within(request, lookup_, tls_, ExchangeMode{proxy_, false});
}

// Blocks the calling thread until the answer is complete or the time is up, so it does not belong
// on a thread that serves an event loop.
std::expected<fetch::HttpGetResponse, std::string> DirectHttpGetClient::get(const fetch::HttpGetRequest& request) {
  return run_blocking(request, lookup_, tls_, ExchangeMode{proxy_, false});
}

DownloadProxyHttpGetClient::DownloadProxyHttpGetClient(HttpUrl proxy, tls::TlsStreamConnectorPtr tls,
                                                       rt::HostLookupPtr lookup)
    : lookup_(std::move(lookup)), tls_(std::move(tls)), proxy_(std::move(proxy)) {}

// A scheme other than http and https is never usable, with or without a connector.
bool DownloadProxyHttpGetClient::usable() const {
  return proxy_.scheme == "http" || (proxy_.scheme == "https" && tls_);
}

io::Task<fetch::HttpGetOutcome> DownloadProxyHttpGetClient::fetch(const fetch::HttpGetRequest& request) {
  // Refused before anything is dialled, with the fixed text alone and without the prefix fail_get
  // adds.
  if (!usable()) co_return std::unexpected(std::string(kDownloadProxyUnusable));
  co_return co_await exchange_within(request, lookup_, tls_, ExchangeMode{proxy_, true});
}

std::expected<fetch::HttpGetResponse, std::string> DownloadProxyHttpGetClient::get(
    const fetch::HttpGetRequest& request) {
  // The same test as in fetch, so both entry points report a bad proxy setting with the same text.
  if (!usable()) return std::unexpected(std::string(kDownloadProxyUnusable));
  return run_blocking(request, lookup_, tls_, ExchangeMode{proxy_, true});
}

}  // namespace vexa::fetch
