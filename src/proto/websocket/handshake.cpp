/*
 * Writes and parses the text heads of the WebSocket opening handshake. On the client side,
 * configured and protocol headers meet in one HandshakeHeaders set, where the order of add, set
 * and remove decides which value wins, and the result is written out sorted. For a head that comes
 * in, scan_head finds its end; both head parsers then share split_head for the lines and the first
 * line's fields, and header_lines for the rest. Nothing is kept between calls, so a caller reading
 * in pieces carries the `searched` count itself.
 */
#include "proto/websocket/handshake.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "crypto/digest.hpp"
#include "crypto/hash.hpp"

namespace vexa::proto::websocket {

using base::BaseError;

namespace {

// One byte outside this set, such as a space, a colon or anything above 0x7F, makes
// canonical_header_key leave the entire name alone.
bool is_token_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Room for a request head without configured headers past the path and
// host: the protocol's lines come to about 170 bytes.
constexpr std::size_t kRequestReserve = 256;

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view as_text(base::ConstByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void append_line(std::string& out, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  out.append(a).append(b).append(c).append("\r\n");
}

// The head's lines without the final empty one, and its first line split
// as a plain text split at spaces gives at most three fields.
struct HeadLines {
  // Both vectors view the caller's head bytes and are valid only as long as those are; the parsers
  // copy what they return.
  std::vector<std::string_view> lines;
  std::vector<std::string_view> first_fields;
};

// Fails with `not_utf8` or `empty`, worded by the caller for a request or a response. On success
// there is at least one line and one field, though either may be an empty string.
base::Result<HeadLines> split_head(base::ConstByteSpan head, std::string_view not_utf8, std::string_view empty) {
  std::string_view text = as_text(head);
  // Only one CR LF is dropped. "A\r\n\r\n" becomes "A\r\n", and the loop below consumes the second
  // break and stops on the empty rest, giving the single line "A".
  if (text.ends_with("\r\n")) text.remove_suffix(2);
  if (!base::is_utf8(text)) return base::fail(BaseError::message(std::string(not_utf8)));
  HeadLines out;
  // One allocation for the lines, however many there are.
  std::size_t breaks = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", at + 2)) ++breaks;
  out.lines.reserve(breaks + 1);
  out.first_fields.reserve(3);
  while (!text.empty()) {
    const std::size_t end = text.find("\r\n");
    out.lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 2);
    // A head that ends on CR LF has no empty line after it.
  }
  if (out.lines.empty()) return base::fail(BaseError::message(std::string(empty)));
  std::string_view first = out.lines.front();
  // At most two splits, so the third field keeps its spaces: "HTTP/1.1 101 Switching Protocols"
  // gives "HTTP/1.1", "101" and "Switching Protocols". Two spaces in a row give an empty field.
  for (int i = 0; i < 2; ++i) {
    const std::size_t sp = first.find(' ');
    if (sp == std::string_view::npos) break;
    out.first_fields.push_back(first.substr(0, sp));
    first.remove_prefix(sp + 1);
  }
  out.first_fields.push_back(first);
  return out;
}

HeaderLines header_lines(const std::vector<std::string_view>& lines) {
  HeaderLines out;
  if (lines.size() > 1) out.reserve(lines.size() - 1);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    out.push_back(
        {std::string(base::trim(lines[i].substr(0, colon))), std::string(base::trim(lines[i].substr(colon + 1)))});
  }
  return out;
}

std::optional<std::uint16_t> parse_status(std::string_view text) {
  // from_chars takes no '+', so one is removed here: "+101" gives 101, while "++101" fails the
  // digit test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), base::is_ascii_digit)) return std::nullopt;
  std::uint16_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number beyond 16 bits, such as 70000, ends here as out of range rather than wrapping.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// "sec-websocket-KEY" becomes "Sec-Websocket-Key". The header set stores and looks up names in
// this form, so this spelling is also the one sent.
std::string canonical_header_key(std::string_view name) {
  std::string out(name);
  if (!std::all_of(name.begin(), name.end(), [](char c) { return is_token_byte(static_cast<unsigned char>(c)); }))
    return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? ascii_upper(c) : ascii_lower(c);
    upper = c == '-';
  }
  return out;
}

// Compares exactly, so the name must already be canonical. The pointer holds only until entries_
// next changes.
HandshakeHeaders::Entry* HandshakeHeaders::find_canonical(std::string_view canonical) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == canonical; });
  return it == entries_.end() ? nullptr : &*it;
}

const HandshakeHeaders::Entry* HandshakeHeaders::find(std::string_view name) const {
  const std::string canonical = canonical_header_key(name);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == canonical; });
  return it == entries_.end() ? nullptr : &*it;
}

// A name already present gains another value, which the request writes as a line of its own.
void HandshakeHeaders::add(std::string_view name, std::string_view value) {
  std::string canonical = canonical_header_key(name);
  if (Entry* e = find_canonical(canonical)) {
    e->values.emplace_back(value);
    return;
  }
  entries_.push_back({std::move(canonical), {std::string(value)}});
}

// Replaces all values under the name but keeps the entry's place.
void HandshakeHeaders::set(std::string_view name, std::string_view value) {
  std::string canonical = canonical_header_key(name);
  if (Entry* e = find_canonical(canonical)) {
    e->values.assign(1, std::string(value));
    return;
  }
  entries_.push_back({std::move(canonical), {std::string(value)}});
}

void HandshakeHeaders::remove(std::string_view name) {
  const std::string canonical = canonical_header_key(name);
  std::erase_if(entries_, [&](const Entry& e) { return e.name == canonical; });
}

std::string normalize_request_path(std::string_view path) {
  const std::size_t q = path.find('?');
  std::string_view before = path.substr(0, q);
  // The slash is taken off and put back, so "ws" and "/ws" both give "/ws"; an empty path gives
  // "/" and "?a=1" gives "/?a=1".
  if (before.starts_with('/')) before.remove_prefix(1);
  std::string out = "/";
  out.append(before);
  if (q != std::string_view::npos) out.append(path.substr(q));
  return out;
}

std::string build_client_request(const ClientRequest& request) {
  HandshakeHeaders set;
  // The configured headers and the four of the protocol.
  set.reserve((request.headers ? request.headers->size() : 0) + 4);
  if (request.headers)
    for (const auto& [name, value] : *request.headers) set.add(name, value);
  // Set after the configured headers, so a configured Connection or Upgrade is replaced rather
  // than sent twice.
  set.set("Connection", "Upgrade");
  set.set("Upgrade", "websocket");
  std::string host(request.host);
  // A configured Host wins over request.host. It is copied before the entry is removed, and the
  // removal keeps Host out of the sorted lines below, since it gets its own line.
  if (const auto* e = set.find("Host"); e && !e->values.empty()) host = e->values.front();
  set.remove("Host");
  // Without a key, neither header is added and configured ones stay as they are.
  if (request.key) {
    set.set("Sec-WebSocket-Version", kVersion);
    set.set("Sec-WebSocket-Key", *request.key);
  }
  std::string path(request.path);
  if (request.early_data) {
    if (!request.early_data_header.empty()) {
      set.set(request.early_data_header, *request.early_data);
    } else {
      // With no header named, the early data goes at the end of the path, before the query:
      // "/ws?x=1" with "AB" becomes "/wsAB?x=1". Without a '?', find gives npos and min turns it
      // into the path's end.
      path.insert(std::min(path.find('?'), path.size()), *request.early_data);
    }
  }
  std::string user_agent(kDefaultUserAgent);
  // A configured but empty User-Agent replaces the default, and the line is then left out
  // altogether.
  if (const auto* e = set.find("User-Agent"); e && !e->values.empty()) user_agent = e->values.front();

  std::string out;
  out.reserve(kRequestReserve + path.size() + host.size());
  append_line(out, "GET ", path, " HTTP/1.1");
  append_line(out, "Host: ", host);
  if (!user_agent.empty()) append_line(out, "User-Agent: ", user_agent);
  std::vector<const HandshakeHeaders::Entry*> rest;
  rest.reserve(set.entries().size());
  for (const auto& e : set.entries())
    if (e.name != "User-Agent") rest.push_back(&e);
  // Names are unique within the set and sort by byte value; the values of one name keep the order
  // they were added. The pointers lead into `set`, which must not change until the lines are
  // written.
  std::stable_sort(rest.begin(), rest.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  for (const auto* e : rest)
    for (const auto& v : e->values) append_line(out, e->name, ": ", v);
  out.append("\r\n");
  return out;
}

HeadScan scan_head(base::ConstByteSpan bytes, std::size_t searched) {
  // Bytes past kMaxHead are not searched, so a terminator that ends beyond the limit does not
  // count.
  const std::string_view text = as_text(bytes.first(std::min(bytes.size(), kMaxHead)));
  // Steps back three bytes because the terminator may straddle two reads: with 10 bytes searched
  // and the last three being "\r\n\r", the search restarts at 7 and finds it once "\n" arrives.
  const std::size_t from = searched > 3 ? searched - 3 : 0;
  if (const std::size_t at = text.find("\r\n\r\n", std::min(from, text.size())); at != std::string_view::npos)
    return {HeadScan::State::Complete, at + 4};
  // Tested after the search, so a head of exactly kMaxHead bytes, terminator included, is still
  // Complete.
  if (bytes.size() >= kMaxHead) return {HeadScan::State::TooLarge, 0};
  return {HeadScan::State::NeedMore, 0};
}

// Accepts any numeric status and ignores the reason phrase; whether the status means an upgrade is
// left to check_upgrade_response.
base::Result<UpgradeResponse> parse_response_head(base::ConstByteSpan head) {
  auto split = split_head(head, "websocket: 响应非 UTF-8", "websocket: 响应空");
  if (!split) return base::fail(std::move(split.error()));
  const auto& fields = split->first_fields;
  if (fields.empty()) return base::fail(BaseError::message("websocket: 响应缺协议"));
  if (fields.size() < 2) return base::fail(BaseError::message("websocket: 响应缺状态码"));
  const auto status = parse_status(fields[1]);
  if (!status) return base::fail(BaseError::message("websocket: 状态码非数字"));
  return UpgradeResponse{*status, header_lines(split->lines)};
}

base::Result<> check_upgrade_response(const UpgradeResponse& response) {
  if (response.status != 101) return base::fail(BaseError::message("websocket: 非 101 Switching Protocols"));
  const auto connection = find_header(response.headers, "Connection");
  const auto upgrade = find_header(response.headers, "Upgrade");
  // Each value is compared whole, ignoring ASCII case, and only the first header of each name
  // counts.
  if (!connection || !upgrade || !base::ascii_iequals(*connection, "upgrade") ||
      !base::ascii_iequals(*upgrade, "websocket"))
    return base::fail(BaseError::message("websocket: 响应缺 Connection:upgrade / Upgrade:websocket"));
  return {};
}

// All three fields are required, so "GET /ws" fails for want of a protocol. Their contents are not
// judged here.
base::Result<UpgradeRequest> parse_request_head(base::ConstByteSpan head) {
  auto split = split_head(head, "websocket: 请求非 UTF-8", "websocket: 请求空");
  if (!split) return base::fail(std::move(split.error()));
  const auto& fields = split->first_fields;
  if (fields.empty()) return base::fail(BaseError::message("websocket: 请求缺方法"));
  if (fields.size() < 2) return base::fail(BaseError::message("websocket: 请求缺 URI"));
  if (fields.size() < 3) return base::fail(BaseError::message("websocket: 请求缺协议"));
  return UpgradeRequest{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                        header_lines(split->lines)};
}

// The view points into `headers` and must not outlive it.
std::optional<std::string_view> find_header(const HeaderLines& headers, std::string_view name) {
  for (const auto& h : headers)
    if (base::ascii_iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::string_view path_without_query(std::string_view target) { return target.substr(0, target.find('?')); }

std::string accept_digest(std::string_view key) {
  auto ctx = crypto::HashContext::create(crypto::Digest::Sha1);
  std::array<std::uint8_t, 20> digest{};
  if (ctx) {
    ctx->update(base::text_bytes(key));
    // The key must be hashed before the GUID; the 20-byte digest encodes to 28 characters.
    ctx->update(base::text_bytes(kGuid));
    ctx->finish(digest);
  }
  return base::base64_encode(digest, base::Base64Alphabet::Standard, base::Base64Padding::Padded);
}

std::string compute_accept_key(std::string_view key) {
  // 24 characters is the length of a 16-byte nonce in padded base64. For a key of that length the
  // result equals accept_digest; a shorter one differs, as the zero bytes are hashed too.
  std::string exact(key.substr(0, 24));
  exact.resize(24, '\0');
  return accept_digest(exact);
}

std::string build_server_response(std::string_view accept) {
  constexpr std::string_view kFront = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n";
  constexpr std::string_view kAcceptName = "Sec-Websocket-Accept: ";
  constexpr std::string_view kBack = "Upgrade: websocket\r\n\r\n";
  std::string out;
  // The 2 is for the CR LF that append_line adds; kBack already carries the empty line that ends
  // the head.
  out.reserve(kFront.size() + kAcceptName.size() + accept.size() + 2 + kBack.size());
  out.append(kFront);
  append_line(out, kAcceptName, accept);
  out.append(kBack);
  return out;
}

}  // namespace vexa::proto::websocket
