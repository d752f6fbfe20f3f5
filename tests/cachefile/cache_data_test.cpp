/*
 * Pins the byte format of the cache record and the behaviour of the maps inside it. The encoder is
 * held to exact bytes, the decoder to a table of accepted and refused inputs, and python's msgpack
 * acts as an independent partner in both directions. Two kinds of snapshot, a ByteMap::Frozen view
 * and a RecordImage, are tested alike: room is reserved, the contents are caught, the source is
 * changed in every way at hand, and the snapshot must still give what it caught.
 */
#include "cachefile/cache_data.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/hex.hpp"
#include "support/process.hpp"

namespace vexa::cachefile {
namespace {

using V = std::vector<std::uint8_t>;

using vexa::testing::hex;

// Exact bytes are compared because a round trip would also pass if encoder and decoder shared one
// mistake. 0x95 opens an array of five and 0x80 is an empty map; etag comes first, fakeip third
// and selected last, so a field is known by its place alone.
TEST(CacheDataFormat, WritesTheDocumentedBytes) {
  CacheData empty;
  EXPECT_EQ(*empty.encode(), hex("95 80 80 80 80 80"));

  CacheData selected;
  selected.selected["G"] = "P";
  EXPECT_EQ(*selected.encode(), hex("95 80 80 80 80 81 a1 47 a1 50"));

  CacheData etag;
  // The hash goes out as an array of integers, not as bin: dc 00 10 announces 16 elements, 00 to
  // 0e take one byte each, and 0xff is above 0x7f, so it needs the cc prefix. The time 300 is
  // 0x012c and becomes cd 01 2c.
  etag.etag["u"] = EtagWithHash{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xff}, "e1", 300};
  EXPECT_EQ(*etag.encode(), hex("95 81 a1 75 93 dc 00 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e cc ff "
                                "a2 65 31 cd 01 2c 80 80 80 80"));

  CacheData fake;
  fake.fakeip.insert_or_assign(as_bytes("a"), V{0xc6, 0x12, 0x00, 0x05});
  EXPECT_EQ(*fake.encode(), hex("95 80 80 81 91 61 94 cc c6 12 00 05 80 80"));

  // Sixteen entries switch the map header to its 2-byte form.
  CacheData sixteen;
  for (int i = 0; i < 16; ++i) sixteen.selected["g" + std::to_string(i)] = "m";
  // One byte of array header and four empty maps come first, so this map starts at offset 5. The
  // short header holds at most 15 entries; 16 gives de and the count 00 10.
  const V out = *sixteen.encode();
  EXPECT_EQ(V(out.begin() + 5, out.begin() + 8), hex("de 00 10"));
}

// The encoder sizes its buffer by the running byte total: it must follow
// every change, or the reservation misjudges the file.
TEST(ByteMapTotals, PayloadBytesFollowEveryChange) {
  auto walked = [](const ByteMap& m) {
    std::size_t n = 0;
    m.for_each([&n](ByteView k, ByteView v) { n += k.size() + v.size(); });
    return n;
  };
  ByteMap m;
  // Ten keys of 6 bytes, ninety of 7 and a hundred 4-byte values make 1090. The replacement below
  // adds 12 and the erase of host-8 takes 6 + 4, which leaves 1092; erasing an absent key must
  // take nothing.
  for (int i = 0; i < 100; ++i) m.insert_or_assign(as_bytes("host-" + std::to_string(i)), V{1, 2, 3, 4});
  m.insert_or_assign(as_bytes("host-7"), V(16, 9));  // replaced: the old value leaves the total
  m.erase(as_bytes("host-8"));
  m.erase(as_bytes("absent"));
  EXPECT_EQ(m.payload_bytes(), walked(m));
  const ByteMap copy = m;
  EXPECT_EQ(copy.payload_bytes(), walked(m));
  // The total has to travel with the entries. The source is read after the move on purpose and
  // must report 0, or later inserts would count from a stale figure.
  ByteMap moved = std::move(m);
  EXPECT_EQ(moved.payload_bytes(), walked(moved));
  EXPECT_EQ(m.payload_bytes(), 0u);
  moved.clear();
  EXPECT_EQ(moved.payload_bytes(), 0u);
}

using Pairs = std::map<V, V>;

// Takes a ByteMap or a Frozen view, as both offer for_each. The ordered map makes comparisons
// independent of iteration order. A key met twice would collapse here, which is why the view's
// size() is compared as well.
template <class Table>
Pairs pairs_of(const Table& t) {
  Pairs out;
  t.for_each([&out](ByteView k, ByteView v) { out.emplace(V(k.begin(), k.end()), V(v.begin(), v.end())); });
  return out;
}

V host(int i) {
  const std::string h = "host-" + std::to_string(i) + ".example";
  return V(h.begin(), h.end());
}

// A view reads its entries after the lock is gone, so nothing the map does
// meanwhile (a replace, an erase, a rehash, a swap that hands the entries
// to a map that is then destroyed) may free them under it.
TEST(FrozenView, KeepsItsEntriesWhateverTheMapDoes) {
  ByteMap m;
  for (int i = 0; i < 200; ++i) m.insert_or_assign(host(i), V{198, 18, 0, static_cast<std::uint8_t>(i)});
  const Pairs before = pairs_of(m);
  ByteMap::Frozen view;
  view.reserve(m.size());
  m.freeze(view);
  // Each loop is a different way to lose an entry: 50 values give way to longer ones, 50 entries
  // are erased, and 1800 new keys make the table grow far past its first size.
  for (int i = 0; i < 50; ++i) m.insert_or_assign(host(i), V(40, 0xee));
  for (int i = 50; i < 100; ++i) m.erase(host(i));
  for (int i = 200; i < 2000; ++i) m.insert_or_assign(host(i), V{1});
  {
    ByteMap old;
    // All entries move into old and go at the closing brace, so from there only the view keeps the
    // caught ones alive.
    std::swap(old, m);
  }
  m = ByteMap();
  m.insert_or_assign(host(1), V{2});
  EXPECT_EQ(view.size(), before.size());
  EXPECT_EQ(pairs_of(view), before);
  view.end();
  EXPECT_EQ(view.size(), 0u);

  // Once the view has ended the map frees as it did, and freezes again.
  m.erase(host(1));
  m.insert_or_assign(host(3), V{4});
  m.freeze(view);
  m.clear();
  EXPECT_EQ(pairs_of(view), (Pairs{{host(3), V{4}}}));
}

// The pieces of a save join into the bytes CacheData::encode gives for
// the record as it was caught, whatever changed after the catch.
TEST(RecordImage, WritesWhatWasCaughtInPieces) {
  CacheData d;
  d.selected["G"] = "P";
  d.etag["u"] = EtagWithHash{{1, 2}, "e", -7};
  // Enough mappings for a few pieces.
  for (int i = 0; i < 60000; ++i) {
    // The counter is split over the last two octets, so all 60000 addresses differ: 59999 becomes
    // 198.18.234.95. Each pair is stored both ways, which puts 120000 entries in the table.
    const V ip{198, 18, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    d.fakeip.insert_or_assign(host(i), ip);
    d.fakeip.insert_or_assign(ip, host(i));
  }
  d.fakeip6.insert_or_assign(host(0), V(16, 0xfc));
  const V want = *d.encode();

  RecordImage image;
  image.reserve(RecordImage::room_for(d));
  ASSERT_TRUE(image.capture(d));
  d.selected["G"] = "Q";
  d.subscription_info["p"] = "x";
  // host(9999) lies past the erased range 0 to 2999, so the insert after this loop replaces a
  // value that was caught, and fakeip6 then loses its whole table.
  for (int i = 0; i < 3000; ++i) d.fakeip.erase(host(i));
  d.fakeip.insert_or_assign(host(9999), V{1});
  d.fakeip6 = ByteMap();

  std::vector<V> pieces;
  const PieceSink collect = [&pieces](msgpack::Bytes b) {
    pieces.emplace_back(b.begin(), b.end());
    return true;
  };
  for (int round = 0; round < 2; ++round) {  // a capture may be written twice (the in-place fallback)
    pieces.clear();
    const auto written = image.write(collect);
    // The result has two layers: the outer one tells whether writing worked, the inner bool
    // whether the sink took every piece. A refusal is therefore not an error, as the end of this
    // test shows.
    ASSERT_TRUE(written && *written);
    V joined;
    for (const V& p : pieces) joined.insert(joined.end(), p.begin(), p.end());
    EXPECT_EQ(joined, want);
    EXPECT_GT(pieces.size(), 3u) << "written in pieces, not in one buffer";
    for (const V& p : pieces) EXPECT_LE(p.size(), RecordImage::kPieceBytes);
  }

  int calls = 0;
  // The first call returns true and the second false, so a writer that ignored the refusal would
  // push the count past 2.
  const auto refused = image.write([&calls](msgpack::Bytes) { return ++calls < 2; });
  EXPECT_TRUE(refused && !*refused);
  EXPECT_EQ(calls, 2) << "nothing more after a refused piece";
  image.release();
}

// Loads bytes, then writes them back: the canonical array form.
struct LoadCase {
  const char* what;
  V in;
  bool ok;
  V saved_as;  // when ok
};

TEST(CacheDataFormat, LoadsEveryAcceptedFormAndRefusesTheRest) {
  const V selected_gp = hex("95 80 80 80 80 81 a1 47 a1 50");
  const V empty = hex("95 80 80 80 80 80");
  V map_named = hex("81 a8");
  for (char c : std::string("selected")) map_named.push_back(static_cast<std::uint8_t>(c));
  map_named.insert(map_named.end(), {0x81, 0xa1, 0x47, 0xa1, 0x50});
  V map_extra = map_named;
  map_extra[0] = 0x82;
  map_extra.insert(map_extra.end(), {0xa1, 0x78, 0x81, 0x91, 0x90, 0x92, 0x80, 0x01});  // "x": {[[]]: [{}, 1]}
  V etag_twice = hex("82 a4 65 74 61 67 80 a4 65 74 61 67 80");
  const V etag_by_names =
      hex("95 81 a1 75 83 a9 74 69 6d 65 5f 75 6e 69 78 cd 01 2c a4 68 61 73 68 c4 10 00 01 02 03 04 05 06 07 08 09 "
          "0a 0b 0c 0d 0e ff a4 65 74 61 67 a2 65 31 80 80 80 80");
  const V etag_by_index = hex(
      "95 81 a1 75 83 02 cd 01 2c 00 c4 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e ff 01 a2 65 31 80 80 80 80");
  const V etag_canonical =
      hex("95 81 a1 75 93 dc 00 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e cc ff a2 65 31 cd 01 2c 80 80 80 80");
  // The bin announces 0x11, which is 17 bytes. The last one, 99, is dropped on load, whereas a bin
  // of 15 is refused below: a hash may be too long but not too short.
  const V etag_bin17 =
      hex("95 81 a1 75 93 c4 11 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e ff 99 a2 65 31 cd 01 2c 80 80 80 80");

  // Limits to keep when the decoder changes: missing trailing fields load as empty, but a sixth is
  // refused; an index key may be 04 but not the signed form d0 00; the refused time is 2^63, one
  // above the largest i64; and a header announcing 4294967295 entries with two bytes behind it
  // must end as a plain refusal.
  const LoadCase cases[] = {
      {"empty array", empty, true, empty},
      {"selected array", selected_gp, true, selected_gp},
      {"map by name", map_named, true, selected_gp},
      {"map by index", hex("81 04 81 a1 47 a1 50"), true, selected_gp},
      {"unknown key with nested value", map_extra, true, selected_gp},
      {"extra bytes after the record",
       [&] {
         V v = selected_gp;
         // 0xc1 is the one code msgpack never assigns, so this loads only if the decoder stops at
         // the end of the record.
         v.push_back(0xc1);
         return v;
       }(),
       true, selected_gp},
      {"short array", hex("92 80 80"), true, empty},
      {"empty top array", hex("90"), true, empty},
      {"etag by names", etag_by_names, true, etag_canonical},
      {"etag by index", etag_by_index, true, etag_canonical},
      {"hash as bin of 17", etag_bin17, true, etag_canonical},
      {"fake-ip key as bin", hex("95 80 80 81 c4 01 61 94 cc c6 12 00 05 80 80"), true,
       hex("95 80 80 81 91 61 94 cc c6 12 00 05 80 80")},
      {"member name as bin", hex("95 80 80 80 80 81 a1 47 c4 01 50"), true, selected_gp},
      {"group given twice keeps the second", hex("95 80 80 80 80 82 a1 47 a1 51 a1 47 a1 50"), true, selected_gp},
      {"six elements", hex("96 80 80 80 80 80 80"), false, {}},
      {"field twice", etag_twice, false, {}},
      {"zero bytes", {}, false, {}},
      {"cut inside", V(selected_gp.begin(), selected_gp.end() - 1), false, {}},
      {"top-level integer", hex("01"), false, {}},
      {"field not a map", hex("91 90"), false, {}},
      {"signed key", hex("81 d0 00 80"), false, {}},
      {"fake-ip value as str", hex("95 80 80 81 91 61 a1 61 80 80"), false, {}},
      {"member name ff fe", hex("95 80 80 80 80 81 a1 47 a2 ff fe"), false, {}},
      {"etag array of 2",
       hex("95 81 a1 75 92 c4 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f a0 80 80 80 80"),
       false,
       {}},
      {"etag without etag field",
       hex("95 81 a1 75 82 00 c4 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 02 00 "
           "80 80 80 80"),
       false,
       {}},
      {"etag as bin", hex("95 81 a1 75 c4 00 80 80 80 80"), false, {}},
      {"hash bin of 15",
       hex("95 81 a1 75 93 c4 0f 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e a0 00 80 80 80 80"),
       false,
       {}},
      {"time above i64",
       hex("95 81 a1 75 93 c4 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f a0 "
           "cf 80 00 00 00 00 00 00 00 80 80 80 80"),
       false,
       {}},
      {"4G entries announced", hex("95 df ff ff ff ff a1 75"), false, {}},
  };
  for (const auto& c : cases) {
    auto d = CacheData::decode(c.in);
    EXPECT_EQ(d.has_value(), c.ok) << c.what;
    if (d && c.ok) {
      EXPECT_EQ(*d->encode(), c.saved_as) << c.what;
    }
  }
}

// python3-msgpack (Debian's) as the second writer and reader of the file.
class PythonMsgpack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/python3") ||
        vexa::testing::run_command({"/usr/bin/python3", "-c", "import msgpack"}).status != 0)
      GTEST_SKIP() << "Debian's python3-msgpack is not installed";
  }
  vexa::testing::TempDir dir_;
};

TEST_F(PythonMsgpack, ReadsWhatTheOtherWrites) {
  // use_bin_type makes python write bytes as bin and text as str, so the decoder meets both kinds
  // of member name in one map. fakeip6 is left out altogether, which the map form allows.
  const std::string theirs = dir_.file("theirs.db");
  // Map form with names, bin keys and values, a bin hash, use_bin_type.
  const auto wrote = vexa::testing::run_command(
      {"/usr/bin/python3", "-c",
       "import msgpack,sys\n"
       "rec={'selected':{'G':'REJECT','grp':b'm'},'fakeip':{b'a.example':bytes([198,18,0,5]),"
       "bytes([198,18,0,5]):b'a.example'},'etag':{'http://x/y':{'hash':bytes(range(16)),'etag':'W/1',"
       "'time_unix':-5}},'subscription_info':{'p':'upload=1'}}\n"
       "open(sys.argv[1],'wb').write(msgpack.packb(rec,use_bin_type=True))\n",
       theirs});
  ASSERT_EQ(wrote.status, 0) << wrote.err;
  const std::string text = vexa::testing::read_file(theirs);
  auto d = CacheData::decode(V(text.begin(), text.end()));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->selected.at("G"), "REJECT");
  EXPECT_EQ(d->selected.at("grp"), "m");
  EXPECT_EQ(d->subscription_info.at("p"), "upload=1");
  auto ip = d->fakeip.find(as_bytes("a.example"));
  ASSERT_TRUE(ip);
  EXPECT_EQ(V(ip->begin(), ip->end()), (V{198, 18, 0, 5}));
  const auto& e = d->etag.at("http://x/y");
  EXPECT_EQ(e.etag, "W/1");
  EXPECT_EQ(e.time_unix, -5);
  EXPECT_EQ(e.hash[15], 15);

  // And ours, read back by python: the array form with byte arrays.
  CacheData mine = std::move(*d);
  const auto bytes = *mine.encode();
  const std::string ours = dir_.file("ours.db");
  vexa::testing::write_file(ours, std::string(bytes.begin(), bytes.end()));
  // Table keys come back as arrays. strict_map_key=False lets python accept them, and
  // use_list=False turns them into tuples, since a list cannot be a dict key.
  const auto read = vexa::testing::run_command(
      {"/usr/bin/python3", "-c",
       "import msgpack,sys\n"
       "r=msgpack.unpackb(open(sys.argv[1],'rb').read(),strict_map_key=False,use_list=False)\n"
       "e=r[0]['http://x/y']\n"
       "print(len(r), r[4]['G'], bytes(r[2][tuple(b'a.example')]).hex(), bytes(e[0]).hex(), e[1], e[2])\n",
       ours});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "5 REJECT c6120005 000102030405060708090a0b0c0d0e0f W/1 -5\n");
}

}  // namespace
}  // namespace vexa::cachefile
