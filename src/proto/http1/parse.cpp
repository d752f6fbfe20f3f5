#include "proto/http1/parse.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "base/text.hpp"

namespace vexa::proto::http1 {

namespace {

// By ParseError.
constexpr std::array<std::string_view, 17> kErrorTexts = {
    "end of stream",
    "partial message",
    "header limit exceeded",
    "body limit exceeded",
    "bad line ending",
    "bad method",
    "bad target",
    "bad version",
    "bad status",
    "bad reason",
    "bad field",
    "bad value",
    "bad Content-Length",
    "bad Transfer-Encoding",
    "bad chunk",
    "bad chunk extension",
    "multiple Content-Length",
};
static_assert(kErrorTexts.size() == static_cast<std::size_t>(ParseError::MultipleContentLength) + 1);

constexpr std::string_view kBlankLine = "\r\n\r\n";
// Room made at once for the fields of a head: most have no more.
constexpr std::size_t kUsualFields = 16;

unsigned char byte_at(std::string_view t, std::size_t i) { return static_cast<unsigned char>(t[i]); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
// A control byte ends the text of a line (the tab is text).
bool is_control(unsigned char u) { return (u < 0x20 && u != '\t') || u == 0x7f; }
// A request target is any visible byte, obs-text included.
bool is_target_char(unsigned char u) { return u > 0x20 && u != 0x7f; }

// How a look at some bytes ended.
struct Outcome {
  enum class Kind : std::uint8_t { Done, NeedMore, Failed };
  Kind kind = Kind::Done;
  ParseError error = ParseError::PartialMessage;
};
constexpr Outcome kDone{};
constexpr Outcome kNeedMore{Outcome::Kind::NeedMore};
Outcome failed(ParseError e) { return {Outcome::Kind::Failed, e}; }

// The text of a line from `p` to its CR LF, within [.., last). `text_end`
// is where the text stops, `p` moves past the line end. A control byte
// before it other than CR is `invalid`.
Outcome line_text(std::string_view t, std::size_t& p, std::size_t last, std::size_t& text_end, ParseError invalid) {
  std::size_t i = p;
  for (;; ++i) {
    if (i >= last) return kNeedMore;
    if (is_control(byte_at(t, i))) break;
  }
  if (t[i] != '\r') return failed(invalid);
  if (++i >= last) return kNeedMore;
  if (t[i++] != '\n') return failed(ParseError::BadLineEnding);
  text_end = i - 2;
  p = i;
  return kDone;
}

// The items of a comma-separated list of tokens, blanks allowed around
// them and empty items between commas.
class TokenList {
 public:
  explicit TokenList(std::string_view s) : s_(s) {}
  enum class Next : std::uint8_t { Token, End, Invalid };
  Next next(std::string_view& token) {
    for (;;) {
      while (at_ < s_.size() && is_blank(s_[at_])) ++at_;
      if (at_ == s_.size()) return Next::End;
      if (is_token_char(s_[at_])) {
        if (need_comma_) return Next::Invalid;
        const std::size_t first = at_;
        while (at_ < s_.size() && is_token_char(s_[at_])) ++at_;
        token = s_.substr(first, at_ - first);
        need_comma_ = true;
        return Next::Token;
      }
      if (s_[at_] != ',') return Next::Invalid;
      need_comma_ = false;
      ++at_;
    }
  }

 private:
  std::string_view s_;
  std::size_t at_ = 0;
  bool need_comma_ = false;
};

bool valid_list(std::string_view s) {
  TokenList list(s);
  std::string_view token;
  for (;;) {
    const auto next = list.next(token);
    if (next != TokenList::Next::Token) return next == TokenList::Next::End;
  }
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<ParseError> take_connection(std::string_view value, HeadFacts& facts) {
  if (!valid_list(value)) return ParseError::BadValue;
  TokenList list(value);
  std::string_view token;
  while (list.next(token) == TokenList::Next::Token) {
    facts.close = facts.close || base::ascii_iequals(token, "close");
    facts.keep_alive = facts.keep_alive || base::ascii_iequals(token, "keep-alive");
  }
  return std::nullopt;
}

// Several values (in one list or in repeated fields) are one length only
// when they agree; an empty item or one that is not a number spoils it.
std::optional<ParseError> take_content_length(std::string_view value, HeadFacts& facts) {
  if (facts.chunked) return ParseError::BadContentLength;
  if (!valid_list(value)) return ParseError::BadContentLength;
  auto unprocessed = 1 + std::count(value.begin(), value.end(), ',');
  std::optional<std::uint64_t> length = facts.content_length;
  TokenList list(value);
  std::string_view token;
  bool any = false;
  while (list.next(token) == TokenList::Next::Token) {
    any = true;
    const auto v = parse_decimal(token);
    if (!v) return ParseError::BadContentLength;
    --unprocessed;
    if (length && *length != *v) return ParseError::MultipleContentLength;
    length = v;
  }
  if (!any || unprocessed != 0) return ParseError::BadContentLength;
  facts.content_length = length;
  return std::nullopt;
}

// Chunked only when "chunked" is the coding applied last; the list is read
// up to its first fault.
std::optional<ParseError> take_transfer_encoding(std::string_view value, HeadFacts& facts) {
  if (facts.chunked || facts.content_length) return ParseError::BadTransferEncoding;
  TokenList list(value);
  std::string_view token;
  while (list.next(token) == TokenList::Next::Token) {
    if (!base::ascii_iequals(token, "chunked")) continue;
    facts.chunked = list.next(token) != TokenList::Next::Token;
    break;
  }
  return std::nullopt;
}

struct FieldRule {
  std::string_view name;
  std::optional<ParseError> (*take)(std::string_view value, HeadFacts& facts);
};
constexpr std::array kFieldRules{
    FieldRule{"Connection", take_connection},
    FieldRule{"Proxy-Connection", take_connection},
    FieldRule{"Content-Length", take_content_length},
    FieldRule{"Transfer-Encoding", take_transfer_encoding},
};

std::optional<ParseError> take_field(std::string_view name, std::string_view value, HeadFacts& facts) {
  for (const auto& rule : kFieldRules)
    if (name.size() == rule.name.size() && base::ascii_iequals(name, rule.name)) return rule.take(value, facts);
  return std::nullopt;
}

// One header line at `p`: its name and its value, trimmed, with folded
// continuation lines joined by one space (in `fold`). The byte after the
// line end must be in, to tell whether a continuation follows.
Outcome parse_field(std::string_view t, std::size_t& p, std::size_t last, std::string_view& name,
                    std::string_view& value, std::string& fold) {
  const std::size_t name_at = p;
  for (;;) {
    if (t[p] == ':') break;
    if (!is_token_char(t[p])) return failed(ParseError::BadField);
    if (++p >= last) return kNeedMore;
  }
  if (p == name_at) return failed(ParseError::BadField);
  name = t.substr(name_at, p - name_at);
  ++p;
  // Each line's text, blanks trimmed from both ends; an empty first line
  // lets the next one begin the value.
  std::size_t first = 0, text_end = 0;
  bool folded = false;
  for (;;) {
    for (;; ++p) {
      if (p + 1 > last) return kNeedMore;
      if (!is_blank(t[p])) break;
    }
    first = p;
    if (auto r = line_text(t, p, last, text_end, ParseError::BadValue); r.kind != Outcome::Kind::Done) return r;
    if (p + 1 > last) return kNeedMore;
    text_end = first + base::trim_back(t.substr(first, text_end - first), " \t").size();
    const bool continues = is_blank(t[p]);
    if (folded) {
      if (text_end != first) {
        if (fold.size() + 1 + (text_end - first) > kMaxFoldedValue) return failed(ParseError::HeaderLimit);
        fold.push_back(' ');
        fold.append(t.substr(first, text_end - first));
      }
    } else if (continues && text_end != first) {
      if (text_end - first > kMaxFoldedValue) return failed(ParseError::HeaderLimit);
      fold.assign(t.substr(first, text_end - first));
      folded = true;
    }
    if (!continues) break;
    ++p;
  }
  value = folded ? std::string_view(fold) : t.substr(first, text_end - first);
  return kDone;
}

// The header lines from `p` through the blank line that ends them. `p`
// stays after the last whole line when more is needed. Fields go to `out`
// when there is one; their rules to `facts` always.
Outcome parse_fields(std::string_view t, std::size_t& p, std::size_t last, HeaderList* out, HeadFacts& facts) {
  std::string fold;
  for (;;) {
    if (p + 2 > last) return kNeedMore;
    if (t[p] == '\r') {
      if (t[p + 1] != '\n') return failed(ParseError::BadLineEnding);
      p += 2;
      return kDone;
    }
    std::size_t q = p;
    std::string_view name, value;
    if (auto r = parse_field(t, q, last, name, value, fold); r.kind != Outcome::Kind::Done) return r;
    if (auto e = take_field(name, value, facts)) return failed(*e);
    if (out) out->add(std::string(name), std::string(value));
    p = q;
  }
}

// "HTTP/x.y" with one digit each, as 10 * x + y.
Outcome parse_version(std::string_view t, std::size_t& p, std::size_t last, unsigned& version) {
  if (p + 8 > last) return kNeedMore;
  if (t.substr(p, 5) != "HTTP/" || !is_digit(t[p + 5]) || t[p + 6] != '.' || !is_digit(t[p + 7]))
    return failed(ParseError::BadVersion);
  version = 10 * static_cast<unsigned>(t[p + 5] - '0') + static_cast<unsigned>(t[p + 7] - '0');
  p += 8;
  return version == 10 || version == 11 ? kDone : failed(ParseError::BadVersion);
}

// A run of bytes that `In` allows, then one space.
template <bool (*In)(unsigned char)>
Outcome parse_word(std::string_view t, std::size_t& p, std::size_t last, std::string& word, ParseError bad) {
  const std::size_t first = p;
  for (;; ++p) {
    if (p + 1 > last) return kNeedMore;
    if (!In(byte_at(t, p))) break;
  }
  if (t[p] != ' ' || p == first) return failed(bad);
  word.assign(t.substr(first, p - first));
  ++p;
  return kDone;
}

bool method_char(unsigned char u) { return is_token_char(static_cast<char>(u)); }

Outcome parse_start_line(std::string_view t, std::size_t& p, std::size_t last, RequestHead& head) {
  if (auto r = parse_word<method_char>(t, p, last, head.method, ParseError::BadMethod); r.kind != Outcome::Kind::Done)
    return r;
  if (auto r = parse_word<is_target_char>(t, p, last, head.target, ParseError::BadTarget);
      r.kind != Outcome::Kind::Done)
    return r;
  unsigned version = 0;
  if (auto r = parse_version(t, p, last, version); r.kind != Outcome::Kind::Done) return r;
  if (p + 2 > last) return kNeedMore;
  if (t[p] != '\r' || t[p + 1] != '\n') return failed(ParseError::BadVersion);
  p += 2;
  head.major = 1;
  head.minor = static_cast<std::uint8_t>(version % 10);
  return kDone;
}

Outcome parse_start_line(std::string_view t, std::size_t& p, std::size_t last, ResponseHead& head) {
  unsigned version = 0;
  if (auto r = parse_version(t, p, last, version); r.kind != Outcome::Kind::Done) return r;
  if (p + 1 > last) return kNeedMore;
  if (t[p++] != ' ') return failed(ParseError::BadVersion);
  if (p + 4 > last) return kNeedMore;
  if (!is_digit(t[p]) || !is_digit(t[p + 1]) || !is_digit(t[p + 2]) || t[p + 3] != ' ')
    return failed(ParseError::BadStatus);
  head.status = static_cast<std::uint16_t>(100 * (t[p] - '0') + 10 * (t[p + 1] - '0') + (t[p + 2] - '0'));
  p += 4;
  const std::size_t first = p;
  std::size_t text_end = 0;
  if (auto r = line_text(t, p, last, text_end, ParseError::BadReason); r.kind != Outcome::Kind::Done) return r;
  head.reason.assign(t.substr(first, text_end - first));
  head.major = 1;
  head.minor = static_cast<std::uint8_t>(version % 10);
  return kDone;
}

HeadStep step_of(Outcome r) {
  return {r.kind == Outcome::Kind::Failed ? HeadStep::Kind::Failed : HeadStep::Kind::NeedMore, r.error};
}

// The first digits of a chunk size, as many as there are.
std::optional<std::uint64_t> parse_hex(std::string_view t, std::size_t& p) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
    return -1;
  };
  if (digit(t[p]) < 0) return std::nullopt;
  std::uint64_t v = 0;
  for (int d; (d = digit(t[p])) >= 0; ++p) {
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / 16) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return v;
}

// Whether the chunk extensions from `p` fill the line up to `line_end`
// (its CR): ";name" or ";name=value", the value a token or a quoted
// string, blanks around the parts. A quoted string must close within its
// line: one that ran on would take the chunk's data for its text.
bool extensions_fill(std::string_view t, std::size_t p, std::size_t line_end) {
  for (;;) {
    if (!is_blank(t[p]) && t[p] != ';') return p == line_end;
    while (is_blank(t[p])) ++p;
    if (t[p] != ';') return false;
    for (;;) {  // one extension after its ';'
      ++p;
      while (is_blank(t[p])) ++p;
      if (!is_token_char(t[p])) return false;
      while (is_token_char(t[p])) ++p;
      const bool blanks = is_blank(t[p]);
      while (is_blank(t[p])) ++p;
      if (t[p] == ';') continue;
      if (t[p] != '=') return !blanks && p == line_end;
      break;
    }
    ++p;
    while (is_blank(t[p])) ++p;
    if (t[p] != '"') {
      if (!is_token_char(t[p])) return false;
      while (is_token_char(t[p])) ++p;
      continue;
    }
    for (;;) {
      if (++p >= line_end) return false;
      if (t[p] == '"') break;
      if (t[p] == '\\' && ++p >= line_end) return false;
    }
    ++p;
  }
}

}  // namespace

std::string_view error_text(ParseError error) { return kErrorTexts[static_cast<std::size_t>(error)]; }

bool keeps_alive(std::uint8_t minor, const HeadFacts& facts) { return minor >= 1 ? !facts.close : facts.keep_alive; }

HeadStep HeadScanner::scan(std::string_view bytes, RequestHead& head, HeadFacts& facts) {
  return scan_head(bytes, head, facts);
}

HeadStep HeadScanner::scan(std::string_view bytes, ResponseHead& head, HeadFacts& facts) {
  return scan_head(bytes, head, facts);
}

template <class Head>
HeadStep HeadScanner::scan_head(std::string_view bytes, Head& head, HeadFacts& facts) {
  const std::size_t size = bytes.size();
  if (skip_ != 0) {
    const std::size_t n = std::min(size - settled_, limit_);
    if (n < skip_ + 4) return {};
    if (bytes.substr(settled_, n).find(kBlankLine, skip_) == std::string_view::npos) {
      skip_ = n - 3;
      if (skip_ + 4 > limit_) return {HeadStep::Kind::Failed, ParseError::HeaderLimit};
      return {};
    }
    skip_ = 0;
  }
  head.headers.clear();
  if (keep_fields_) head.headers.reserve(kUsualFields);
  facts = {};
  std::size_t p = 0;
  // Lines already seen whole parse as before: the limits that count are
  // those from where the last look stopped.
  if (auto r = parse_start_line(bytes, p, std::min(size, limit_), head); r.kind != Outcome::Kind::Done) {
    if (r.kind == Outcome::Kind::NeedMore) {
      if (size >= limit_) return {HeadStep::Kind::Failed, ParseError::HeaderLimit};
      skip_ = size >= 3 ? size - 3 : 0;
    }
    return step_of(r);
  }
  if (p >= size) {
    settled_ = p;
    return {};
  }
  const std::size_t base = std::max(p, settled_);
  if (auto r =
          parse_fields(bytes, p, base + std::min(size - base, limit_), keep_fields_ ? &head.headers : nullptr, facts);
      r.kind != Outcome::Kind::Done) {
    if (r.kind == Outcome::Kind::NeedMore) {
      if (size - base >= limit_) return {HeadStep::Kind::Failed, ParseError::HeaderLimit};
      settled_ = p;
      skip_ = size - p >= 3 ? size - p - 3 : 0;
    }
    return step_of(r);
  }
  return {HeadStep::Kind::Done, ParseError::PartialMessage, p};
}

BodyFraming request_body(const HeadFacts& facts) {
  if (facts.content_length)
    return *facts.content_length > 0 ? BodyFraming{BodyFraming::Kind::Length, *facts.content_length} : BodyFraming{};
  if (facts.chunked) return {BodyFraming::Kind::Chunked};
  return {};
}

BodyFraming response_body(std::uint16_t status, bool to_head_request, const HeadFacts& facts) {
  if (to_head_request || status / 100 == 1 || status == 204 || status == 304) return {};
  if (facts.content_length || facts.chunked) return request_body(facts);
  return {BodyFraming::Kind::UntilClose};
}

BodyDecoder::BodyDecoder(BodyFraming framing, const HeadFacts& facts, std::optional<std::uint64_t> chunk_limit)
    : chunk_limit_(chunk_limit), facts_(facts) {
  switch (framing.kind) {
    case BodyFraming::Kind::None: state_ = State::Done; break;
    case BodyFraming::Kind::Length:
      left_ = framing.length;
      state_ = left_ > 0 ? State::Data : State::Done;
      break;
    case BodyFraming::Kind::Chunked:
      chunked_ = true;
      state_ = State::ChunkHeader;
      break;
    case BodyFraming::Kind::UntilClose:
      until_close_ = true;
      state_ = State::Data;
      break;
  }
}

BodyStep BodyDecoder::step(std::string_view input, std::size_t room) {
  BodyStep out;
  if (state_ == State::ChunkHeader) {
    out = chunk_header(input);
    if (out.error || state_ != State::Data) return out;
  }
  if (state_ != State::Data) return out;
  const std::size_t rest = input.size() - out.used;
  std::size_t n = std::min(rest, room);
  if (!until_close_) n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n));
  out.data_at = out.used;
  out.data_size = n;
  out.used += n;
  if (!until_close_) {
    left_ -= n;
    if (left_ == 0) state_ = chunked_ ? State::ChunkHeader : State::Done;
  }
  return out;
}

BodyStep BodyDecoder::chunk_header(std::string_view t) {
  const auto fail = [](ParseError e) { return BodyStep{0, 0, 0, e}; };
  const std::size_t n = t.size();
  if (!final_chunk_) {
    if (n < skip_ + 2) return {};
    std::size_t p = 0;
    if (expect_crlf_) {
      if (t[0] != '\r' || t[1] != '\n') return fail(ParseError::BadChunk);
      p = 2;
    }
    std::size_t eol = 0;
    for (std::size_t i = skip_; i < n; ++i) {
      if (t[i] != '\r') continue;
      if (i + 1 == n) break;
      if (t[i + 1] != '\n') return fail(ParseError::BadLineEnding);
      eol = i + 2;
      break;
    }
    if (eol == 0) {
      skip_ = n - 1;
      return {};
    }
    skip_ = eol - 2;
    const auto size = parse_hex(t, p);
    if (!size) return fail(ParseError::BadChunk);
    if (*size != 0) {
      if (chunk_limit_) {
        if (*size > *chunk_limit_) return fail(ParseError::BodyLimit);
        *chunk_limit_ -= *size;
      }
      if (!extensions_fill(t, p, eol - 2)) return fail(ParseError::BadChunkExtension);
      left_ = *size;
      skip_ = 2;
      expect_crlf_ = true;
      state_ = State::Data;
      return {eol, 0, 0, std::nullopt};
    }
    final_chunk_ = true;
    line_end_ = eol;
    extensions_at_ = p;
  }
  // The last chunk's line is checked once its trailers are whole.
  const auto end = t.find(kBlankLine, skip_);
  if (end == std::string_view::npos) {
    skip_ = n - 3;
    return {};
  }
  if (!extensions_fill(t, extensions_at_, line_end_ - 2)) return fail(ParseError::BadChunkExtension);
  std::size_t p = line_end_;
  const auto r = parse_fields(t, p, end + kBlankLine.size(), nullptr, facts_);
  // The blank line is in: a trailer cannot need more.
  if (r.kind != Outcome::Kind::Done) return fail(r.kind == Outcome::Kind::Failed ? r.error : ParseError::BadChunk);
  state_ = State::Done;
  return {p, 0, 0, std::nullopt};
}

std::size_t BodyDecoder::passthrough(std::size_t room) const {
  if (state_ != State::Data) return 0;
  return until_close_ ? room : static_cast<std::size_t>(std::min<std::uint64_t>(left_, room));
}

std::optional<ParseError> BodyDecoder::finish() {
  if (state_ == State::Done) return std::nullopt;
  if (state_ == State::Data && until_close_) {
    state_ = State::Done;
    return std::nullopt;
  }
  return ParseError::PartialMessage;
}

}  // namespace vexa::proto::http1
