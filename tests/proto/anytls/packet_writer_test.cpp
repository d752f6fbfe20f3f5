// How a session's frames become packets: held back until the first
// stream's data, numbered from 1, padded while below "stop" and never
// again after; and the small texts a session reads from the server.
#include "proto/anytls/packet_writer.hpp"

#include <gtest/gtest.h>

#include "support/counting_rand.hpp"
#include "support/hex.hpp"

namespace vexa::proto::anytls {
namespace {

using base::Bytes;
using base::text_bytes;
using testing::hex;

PaddingScheme parsed_scheme(std::string_view text) { return PaddingScheme::parse(text_bytes(text)).value(); }

std::size_t record_bytes(const std::vector<Bytes>& records) {
  std::size_t n = 0;
  for (const auto& r : records) n += r.size();
  return n;
}

TEST(AnyTlsPackets, FirstPacketCarriesSettingsSynAndData) {
  const auto holder = PaddingHolder::make_default();
  const std::string settings = client_settings_text(holder->get()->md5_hex);
  Bytes frames = encode_frame(FrameCommand::Settings, 0, text_bytes(settings));
  for (const Bytes& f : {encode_frame(FrameCommand::Syn, 1, {}), hex("02 00000001 0007 03 03 612e62 01bb")}) {
    frames.insert(frames.end(), f.begin(), f.end());
  }
  ASSERT_EQ(frames.size(), 98u);
  // The first draw picks 150 bytes (padded with a Waste frame), or 100,
  // which is 2 bytes short of room for one and so adds nothing.
  struct Row {
    std::uint8_t first_draw;
    std::size_t size;
  };
  for (const Row& row : {Row{50, 150}, Row{0, 98}}) {
    SCOPED_TRACE(row.size);
    testing::CountingRand rand(row.first_draw);
    PacketWriter w(encode_frame(FrameCommand::Settings, 0, text_bytes(settings)));
    EXPECT_FALSE(w.take(encode_frame(FrameCommand::Syn, 1, {}), *holder->get(), rand).has_value());
    w.stop_buffering();
    const auto first = w.take(encode_push(1, hex("03 03 612e62 01bb")), *holder->get(), rand);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->size(), 1u);
    const Bytes& rec = (*first)[0];
    EXPECT_EQ(rec.size(), row.size);
    EXPECT_EQ(Bytes(rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(frames.size())), frames);
    EXPECT_EQ(w.packet_counter(), 1u);
  }
}

TEST(AnyTlsPackets, PaddingStopsAtStopForGood) {
  testing::CountingRand rand(0);
  const auto padded = parsed_scheme("stop=3\n1=50-50\n2=60-60\n3=70-70\n4=80-80");
  PacketWriter w({});
  w.stop_buffering();
  const Bytes frame = encode_push(1, hex("aa"));
  EXPECT_EQ(record_bytes(*w.take(frame, padded, rand)), 50u);
  EXPECT_EQ(record_bytes(*w.take(frame, padded, rand)), 60u);
  EXPECT_EQ(record_bytes(*w.take(frame, padded, rand)), frame.size());  // packet 3 is not below stop
  EXPECT_FALSE(w.padding_active());
  // A later scheme with a larger stop does not turn padding back on.
  EXPECT_EQ(record_bytes(*w.take(frame, parsed_scheme("stop=100\n4=80-80"), rand)), frame.size());

  for (const char* off : {"stop=0\n1=50-50", "stop=1\n1=50-50"}) {
    SCOPED_TRACE(off);
    PacketWriter first({});
    first.stop_buffering();
    EXPECT_EQ(record_bytes(*first.take(frame, parsed_scheme(off), rand)), frame.size());
  }
  // A replaced scheme applies from the next packet, the counter going on.
  PacketWriter swapped({});
  swapped.stop_buffering();
  EXPECT_EQ(record_bytes(*swapped.take(frame, padded, rand)), 50u);
  EXPECT_EQ(record_bytes(*swapped.take(frame, parsed_scheme("stop=9\n2=90-90"), rand)), 90u);
}

TEST(AnyTlsPackets, PushSplitAboveAFramePayload) {
  Bytes data(65535 + 10, 0x5a);
  const Bytes out = encode_push(9, data);
  ASSERT_EQ(out.size(), data.size() + 14);
  FrameReader r;
  r.feed(out);
  const auto a = r.next();
  const auto b = r.next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->payload.size(), 65535u);
  EXPECT_EQ(b->payload.size(), 10u);
  EXPECT_EQ(b->header.stream_id, 9u);
  EXPECT_EQ(encode_push(1, {}), hex("02 00000001 0000"));
  // Appended behind a Syn, the same frames after the bytes already there.
  Bytes joined = hex("01 00000009 0000");
  append_push(joined, 9, data);
  EXPECT_EQ(Bytes(joined.begin(), joined.begin() + 7), hex("01 00000009 0000"));
  EXPECT_EQ(Bytes(joined.begin() + 7, joined.end()), out);
}

TEST(AnyTlsPackets, ServerTexts) {
  struct Row {
    const char* settings;
    std::optional<std::uint8_t> version;
  };
  for (const Row& row : {Row{"v=2", 2}, Row{"v=258", 2}, Row{"x=1\nv=+1", 1}, Row{"v=-1", 255}, Row{"v=2\r", {}},
                         Row{"v=", {}}, Row{"version=2", {}}, Row{"", {}}}) {
    SCOPED_TRACE(row.settings);
    EXPECT_EQ(peer_version(text_bytes(row.settings)), row.version);
  }
  EXPECT_EQ(refusal_text(text_bytes("nope")), "remote: nope");
  EXPECT_EQ(refusal_text(hex("6e ff")), "remote: n\xef\xbf\xbd");
}

}  // namespace
}  // namespace vexa::proto::anytls
