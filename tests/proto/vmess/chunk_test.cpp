// The chunk codec of both roles over byte spans: how writes are cut, the
// length limits readers take, skipped empty chunks, tag failures, the
// counter, and the response header at the front of each direction.
#include "proto/vmess/chunk.hpp"

#include <gtest/gtest.h>

#include "base/wire.hpp"
#include "support/hex.hpp"

namespace vexa::proto::vmess {
namespace {

// Sixteen equal bytes, so a key is known by one small number and two different numbers can never
// give the same key.
Key16 k(std::uint8_t v) {
  Key16 out{};
  out.fill(v);
  return out;
}

// The second 16-byte value is always one above the first: cipher(s, 1) uses 1 and 2, cipher(s, 3)
// uses 3 and 4. The result is dereferenced unchecked, so the security must be one that
// chunk_cipher accepts.
ChunkCipher cipher(Security s, std::uint8_t v = 1) {
  return *chunk_cipher(s, k(v), k(static_cast<std::uint8_t>(v + 1)));
}

// A client/server pair over one direction: the server writes, the client
// reads (after the response header the server's first frame carries).
struct Pair {
  // The two ciphers are crossed: what the server gets first the client gets second, so that each
  // direction has the same keys at both ends. The response header uses 3 and 4 as well, and the 9
  // it is sealed with must be the one the client is told to expect.
  explicit Pair(Security s)
      : server(ChunkCodec::server(cipher(s, 3), cipher(s, 1), seal_response_header(k(3), k(4), 9, 1))),
        client(ChunkCodec::client(cipher(s, 1), cipher(s, 3), k(3), k(4), 9)) {}
  ChunkCodec server;
  ChunkCodec client;
};

// The frame `codec` seals for `payload`.
base::Bytes seal(ChunkCodec& codec, base::ConstByteSpan payload) {
  // The lengths must be asked for before each seal, because the server's first frame also holds
  // the response header and its header part is longer than later ones.
  const std::size_t h = codec.header_len(payload.size()), t = codec.trailer_len(payload.size());
  base::Bytes frame(h + payload.size() + t);
  // The payload is put in its final place first, since seal works on the middle span in place and
  // fills the spans around it.
  std::copy(payload.begin(), payload.end(), frame.begin() + static_cast<std::ptrdiff_t>(h));
  base::ByteSpan all(frame);
  EXPECT_TRUE(codec.seal(all.first(h), all.subspan(h, payload.size()), all.subspan(h + payload.size())));
  return frame;
}

// Every payload `codec` opens from `wire`, frame by frame.
std::vector<base::Bytes> open_all(ChunkCodec& codec, base::Bytes wire, std::string* error = nullptr) {
  std::vector<base::Bytes> out;
  base::ByteSpan rest(wire);
  while (!rest.empty()) {
    // No more than max_frame bytes are offered at a time, the most that one frame can need.
    auto o = codec.open(rest.first(std::min(rest.size(), codec.max_frame())));
    if (!o) {
      if (error) *error = o.error().message();
      break;
    }
    // A frame length of zero without an error means that the frame is not complete yet. No more
    // bytes will come here, so the loop ends.
    if (o->frame_len == 0) break;
    // A response header or an empty chunk has a frame length but no payload. It is passed over
    // without an entry in the result.
    if (o->payload_len > 0)
      out.emplace_back(rest.begin() + o->payload_offset, rest.begin() + o->payload_offset + o->payload_len);
    rest = rest.subspan(o->frame_len);
  }
  return out;
}

// The length field counts the payload and its tag but not its own two bytes. With AEAD 16368 + 16
// makes 16384; without a tag the payload itself may be 16384. One byte is therefore announced as
// 17 or as 1.
TEST(VmessChunks, PieceLimitsAndLengthFields) {
  const struct {
    Security security;
    std::size_t max_payload;
    std::uint16_t length_of_max;
  } cases[] = {
      {Security::Aes128Gcm, 16368, 16384},
      {Security::Chacha20Poly1305, 16368, 16384},
      {Security::None, 16384, 16384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.security));
    // A client's writes have no response header in front, so the length field is at the very start
    // of the frame.
    ChunkCodec codec = ChunkCodec::client(cipher(c.security), cipher(c.security), k(0), k(0), 0);
    EXPECT_EQ(codec.max_payload(), c.max_payload);
    const auto frame = seal(codec, base::Bytes(c.max_payload, 0xab));
    EXPECT_EQ(base::wire::load_be16(frame), c.length_of_max);
    EXPECT_EQ(frame.size(), 2u + c.length_of_max);
    const auto one = seal(codec, base::Bytes(1, 0xab));
    EXPECT_EQ(base::wire::load_be16(one), c.security == Security::None ? 1 : 17);
  }
}

TEST(VmessChunks, ServerSendsTheResponseHeaderFirstAndClientChecksIt) {
  for (Security s : {Security::Aes128Gcm, Security::Chacha20Poly1305, Security::None}) {
    SCOPED_TRACE(static_cast<int>(s));
    Pair p(s);
    ASSERT_TRUE(p.server.opening_pending());
    // An empty first write is the header alone.
    const auto header = seal(p.server, {});
    ASSERT_EQ(header.size(), 38u);
    EXPECT_FALSE(p.server.opening_pending());
    auto wire = header;
    for (std::size_t n : {std::size_t{10}, std::size_t{0}, std::size_t{20}}) {
      // An empty chunk (length 16, or 0 without AEAD) is sealed by hand.
      const auto f = seal(p.server, base::Bytes(n, static_cast<std::uint8_t>(n)));
      wire.insert(wire.end(), f.begin(), f.end());
    }
    const auto got = open_all(p.client, wire);
    // Three writes and the header went in, but the header and the empty write yield no payload.
    // Each payload is filled with its own size, so a mix-up of the two would show.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], base::Bytes(10, 10));
    EXPECT_EQ(got[1], base::Bytes(20, 20));
  }
}

TEST(VmessChunks, HostileLengthsAndTags) {
  // A server codec without a response header to send. Its errors come without the prefix that the
  // client's reading side puts before them.
  const auto fresh = [] {
    ChunkCodec c = ChunkCodec::server(cipher(Security::Aes128Gcm), cipher(Security::Aes128Gcm), {});
    return c;
  };
  // The client's reading side, past its response header.
  const auto client = [] {
    Pair p(Security::Aes128Gcm);
    auto header = seal(p.server, {});
    EXPECT_TRUE(p.client.open(header));
    // A plain return of a member would copy it, so it is moved out of the local pair explicitly.
    return std::move(p.client);
  };
  {
    SCOPED_TRACE("17409 announced");
    // 0x4401 is 17409, one over the limit. The body is supplied in full, so the length is what
    // gets refused and not a lack of bytes.
    base::Bytes wire = testing::hex("4401");
    wire.resize(2 + 17409);
    std::string error;
    auto c = client();
    open_all(c, wire, &error);
    EXPECT_EQ(error, "vmess conn: buffer is larger than standard: 17409 > 17408");
    auto s = fresh();
    // Without this the client's message would remain if the server reported nothing.
    error.clear();
    open_all(s, wire, &error);
    EXPECT_EQ(error, "buffer is larger than standard: 17409 > 17408");
  }
  {
    SCOPED_TRACE("17408 announced is read");
    // 0x4400 is 17408, the most a reader takes, although the writers above stop at 16384. Readers
    // are more generous than writers.
    base::Bytes body = testing::hex("4400");
    body.resize(2 + 17408, 7);
    // Past the response header: a None reader has no other check.
    Pair p(Security::None);
    auto header = seal(p.server, {});
    header.insert(header.end(), body.begin(), body.end());
    const auto got = open_all(p.client, header);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 17408u);
  }
  // A chunk shorter than its 16-byte tag cannot be authentic. Lengths 15 and 0 must end in the
  // ordinary open error, and the subtraction of the tag length must not wrap.
  for (std::size_t len : {std::size_t{15}, std::size_t{0}}) {
    SCOPED_TRACE(len);
    base::Bytes wire(2 + len, 0);
    base::wire::store_be16(wire, static_cast<std::uint16_t>(len));
    std::string error;
    auto c = client();
    open_all(c, wire, &error);
    EXPECT_EQ(error, "vmess conn: aead open failed");
  }
  {
    SCOPED_TRACE("a flipped tag fails; the counter has moved on");
    Pair p(Security::Chacha20Poly1305);
    auto wire = seal(p.server, base::Bytes(5, 1));
    auto second = seal(p.server, base::Bytes(5, 2));
    // Past the response header (38), the length (2) and the payload (5) lies the first byte of the
    // tag.
    wire[38 + 2 + 5] ^= 1;
    wire.insert(wire.end(), second.begin(), second.end());
    std::string error;
    // Reading stops at the failed chunk, so the second one in this wire is not tried here, and the
    // reader's counter stands at 1 afterwards.
    open_all(p.client, wire, &error);
    EXPECT_EQ(error, "vmess conn: aead open failed");
    // The second chunk (counter 1) opens once the first has been tried.
    EXPECT_EQ(open_all(p.client, second), std::vector<base::Bytes>{base::Bytes(5, 2)});
  }
}

// Sealing from the payload where it lies and opening into another span
// put the same bytes on the wire and take the same ones off it as the
// in-place calls; a payload that does not fit is opened in place.
TEST(VmessChunks, SealFromAndOpenIntoMatchInPlace) {
  for (Security s : {Security::Aes128Gcm, Security::Chacha20Poly1305, Security::None}) {
    SCOPED_TRACE(static_cast<int>(s));
    // Both pairs start with equal keys and counters, so equal calls must give equal bytes. Two
    // frames are sealed in each to cover the one with the response header and a plain one after
    // it.
    Pair in_place(s), apart(s);
    const base::Bytes payload(300, 0x5a);
    base::Bytes wire = seal(in_place.server, payload);
    base::Bytes again = seal(in_place.server, payload);
    wire.insert(wire.end(), again.begin(), again.end());

    base::Bytes from_apart;
    for (int i = 0; i < 2; ++i) {
      const std::size_t h = apart.server.header_len(payload.size()), t = apart.server.trailer_len(payload.size());
      base::Bytes frame(h + payload.size() + t);
      base::ByteSpan all(frame);
      // The payload is read from its own buffer and the sealed bytes go to the frame, so nothing
      // has to be copied in beforehand as in the helper above.
      ASSERT_TRUE(apart.server.seal_from(all.first(h), payload, all.subspan(h, payload.size()),
                                         all.subspan(h + payload.size())));
      from_apart.insert(from_apart.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(from_apart, wire);

    ChunkCodec& reader = apart.client;
    base::ByteSpan rest(wire);
    // A reader asks this to choose a buffer before opening. Zero tells it that no payload size can
    // be given yet.
    EXPECT_EQ(reader.payload_ahead(rest), 0u);  // the response header first
    base::Bytes out(1000);
    auto head = reader.open_into(rest, out);
    ASSERT_TRUE(head);
    // The response header brings no payload, so nothing is written to the other span even though
    // there is room; the reader just moves on by frame_len.
    EXPECT_FALSE(head->into);
    EXPECT_EQ(head->payload_len, 0u);
    rest = rest.subspan(head->frame_len);
    EXPECT_EQ(reader.payload_ahead(rest), payload.size());
    auto first = reader.open_into(rest, out);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->into);
    EXPECT_EQ(base::Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(first->payload_len)), payload);
    rest = rest.subspan(first->frame_len);
    // One byte less than the payload of 300. The chunk must still open, with the payload left
    // inside the wire at payload_offset and into set to false.
    base::Bytes small(299);
    auto second = reader.open_into(rest, small);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->into);
    EXPECT_EQ(
        base::Bytes(rest.begin() + second->payload_offset, rest.begin() + second->payload_offset + second->payload_len),
        payload);
  }
  Pair p(Security::Aes128Gcm);
  auto wire = seal(p.server, base::Bytes(5, 1));
  // The last byte belongs to the chunk's tag. The response header in front is intact, so the first
  // call succeeds and the second one fails.
  wire.back() ^= 1;
  base::Bytes out(100);
  auto head = p.client.open_into(wire, out);
  ASSERT_TRUE(head);
  auto bad = p.client.open_into(base::ByteSpan(wire).subspan(head->frame_len), out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "vmess conn: aead open failed");
}

// The counter has 16 bits: after 65536 chunks it is back at 0 and goes on to 1 without an error.
// Chunks without payload advance it too, which keeps this loop cheap.
TEST(VmessChunks, CounterWrapsAfter65536Chunks) {
  ChunkCipher c = cipher(Security::Aes128Gcm);
  std::array<std::uint8_t, 16> tag{};
  for (int i = 0; i < 65536; ++i) c.seal({}, tag);
  EXPECT_EQ(c.counter(), 0);
  c.seal({}, tag);
  EXPECT_EQ(c.counter(), 1);
}

// The keys are the same valid ones for each code, so the code alone causes the refusal, and the
// message names it as a decimal number.
TEST(VmessChunks, BodyAeadRefusesOtherCodes) {
  for (std::uint8_t code : {0, 1, 2, 5, 6, 255}) {
    auto c = ChunkCipher::body_aead(code, k(1), k(2));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "unsupported security: " + std::to_string(code));
  }
}

TEST(VmessChunks, ResponseHeaderArrivingInPieces) {
  // For each cut short of the full 38 bytes the client must report an incomplete frame and not an
  // error. The whole wire is then offered again from its start, so the short call must neither
  // take nor alter any bytes nor advance the reader's state.
  for (std::size_t cut = 0; cut < 38; ++cut) {
    Pair q(Security::Aes128Gcm);
    auto w = seal(q.server, base::Bytes(3, 3));
    auto o = q.client.open(base::ByteSpan(w).first(cut));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->frame_len, 0u) << cut;
    EXPECT_EQ(open_all(q.client, w), std::vector<base::Bytes>{base::Bytes(3, 3)});
  }
}

}  // namespace
}  // namespace vexa::proto::vmess
