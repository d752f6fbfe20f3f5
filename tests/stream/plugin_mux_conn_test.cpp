// The v2ray-plugin mux framing as a stream: the exact bytes of the first
// and later writes, long writes split into frames, and the server's frames
// read back in segments cut anywhere (skipped frames, an End, a zero-length
// frame, oversize and long metadata).
#include "stream/plugin_mux_conn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/bytes_conn.hpp"
#include "support/test_runtime.hpp"

namespace vexa::stream::plugin_mux_test {
namespace {

using base::Bytes;
using io::Task;

// Builds the string by explicit length, so the zero bytes that fill these frames are kept; a plain
// C string would stop at the first one.
std::string hex_bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(PluginMuxConn, WritesAnnounceTheSessionOnce) {
  testing::TestRuntime t;
  std::string wire;
  // The coroutine uses its captures through the lambda object, a temporary that lives until this
  // full expression ends, so run() has to finish the task before it returns.
  t.run([&]() -> Task<void> {
    PluginMuxConn conn(std::make_unique<fuzz::BytesConn>(nullptr, 0, 1, &wire));
    EXPECT_EQ((co_await conn.write(base::text_bytes("abc"))).value_or(0), 3u);
    // The first write yields two frames: one with 0x000C = 12 metadata bytes and no payload, then
    // the data frame with 4 metadata bytes, the length 0x0003 and "abc".
    EXPECT_EQ(wire, hex_bytes({0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7F,
                               0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x03}) +
                        "abc");
    wire.clear();
    co_await conn.write(base::text_bytes("xyz"));
    EXPECT_EQ(wire, hex_bytes({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x03}) + "xyz");
    wire.clear();
    // A frame's 2-byte length tops out at 65535, so 70000 bytes go out as 65535 + 4465 (0x1171).
    // The returned count covers payload only, not the two 8-byte headers.
    const std::string big(70000, 'b');
    EXPECT_EQ((co_await conn.write(base::text_bytes(big))).value_or(0), big.size());
    EXPECT_EQ(wire, hex_bytes({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0xFF, 0xFF}) + std::string(65535, 'b') +
                        hex_bytes({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x11, 0x71}) + std::string(4465, 'b'));
  }());
}

TEST(PluginMuxConn, ReadsFramesCutAnywhere) {
  const std::string keep5 = hex_bytes({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x05}) + "hello";
  const std::string keep2 = hex_bytes({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x02}) + "ok";
  const std::string keepalive = hex_bytes({0x00, 0x04, 0x00, 0x00, 0x04, 0x00});
  const std::string keepalive_data = hex_bytes({0x00, 0x04, 0x00, 0x00, 0x04, 0x01, 0x00, 0x01}) + "z";
  // Passing this frame's zero length on as a read of 0 would look like the end of the stream, so
  // the reader must move on to the next frame.
  const std::string empty = hex_bytes({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00});
  const std::string end = hex_bytes({0x00, 0x04, 0x00, 0x00, 0x03, 0x00});
  // A Keep frame whose metadata carries an address: 512 bytes in all.
  const std::string long_meta =
      hex_bytes({0x02, 0x00, 0x00, 0x00, 0x02, 0x01}) + std::string(508, 'm') + hex_bytes({0x00, 0x02}) + "lm";
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::size_t> sizes;
    std::string data;
    std::string error;
  };
  // A read never joins two frames: "hello" comes as 3 and 2, then "ok" as its own 2. Input that
  // stops between frames ends with 0, while a stop inside one gives EOF; the 10-byte cut leaves 8
  // header bytes and "he".
  const Case cases[] = {
      {"a frame over small reads, then the next", keep5 + keep2, {3, 2, 2, 0}, "hellook", ""},
      {"skipped frames", keepalive + keepalive_data + empty + keep2, {2, 0}, "ok", ""},
      {"an End frame ends the stream", keep2 + end + keep5, {2, 0}, "ok", ""},
      {"long metadata is skipped", long_meta, {2, 0}, "lm", ""},
      {"metadata over 512 bytes", hex_bytes({0x02, 0x01}) + std::string(513, 0), {}, "", "invalid metalen"},
      {"a cut header", keep2 + hex_bytes({0x00, 0x04, 0x00}), {2}, "ok", "EOF"},
      {"a cut payload", keep5.substr(0, 10), {2}, "he", "EOF"},
  };
  for (const Case& c : cases) {
    for (std::size_t segment : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      testing::TestRuntime t;
      std::string written;
      auto [sizes, data, error] = t.run([&]() -> Task<std::tuple<std::vector<std::size_t>, std::string, std::string>> {
        PluginMuxConn conn(std::make_unique<fuzz::BytesConn>(reinterpret_cast<const std::uint8_t*>(c.wire.data()),
                                                             c.wire.size(), segment, &written));
        std::vector<std::size_t> sizes;
        std::string data;
        // Smaller than "hello", so one frame has to span several reads.
        std::array<std::uint8_t, 3> buf{};
        for (;;) {
          auto n = co_await conn.read(buf);
          if (!n) co_return std::tuple{sizes, data, n.error().message()};
          sizes.push_back(*n);
          data.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
          if (*n == 0) co_return std::tuple{sizes, data, std::string()};
        }
      }());
      EXPECT_EQ(data, c.data) << c.name << " / " << segment;
      EXPECT_EQ(error, c.error) << c.name << " / " << segment;
      // Smaller segments may split reads further, so exact counts are compared only when the whole
      // wire fits in one segment; data and error must match for every segment size.
      if (segment == 4096) {
        EXPECT_EQ(sizes, c.sizes) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace vexa::stream::plugin_mux_test
