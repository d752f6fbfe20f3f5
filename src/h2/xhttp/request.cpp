/*
 * Builds the header list of an HTTP/2 request from a RequestSpec in two steps. prepare merges and
 * checks the configured fields, the path and the padding range, and notes where the fields that
 * may be replaced later sit. build then adds the pseudo-header fields, the sequence segment,
 * freshly drawn padding and the length. build_request does both for a request sent once, while
 * packet-up prepares once and builds for each POST. build returns no error, so the checks have to
 * come before it.
 */
#include "h2/xhttp/request.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "base/text.hpp"
#include "outbound/options/xhttp.hpp"

namespace vexa::h2::xhttp {

namespace {

using base::fail;

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kDefaults = {{
    {"User-Agent", "Mozilla/5.0"},
    {"Accept", "*/*"},
    {"Accept-Language", "en-US,en;q=0.9"},
    {"Cache-Control", "no-cache"},
    {"Pragma", "no-cache"},
}};

// Configured fields with these names are dropped without an error, before their values are
// checked. The host travels as `:authority` and build adds the length, so neither can appear
// twice.
constexpr std::array<std::string_view, 7> kNeverSent = {
    "host", "upgrade", "connection", "keep-alive", "content-length", "proxy-connection", "transfer-encoding"};

bool token_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string_view::npos;
}

// Tabs and bytes from 0x80 up pass; CR, LF and NUL do not.
bool valid_value(std::string_view v) {
  return std::ranges::none_of(v, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

bool valid_uri_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x7F && c != '#';
}

// Header fields by name without regard to case, each new name at the end,
// a replaced value in its old place.
class Head {
 public:
  // Keys are stored in lower case, as HTTP/2 requires of field names, which also lets `prepare`
  // find them by plain comparison.
  void put(const std::string& name, std::string value) {
    const auto key = base::ascii_lower(name);
    for (auto& f : fields_)
      if (f.first == key) {
        f.second = std::move(value);
        return;
      }
    fields_.emplace_back(key, std::move(value));
  }
  std::vector<Field> take() { return std::move(fields_); }

 private:
  std::vector<Field> fields_;
};

base::Result<outbound::options::XhttpRange> padding_range(const RequestSpec& spec) {
  const std::string text = spec.x_padding_bytes.empty() ? std::string("100-1000") : spec.x_padding_bytes;
  const auto range = outbound::options::parse_xhttp_range(text);
  const auto bad = [](outbound::options::XhttpRangeError e) {
    return fail(base::message("xhttp padding range: " + std::string(outbound::options::range_error_text(e))));
  };
  if (!range) return bad(outbound::options::XhttpRangeError::Parse);
  // A range of 0 to 0 passes and turns padding off in build.
  if (range->from < 0 || range->to < range->from || range->to > kMaxPadding)
    return bad(outbound::options::XhttpRangeError::Bounds);
  return *range;
}

// An empty segment adds nothing, not even a slash. Base "/a/", session "s" and sequence "0" give
// "/a/s/0"; with neither of the last two the path stays "/a/".
void append_segment(std::string& path, std::string_view segment) {
  if (segment.empty()) return;
  if (!path.ends_with('/')) path += '/';
  path += segment;
}

}  // namespace

std::string normalize_path(std::string_view path) {
  std::string out(path);
  if (!out.starts_with('/')) out.insert(0, "/");
  if (!out.ends_with('/')) out += '/';
  return out;
}

std::string random_session_id(rt::RuntimeRand& rand) {
  std::array<std::uint8_t, 16> raw{};
  rand.fill_bytes(raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The high half comes first: byte 0xAF becomes "af", so 16 bytes give 32 characters.
  for (const auto b : raw) (out += kHex[b >> 4]) += kHex[b & 15];
  return out;
}

std::string canonical_header_key(std::string_view name) {
  // A name with a byte outside the token set comes back unchanged, so `prepare` refuses it and
  // shows it as configured.
  if (!std::ranges::all_of(name, token_char)) return std::string(name);
  std::string out(name);
  bool upper = true;
  // The first letter and any letter after a hyphen are raised, the rest lowered: "user-AGENT"
  // becomes "User-Agent".
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::vector<Field> merge_headers(const std::vector<Field>& configured) {
  std::map<std::string, std::string> merged;
  // Names that differ in case alone fall on one key, and the last value wins. The map also sorts
  // the result by name, so the configured order is lost.
  for (const auto& [name, value] : configured) merged[canonical_header_key(name)] = value;
  for (const auto& [name, value] : kDefaults) {
    auto& slot = merged[std::string(name)];
    // A default also replaces a value configured as empty.
    if (slot.empty()) slot = value;
  }
  return {merged.begin(), merged.end()};
}

base::Result<PreparedRequest> PreparedRequest::prepare(const RequestSpec& spec) {
  PreparedRequest out;
  out.path_ = spec.base_path;
  append_segment(out.path_, spec.session_id);
  auto range = padding_range(spec);
  if (!range) return fail(range.error());
  if (spec.host.empty() || !std::ranges::all_of(spec.host + out.path_, valid_uri_byte))
    return fail(base::message("xhttp build request: headers unavailable"));

  Head head;
  for (const auto& [name, value] : merge_headers(spec.headers)) {
    if (std::ranges::find(kNeverSent, base::ascii_lower(name)) != kNeverSent.end()) continue;
    if (name.empty() || !std::ranges::all_of(name, token_char))
      return fail(base::message("xhttp header name " + name + ": invalid HTTP header name"));
    if (!valid_value(value))
      return fail(base::message("xhttp header value " + value + ": failed to parse header value"));
    head.put(name, value);
  }
  out.fields_ = head.take();
  const auto index_of = [&](std::string_view name) {
    const auto it = std::ranges::find_if(out.fields_, [&](const Field& f) { return f.first == name; });
    return it == out.fields_.end() ? kNone : static_cast<std::size_t>(it - out.fields_.begin());
  };
  out.referer_at_ = index_of("referer");
  out.content_type_at_ = index_of("content-type");
  out.has_accept_encoding_ = index_of("accept-encoding") != kNone;
  out.grpc_content_type_ = spec.grpc_content_type;
  out.method_ = spec.method;
  out.host_ = spec.host;
  const std::string referer_base = "https://" + spec.host + spec.base_path;
  // Base path "/a/" gives a prefix ending in "/a/?x_padding="; a base that already has a query
  // gets "&" in place of "?".
  out.referer_prefix_ = referer_base + (referer_base.find('?') == std::string::npos ? '?' : '&') + "x_padding=";
  out.padding_from_ = range->from;
  out.padding_to_ = range->to;
  return out;
}

std::vector<Field> PreparedRequest::build(std::string_view seq, std::optional<std::uint32_t> content_length,
                                          rt::RuntimeRand* rand) const {
  // `rand` is dereferenced only when the upper bound is not 0, so it must not be null for a padded
  // request.
  std::int64_t padding = 0;
  if (padding_to_ != 0) {
    // The range was checked when prepared, so the draw cannot fail.
    padding = *outbound::options::draw_from_range(outbound::options::XhttpRange{padding_from_, padding_to_}, *rand);
  }
  std::vector<Field> out;
  // The pseudo-header fields, those configured and up to four added.
  out.reserve(4 + fields_.size() + 4);
  std::string path = path_;
  append_segment(path, seq);
  out.emplace_back(":method", method_);
  out.emplace_back(":scheme", "https");
  out.emplace_back(":authority", host_);
  out.emplace_back(":path", std::move(path));
  out.insert(out.end(), fields_.begin(), fields_.end());
  const auto put = [&](std::size_t at, const char* name, std::string value) {
    if (at == kNone) {
      out.emplace_back(name, std::move(value));
    } else {
      // Four pseudo-header fields stand before the configured ones, hence the offset: position 2
      // in `fields_` is 6 here. Additions go to the end, so noted positions stay valid.
      out[4 + at].second = std::move(value);
    }
  };
  // A draw of 0 leaves a configured referer as it is; a larger one replaces it.
  if (padding > 0) {
    std::string referer;
    referer.reserve(referer_prefix_.size() + static_cast<std::size_t>(padding));
    referer.append(referer_prefix_).append(static_cast<std::size_t>(padding), 'X');
    put(referer_at_, "referer", std::move(referer));
  }
  if (grpc_content_type_) put(content_type_at_, "content-type", "application/grpc");
  if (content_length) out.emplace_back("content-length", std::to_string(*content_length));
  if (!has_accept_encoding_) out.emplace_back("accept-encoding", "gzip");
  return out;
}

base::Result<std::vector<Field>> build_request(const RequestSpec& spec) {
  auto prepared = PreparedRequest::prepare(spec);
  if (!prepared) return fail(prepared.error());
  // Neither prepare nor build checks the sequence text, so it is checked here. Packet-up calls
  // build directly, but with decimal digits.
  if (!std::ranges::all_of(spec.seq, valid_uri_byte))
    return fail(base::message("xhttp build request: headers unavailable"));
  return prepared->build(spec.seq, spec.content_length, spec.rand);
}

}  // namespace vexa::h2::xhttp
