// The pieces one relay direction moves bytes with: a chunk through a pooled
// buffer over any stream connection, and splice(2) between two kernel sockets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/error.hpp"
#include "io/conn.hpp"
#include "relay/relay.hpp"

namespace vexa::relay::detail {

using base::Result;

inline constexpr std::size_t kChunkSize = 32768;
// What one chunk through a layer of the connection's own (a cipher, a
// framing) may carry: a framed source hands out what one read of its
// socket brought (up to 64 KiB), and every chunk costs a wait, a read and
// a write on each side, so it takes all of it in one round.
inline constexpr std::size_t kLayerChunkSize = 65536;
// The most such chunks one write carries while the source has them at hand,
// and what a read brings from a source that is busy. Each write to a
// socket on this host wakes its reader and contends for its socket lock,
// which costs a busy download more than the copy of its bytes: eight
// chunks (512 KiB, held only while they go out) wake it and contend for
// the lock less often than four.
inline constexpr std::size_t kGatheredChunks = 8;
inline constexpr std::size_t kBusyRead = kLayerChunkSize / 2;

// The outcome of a read: an end of stream ends the direction with success.
Result<> eof_is_success(Result<> r);

// What one direction tells the relay's observer: the bytes it reads when
// its source is the observed connection, the bytes it writes when its
// destination is. Without an observer it tells nobody.
class Tally {
 public:
  Tally() = default;
  Tally(TrafficObserver* observer, bool into_observed) : observer_(observer), into_observed_(into_observed) {}
  void read(std::size_t n) const {
    if (observer_ && !into_observed_) observer_->downloaded(n);
  }
  void written(std::size_t n) const {
    if (observer_ && into_observed_) observer_->uploaded(n);
  }

 private:
  TrafficObserver* observer_ = nullptr;
  bool into_observed_ = false;
};

// One read through a pooled chunk buffer and the write of what it brought.
// nullopt while the direction goes on; otherwise the direction's result.
io::Task<std::optional<Result<>>> copy_chunk(io::StreamConn& src, io::StreamConn& dst, Tally tally);

// What a direction between two kernel sockets copies through a pooled
// buffer before it splices. Most connections are short exchanges, which
// cost a recv and a send per message that way, against two splices, a look
// at the socket and the setting of the unsent reserve; a direction past it
// is busy and splices for the rest of its life.
inline constexpr std::size_t kCopiedBeforeSplice = 64 * 1024;

// Once `in` is readable: moves bytes for as long as the source has any.
// The first kCopiedBeforeSplice bytes of the direction (`copied` counts
// them, kept by the caller across rounds) go as copy_spell moves them, the
// rest with splice(2) through a pipe, or as copy_spell does when no pipe can
// be had. A pipe is held only while bytes are in flight. nullopt while the
// direction goes on; otherwise the direction's result. `pair_closed` is set
// when the relay has closed one of the two connections: a spliced direction
// that never waits would not otherwise notice.
io::Task<std::optional<Result<>>> splice_round(io::StreamConn& src, io::StreamConn& dst, io::KernelStream& in,
                                               io::KernelStream& out, std::size_t& copied,
                                               const std::atomic<bool>& pair_closed, Tally tally);

// Once `in` is readable: copies through one pooled chunk buffer, read and
// written with non-blocking calls on the two sockets, for as long as the
// source has bytes or until `most` have been copied; the buffer goes back
// when the spell ends. Only from splice_round, which has already checked
// that the pair is open.
struct Spell;
io::Task<Spell> copy_spell(io::KernelStream& in, io::KernelStream& out, const std::atomic<bool>& pair_closed,
                           Tally tally, std::size_t most = SIZE_MAX);

}  // namespace vexa::relay::detail
