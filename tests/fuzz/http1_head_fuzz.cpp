// Fuzz target of the HTTP/1 head text layer: the input's lines parsed as a
// request line, a status line and header lines, and the whole as a head
// whose values are kept as sent. Any bytes parse or fail cleanly, and what
// parses writes out into a line that parses back to the same fields.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "proto/http1/head.hpp"
#include "proto/http1/uri.hpp"

namespace {

namespace http1 = vexa::proto::http1;

void check(bool ok) {
  if (!ok) std::abort();
}

void start_line(std::string_view line) {
  if (auto req = http1::parse_request_line(line)) {
    check(req->method.find(' ') == std::string::npos && req->target.find(' ') == std::string::npos);
    const std::string out = http1::serialize(*req);
    auto again = http1::parse_request_line(std::string_view(out).substr(0, out.find("\r\n")));
    check(again && again->method == req->method && again->target == req->target && again->major == req->major &&
          again->minor == req->minor);
    (void)http1::parse_absolute_uri(req->target);
    (void)http1::strip_default_http_port(req->target);
  }
  if (auto resp = http1::parse_status_line(line)) {
    const std::string out = http1::serialize(*resp);
    auto again = http1::parse_status_line(std::string_view(out).substr(0, out.find("\r\n")));
    check(again && again->status == resp->status && again->major == resp->major && again->minor == resp->minor);
    (void)http1::reason_phrase(resp->status);
  }
}

void header_line(std::string_view line, http1::HeaderList& headers) {
  auto header = http1::parse_header_line(line);
  if (!header) return;
  const auto& [name, value] = *header;
  check(vexa::base::trim(name) == name && vexa::base::trim(value) == value && name.find(':') == std::string::npos);
  std::string out;
  http1::append_header(out, name, value);
  auto again = http1::parse_header_line(std::string_view(out).substr(0, out.size() - 2));
  check(again && *again == *header);
  headers.push_back(std::move(*header));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  http1::HeaderList headers;
  std::string_view rest = text;
  for (bool first = true; !rest.empty(); first = false) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first)
      start_line(line);
    else
      header_line(line, headers);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  const auto length = http1::declared_content_length(headers);
  check(length.kind == http1::DeclaredLength::Kind::Valid || length.value == 0);
  http1::remove_hop_by_hop_headers(headers);
  check(!headers.get("Connection") && !headers.get("Transfer-Encoding"));
  http1::HeaderList raw;
  http1::raw_header_lines(text, raw);
  for (const auto& [name, value] : raw) check(name.find("\r\n") == std::string::npos && value.find("\r\n") == std::string::npos);
  return 0;
}
