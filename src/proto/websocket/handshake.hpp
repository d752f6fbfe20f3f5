// The text side of the WebSocket opening handshake: the client's upgrade
// request written byte for byte, the server's reply, the accept value, and
// the parsers of both heads. The head scanner finds where a head ends in
// bytes read ahead, so the reader that feeds it can hand the rest on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/buffer.hpp"
#include "base/error.hpp"

namespace vexa::proto::websocket {

inline constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The terminator included; one byte more than 64 KiB.
inline constexpr std::size_t kMaxHead = 65537;
inline constexpr std::string_view kDefaultUserAgent = "Go-http-client/1.1";
inline constexpr std::string_view kVersion = "13";

inline constexpr std::string_view kResponseTooLarge = "websocket: upgrade 响应头过大";
inline constexpr std::string_view kRequestTooLarge = "websocket: upgrade 请求头过大";

// Names as Go's textproto writes them: letters after the start and after
// each '-' upper case, the rest lower case; a name with any byte outside
// the token set is kept as it is.
std::string canonical_header_key(std::string_view name);

// An outgoing header set: entries in the order their names first came,
// each with its values in the order added.
class HandshakeHeaders {
 public:
  struct Entry {
    std::string name;
    std::vector<std::string> values;
  };
  void reserve(std::size_t entries) { entries_.reserve(entries); }
  void add(std::string_view name, std::string_view value);
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const Entry* find(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  Entry* find_canonical(std::string_view canonical);
  std::vector<Entry> entries_;
};

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct ClientRequest {
  std::string_view host;
  std::string_view path;  // already normalised
  std::optional<std::string_view> key;
  const HeaderPairs* headers = nullptr;
  std::optional<std::string_view> early_data;
  std::string_view early_data_header;
};
std::string build_client_request(const ClientRequest& request);

// '/' in front, a doubled leading '/' folded, the query kept as written.
std::string normalize_request_path(std::string_view path);

// Where a head ends in the bytes read so far: its length with the
// terminator, nothing yet, or too large once kMaxHead bytes hold none.
struct HeadScan {
  enum class State : std::uint8_t { NeedMore, Complete, TooLarge };
  State state = State::NeedMore;
  std::size_t length = 0;
};
// `searched`: how many leading bytes an earlier call already found no
// terminator in, so a head read in pieces is scanned once.
HeadScan scan_head(base::ConstByteSpan bytes, std::size_t searched = 0);

struct HeaderLine {
  std::string name;
  std::string value;
  bool operator==(const HeaderLine&) const = default;
};
using HeaderLines = std::vector<HeaderLine>;

struct UpgradeResponse {
  std::uint16_t status = 0;
  HeaderLines headers;
};

struct UpgradeRequest {
  std::string method;
  std::string target;
  std::string protocol;
  HeaderLines headers;
};

base::Result<UpgradeResponse> parse_response_head(base::ConstByteSpan head);
base::Result<> check_upgrade_response(const UpgradeResponse& response);
base::Result<UpgradeRequest> parse_request_head(base::ConstByteSpan head);

// The first value under `name`, ASCII case folded.
std::optional<std::string_view> find_header(const HeaderLines& headers, std::string_view name);
std::string_view path_without_query(std::string_view target);

// base64(SHA-1(key bytes + GUID)) over the key exactly as given.
std::string accept_digest(std::string_view key);
// The accept value over exactly 24 key bytes: cut, or padded with zeros.
std::string compute_accept_key(std::string_view key);
std::string build_server_response(std::string_view accept);

}  // namespace vexa::proto::websocket
