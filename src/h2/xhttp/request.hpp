// The request heads of the XHTTP carrier: the path with its session and
// sequence, the configured headers merged with the defaults, the Referer
// that carries a random padding, and the content headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "h2/session.hpp"
#include "rt/rand.hpp"

namespace vexa::h2::xhttp {

// The longest padding a request carries: a range past it is refused as
// out of bounds rather than drawn (and held in memory).
inline constexpr std::int64_t kMaxPadding = 65536;

// "abc" -> "/abc/", "" -> "/", "/a/b" -> "/a/b/".
std::string normalize_path(std::string_view path);
// 16 random bytes as 32 lower-case hex digits.
std::string random_session_id(rt::RuntimeRand& rand);
// "user-agent" -> "User-Agent"; a name with a byte that is no token
// character stays as written.
std::string canonical_header_key(std::string_view name);
// The configured headers under their canonical names (a later one
// replacing an earlier), the defaults added where missing or empty, in
// ascending order of the names.
std::vector<Field> merge_headers(const std::vector<Field>& configured);

struct RequestSpec {
  std::string method = {};  // "GET" or "POST"
  std::string host = {};
  std::string base_path = {};  // normalised
  std::string session_id = {};
  std::string seq = {};
  std::vector<Field> headers = {};   // as configured, in order
  std::string x_padding_bytes = {};  // a range text; "100-1000" when empty
  bool grpc_content_type = false;
  std::optional<std::uint32_t> content_length = {};
  rt::RuntimeRand* rand = nullptr;
};

// The HTTP/2 head of one request, pseudo-header fields first.
base::Result<std::vector<Field>> build_request(const RequestSpec& spec);

// What the heads of a run of requests share, checked and merged once: the
// header fields, the path before the sequence, the Referer's base and the
// padding range. Each head then only draws its padding and writes its
// sequence and length, as build_request would for the same spec.
class PreparedRequest {
 public:
  // The request's `seq` and `content_length` are ignored: each head brings
  // its own. Fails as build_request does for that request.
  static base::Result<PreparedRequest> prepare(const RequestSpec& spec);

  // `rand` draws the padding (untouched when the range holds one value).
  std::vector<Field> build(std::string_view seq, std::optional<std::uint32_t> content_length,
                           rt::RuntimeRand* rand) const;

 private:
  PreparedRequest() = default;

  std::string method_;
  std::string host_;
  std::string path_;            // base path and session
  std::string referer_prefix_;  // up to and with "x_padding="
  std::int64_t padding_from_ = 0;
  std::int64_t padding_to_ = 0;
  // The configured and default fields, names in lower case, in order.
  std::vector<Field> fields_;
  // Where fields_ already holds these (replaced in place), else kNone.
  std::size_t referer_at_ = kNone;
  std::size_t content_type_at_ = kNone;
  bool grpc_content_type_ = false;
  bool has_accept_encoding_ = false;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
};

}  // namespace vexa::h2::xhttp
