// The record of "cache.db" and its MessagePack form.
//
// On disk it is always written as an array of five maps (etag,
// subscription_info, fakeip, fakeip6, selected), with no field names, and
// byte strings as arrays of byte values. Reading also takes the map form of
// a record (fields by name or position, in any order) and bin values where
// bytes or text are expected, as other writers of the format produce them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cachefile/byte_map.hpp"
#include "msgpack/msgpack.hpp"

namespace vexa::cachefile {

struct EtagWithHash {
  std::array<std::uint8_t, 16> hash{};
  std::string etag;
  std::int64_t time_unix = 0;
  friend bool operator==(const EtagWithHash&, const EtagWithHash&) = default;
};

using TextMap = std::unordered_map<std::string, std::string>;

struct CacheData {
  std::unordered_map<std::string, EtagWithHash> etag;
  TextMap subscription_info;
  ByteMap fakeip;
  ByteMap fakeip6;
  TextMap selected;

  bool empty() const {
    return etag.empty() && subscription_info.empty() && fakeip.empty() && fakeip6.empty() && selected.empty();
  }

  // The whole encoding in one buffer. Fails only when memory runs out.
  std::expected<std::vector<std::uint8_t>, std::string> encode() const;
  // One record from the start of the bytes; what follows it is ignored.
  static msgpack::Decoded<CacheData> decode(msgpack::Bytes bytes);
};

// Takes the next piece of an encoding; false stops it.
using PieceSink = std::function<bool(msgpack::Bytes)>;

// A record caught at one moment, to be encoded and written once the data
// lock is released. The small maps (selections and provider metadata, a few
// dozen entries) are encoded at once; the fake-IP tables, which may hold a
// hundred thousand entries, are frozen views, so catching them copies
// pointers only. An image keeps its memory from one save to the next.
class RecordImage {
 public:
  // What a writer holds before it hands its content on. Each piece is one
  // write into the file: 64 KiB pieces made the writes of a large table
  // cost nearly twice what a few large ones do, and slowed the encode
  // between them. Half a megabyte is small beside a table that fills it
  // (a full /16 pool's file is over 4 MB), and a smaller record does not
  // size the writer to it.
  static constexpr std::size_t kPieceBytes = 512 * 1024;

  // The size of what a capture will hold: read under the data lock, then
  // given to reserve() once it is released.
  struct Room {
    std::size_t fakeip = 0;
    std::size_t fakeip6 = 0;
  };
  static Room room_for(const CacheData& d);
  void reserve(Room room);

  // Catches `d`, dropping the previous catch; call with the data lock held
  // exclusively. Fails only when memory runs out (nothing is then held).
  std::expected<void, std::string> capture(CacheData& d);
  // The encoding of what was caught, as CacheData::encode gives it, handed
  // to `sink` in pieces of about kPieceBytes. False when the sink refused a
  // piece; an error when memory ran out. May run more than once a capture.
  std::expected<bool, std::string> write(const PieceSink& sink);
  // Ends the catch: table entries dropped since it are freed now.
  void release();

 private:
  msgpack::MsgpackWriter head_;  // the record's header and the maps before the tables
  ByteMap::Frozen fakeip_;
  ByteMap::Frozen fakeip6_;
  msgpack::MsgpackWriter tail_;   // the maps after the tables
  std::size_t bound_ = 0;         // the most the caught record's encoding takes
  msgpack::MsgpackWriter piece_;  // the piece being filled
};

}  // namespace vexa::cachefile
