/*
 * Moves bytes between one stream connection and nghttp2: what is read goes into nghttp2, which
 * runs the owner's callbacks, and the frames it has queued are written back out. pump() alternates
 * the two, while an owner that submits something between reads calls flush() itself. Both paths
 * share writing_ and failed_, so one flush writes at a time and a failed one decides the result of
 * those after it.
 */
#include "h2/session.hpp"

#include "base/text.hpp"
#include "stream/stream_io.hpp"

namespace vexa::h2 {

std::string field_name(std::string_view name) { return base::ascii_lower(name); }

nghttp2_nv name_value(Field& field) {
  auto& [name, value] = field;
  // Without the NO_COPY flags nghttp2 copies name and value during the submit, so the pointers
  // need to hold only until then.
  return {reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

std::vector<nghttp2_nv> name_values(std::vector<Field>& fields) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  // By reference: entries pointing into a loop copy would dangle.
  for (Field& field : fields) nva.push_back(name_value(field));
  return nva;
}

Session::Session(Role role, const Callbacks& callbacks, void* user, io::StreamConn& stream,
                 std::span<const nghttp2_settings_entry> settings)
    : stream_(stream) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  if (callbacks.on_begin_headers)
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, callbacks.on_begin_headers);
  if (callbacks.on_header) nghttp2_session_callbacks_set_on_header_callback(cbs, callbacks.on_header);
  if (callbacks.on_data) nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, callbacks.on_data);
  if (callbacks.on_frame) nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, callbacks.on_frame);
  if (callbacks.on_stream_close) nghttp2_session_callbacks_set_on_stream_close_callback(cbs, callbacks.on_stream_close);
  if (callbacks.on_frame_send) nghttp2_session_callbacks_set_on_frame_send_callback(cbs, callbacks.on_frame_send);
  if (role == Role::Client) {
    nghttp2_session_client_new(&session_, cbs, user);
  } else {
    nghttp2_session_server_new(&session_, cbs, user);
  }
  // The session keeps its own copy of the callback table.
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
}

Session::~Session() { nghttp2_session_del(session_); }

io::Task<std::optional<std::string>> Session::flush() {
  // A caller turned away by writing_ gets no error, though its frames may still be unsent.
  if (failed_ || writing_) co_return failed_;
  writing_ = true;
  for (;;) {
    const std::uint8_t* data = nullptr;
    // `data` belongs to nghttp2 and holds only until the next send call, so each block is written
    // out before another is asked for.
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) failed_ = nghttp2_strerror(static_cast<int>(n));
    // Zero means nothing is queued; an error leaves here too, so that writing_ is cleared.
    if (n <= 0) break;
    if (auto w = co_await stream::write_all(stream_, {data, static_cast<std::size_t>(n)}); !w) {
      failed_ = w.error().message();
      break;
    }
  }
  writing_ = false;
  co_return failed_;
}

std::optional<std::string> Session::feed(std::span<const std::uint8_t> bytes) {
  if (const auto r = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size()); r < 0)
    return std::string(nghttp2_strerror(static_cast<int>(r)));
  return std::nullopt;
}

io::Task<std::optional<std::string>> Session::pump(std::span<const std::uint8_t> already_read,
                                                   std::function<void()> before_read) {
  if (!already_read.empty()) {
    if (auto bad = feed(already_read)) co_return bad;
  }
  if (auto failed = co_await flush()) co_return failed;
  std::vector<std::uint8_t> buf(kReadChunk);
  for (;;) {
    // Both are zero once the session is finished, for example after a GOAWAY with no streams left.
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) co_return std::nullopt;
    if (before_read) before_read();
    auto n = co_await stream_.read(buf);
    if (!n) {
      if (n.error().kind() == base::BaseError::Kind::Eof) co_return std::nullopt;
      co_return n.error().message();
    }
    if (*n == 0) co_return std::nullopt;
    if (auto bad = feed({buf.data(), *n})) co_return bad;
    if (auto failed = co_await flush()) co_return failed;
  }
}

}  // namespace vexa::h2
