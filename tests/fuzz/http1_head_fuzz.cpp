// Fuzz target of the HTTP/1 head text layer: the input's lines parsed as a
// request line, a status line and header lines, and the whole as a head
// whose values are kept as sent. Any bytes parse or fail cleanly, and what
// parses writes out into a line that parses back to the same fields. The
// whole input is also scanned as a request head and an answer head, then
// what follows as a chunked body: in one piece and in small ones, with the
// same outcome either way.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "proto/http1/head.hpp"
#include "proto/http1/parse.hpp"
#include "proto/http1/uri.hpp"
#include "fuzz_check.hpp"

namespace {

namespace http1 = vexa::proto::http1;

using vexa::fuzz::check;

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

const std::string scanned_more = "(more)";

// The scanner's end over `text` handed in pieces of `piece` bytes: its
// kind, error and size, and the fields it holds when Done.
template <class Head>
std::string scanned(std::string_view text, std::size_t piece, Head& head) {
  http1::HeadScanner scanner(1 << 20);
  http1::HeadFacts facts;
  http1::HeadStep step;
  for (std::size_t at = 0; at < text.size() && step.kind == http1::HeadStep::Kind::NeedMore;) {
    at = std::min(text.size(), at + piece);
    step = scanner.scan(text.substr(0, at), head, facts);
  }
  if (step.kind == http1::HeadStep::Kind::NeedMore) return scanned_more;
  if (step.kind == http1::HeadStep::Kind::Failed) return std::string(http1::error_text(step.error));
  check(step.size <= text.size() && text.substr(0, step.size).ends_with("\r\n\r\n"));
  std::string out = "done " + std::to_string(step.size) + (facts.chunked ? " chunked" : "");
  for (const auto& [n, v] : head.headers) {
    check(http1::valid_field_name(n) && http1::valid_field_value(v));
    out += "\n" + n + ":" + v;
  }
  return out;
}

template <class Head>
std::size_t head_both_ways(std::string_view text, std::size_t piece) {
  Head whole_head, split_head;
  const std::string whole = scanned(text, text.size() + 1, whole_head);
  // Pieces may leave a head waiting for more (a blank line that came
  // before the start line could be read is not searched for again), but
  // never end it otherwise than whole.
  if (const std::string split = scanned(text, piece, split_head); split != scanned_more) check(split == whole);
  return whole.starts_with("done ") ? std::stoul(whole.substr(5)) : 0;
}

// A chunked body's payload and end, in pieces of `piece` bytes taken `room` at a time.
std::string decoded(std::string_view input, std::size_t piece, std::size_t room) {
  http1::HeadFacts facts;
  facts.chunked = true;
  http1::BodyDecoder body({http1::BodyFraming::Kind::Chunked}, facts);
  std::string pending, payload;
  std::size_t fed = 0;
  while (!body.done()) {
    const auto step = pending.empty() ? http1::BodyStep{} : body.step(pending, room);
    check(step.used <= pending.size() && step.data_size <= room && step.data_at + step.data_size <= step.used);
    payload.append(pending, step.data_at, step.data_size);
    pending.erase(0, step.used);
    if (step.error) return payload + "<" + std::string(http1::error_text(*step.error));
    if (step.used > 0) continue;
    if (fed == input.size()) {
      if (auto e = body.finish()) return payload + "<" + std::string(http1::error_text(*e));
      break;
    }
    pending.append(input.substr(fed, piece));
    fed = std::min(input.size(), fed + piece);
  }
  return payload + "+" + std::to_string(input.size() - fed + pending.size());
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
    if (first) start_line(line);
    else header_line(line, headers);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  const auto length = http1::declared_content_length(headers);
  check(length.kind == http1::DeclaredLength::Kind::Valid || length.value == 0);
  http1::remove_hop_by_hop_headers(headers);
  check(!headers.get("Connection") && !headers.get("Transfer-Encoding"));
  http1::HeaderList raw;
  http1::raw_header_lines(text, raw);
  for (const auto& [name, value] : raw)
    check(name.find("\r\n") == std::string::npos && value.find("\r\n") == std::string::npos);

  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 7;
  (void)head_both_ways<http1::RequestHead>(text, piece);
  const std::size_t body_at = head_both_ways<http1::ResponseHead>(text, piece);
  const auto body = text.substr(body_at);
  check(decoded(body, body.size() + 1, 1 << 20) == decoded(body, piece, piece));
  return 0;
}
