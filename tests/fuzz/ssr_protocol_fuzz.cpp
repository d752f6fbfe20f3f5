// Fuzz target of the ShadowsocksR protocol plugins' decoders over bytes
// from a server. The first byte picks the plugin (five framed ones) and
// what is decoded: the stream after the client's first write, datagrams,
// or the stream of a plugin never put in a connection. The second byte
// cuts the stream in two arrivals; the rest is the input.
//   - a stream decodes to the same payload, the same refusal and the same
//     unconsumed tail whether it arrives whole or cut;
//   - the count consumed never passes the input, a refusal is one of the
//     plugin's own texts, and a plugin never put in a connection refuses
//     five bytes or more with its text;
//   - a datagram opens to fewer bytes than it holds, or is refused with one
//     of the plugin's texts, through either entry.
#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "base/buffer.hpp"
#include "fuzz_check.hpp"
#include "proto/ssr/protocol.hpp"

namespace {

namespace ssr = vexa::proto::ssr;
using vexa::base::Bytes;
using vexa::base::ConstByteSpan;
using vexa::fuzz::check;

class CountingRand final : public vexa::rt::RuntimeRand {
 public:
  std::string debug() const override { return "CountingRand"; }
  void fill_bytes(vexa::base::ByteSpan out) override {
    for (auto& b : out) b = next_++;
  }
  std::int64_t intn(std::int64_t n) override { return next_++ % n; }
  std::uint64_t next_u64() override { return next_++; }
  double next_f64() override { return 0.5; }

 private:
  std::uint8_t next_ = 0;
};

class FixedClock final : public vexa::base::WallClock {
 public:
  std::int64_t unix_time_now() const override { return 1'700'000'000; }
  std::int64_t unix_time_micros() const override { return 1'700'000'000'000'000; }
};

constexpr std::array<const char*, 5> kNames = {"auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a",
                                               "auth_chain_b"};

const std::set<std::string> kTexts = {
    "auth_sha1_v4 decode data wrong crc32",    "auth_sha1_v4 decode data wrong length",
    "auth_sha1_v4 decode data wrong adler32",  "auth_aes128 decode data wrong mac",
    "auth_aes128 decode data wrong length",    "auth_aes128 decode data wrong checksum",
    "auth_chain decode data wrong length",     "auth_chain decode data wrong checksum",
    "auth_chain decode requires a connection",
};

struct Outcome {
  Bytes payload;
  std::string error;
  std::size_t left = 0;
  bool operator==(const Outcome&) const = default;
};

ssr::ProtocolPtr make(const char* name, bool connect) {
  CountingRand rand;
  FixedClock clock;
  ssr::ProtocolBase base{.key = Bytes(16, 0x4B), .param = "1234:k"};
  auto plugin = ssr::new_protocol(name, base, rand);
  check(plugin.has_value());
  if (connect) {
    (*plugin)->attach(ssr::ConnectionIds{Bytes(16, 0x21), {1, 2, 3, 4}, 9});
    const Bytes first = {1, 127, 0, 0, 1, 0, 80, 'x'};
    (*plugin)->encode_stream(first, rand, clock);
  }
  return std::move(*plugin);
}

// The parts handed in one after another, the tail kept as a connection
// keeps it.
Outcome decode(ssr::Protocol& plugin, ConstByteSpan input, std::size_t cut) {
  Outcome o;
  Bytes pending;
  for (ConstByteSpan part : {input.first(cut), input.subspan(cut)}) {
    pending.insert(pending.end(), part.begin(), part.end());
    auto used = plugin.decode_stream(o.payload, pending);
    if (!used) {
      o.error = used.error().message;
      check(kTexts.count(o.error) == 1);
      return o;
    }
    check(*used <= pending.size());
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(*used));
  }
  o.left = pending.size();
  return o;
}

// The whole input through rooms of `room` bytes, as a connection reads
// into its reader's buffer: the appending form only for a frame the room
// cannot take.
Outcome decode_in_rooms(ssr::Protocol& plugin, ConstByteSpan input, std::size_t room) {
  Outcome o;
  ConstByteSpan pending = input;
  for (;;) {
    Bytes buf(room);
    std::size_t placed = 0;
    auto progress = plugin.decode_stream_into(buf, pending, placed);
    check(placed <= room);
    o.payload.insert(o.payload.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(placed));
    if (!progress) {
      o.error = progress.error().message;
      return o;
    }
    std::size_t used = progress->used;
    if (progress->room_full && used == 0) {
      auto more = plugin.decode_stream(o.payload, pending);
      if (!more) {
        o.error = more.error().message;
        return o;
      }
      used = *more;
    }
    check(used <= pending.size());
    pending = pending.subspan(used);
    if (used == 0) break;
  }
  o.left = pending.size();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const char* name = kNames[data[0] % kNames.size()];
  const int mode = (data[0] / kNames.size()) % 3;
  const ConstByteSpan input(data + 2, size - 2);
  const std::size_t cut = input.size() * data[1] / 255;

  if (mode == 1) {
    auto plugin = make(name, false);
    auto opened = plugin->decode_datagram(input);
    auto again = plugin->decode_packet(input);
    check(opened.has_value() == again.has_value());
    if (opened) {
      check(*opened == *again);
      check(opened->size() < input.size() || std::string(name) == "auth_sha1_v4");
    } else {
      check(kTexts.count(opened.error().message) == 1 && again.error() == opened.error());
    }
    return 0;
  }

  const bool connect = mode == 0;
  auto whole = make(name, connect);
  auto split = make(name, connect);
  const Outcome a = decode(*whole, input, input.size());
  const Outcome b = decode(*split, input, cut);
  check(a == b);
  auto roomed = make(name, connect);
  check(decode_in_rooms(*roomed, input, std::size_t{data[1]} * 37) == a);
  if (!connect && std::string(name).starts_with("auth_chain")) {
    check(input.size() < 5 ? a.error.empty() : a.error == "auth_chain decode requires a connection");
  }
  return 0;
}
