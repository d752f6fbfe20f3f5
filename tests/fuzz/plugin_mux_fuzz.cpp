// Fuzz target of the v2ray-plugin mux reader: hostile server bytes in
// reads of any size, into a buffer of any size, give the data, end and
// failure that a plain walk over the frames with the pure codec gives.
#include <cstdint>
#include <string>

#include "base/wire.hpp"
#include "bytes_conn.hpp"
#include "proto/plugin_mux/frame.hpp"
#include "stream/plugin_mux_conn.hpp"

namespace {

namespace pm = vexa::proto::plugin_mux;
using vexa::fuzz::check;

// An empty `end` means the stream finished in order; otherwise it holds the text of the failure.
struct Outcome {
  std::string data;
  std::string end;
};

Outcome walk(vexa::base::ConstByteSpan in) {
  Outcome out;
  std::size_t at = 0;
  // The cursor moves only when all `n` bytes are there, so after a success the field just taken
  // lies right behind `at`, which is why the reads below step back.
  const auto take = [&](std::size_t n) -> bool {
    if (in.size() - at < n) return false;
    at += n;
    return true;
  };
  for (;;) {
    // Input that stops between frames ends in order; stopping inside one breaks out to "EOF".
    if (at == in.size()) return out;
    if (!take(2)) break;
    auto metalen = pm::check_metalen(vexa::base::wire::load_be16(in.subspan(at - 2)));
    if (!metalen) {
      out.end = metalen.error().message();
      return out;
    }
    if (!take(*metalen)) break;
    const pm::Metadata m = pm::parse_metadata(in.subspan(at - *metalen));
    std::size_t len = 0;
    if (m.has_data()) {
      if (!take(2)) break;
      len = vexa::base::wire::load_be16(in.subspan(at - 2));
    }
    // Data of a cut frame still counts: with 10 bytes declared and 4 left, those 4 are appended
    // before take(10) fails and the walk ends with "EOF".
    const std::size_t have = std::min(len, in.size() - at);
    if (m.status == pm::status::kNew || m.status == pm::status::kKeep)
      out.data.append(reinterpret_cast<const char*>(in.data() + at), have);
    if (!take(len)) break;
    // Tested only after the frame's own data was skipped, so an end frame cut short gives "EOF".
    if (m.status == pm::status::kEnd) return out;
  }
  out.end = "EOF";
  return out;
}

// `data` and `out` are borrowed, so the caller must keep both alive until the coroutine has
// finished.
boost::asio::awaitable<void> read_all(const std::uint8_t* data, std::size_t size, std::size_t chunk,
                                      std::size_t buf_size, Outcome& out) {
  vexa::stream::PluginMuxConn conn(std::make_unique<vexa::fuzz::BytesConn>(data, size, chunk));
  out.end = co_await vexa::fuzz::read_to_end(conn, buf_size, out.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = vexa::fuzz::reader_input(data, size);
  if (!in) return 0;
  const Outcome want = walk(in->wire);
  Outcome got;
  vexa::fuzz::run(read_all(in->wire.data(), in->wire.size(), in->chunk, in->buf_size, got));
  check(got.data == want.data && got.end == want.end);
  return 0;
}
