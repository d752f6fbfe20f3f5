/*
 * Builds an HTTP request around the first bytes a client writes and finds the end of the HTTP head
 * that comes back. http_request splits the first write in two: the head part goes percent-escaped
 * into the path, the rest follows the blank line unchanged. The host and any replacement header
 * lines come from the settings by way of split_param and pick_host. ResponseHeadSkipper keeps its
 * match state between reads, so one object serves one connection's answer.
 */
#include "proto/ssr/obfs_http.hpp"

#include <optional>
#include <string>

namespace vexa::proto::ssr {

namespace {

constexpr std::size_t kHeadSpread = 64;  // the head part is h to h + 64 bytes
constexpr std::size_t kHeadOffset = 30;  // h is the IV length + 30
constexpr std::string_view kBoundaryAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kBoundaryLen = 32;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so replacing "\n" with "\r\n" does not find its
  // own output again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The hosts text and, after the first "#", the header lines that stand in
// for the browser's, their line ends made CR LF.
struct ParamParts {
  std::string_view hosts;
  std::optional<std::string> body;
};

// `hosts` is a view into `base`, which must outlive the result; the body is a copy because it is
// rewritten.
ParamParts split_param(const ObfsBase& base) {
  if (base.param.empty()) return {base.host, std::nullopt};
  const std::string_view param = base.param;
  const std::size_t hash = param.find('#');
  if (hash == std::string_view::npos) return {param, std::nullopt};
  std::string body(param.substr(hash + 1));
  replace_all(body, "\n", "\r\n");
  // This handles a backslash followed by the letter n. It runs second, since the line feeds it
  // inserts would otherwise be given another CR by the pass above.
  replace_all(body, "\\n", "\r\n");
  return {param.substr(0, hash), std::move(body)};
}

void append(base::Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

std::string_view pick_host(std::string_view hosts, const Draw& draw) {
  std::size_t pieces = 1;
  for (char c : hosts) pieces += c == ',' ? 1 : 0;
  // The draw counts the commas still to pass: for "a,b,c" a draw of 1 moves `begin` to 2 and
  // yields "b".
  std::size_t pick = pieces > 1 ? draw(pieces) : 0;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = hosts.find(',', begin);
    if (pick == 0 || end == std::string_view::npos) return hosts.substr(begin, end - begin);
    begin = end + 1;
    --pick;
  }
}

base::Bytes http_request(const ObfsBase& base, bool post, base::ConstByteSpan first, const Draw& draw) {
  const std::size_t head_min = base.iv_size + kHeadOffset;
  std::size_t head_len = first.size();
  // With a 16-byte IV head_min is 46: a write of up to 110 bytes goes into the path whole, a
  // longer one gives it 46 to 110 bytes.
  if (first.size() > head_min + kHeadSpread) head_len = head_min + draw(kHeadSpread + 1);
  const ParamParts parts = split_param(base);
  const std::string_view host = pick_host(parts.hosts, draw);

  static constexpr char kHex[] = "0123456789abcdef";
  base::Bytes out;
  out.reserve(512 + 3 * head_len + first.size());
  append(out, post ? "POST /" : "GET /");
  for (std::uint8_t b : first.first(head_len)) {
    const char escaped[3] = {'%', kHex[b >> 4], kHex[b & 15]};
    append(out, std::string_view(escaped, 3));
  }
  append(out, " HTTP/1.1\r\nHost: ");
  append(out, host);
  if (base.port != 80) append(out, ":" + std::to_string(base.port));
  append(out, "\r\n");
  if (parts.body) {
    append(out, *parts.body);
    // Ends the last custom line and adds the blank line, so the text in `param` need not bring its
    // own.
    append(out, "\r\n\r\n");
  } else {
    append(out, "User-Agent: ");
    append(out, kUserAgents[draw(kUserAgentCount)]);
    append(out,
           "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
           "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n");
    if (post) {
      append(out, "Content-Type: multipart/form-data; boundary=");
      for (std::size_t i = 0; i < kBoundaryLen; ++i) out.push_back(kBoundaryAlphabet[draw(kBoundaryAlphabet.size())]);
      append(out, "\r\n");
    }
    append(out, "DNT: 1\r\nConnection: keep-alive\r\n\r\n");
  }
  const base::ConstByteSpan tail = first.subspan(head_len);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

ResponseHeadSkipper::Fed ResponseHeadSkipper::feed(base::ConstByteSpan in) {
  static constexpr std::uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
  if (done_) return {Step::Done, 0};
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A head of exactly kHeadLimit bytes still passes. seen_ stays at the limit afterwards, so
    // further input is refused again.
    if (seen_ >= kHeadLimit) return {Step::TooLong, 0};
    ++seen_;
    const std::uint8_t b = in[i];
    if (b == kEnd[matched_]) ++matched_;
    else matched_ = b == '\r' ? 1 : 0;
    if (matched_ == 4) {
      done_ = true;
      return {Step::Done, i + 1};
    }
  }
  return {Step::NeedMore, 0};
}

}  // namespace vexa::proto::ssr
