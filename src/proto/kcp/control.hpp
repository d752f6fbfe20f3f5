// The KCP ARQ engine: numbers the bytes handed to send into segments,
// sends them through its sink with retransmission on timeout and on
// fast-resend counts, acknowledges what arrives and hands contiguous data
// to recv. It owns no socket or timer: the caller feeds it datagrams,
// ticks it with its own monotonic clock and drains it.
//
// Beside the basic protocol it keeps its memory bounded: at most rcv_wnd
// segments wait for recv or, once recv handed them out, for the owner's
// reader (set_unread), the window it advertises is what is still free of
// that, a WINS goes out once reading opens a window the peer last heard as
// less than half open, and a peer whose window reads zero gets paced WASKs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "base/buffer.hpp"
#include "proto/kcp/error.hpp"
#include "proto/kcp/segment.hpp"

namespace vexa::proto::kcp {

// Where every encoded datagram goes: a data segment, or the control
// segments of one flush back to back (as many as the mtu holds).
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void output(base::ConstByteSpan packet) = 0;
};

struct ControlConfig {
  std::uint32_t conv = 0;
  std::uint32_t mtu = 1400;
  std::uint32_t interval = 10;
  std::uint32_t resend = 0;
  std::uint32_t snd_wnd = 32;
  std::uint32_t rcv_wnd = 128;
  bool nodelay = false;
  bool nc = false;
  bool stream = true;
  // What recv hands out waits in the owner's buffer until set_unread says
  // it was read; without this the owner reads it at once.
  bool reader_buffer = false;
  // Whether input flushes once data is ready for recv; an owner that
  // updates after every batch of datagrams turns it off, so that the
  // acknowledgements of the batch go out together.
  bool flush_on_input = true;
  // Whether the control segments of one flush share datagrams. Off under
  // forward error correction: a peer's decoder may cut every packet it
  // delivers after its first segment.
  bool pack_controls = true;
};

inline constexpr std::size_t kRecvChunk = 65536;
inline constexpr std::size_t kMaxFragments = 255;

class Control {
 public:
  Control(const ControlConfig& config, std::unique_ptr<OutputSink> sink);

  // Queues all of `data` or none of it: "invalid kcp data" for 256
  // fragments or more.
  std::expected<std::size_t, KcpError> send(base::ConstByteSpan data);
  // One opened datagram.
  void input(base::ConstByteSpan datagram);
  // Sets the clock (monotonic milliseconds, wrapping) and flushes. At most
  // `new_at_most` segments go out for the first time: the rest of what the
  // window lets go waits for the next flush (can_send_new), so that an
  // owner can take in acknowledgements between the parts of a long flush.
  void update(std::uint32_t now_ms, std::size_t new_at_most = kAll);
  // The same, but no segment is resent for its timeout: for a writer that
  // flushes between the owner's input passes. Acknowledgements may then be
  // waiting unread, and what they release would go again as timed out (a
  // sender busy with a window's burst found all of its tail so). The next
  // update, after the owner's input, looks at the timers.
  void update_without_timeouts(std::uint32_t now_ms, std::size_t new_at_most = kAll);
  void flush() { flush_with(true, kAll); }
  // Whether a flush now would send segments for the first time: some wait
  // in the queue and the window has room for them.
  bool can_send_new() const;
  // At most 65536 bytes of ready data into `out` (which holds at least
  // that), or nothing when none is ready.
  std::optional<std::size_t> recv(base::ByteSpan out);
  // Bytes recv handed out that the owner's reader has not taken yet (with
  // reader_buffer, recv adds what it hands out): they count against the
  // window like segments still waiting for recv, so a reader that stalls
  // behind a buffer of the owner's closes the window.
  void set_unread(std::size_t bytes);
  // Asks the peer for its window at the next flush (a WASK).
  void request_window() { probe_ |= kAskWindow; }

  std::uint32_t mss() const { return mss_; }
  std::uint32_t conv() const { return conv_; }
  std::uint32_t rto() const { return rx_rto_; }
  std::uint32_t srtt() const { return rx_srtt_; }
  std::uint32_t rttval() const { return rx_rttval_; }
  std::uint32_t remote_window() const { return rmt_wnd_; }
  std::uint32_t cwnd() const { return cwnd_; }
  std::uint32_t rcv_nxt() const { return rcv_nxt_; }
  std::uint32_t snd_nxt() const { return snd_nxt_; }
  std::uint32_t rcv_wnd() const { return rcv_wnd_; }
  std::uint32_t snd_wnd() const { return snd_wnd_; }
  // Segments written but not yet released by the peer.
  std::size_t pending_segments() const { return snd_queue_.size() + snd_buf_.size(); }
  std::size_t send_buffer_size() const { return snd_buf_.size(); }
  std::size_t send_queue_size() const { return snd_queue_.size(); }
  std::size_t receive_queue_size() const { return rcv_queue_.size(); }
  std::size_t receive_buffer_size() const { return rcv_buf_.size(); }
  std::size_t ack_count() const { return acklist_.size(); }
  bool tell_window_pending() const { return (probe_ & kTellWindow) != 0; }
  // Data segments sent again, on timeout or fast resend, and by cause.
  std::uint64_t retransmissions() const { return timeout_resends_ + fast_resends_; }
  std::uint64_t timeout_resends() const { return timeout_resends_; }
  std::uint64_t fast_resends() const { return fast_resends_; }

 private:
  static constexpr std::uint32_t kAskWindow = 1;
  static constexpr std::uint32_t kTellWindow = 2;

  struct Segment {
    SegmentHeader header;
    base::Bytes payload;
  };
  // A segment to send: its bytes on the wire are `wire`, whose first
  // kHeaderLen bytes are the header's room, written each time it goes.
  // Laid out so, a segment leaves without being copied next to its header
  // first (a copy of bytes long gone cold in the caches).
  struct OutSegment {
    SegmentHeader header;
    base::Bytes wire;
    std::size_t payload_size() const { return wire.size() - kHeaderLen; }
  };
  struct SendEntry {
    OutSegment seg;
    std::uint32_t xmit = 0;
    std::uint32_t last_send = 0;
    std::uint32_t fastack = 0;
    // The first sn sent after this entry's latest transmission: only an
    // acknowledgement from there on tells that this transmission was lost.
    std::uint32_t later_from = 0;
    bool sent = false;
  };
  struct Ack {
    std::uint32_t sn;
    std::uint32_t ts;
  };

  std::uint16_t free_window() const;
  // free_window(), remembered as what the peer last heard.
  std::uint16_t advertise();
  static constexpr std::size_t kAll = static_cast<std::size_t>(-1);

  std::uint32_t send_limit() const { return std::min(cwnd_, rmt_wnd_); }
  void flush_with(bool timeouts, std::size_t new_at_most);
  void output(OutSegment& seg);
  // Appends one control segment to the datagram being packed.
  void output_control(std::uint8_t cmd, std::uint32_t sn, std::uint32_t ts);
  void emit_controls();
  void on_ack(const SegmentHeader& h);
  // What the acknowledgements on_ack collected from one datagram do to the
  // send buffer, in one pass over it: each raises the fastack of the
  // entries it tells were lost and releases its own. Per acknowledgement,
  // the pass cost a walk of the window: a batch received above a gap is
  // answered with one acknowledgement per segment, some fifty a datagram.
  void apply_acks();
  // False when the segment is already held.
  bool on_push(const SegmentHeader& h, base::ConstByteSpan payload);
  // Segments waiting for recv, or handed out and not yet read.
  std::size_t held() const;
  void move_ready();
  // A WINS when reading opened half of a window the peer heard as less.
  void tell_if_reopened();
  void pace_window_probe();
  std::optional<std::size_t> ready_size() const;

  std::unique_ptr<OutputSink> sink_;
  std::deque<OutSegment> snd_queue_;
  std::deque<SendEntry> snd_buf_;
  std::deque<Segment> rcv_buf_;
  std::deque<Segment> rcv_queue_;
  std::vector<Ack> acklist_;
  // Sequence numbers acknowledged by the datagram being read.
  std::vector<std::uint32_t> acked_;
  base::Bytes out_;

  std::uint32_t conv_;
  std::uint32_t mtu_;
  std::uint32_t mss_;
  std::uint32_t snd_nxt_ = 0;
  std::uint32_t rcv_nxt_ = 0;
  std::uint32_t rx_srtt_ = 0;
  std::uint32_t rx_rttval_ = 0;
  std::uint32_t rx_rto_ = 200;
  std::uint32_t rx_minrto_;
  std::uint32_t snd_wnd_;
  std::uint32_t rcv_wnd_;
  std::uint32_t rmt_wnd_ = 65535;
  std::uint32_t cwnd_ = 0;
  std::uint32_t probe_ = 0;
  std::size_t unread_ = 0;
  std::uint32_t current_ = 0;
  std::uint32_t interval_;
  std::uint32_t dead_link_ = 20;
  std::uint32_t fastresend_;
  // No sent entry of snd_buf went out earlier than this.
  std::uint32_t earliest_send_ = 0;
  // Some entry's fastack has reached the fast-resend count.
  bool fast_due_ = false;
  std::uint32_t probe_wait_ = 0;
  std::uint32_t probe_sent_ = 0;
  std::uint64_t timeout_resends_ = 0;
  std::uint64_t fast_resends_ = 0;
  std::uint16_t advertised_ = 0xFFFF;
  bool nc_;
  bool pack_controls_;
  bool stream_;
  bool reader_buffer_;
  bool flush_on_input_;
};

}  // namespace vexa::proto::kcp
