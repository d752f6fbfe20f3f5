/*
 * Opens tunnels through an HTTP proxy with CONNECT. A dial reaches the server, sends the request
 * built by http_connect_request, reads the answer's head and checks it before handing the stream
 * on; a failure at a step ends the dial with that error. Reading goes through a PrefixedConn,
 * which keeps bytes received after the head so that they become the start of the tunnel. The
 * parsing helpers hold no state between calls and expect a complete head, as read_response_head
 * returns it.
 */
#include "outbound/http/http.hpp"

#include <algorithm>
#include <charconv>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "io/prefixed_conn.hpp"
#include "outbound/configured_base.hpp"
#include "proto/http1/head.hpp"
#include "stream/stream_io.hpp"

namespace vexa::outbound::http {

namespace {

namespace http1 = proto::http1;

constexpr std::size_t kMaxHead = 65536;
// One read of a CONNECT answer; heads are far shorter.
constexpr std::size_t kHeadChunk = 4096;

base::Result<> fail_text(std::string text) { return base::fail(base::BaseError::message(std::move(text))); }

std::string quoted_list(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::quoted(values[i]);
  }
  return out + "]";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The head's lines without their CR LF, each read as UTF-8 with invalid
// sequences replaced by U+FFFD.
std::vector<std::string> split_lines(std::string_view head) {
  // HTTP/1.1 200 OK followed by CR LF twice gives that line and then an empty one, which ends the
  // headers for check_connect_response; an empty head gives no lines.
  std::vector<std::string> lines;
  while (!head.empty()) {
    const auto lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(
        base::utf8_lossy(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())));
    if (lf == std::string_view::npos) break;
    head.remove_prefix(lf + 1);
  }
  return lines;
}

struct StatusLine {
  int major = 0;
  int minor = 0;
  int code = 0;
  // The code and reason together, as in 502 Bad Gateway.
  std::string text;
};

base::Result<StatusLine> parse_status_line(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos)
    return base::fail(base::BaseError::message("malformed HTTP response " + base::quoted(line)));
  const std::string_view proto = line.substr(0, space);
  std::string_view status = line.substr(space + 1);
  status = base::trim_front(status, " ");
  const std::string_view code_text = status.substr(0, status.find(' '));
  auto bad_code = [&] {
    return base::fail(base::BaseError::message("malformed HTTP status code " + base::quoted(code_text)));
  };
  // The length is checked with the sign still on: +20 passes as 20, while +200 is refused.
  if (code_text.size() != 3) return bad_code();
  std::string_view digits = code_text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int code = 0;
  for (const char c : digits) {
    if (!is_digit(c)) return bad_code();
    code = code * 10 + (c - '0');
  }
  // Only a zero may be negative: -00 reads as 0, -20 is refused.
  if (negative && code != 0) return bad_code();
  StatusLine out{.code = code, .text = std::string(status)};
  if (proto == "HTTP/1.1") {
    out.major = 1, out.minor = 1;
  } else if (proto == "HTTP/1.0") {
    out.major = 1, out.minor = 0;
  } else if (proto.size() == 8 && proto.starts_with("HTTP/") && proto[6] == '.' && is_digit(proto[5]) &&
             is_digit(proto[7])) {
    // The size was tested first, so indexes 5 and 7 exist: HTTP/2.0 gives major 2 and minor 0.
    out.major = proto[5] - '0', out.minor = proto[7] - '0';
  } else {
    return base::fail(base::BaseError::message("malformed HTTP version " + base::quoted(proto)));
  }
  return out;
}

}  // namespace

void set_header(HeaderList& headers, std::string_view name, std::string value) {
  // Names are compared byte for byte, and a replaced header keeps its place in the list.
  for (auto& [n, v] : headers) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string http_connect_request(std::string_view destination, const HttpSettings& settings) {
  HeaderList headers;
  set_header(headers, "Host", std::string(destination));
  set_header(headers, "User-Agent", "Go-http-client/1.1");
  set_header(headers, "Proxy-Connection", "Keep-Alive");
  // After the defaults, so a configured Host or User-Agent takes their place; the credentials
  // follow and in turn replace a configured Proxy-Authorization. They are sent only when both name
  // and password are non-empty.
  for (const auto& [name, value] : settings.headers) set_header(headers, name, value);
  if (!settings.username.empty() && !settings.password.empty())
    set_header(headers, "Proxy-Authorization",
               "Basic " + base::base64_encode(settings.username + ":" + settings.password));
  std::string out;
  http1::append_request_line(out, "CONNECT", destination, 1, 1);
  http1::append_headers(out, headers);
  return out.append("\r\n");
}

base::Result<> check_connect_response(std::string_view head) {
  // The headers are checked before the status code is judged, so a 200 with a bad Content-Length
  // is refused too.
  const auto lines = split_lines(head);
  if (lines.empty()) return fail_text("malformed HTTP response " + base::quoted(""));
  auto status = parse_status_line(lines[0]);
  if (!status) return base::fail(std::move(status.error()));
  std::vector<std::string> transfer_encodings;
  std::vector<std::string> content_lengths;
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    const std::string_view line = lines[i];
    // A continuation line is skipped, not joined to the header above it; directly after the status
    // line it has no header to continue and is refused.
    if (line.front() == ' ' || line.front() == '\t') {
      if (i == 1) return fail_text("malformed MIME header initial line: " + std::string(line));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail_text("malformed MIME header line: " + std::string(line));
    const std::string_view name = base::trim_latin1_space(line.substr(0, colon));
    const std::string_view value = base::trim_latin1_space(line.substr(colon + 1));
    if (base::ascii_iequals(name, "transfer-encoding")) transfer_encodings.emplace_back(value);
    else if (base::ascii_iequals(name, "content-length")) content_lengths.emplace_back(value);
  }
  // From HTTP/1.1 on, one transfer encoding is allowed and it must be chunked; in a 1.0 answer the
  // header is ignored.
  const bool at_least_11 = status->major > 1 || (status->major == 1 && status->minor >= 1);
  if (at_least_11 && !transfer_encodings.empty()) {
    if (transfer_encodings.size() > 1)
      return fail_text("too many transfer encodings: " + quoted_list(transfer_encodings));
    if (!base::ascii_iequals(transfer_encodings[0], "chunked"))
      return fail_text("unsupported transfer encoding: " + base::quoted(transfer_encodings[0]));
  }
  if (!content_lengths.empty()) {
    // Repeats with the same text are accepted: 5 and 5 pass, 5 and 05 do not.
    for (const auto& v : content_lengths)
      if (v != content_lengths[0])
        return fail_text("http: message cannot contain multiple Content-Length headers; got " +
                         quoted_list(content_lengths));
    const std::string& first = content_lengths[0];
    if (first.empty()) return fail_text("invalid empty Content-Length " + base::quoted(""));
    std::uint64_t n = 0;
    // Digits only, and below 2^63: 9223372036854775807 passes, 9223372036854775808 does not. A
    // value past 64 bits is caught by ec.
    const bool digits = std::ranges::all_of(first, is_digit);
    const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), n);
    if (!digits || ec != std::errc{} || end != first.data() + first.size() || n >= (std::uint64_t{1} << 63))
      return fail_text("bad Content-Length " + base::quoted(first));
  }
  switch (status->code) {
    case 200: return {};
    case 405: return fail_text("CONNECT method not allowed by proxy");
    case 407: return fail_text("HTTP need auth");
    default:
      // A 502 Bad Gateway is reported by its own text; codes below 500 without a case above, such
      // as 204 or 302, by number.
      if (status->code >= 500) return fail_text(status->text);
      return fail_text("can not connect remote err code: " + std::to_string(status->code));
  }
}

std::optional<std::size_t> response_head_length(std::string_view data, std::size_t from) {
  // The search resumes at from, but the tests look back up to two bytes, so an ending split
  // between reads is found. Starting at 1 or later keeps i - 1 in range. For A CR LF CR LF, the LF
  // at index 2 fails, the one at 4 follows CR and LF, and the length is 5.
  for (std::size_t i = data.find('\n', std::max<std::size_t>(from, 1)); i != std::string_view::npos;
       i = data.find('\n', i + 1)) {
    if (data[i - 1] == '\n') return i + 1;
    if (i >= 2 && data[i - 1] == '\r' && data[i - 2] == '\n') return i + 1;
  }
  return std::nullopt;
}

io::Task<base::Result<std::string>> read_response_head(io::PrefixedConn& conn, std::size_t chunk) {
  std::size_t scanned = 0;
  for (;;) {
    const std::string_view text(reinterpret_cast<const char*>(conn.unread().data()), conn.unread().size());
    if (auto len = response_head_length(text, scanned)) {
      // Copied out before consume, since text looks into the connection's buffer; what follows the
      // head stays unread there.
      std::string head(text.substr(0, *len));
      conn.consume(*len);
      co_return head;
    }
    // Never more than the largest head that may still end: the 65537th
    // byte may end it, any later one may not.
    if (text.size() > kMaxHead) co_return base::fail(base::BaseError::message("response header too large"));
    scanned = text.size();
    // At most 65536 bytes are held here, so the limit's side of the minimum is at least 1: with
    // 65000 held, it is 537.
    auto r = co_await conn.read_more(std::min(chunk, kMaxHead + 1 - text.size()));
    // A kernel stream reports the end as Eof, an in-memory one as a read of 0.
    if (!r && r.error().is(base::BaseError::Kind::Eof))
      co_return base::fail(base::BaseError::message("unexpected EOF"));
    if (!r) co_return base::fail(std::move(r.error()));
  }
}

base::Result<std::uint16_t> response_status(std::string_view head) {
  const auto lines = split_lines(head);
  // An empty head is parsed as an empty line and fails as a malformed response.
  auto status = parse_status_line(lines.empty() ? std::string() : lines[0]);
  if (!status) return base::fail(std::move(status.error()));
  return static_cast<std::uint16_t>(status->code);
}

io::Task<OutboundResult<OutboundConnPtr>> HttpOutbound::dial_context(Metadata metadata) {
  return dial_destination(metadata.remote_address());
}

io::Task<OutboundResult<OutboundConnPtr>> HttpOutbound::dial_destination(std::string destination) {
  auto stream = co_await dial_server(tls_ ? &*tls_ : nullptr);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto conn = std::make_unique<io::PrefixedConn>(std::move(*stream));
  // Named, because the span passed to write_all points into it until the write ends.
  const std::string request = http_connect_request(destination, settings_);
  if (auto w = co_await stream::write_all(
          *conn, base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
      !w)
    co_return outbound_fail(std::move(w.error()));
  // Proxies send their answer in one segment, sometimes with the first
  // tunnel bytes: a read takes the lot, and those bytes go on in front of
  // the tunnel.
  auto head = co_await read_response_head(*conn, kHeadChunk);
  if (!head) co_return outbound_fail(std::move(head.error()));
  if (auto checked = check_connect_response(*head); !checked) co_return outbound_fail(std::move(checked.error()));
  co_return ChainedConn::create(io::PrefixedConn::unwrap(std::move(conn)), *this, base_.runtime);
}

io::Task<OutboundResult<OutboundPacketConnPtr>> HttpOutbound::listen_packet_context(Metadata) {
  // CONNECT carries a stream, so packet sessions are refused at once.
  co_return outbound_fail(base::BaseError::not_support());
}

base::Result<OutboundAdapterPtr> build_http(HttpOption option, const options::BuildContext& ctx) {
  auto tls = options::proxy_server_tls(option, options::TlsOwner::Http, option.sni, ctx);
  if (!tls) return base::fail(std::move(tls.error()));
  // Needs the option whole, so it runs before the moves below.
  std::string addr = options::proxy_server_addr(option);
  auto base = configured_base(AdapterType::Http, option.basic, ctx, std::move(option.name), std::move(addr), false);
  return std::make_shared<HttpOutbound>(
      std::move(base), HttpSettings{std::move(option.username), std::move(option.password), std::move(option.headers)},
      std::move(*tls));
}

}  // namespace vexa::outbound::http
