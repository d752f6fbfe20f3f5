#include "inbound/http_head.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/ip.hpp"
#include "io/syscall_step.hpp"

namespace vexa::inbound {

using base::BaseError;

constexpr const char* kHeadsHoldTooMuch = "http: request heads hold too many bytes";

const std::string* HeaderList::get(std::string_view name) const {
  for (const auto& [n, v] : entries_)
    if (base::ascii_iequals(n, name)) return &v;
  return nullptr;
}

void HeaderList::remove_all(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return base::ascii_iequals(e.first, name); });
}

void HeaderList::set(std::string name, std::string value) {
  remove_all(name);
  add(std::move(name), std::move(value));
}

void ReadAheadConn::release_if_drained() {
  if (offset_ < pending_.size()) return;
  base::Bytes().swap(pending_);
  offset_ = 0;
}

io::StreamConnPtr ReadAheadConn::unwrap(std::unique_ptr<ReadAheadConn> conn) {
  if (!conn->raw_now()) return conn;
  return std::move(conn->inner_);
}

std::size_t ReadAheadConn::serve(base::ByteSpan out) {
  const std::size_t n = std::min(out.size(), pending_.size() - offset_);
  std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(offset_), n, out.begin());
  offset_ += n;
  release_if_drained();
  return n;
}

std::pair<io::StreamConnPtr, base::Bytes> ReadAheadConn::take_apart(std::unique_ptr<ReadAheadConn> conn) {
  base::Bytes rest(conn->pending_.begin() + static_cast<std::ptrdiff_t>(conn->offset_), conn->pending_.end());
  return {std::move(conn->inner_), std::move(rest)};
}

namespace {

// One non-blocking read of what the socket holds, up to `most` bytes, into
// `into` (sized to what came); nullopt when it would wait. A step past the
// connection's own reads, so the socket is told of its readiness and of an
// end, as for a splice.
std::optional<Result<std::size_t>> take_queued(io::KernelStream& k, base::Bytes& into, std::size_t most) {
  if (k.closed()) return base::fail(BaseError::closed());
  // On the thread's stack: a connection keeps only what came.
  std::array<std::uint8_t, kHeadReadChunk> scratch;
  int error_number = 0;
  const std::uint32_t mark = k.readiness_mark(io::Direction::Read);
  std::optional<Result<std::size_t>> got = io::syscall_step(io::keeping_errno(error_number, [&] {
    return ::recv(k.native_handle(), scratch.data(), std::min(most, scratch.size()), MSG_DONTWAIT);
  }));
  if (!got) {
    k.would_block(io::Direction::Read, mark);
    return std::nullopt;
  }
  if (!*got) {
    k.spliced_end(error_number);
    return got;
  }
  if (**got == 0) {
    k.spliced_end(0);
    return base::fail(BaseError::eof());
  }
  into.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(**got));
  return got;
}

}  // namespace

io::Task<Result<std::size_t>> ReadAheadConn::refill(std::size_t most) {
  base::Bytes().swap(pending_);
  offset_ = 0;
  most = std::min(most, kHeadReadChunk);
  for (;;) {
    if (io::KernelStream* k = inner_->kernel_stream()) {
      if (auto got = take_queued(*k, pending_, most)) co_return std::move(*got);
    }
    if (auto ready = co_await inner_->wait_readable(); !ready) co_return base::fail(std::move(ready.error()));
    if (inner_->kernel_stream()) continue;
    // A stream that is no bare socket is read through a pooled chunk, which
    // goes back at once.
    base::Buffer chunk = base::Buffer::with_size(most);
    const base::ByteSpan into = chunk.free_bytes().first(most);
    auto n = co_await inner_->read(into);
    if (n && *n > 0) pending_.assign(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(*n));
    co_return n;
  }
}

io::Task<Result<std::uint8_t>> ReadAheadConn::peek() {
  if (offset_ >= pending_.size()) {
    auto n = co_await refill(small_read_ ? small_read_ : kHeadReadChunk);
    if (!n) co_return base::fail(std::move(n.error()));
    if (*n == 0) co_return base::fail(BaseError::eof());
  }
  co_return pending_[offset_];
}

io::Task<Result<std::size_t>> ReadAheadConn::read(base::ByteSpan out) {
  if (offset_ >= pending_.size() && !out.empty() && out.size() < small_read_) {
    auto n = co_await refill(small_read_);
    if (!n || *n == 0) co_return n;
  }
  if (offset_ < pending_.size()) co_return serve(out);
  co_return co_await inner_->read(out);
}

io::Task<Result<>> ReadAheadConn::read_buffer(base::Buffer& buf) {
  if (offset_ < pending_.size()) {
    buf.extend(serve(buf.free_bytes()));
    co_return Result<>{};
  }
  co_return co_await inner_->read_buffer(buf);
}

io::Task<Result<>> ReadAheadConn::wait_readable() {
  if (offset_ < pending_.size()) co_return Result<>{};
  co_return co_await inner_->wait_readable();
}

io::Task<Result<std::string>> ReadAheadConn::read_line(std::size_t& budget, rt::ByteBudget::Hold* hold) {
  std::string line;
  for (;;) {
    if (offset_ == pending_.size()) {
      auto n = co_await refill(kHeadReadChunk);
      if (!n) co_return base::fail(std::move(n.error()));
      if (*n == 0) co_return base::fail(BaseError::eof());
      if (hold && !hold->add(held())) co_return base::fail(BaseError::message(kHeadsHoldTooMuch));
    }
    const auto begin = pending_.begin() + static_cast<std::ptrdiff_t>(offset_);
    const auto lf = std::find(begin, pending_.end(), std::uint8_t{'\n'});
    const std::size_t take = static_cast<std::size_t>(lf - begin);
    if (line.size() + take > kMaxHeadLine || take >= budget)
      co_return base::fail(BaseError::message("http: request line/header too long"));
    line.append(begin, lf);
    budget -= take;
    offset_ += take;
    if (lf == pending_.end()) continue;
    ++offset_;
    --budget;
    release_if_drained();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    co_return base::utf8_lossy(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  }
}

namespace {

io::Task<Result<HeaderList>> read_header_lines(ReadAheadConn& in, std::size_t& budget, const char* too_many,
                                               rt::ByteBudget::Hold* hold = nullptr) {
  HeaderList headers;
  for (;;) {
    auto line = co_await in.read_line(budget, hold);
    if (!line) co_return base::fail(std::move(line.error()));
    if (line->empty()) co_return headers;
    if (headers.size() == kMaxHeaders) co_return base::fail(BaseError::message(too_many));
    const auto colon = line->find(':');
    if (colon == std::string::npos) co_return base::fail(BaseError::message("http: malformed MIME header line: " + *line));
    const std::string_view l = *line;
    headers.add(std::string(base::trim(l.substr(0, colon))), std::string(base::trim(l.substr(colon + 1))));
  }
}

std::optional<std::uint8_t> parse_u8(std::string_view t) {
  auto v = parse_u64(t);
  if (!v || *v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

DeclaredLength declared_content_length(const HeaderList& headers) {
  DeclaredLength out;
  for (const auto& [n, v] : headers.entries()) {
    if (!base::ascii_iequals(n, "Content-Length")) continue;
    std::string_view rest = v;
    for (;;) {
      const auto comma = rest.find(',');
      const auto value = parse_u64(base::trim(rest.substr(0, comma)));
      if (!value || (out.kind == DeclaredLength::Kind::Valid && *value != out.value))
        return {DeclaredLength::Kind::Invalid, 0};
      out = {DeclaredLength::Kind::Valid, *value};
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> parse_http_version(std::string_view text) {
  if (text.size() < 5 || !text.starts_with("HTTP/")) return std::nullopt;
  const auto rest = text.substr(5);
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto major = parse_u8(rest.substr(0, dot));
  auto minor = parse_u8(rest.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

io::Task<Result<RequestHead>> read_request_head(ReadAheadConn& in, rt::ByteBudget* bytes_in_flight) {
  std::size_t budget = kMaxHeadBytes;
  rt::ByteBudget::Hold hold(bytes_in_flight);
  // What is kept already (a mixed port's first read, a pipelined request)
  // is held by this head as much as what its reads bring.
  if (!hold.add(in.held())) co_return base::fail(BaseError::message(kHeadsHoldTooMuch));
  auto line = co_await in.read_line(budget, &hold);
  if (!line) co_return base::fail(std::move(line.error()));
  const std::string_view l = *line;
  const auto sp1 = l.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : l.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) co_return base::fail(BaseError::message("http: malformed request line: " + *line));
  RequestHead head;
  head.method = l.substr(0, sp1);
  head.target = l.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto version_text = l.substr(sp2 + 1);
  const auto version = parse_http_version(version_text);
  if (!version)
    co_return base::fail(BaseError::message("http: malformed HTTP version: " + std::string(version_text)));
  std::tie(head.major, head.minor) = *version;
  auto headers = co_await read_header_lines(in, budget, "http: too many headers", &hold);
  if (!headers) co_return base::fail(std::move(headers.error()));
  head.headers = std::move(*headers);
  co_return head;
}

io::Task<Result<ResponseHead>> read_response_head(ReadAheadConn& in) {
  std::size_t budget = kMaxHeadBytes;
  auto line = co_await in.read_line(budget);
  if (!line) co_return base::fail(std::move(line.error()));
  const std::string_view l = *line;
  const auto sp1 = l.find(' ');
  if (sp1 == std::string_view::npos)
    co_return base::fail(BaseError::message("http: malformed response status line: " + *line));
  ResponseHead head;
  const auto version = parse_http_version(l.substr(0, sp1));
  if (!version)
    co_return base::fail(BaseError::message("http: malformed HTTP version: " + std::string(l.substr(0, sp1))));
  std::tie(head.major, head.minor) = *version;
  const auto rest = l.substr(sp1 + 1);
  const auto sp2 = rest.find(' ');
  const auto code_text = rest.substr(0, sp2);
  if (sp2 != std::string_view::npos) head.reason = rest.substr(sp2 + 1);
  const auto code = parse_u64(base::trim(code_text));
  if (!code || *code > 65535)
    co_return base::fail(BaseError::message("http: malformed status code: " + std::string(code_text)));
  head.status = static_cast<std::uint16_t>(*code);
  auto headers = co_await read_header_lines(in, budget, "http: too many response headers");
  if (!headers) co_return base::fail(std::move(headers.error()));
  head.headers = std::move(*headers);
  co_return head;
}

std::string strip_default_http_port(std::string_view text) {
  const auto split = base::split_host_port(text);
  if (!split || split->port != "80") return std::string(text);
  if (base::IpAddr::parse_v6(split->host)) return "[" + std::string(split->host) + "]";
  return std::string(split->host);
}

std::optional<AbsoluteUri> parse_absolute_uri(std::string_view target) {
  const auto sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  AbsoluteUri uri;
  const auto scheme = target.substr(0, sep);
  const auto rest = target.substr(sep + 3);
  // The authority ends at the path, the query or the fragment, whichever
  // comes first: "http://h?q=1" names host h with the query q=1. The
  // fragment is the client's own and never travels.
  const auto end = rest.find_first_of("/?#");
  const auto authority = rest.substr(0, end);
  auto tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  tail = tail.substr(0, tail.find('#'));
  uri.path = tail.starts_with('/') ? std::string(tail) : "/" + std::string(tail);
  const std::string def = scheme == "http" ? "80" : scheme == "https" ? "443" : "";
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    uri.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      uri.port = authority.substr(close + 2);
    else
      uri.port = def;
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    uri.host = authority.substr(0, colon);
    uri.port = authority.substr(colon + 1);
  } else {
    uri.host = authority;
    uri.port = def;
  }
  if (uri.host.empty()) return std::nullopt;
  uri.scheme = base::ascii_lower(scheme);
  return uri;
}

void remove_proxy_headers(HeaderList& headers) {
  for (auto name : {"Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization"}) headers.remove_all(name);
}

void remove_hop_by_hop_headers(HeaderList& headers) {
  std::string connection;
  if (const auto* v = headers.get("Connection")) connection = *v;
  remove_proxy_headers(headers);
  for (auto name : {"TE", "Trailers", "Transfer-Encoding", "Upgrade", "Connection"}) headers.remove_all(name);
  std::string_view rest = connection;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto piece = base::trim(rest.substr(0, comma));
    if (!piece.empty()) headers.remove_all(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace vexa::inbound
