// DeadlineConn and DeadlinePacketConn: read deadlines that behave like
// socket deadlines over any stream or packet connection. Once the deadline
// has passed a waiting read fails with Timeout and the connection stays
// usable: bytes the interrupted read was receiving go to the next read.
//
// Every dialled outbound stream and packet connection is wrapped in one.
// Only the read direction is the wrapper's own; write deadlines and
// set_deadline go to the inner connection unchanged.
#pragma once

#include <concepts>
#include <memory>
#include <utility>

#include "io/conn.hpp"
#include "io/deadline_reader.hpp"
#include "io/runtime.hpp"

namespace vexa::io {

// The stream below a DeadlineConn: owned alone until a background read
// needs to share it (that read may outlive the wrapper). Most connections
// never start one, so a dialled stream handed over as an owned pointer
// costs no shared count.
class ShareableStream {
 public:
  // From either owner of any stream, implicitly, as the pointer itself would.
  // clang-format 14 would pull each requires clause onto its declaration.
  // clang-format off
  template <class T>
    requires std::convertible_to<T*, StreamConn*>
  ShareableStream(std::unique_ptr<T> owned) : raw_(owned.get()), owned_(std::move(owned)) {}
  template <class T>
    requires std::convertible_to<T*, StreamConn*>
  ShareableStream(std::shared_ptr<T> shared) : raw_(shared.get()), shared_(std::move(shared)) {}
  // clang-format on
  ShareableStream(const ShareableStream&) = delete;
  ShareableStream& operator=(const ShareableStream&) = delete;
  ShareableStream(ShareableStream&&) = default;

  // Never changes, so close() may use it from any thread.
  StreamConn* operator->() const { return raw_; }
  // Shared from the first call on. Only the connection's reader calls it.
  const SharedStreamConn& share() {
    if (!shared_) shared_ = std::move(owned_);
    return shared_;
  }

 private:
  StreamConn* raw_;
  StreamConnPtr owned_;
  SharedStreamConn shared_;
};

class DeadlineConn final : public TransparentStreamConn<ShareableStream> {
 public:
  DeadlineConn(ShareableStream inner, RuntimePtr runtime);

  Task<Result<std::size_t>> read(ByteSpan out) override;
  Task<Result<>> read_buffer(Buffer& buf) override;
  // Writes are the stream's own, unchanged.
  Task<Result<std::size_t>> write_gathered(std::span<const ConstByteSpan> parts) override {
    return inner_->write_gathered(parts);
  }
  // Fails a read waiting on a background read with Closed, aborts that
  // read, then closes the inner connection. The read deadline is kept.
  Result<> close() override;
  Result<> set_read_deadline(OptDuration d) override;
  // set_deadline is forwarded as is: the inner connection applies it to
  // both directions where it supports deadlines; it does not arm this
  // wrapper's read deadline. Writes and the rest are forwarded too.

  // Ready at once while a read result is kept here or a background read is
  // running; otherwise the inner connection's wait, so that an idle relay
  // over this wrapper holds no buffer.
  Task<Result<>> wait_readable() override;
  // The inner connection's while its wait would be.
  ParkedReadable* parked_readable() override { return reader_.idle() ? inner_->parked_readable() : nullptr; }

 protected:
  // Only while nothing is kept here, no background read runs and no read
  // deadline is armed: then a splice on the socket moves exactly the bytes
  // a read here would. Otherwise a splice would bypass the kept bytes or
  // the deadline. Like PrefixedConn's, the socket must not be mixed with
  // reads in flight here.
  bool raw_now() const override;

 private:
  using Reader = DeadlineReader<Result<std::size_t>>;
  struct SliceRead;
  struct BufferRead;

  Reader reader_;
};

class DeadlinePacketConn final : public ForwardingConnBase<PacketConn, SharedPacketConn> {
 public:
  DeadlinePacketConn(SharedPacketConn inner, RuntimePtr runtime);

  // A kept packet larger than the buffer's free space is cut to it.
  Task<Result<SocksAddr>> read_packet(Buffer& buf) override;
  Task<Result<std::pair<Buffer, SocksAddr>>> wait_read_packet() override;
  Task<Result<>> write_packet(Buffer buf, SocksAddr dest) override {
    return inner_->write_packet(std::move(buf), std::move(dest));
  }
  Result<> close() override;
  Result<> set_read_deadline(OptDuration d) override;

 private:
  using Reader = DeadlineReader<Result<SocksAddr>>;
  struct IntoBufferRead;
  struct WaitRead;

  Reader reader_;
};

}  // namespace vexa::io
