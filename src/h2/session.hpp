// HTTP/2 over one stream connection, on nghttp2: the session and the pump
// that moves its bytes. nghttp2 keeps the protocol state and calls the
// owner's callbacks; the owner submits requests or responses and then
// flushes. One executor drives a session from start to end, so nghttp2 is
// never entered from two threads.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/conn.hpp"

namespace vexa::h2 {

using Field = std::pair<std::string, std::string>;

// A header name as HTTP/2 carries it: lower case.
std::string field_name(std::string_view name);

// The name-value array nghttp2 reads, pointing into `fields` (which must
// stay unchanged until the submit that reads it returns); one entry of it.
nghttp2_nv name_value(Field& field);
std::vector<nghttp2_nv> name_values(std::vector<Field>& fields);

struct Callbacks {
  nghttp2_on_begin_headers_callback on_begin_headers = nullptr;
  nghttp2_on_header_callback on_header = nullptr;
  nghttp2_on_data_chunk_recv_callback on_data = nullptr;
  nghttp2_on_frame_recv_callback on_frame = nullptr;
  nghttp2_on_stream_close_callback on_stream_close = nullptr;
  nghttp2_on_frame_send_callback on_frame_send = nullptr;
};

enum class Role : std::uint8_t { Client, Server };

// Reads at most this much at a time from the connection.
inline constexpr std::size_t kReadChunk = 16 * 1024;

class Session {
 public:
  // `user` reaches every callback. `stream` carries the bytes and must
  // outlive the session. Our SETTINGS frame (with `settings`) is queued at
  // once; the first flush sends it.
  Session(Role role, const Callbacks& callbacks, void* user, io::StreamConn& stream,
          std::span<const nghttp2_settings_entry> settings = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  nghttp2_session* get() const { return session_; }

  // Writes out whatever nghttp2 has queued. A flush already under way
  // picks up what is queued meanwhile, so a second caller returns at once.
  // The text of the failure once a write or nghttp2 failed (and from then
  // on).
  io::Task<std::optional<std::string>> flush();

  // Feeds nghttp2 `already_read`, then what arrives, flushing its answers
  // after each read, until the connection ends, a read or a write fails,
  // nghttp2 refuses the bytes, or neither side wants more. `before_read`,
  // when given, runs before each read (to set its deadline). Why it ended;
  // none for an orderly end (end of stream or nothing more wanted).
  io::Task<std::optional<std::string>> pump(std::span<const std::uint8_t> already_read = {},
                                            std::function<void()> before_read = {});

 private:
  std::optional<std::string> feed(std::span<const std::uint8_t> bytes);

  io::StreamConn& stream_;
  nghttp2_session* session_ = nullptr;
  bool writing_ = false;
  std::optional<std::string> failed_;
};

}  // namespace vexa::h2
