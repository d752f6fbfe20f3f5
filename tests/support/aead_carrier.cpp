/*
 * Carries a byte stream over another blocking carrier as AEAD-sealed chunks. Each direction opens
 * with a salt, from which the schedule makes that direction's cipher; then come a sealed 2-byte
 * length and a sealed payload per chunk. Each direction counts its own nonce, one step per seal or
 * open, so both ends must process the pieces in the same order. Reads are served from one
 * decrypted chunk at a time. The inner carrier is held by reference and must outlive this one.
 */
#include "support/aead_carrier.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

#include "base/wire.hpp"

namespace vexa::testing {

namespace {

// The most payload a chunk carries, 16383 bytes, and also the mask applied to a received length.
constexpr std::size_t kMaxChunk = 0x3FFF;

// Counts up with the lowest byte first: ff 00 becomes 00 01, the carry moving on only while a byte
// wraps to 0.
void bump(std::array<std::uint8_t, crypto::kAeadNonceLen>& nonce) {
  for (auto& b : nonce) {
    if (++b != 0) break;
  }
}

}  // namespace

AeadCarrier::AeadCarrier(BlockingCarrier& inner, std::size_t salt_len, AeadSchedule schedule, EmptyChunks empty)
    : BlockingCarrier(inner.fd()), inner_(inner), salt_len_(salt_len), schedule_(std::move(schedule)), empty_(empty) {}

// A 0 can mean the end, a failure or an empty chunk. The mark for the last must be taken before
// the next read, which clears it.
std::size_t AeadCarrier::read_some(std::uint8_t* out, std::size_t n) {
  if (at_ == pending_.size() && !next_chunk()) return 0;
  if (empty_mark_) return 0;
  const std::size_t take = std::min(n, pending_.size() - at_);
  std::memcpy(out, pending_.data() + at_, take);
  at_ += take;
  return take;
}

// Gives what is left of the current chunk or else the next one. An empty chunk is an empty vector;
// nullopt is an end or a failure.
std::optional<std::vector<std::uint8_t>> AeadCarrier::read_chunk() {
  if (at_ == pending_.size() && !next_chunk()) return std::nullopt;
  std::vector<std::uint8_t> out(pending_.begin() + static_cast<std::ptrdiff_t>(at_), pending_.end());
  at_ = pending_.size();
  return out;
}

bool AeadCarrier::take_empty_mark() { return std::exchange(empty_mark_, false); }

// Assigns to out rather than appending, so it must run before anything is sealed into out. Later
// calls change nothing.
void AeadCarrier::start_writing(std::vector<std::uint8_t>& out) {
  if (writer_) return;
  std::vector<std::uint8_t> salt(salt_len_);
  std::random_device rd;
  for (auto& b : salt) b = static_cast<std::uint8_t>(rd());
  writer_ = schedule_(salt);
  out = std::move(salt);
}

bool AeadCarrier::write(const std::uint8_t* data, std::size_t n) {
  std::vector<std::uint8_t> out;
  start_writing(out);
  if (!writer_) return write_error_ = "ss chunk: the salt keys no cipher", false;
  while (n > 0) {
    // 40000 bytes go out as pieces of 16383, 16383 and 7234.
    const std::size_t piece = std::min(n, kMaxChunk);
    std::uint8_t len[2];
    base::wire::store_be16(len, static_cast<std::uint16_t>(piece));
    seal_append(out, len, 2);
    seal_append(out, data, piece);
    data += piece;
    n -= piece;
  }
  return inner_.write(out.data(), out.size());
}

bool AeadCarrier::write_empty_chunk() {
  std::vector<std::uint8_t> out;
  start_writing(out);
  if (!writer_) return write_error_ = "ss chunk: the salt keys no cipher", false;
  const std::uint8_t zero[2] = {0, 0};
  // Takes a single nonce step, as next_chunk does when it opens a zero length.
  seal_append(out, zero, 2);
  return inner_.write(out.data(), out.size());
}

bool AeadCarrier::buffered() const { return at_ < pending_.size() || inner_.buffered(); }

std::string AeadCarrier::error() const {
  if (!error_.empty()) return error_;
  return write_error_.empty() ? inner_.error() : write_error_;
}

void AeadCarrier::seal_append(std::vector<std::uint8_t>& out, const std::uint8_t* plain, std::size_t n) {
  const std::size_t at = out.size();
  out.insert(out.end(), plain, plain + n);
  out.resize(out.size() + crypto::kAeadTagLen);
  // The span is made after the resize, which may move the buffer, and starts at this piece, so the
  // salt and earlier pieces stay as they are.
  writer_->seal_in_place(write_nonce_, base::ByteSpan(out).subspan(at));
  bump(write_nonce_);
}

bool AeadCarrier::next_chunk() {
  empty_mark_ = false;
  pending_.clear();
  at_ = 0;
  if (!reader_) {
    std::vector<std::uint8_t> salt(salt_len_);
    if (!inner_.read_exact(salt.data(), salt.size())) return false;
    reader_ = schedule_(salt);
    if (!reader_) return fail("ss chunk: the salt keys no cipher");
  }
  std::uint8_t len[2 + crypto::kAeadTagLen];
  if (!inner_.read_exact(len, sizeof len)) return false;
  if (!reader_->open_in_place(read_nonce_, len)) return fail("ss chunk: length does not authenticate");
  bump(read_nonce_);
  const std::size_t n = base::wire::load_be16(len) & kMaxChunk;
  if (n == 0) {
    if (empty_ == EmptyChunks::Refused) return fail("ss chunk: zero length");
    empty_mark_ = true;
    return true;
  }
  pending_.assign(n + crypto::kAeadTagLen, 0);
  if (!inner_.read_exact(pending_.data(), pending_.size())) return fail("ss chunk: cut payload");
  const bool ok = reader_->open_in_place(read_nonce_, pending_);
  bump(read_nonce_);
  if (!ok) return fail("ss chunk: payload does not authenticate");
  pending_.resize(n);
  return true;
}

bool AeadCarrier::fail(std::string text) {
  error_ = std::move(text);
  // Drops bytes that did not authenticate, so no later read can return them.
  pending_.clear();
  at_ = 0;
  return false;
}

}  // namespace vexa::testing
