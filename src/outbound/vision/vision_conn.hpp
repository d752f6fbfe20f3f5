// A VLESS stream with the flow "xtls-rprx-vision": it drives the outer TLS
// 1.3 connection itself, sends the first data of each direction as padded
// frames, and, once the inner traffic is TLS 1.3 application data with a
// suite that allows it, leaves the outer TLS layer and copies the inner
// records raw on the TCP stream in both directions. From then on, with
// nothing of its own left to serve, it shows the socket beneath, so the
// relay can splice.
//
// One reader and one writer may work at once (on the strand that owns the
// connection); reads and writes each run one at a time in arrival order.
// Deadlines, addresses and close are the TCP stream's: the connection adds
// no wait of its own. A read with room never ends with 0 bytes: the end of
// the stream is Eof.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/buffer.hpp"
#include "io/conn.hpp"
#include "net/fair_lock.hpp"
#include "proto/vision/filter.hpp"
#include "proto/vision/frame.hpp"
#include "proto/vision/record_walk.hpp"
#include "rt/rand.hpp"
#include "tls/codec/server_name.hpp"
#include "tls/handshake/client_config.hpp"
#include "tls/handshake/engine_connection.hpp"

namespace vexa::outbound::vision {

using base::Result;
using proto::vision::UserId;

// TLS 1.3 ciphertext: a full fragment, its content type and the most
// expansion a suite may add.
inline constexpr std::size_t kMaxTls13Record = 16384 + 256;

struct VisionSetup {
  UserId user_id{};
  // The VLESS request header, sent in front of the first frame.
  base::Bytes request_header;
  rt::RuntimeRandPtr rand;
};

class VisionConn final : public io::TransparentStreamConn<io::StreamConnPtr>, public io::CloseWrite {
 public:
  // `tls` has finished its handshake over `transport`, which holds no byte
  // past the last record the engine was fed; `early` is the plaintext that
  // came with the handshake.
  VisionConn(io::StreamConnPtr transport, tls::handshake::EngineConnection tls, VisionSetup setup, base::Bytes early);

  io::Task<Result<std::size_t>> read(base::ByteSpan out) override;
  io::Task<Result<>> read_buffer(base::Buffer& buf) override;
  io::Task<Result<std::size_t>> write(base::ConstByteSpan in) override;
  io::Task<Result<>> write_buffer(base::Buffer buf) override;
  io::Task<Result<>> wait_readable() override;
  Result<> close() override;
  Result<> abort() override;
  io::CloseWrite* as_close_write() override { return this; }
  // A close_notify unless the write side is direct, then the TCP stream's
  // write direction shut.
  io::Task<Result<>> close_write() override;

  // What the connection has decided so far (for the relay's logs and tests).
  bool writes_direct() const { return write_direct_; }
  bool reads_direct() const { return deframer_.mode() == proto::vision::Deframer::Mode::Direct && pending_empty(); }
  proto::vision::FilterState filter() const { return filter_; }

 protected:
  bool raw_now() const override { return raw_.load(std::memory_order_acquire); }

 private:
  io::Task<Result<std::size_t>> read_some(base::ByteSpan out);
  // Content of frames from the plaintext already decrypted; 0 when more
  // plaintext is needed first.
  Result<std::size_t> unframe(base::ByteSpan out);
  // One outer record read whole and decrypted into `pending_`; false at a
  // clean end of the stream (or after the server's close_notify).
  io::Task<Result<bool>> receive_record();
  // The two ways a record reaches the engine: read exactly, or among what
  // one read of the transport brought; false at the end of the stream or
  // once the engine takes no more.
  io::Task<Result<bool>> receive_exact();
  io::Task<Result<bool>> receive_ahead();
  std::size_t take_pending(base::ByteSpan out);
  bool pending_empty() const { return pending_at_ >= pending_.size(); }

  io::Task<Result<>> write_framed(base::ConstByteSpan in);
  io::Task<Result<>> send_frame(base::ConstByteSpan content, proto::vision::Command command,
                                proto::vision::PaddingRule rule);
  // Plaintext through the outer TLS, with every record the engine queued.
  io::Task<Result<>> write_tls(base::ConstByteSpan in);
  io::Task<Result<>> flush_tls();
  void note_raw();

  tls::handshake::EngineConnection tls_;
  rt::RuntimeRandPtr rand_;
  net::FairLock read_lock_;
  net::FairLock write_lock_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> raw_{false};
  proto::vision::FilterState filter_;

  // Write side.
  base::Bytes pending_header_;
  std::optional<UserId> user_id_;
  bool write_padding_ = true;
  bool write_direct_ = false;

  // Read side: decrypted plaintext not yet through the deframer.
  base::Bytes pending_;
  std::size_t pending_at_ = 0;
  bool tls_closed_ = false;
  proto::vision::Deframer deframer_;
  // The records of what was read ahead once the framing had ended.
  proto::vision::RecordWalk plain_records_;
  bool streaming_ = false;  // the last read ahead filled its room
};

// The handshake over `tcp` (a connected stream), TLS 1.3 required, then the
// request header and a padding-only first frame written. `addr` leads the
// error texts ("{addr} connect error: ...").
io::Task<Result<std::unique_ptr<VisionConn>>> vision_connect(io::StreamConnPtr tcp,
                                                             tls::handshake::ClientConfigPtr config,
                                                             tls::codec::ServerName server_name, VisionSetup setup,
                                                             std::string_view addr);

}  // namespace vexa::outbound::vision
