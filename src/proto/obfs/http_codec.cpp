/*
 * Wraps the first payload in a WebSocket upgrade request and strips the response head from what
 * comes back. header_len and seal each build the request head afresh, so both must be given the
 * same payload length. A successful seal sets request_sent_, and later frames get no header. The
 * reading side keeps its own state: open scans until the response head is complete, sets
 * head_read_, and from then on hands its input through whole.
 */
#include "proto/obfs/http_codec.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/base64.hpp"
#include "proto/http1/head.hpp"

namespace vexa::proto::obfs {

std::string http_obfs_request_head(std::string_view host, std::uint16_t port, const HttpObfsDraw& draw,
                                   std::size_t body_len) {
  std::string out;
  out.reserve(160 + host.size());
  http1::append_request_line(out, "GET", "/", 1, 1);
  std::string host_value(host);
  if (port != 80) host_value += ":" + std::to_string(port);
  http1::append_header(out, "Host", host_value);
  http1::append_header(out, "User-Agent",
                       "curl/7." + std::to_string(draw.curl_minor) + "." + std::to_string(draw.curl_patch));
  if (body_len > 0) http1::append_header(out, "Content-Length", std::to_string(body_len));
  http1::append_header(out, "Connection", "Upgrade");
  http1::append_header(out, "Sec-Websocket-Key",
                       base::base64_encode(draw.key, base::Base64Alphabet::Url, base::Base64Padding::Padded));
  http1::append_header(out, "Upgrade", "websocket");
  out += "\r\n";
  return out;
}

HttpObfsCodec::HttpObfsCodec(std::string host, std::uint16_t port, HttpObfsDraw draw)
    : host_(std::move(host)), port_(port), draw_(draw) {}

// The head is built in full just to be measured, since its size moves with the digits of n: a
// Content-Length of 999 is one byte shorter than 1000, and an n of 0 drops that line.
std::size_t HttpObfsCodec::header_len(std::size_t n) const {
  if (request_sent_) return 0;
  return http_obfs_request_head(host_, port_, draw_, n).size();
}

base::Result<> HttpObfsCodec::seal(base::ByteSpan header, base::ByteSpan payload, base::ByteSpan) {
  if (request_sent_) return {};
  const std::string head = http_obfs_request_head(host_, port_, draw_, payload.size());
  if (head.size() != header.size()) return base::fail(base::BaseError::message("obfs http: head room mismatch"));
  std::copy(head.begin(), head.end(), header.begin());
  // Set only once the head is in place, so a failed seal leaves the request still pending.
  request_sent_ = true;
  return {};
}

base::Result<stream::Opened> HttpObfsCodec::open(base::ByteSpan in) {
  if (in.empty()) return stream::Opened{};
  if (head_read_) return stream::Opened{in.size(), 0, in.size()};
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  const http1::HeadStep step = scanner_.scan(text, head_, facts_);
  switch (step.kind) {
    case http1::HeadStep::Kind::NeedMore:
      if (in.size() >= kHttpObfsHeadLimit) return base::fail(base::BaseError::eof());
      return stream::Opened{};
    case http1::HeadStep::Kind::Failed:
      if (step.error == http1::ParseError::HeaderLimit) return base::fail(base::BaseError::eof());
      return base::fail(base::BaseError::message("obfs http: " + std::string(http1::error_text(step.error))));
    case http1::HeadStep::Kind::Done:
      if (step.size > kHttpObfsHeadLimit) return base::fail(base::BaseError::eof());
      break;
  }
  head_read_ = true;
  head_ = {};
  // Consumes the head alone and yields no payload; body bytes that arrived behind it stay in the
  // input for the next call.
  return stream::Opened{step.size, step.size, 0};
}

}  // namespace vexa::proto::obfs
