// The plugin table and the user id and key the parameter gives.
#include "proto/ssr/protocol.hpp"

#include <gtest/gtest.h>

#include "proto/ssr/plugin_fixture.hpp"
#include "support/counting_rand.hpp"
#include "support/hex.hpp"

namespace vexa::proto::ssr {
namespace {

using base::Bytes;
using vexa::testing::hex;
using test::text;

TEST(SsrProtocolTable, NamesAreExactAndUnknownOnesComeBack) {
  vexa::testing::CountingRand rand;
  ProtocolBase base{.key = Bytes(16, 1), .param = "", .overhead = 5};
  auto origin = new_protocol("origin", base, rand);
  ASSERT_TRUE(origin);
  EXPECT_EQ((*origin)->name(), "origin");
  EXPECT_EQ((*origin)->debug(), "Origin");
  EXPECT_FALSE((*origin)->frames_stream());
  // The plain plugin adds no overhead, so the caller's value is unchanged.
  EXPECT_EQ(base.overhead, 5u);

  struct Row {
    std::string_view name;
    std::uint32_t overhead;
  };
  for (const Row& row : {Row{"auth_sha1_v4", 7}, Row{"auth_aes128_md5", 9}, Row{"auth_aes128_sha1", 9},
                         Row{"auth_chain_a", 4}, Row{"auth_chain_b", 4}}) {
    // new_protocol adds the plugin's overhead to the base it is given. A base shared between rows
    // would pile up, 5 + 7 = 12 and then 21, so each row starts again from 5.
    ProtocolBase b{.key = Bytes(16, 1), .param = "", .overhead = 5};
    auto made = new_protocol(row.name, b, rand);
    ASSERT_TRUE(made) << row.name;
    EXPECT_EQ((*made)->name(), row.name);
    EXPECT_TRUE((*made)->frames_stream());
    EXPECT_EQ(b.overhead, 5 + row.overhead) << row.name;
  }

  // Names match by exact case and in full. A refusal carries the name itself as its error, and
  // protocol_not_supported turns a name into the message.
  for (const std::string_view name : {"Origin", "", "auth_sha1_v5", "plain", "AUTH_CHAIN_A"}) {
    auto refused = new_protocol(name, base, rand);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), name);
  }
  // The empty name leaves the two spaces around it standing.
  EXPECT_EQ(protocol_not_supported(""), "protocol  not supported");
}

TEST(SsrProtocolTable, OriginPassesBytesThrough) {
  const Origin origin;
  const Bytes data = {1, 2, 3};
  // The byte already present shows that all three calls append and none clears the output.
  Bytes out = {9};
  ASSERT_TRUE(origin.decode(out, data));
  ASSERT_TRUE(origin.encode(out, data));
  ASSERT_TRUE(origin.encode_packet(out, data));
  EXPECT_EQ(out, (Bytes{9, 1, 2, 3, 1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(origin.decode_packet(data).value(), data);
}

// A connection decodes into the reader's room: each framed plugin places
// whole frames while their payload fits, stops at one that does not (the
// appending form takes it then), never writes past the room, and gives the
// payload in order whatever the room.
TEST(SsrStreamDecode, RoomsOfEverySizeTakeWholeFramesInOrder) {
  struct Stream {
    std::string name;
    Bytes wire;  // the server's bytes after its first ones
    Bytes want;
  };
  std::vector<Stream> streams;
  for (const char* name : {"auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1"}) {
    test::Made sender(name);
    // The address alone rides in the opening frame, so the data frames
    // count from the first.
    sender.write(base::ConstByteSpan(test::kFirstWrite).first(7));
    Bytes data(20000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    Bytes wire = sender.write(data);
    // A write of its own puts a short frame behind the long run, so a decoder has to go on
    // correctly after the large frames.
    const Bytes last = sender.write(Bytes{'z'});
    wire.insert(wire.end(), last.begin(), last.end());
    data.push_back('z');
    streams.push_back({name, wire, data});
  }
  Bytes chain_want = text("hello");
  // The wanted text is 5 bytes and then 500 more, which is why rooms of 5 and of 499 to 501 are
  // among those tried.
  for (int i = 0; i < 100; ++i) chain_want.insert(chain_want.end(), {'w', 'o', 'r', 'l', 'd'});
  streams.push_back({"auth_chain_a", test::vector("chain_a_server"), chain_want});
  streams.push_back({"auth_chain_b", test::vector("chain_b_server"), chain_want});

  constexpr std::uint8_t kGuard = 0xA5;
  for (const Stream& st : streams) {
    for (const std::size_t room : {0, 1, 5, 499, 500, 501, 1785, 8099, 8100, 8101, 20000, 40000}) {
      SCOPED_TRACE(st.name + " room " + std::to_string(room));
      // Decoding moves the plugin's state along with the frames, so each room needs a new plugin
      // that begins at the first frame.
      test::Made m(st.name);
      // The chain plugins encode their opening write before they decode, while the other three
      // decode without having written anything.
      if (st.name.starts_with("auth_chain")) m.write(test::kFirstWrite);
      Bytes got;
      base::ConstByteSpan pending = st.wire;
      while (!pending.empty()) {
        // The 16 guard bytes lie just behind the room and outside the span handed over, so a write
        // past its end changes them and the count below drops under 16.
        Bytes buf(room + 16, kGuard);
        std::size_t placed = 0;
        auto progress = m.plugin->decode_stream_into(base::ByteSpan(buf).first(room), pending, placed);
        ASSERT_TRUE(progress);
        ASSERT_LE(placed, room);
        ASSERT_EQ(std::count(buf.end() - 16, buf.end(), kGuard), 16);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(placed));
        std::size_t used = progress->used;
        if (progress->room_full && used == 0) {
          // Too small a room for the next frame: the appending form takes it.
          auto more = m.plugin->decode_stream(got, pending);
          ASSERT_TRUE(more);
          used = *more;
        }
        // The wire ends on a frame boundary, so stopping early is allowed only for want of room.
        // Otherwise the call must have taken everything.
        ASSERT_TRUE(progress->room_full || used == pending.size());
        // Without progress the pending bytes would stay the same and the loop would never end.
        ASSERT_GT(used, 0u);
        pending = pending.subspan(used);
      }
      EXPECT_EQ(got, st.want);
    }
  }
}

TEST(SsrUserAuth, UidAndKeyOrTheFallback) {
  const Bytes base_key(16, 0xAB);
  // CountingRand's first four bytes are the fallback id.
  const std::array<std::uint8_t, 4> random_id = {0, 1, 2, 3};
  struct Case {
    std::string_view param;
    UserKeyForm form;
    std::array<std::uint8_t, 4> id;
    Bytes key;
  };
  // The id is a decimal number written little-endian: 1234 is 0x04d2, so d2 04 00 00. Only digits
  // are accepted, up to 4294967295; a sign, space, letter, larger number or absent colon gives the
  // random id together with the base key, never one of the two alone. The key ends at a second
  // colon. An empty key is still hashed in the Md5 form but falls back in the Text form.
  const Case cases[] = {
      {"1234:x", UserKeyForm::Text, {0xd2, 0x04, 0, 0}, text("x")},
      {"1234:x:ignored", UserKeyForm::Text, {0xd2, 0x04, 0, 0}, text("x")},
      {"4294967295:k", UserKeyForm::Text, {0xff, 0xff, 0xff, 0xff}, text("k")},
      {"7:k", UserKeyForm::Sha1, {7, 0, 0, 0}, hex("13fbd79c3d390e5d6585a21e11ff5ec1970cff0c")},
      {"7:k", UserKeyForm::Md5, {7, 0, 0, 0}, hex("8ce4b16b22b58894aa86c421e8759df3")},
      {"42:", UserKeyForm::Md5, {42, 0, 0, 0}, hex("d41d8cd98f00b204e9800998ecf8427e")},
      {"42:", UserKeyForm::Text, random_id, base_key},
      {"12a4:x", UserKeyForm::Text, random_id, base_key},
      {"1234", UserKeyForm::Text, random_id, base_key},
      {":x", UserKeyForm::Md5, random_id, base_key},
      {"+7:x", UserKeyForm::Sha1, random_id, base_key},
      {"-7:x", UserKeyForm::Sha1, random_id, base_key},
      {" 7:x", UserKeyForm::Sha1, random_id, base_key},
      {"4294967296:x", UserKeyForm::Text, random_id, base_key},
      {"", UserKeyForm::Text, random_id, base_key},
  };
  for (const Case& c : cases) {
    // Made anew for each case so that a fallback id is again 0, 1, 2, 3; a shared source would
    // have moved on.
    vexa::testing::CountingRand rand;
    const UserAuth auth = parse_user_auth(c.param, base_key, c.form, rand);
    EXPECT_EQ(auth.id, c.id) << c.param;
    EXPECT_EQ(auth.key, c.key) << c.param;
  }
}

TEST(SsrHeadSize, ByAddressType) {
  struct Case {
    Bytes data;
    std::size_t size;
  };
  // Type 1 takes 1 + 4 + 2 = 7 bytes and type 4 takes 1 + 16 + 2 = 19. Type 3 adds its length byte
  // to 4, so 11 gives 15 and 255 gives 259. 0x09 counts as type 1, whose low three bits it shares.
  // Fewer than two bytes, or another type, gives 30.
  const Case cases[] = {
      {{}, 30},        {{1}, 30},    {{1, 0}, 7},  {{0x09, 0}, 7}, {{4, 0}, 19}, {{3, 11}, 15},
      {{3, 255}, 259}, {{0, 0}, 30}, {{2, 0}, 30}, {{5, 0}, 30},   {{6, 0}, 30}, {{7, 0}, 30},
  };
  // Empty data has no first byte to print, so a failure shows -1 for it.
  for (const Case& c : cases) EXPECT_EQ(head_size(c.data), c.size) << int(c.data.empty() ? -1 : c.data[0]);
}

}  // namespace
}  // namespace vexa::proto::ssr
