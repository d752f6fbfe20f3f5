#include "proto/kcp/control.hpp"

#include <algorithm>
#include <cstring>

namespace vexa::proto::kcp {
namespace {

constexpr std::size_t kMaxAcks = 5000;
constexpr std::uint32_t kProbeFirstWait = 20;
constexpr std::uint32_t kProbeMaxWait = 100;

constexpr std::int32_t diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

}  // namespace

Control::Control(const ControlConfig& c, std::unique_ptr<OutputSink> sink)
    : sink_(std::move(sink)),
      conv_(c.conv),
      mtu_(c.mtu),
      mss_(c.mtu > kHeaderLen ? c.mtu - static_cast<std::uint32_t>(kHeaderLen) : 1),
      rx_minrto_(c.nodelay ? 30 : 100),
      snd_wnd_(c.snd_wnd),
      rcv_wnd_(c.rcv_wnd),
      interval_(std::max<std::uint32_t>(10, c.interval)),
      fastresend_(c.resend),
      nc_(c.nc),
      pack_controls_(c.pack_controls),
      stream_(c.stream),
      reader_buffer_(c.reader_buffer),
      flush_on_input_(c.flush_on_input) {
  acklist_.reserve(128);
  out_.reserve(std::size_t{mtu_} * 4);
}

std::expected<std::size_t, KcpError> Control::send(base::ConstByteSpan data) {
  if (data.empty()) return 0;
  if (stream_ && !snd_queue_.empty()) {
    auto& last = snd_queue_.back();
    if (last.payload_size() + data.size() < mss_) {
      last.wire.insert(last.wire.end(), data.begin(), data.end());
      return data.size();
    }
  }
  const std::size_t count = (data.size() + mss_ - 1) / mss_;
  if (count > kMaxFragments) return std::unexpected(KcpError::InvalidData);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = i * mss_;
    const std::size_t to = std::min(data.size(), from + mss_);
    OutSegment seg;
    seg.header.conv = conv_;
    seg.header.cmd = kPush;
    seg.header.frg = static_cast<std::uint8_t>(count - i - 1);
    seg.wire.reserve(kHeaderLen + (to - from));
    seg.wire.resize(kHeaderLen);
    seg.wire.insert(seg.wire.end(), data.begin() + static_cast<std::ptrdiff_t>(from),
                    data.begin() + static_cast<std::ptrdiff_t>(to));
    snd_queue_.push_back(std::move(seg));
  }
  return data.size();
}

std::size_t Control::held() const { return rcv_queue_.size() + unread_ / mss_ + (unread_ % mss_ != 0 ? 1 : 0); }

void Control::set_unread(std::size_t bytes) {
  unread_ = bytes;
  move_ready();
  tell_if_reopened();
}

std::uint16_t Control::free_window() const {
  const std::size_t taken = held();
  const std::uint32_t free = taken < rcv_wnd_ ? rcv_wnd_ - static_cast<std::uint32_t>(taken) : 0;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(free, 65535));
}

std::uint16_t Control::advertise() {
  advertised_ = free_window();
  return advertised_;
}

void Control::output(OutSegment& seg) {
  encode_header(seg.header, static_cast<std::uint32_t>(seg.payload_size()), seg.wire);
  sink_->output(seg.wire);
}

// Control segments of one flush share datagrams up to the mtu when packing
// is on (the peer's input reads a datagram as segments back to back): one
// per segment, a batch received above a gap is answered with as many
// datagrams as it held, each costing both ends a send, a seal and a receive.
void Control::output_control(std::uint8_t cmd, std::uint32_t sn, std::uint32_t ts) {
  if (out_.size() + kHeaderLen > mtu_) emit_controls();
  SegmentHeader h;
  h.conv = conv_;
  h.cmd = cmd;
  h.wnd = advertise();
  h.ts = ts;
  h.sn = sn;
  h.una = rcv_nxt_;
  encode_segment(h, {}, out_);
  if (!pack_controls_) emit_controls();
}

void Control::emit_controls() {
  if (out_.empty()) return;
  sink_->output(out_);
  out_.clear();
}

void Control::update(std::uint32_t now_ms, std::size_t new_at_most) {
  current_ = now_ms;
  flush_with(true, new_at_most);
}

void Control::update_without_timeouts(std::uint32_t now_ms, std::size_t new_at_most) {
  current_ = now_ms;
  flush_with(false, new_at_most);
}

bool Control::can_send_new() const {
  if (snd_queue_.empty()) return false;
  const std::uint32_t una = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().seg.header.sn;
  // With nc the flush sets the window to snd_wnd; else it only grows.
  const std::uint32_t limit = nc_ ? std::min(snd_wnd_, rmt_wnd_) : send_limit();
  return snd_nxt_ - una < limit;
}

void Control::pace_window_probe() {
  if (rmt_wnd_ != 0 || (snd_queue_.empty() && snd_buf_.empty())) {
    probe_wait_ = 0;
    return;
  }
  if (probe_wait_ == 0) {
    probe_wait_ = kProbeFirstWait;
    probe_sent_ = current_;
    probe_ |= kAskWindow;
  } else if (current_ - probe_sent_ >= probe_wait_) {
    probe_wait_ = std::min(probe_wait_ * 2, kProbeMaxWait);
    probe_sent_ = current_;
    probe_ |= kAskWindow;
  }
}

void Control::flush_with(bool timeouts, std::size_t new_at_most) {
  out_.clear();
  std::vector<Ack> acks;
  acks.swap(acklist_);
  acklist_.reserve(128);
  // Every acknowledgement carries una = rcv_nxt, which releases at the peer
  // all it sent below that: one for a segment below rcv_nxt says nothing
  // the others of this flush do not, and raises no fast-resend count there
  // (what lies below it is released too). Only the last of them goes, for
  // its round-trip sample; those above a gap all go. In a bulk transfer
  // that is one acknowledgement per batch of datagrams instead of one per
  // segment, each a datagram of its own.
  for (std::size_t i = 0; i < acks.size(); ++i) {
    const Ack& a = acks[i];
    if (i + 1 < acks.size() && diff(a.sn, rcv_nxt_) < 0) continue;
    output_control(kAck, a.sn, a.ts);
  }

  pace_window_probe();
  if (probe_ & kAskWindow) output_control(kWask, 0, current_);
  if (probe_ & kTellWindow) output_control(kWins, 0, current_);
  probe_ = 0;
  emit_controls();

  if (nc_) {
    cwnd_ = snd_wnd_;
  } else if (cwnd_ < rmt_wnd_) {
    if (snd_nxt_ + 1 - cwnd_ >= cwnd_) ++cwnd_;
  } else if (cwnd_ == 0) {
    cwnd_ = 1;
  }
  const std::uint32_t limit = send_limit();
  // What this flush sends for the first time follows its resends.
  const std::uint32_t first_new = snd_nxt_;
  // The window counts sequence numbers from the oldest unacknowledged
  // segment: the peer takes nothing at or past rcv_nxt + rcv_wnd. Counting
  // the entries left in flight instead let segments acknowledged above a
  // gap make room, and what then went past the peer's window was dropped
  // there, to be sent again on timeout, all of it at once.
  const std::uint32_t una = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().seg.header.sn;
  const std::size_t sent_before = snd_buf_.size();
  for (std::size_t moved = 0; moved < new_at_most && snd_nxt_ - una < limit && !snd_queue_.empty(); ++moved) {
    SendEntry e;
    e.seg = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    e.seg.header.sn = snd_nxt_++;
    snd_buf_.push_back(std::move(e));
  }

  // Entries sent before this flush go again only on a timeout, which none
  // can have reached while the oldest send time known is younger than the
  // timeout, or on a fast-resend count: else only the new ones are looked
  // at. A window's walk per flush was the bulk of a flush that, behind a
  // gap, had nothing to send.
  const bool look_at_all =
      fast_due_ || (timeouts && sent_before != 0 && current_ - earliest_send_ >= rx_rto_);
  auto from = snd_buf_.begin();
  if (!look_at_all) {
    from += static_cast<std::ptrdiff_t>(sent_before);
    if (sent_before == 0) earliest_send_ = current_;
  } else {
    earliest_send_ = current_;
    fast_due_ = false;
  }
  bool dead = false;
  std::vector<SendEntry*> chosen;
  for (auto it = from; it != snd_buf_.end(); ++it) {
    SendEntry& e = *it;
    bool transmit = true;
    if (!e.sent) {
      e.sent = true;
      e.xmit = 1;
      e.last_send = current_;
      e.seg.header.wnd = advertise();
      e.seg.header.una = rcv_nxt_;
      e.later_from = e.seg.header.sn + 1;
    } else if (timeouts && current_ - e.last_send >= rx_rto_) {
      ++e.xmit;
      ++timeout_resends_;
      e.last_send = current_;
      e.later_from = first_new;
      if (e.xmit >= dead_link_) dead = true;
    } else if (fastresend_ != 0 && e.fastack >= fastresend_) {
      ++e.xmit;
      ++fast_resends_;
      e.last_send = current_;
      e.later_from = first_new;
    } else {
      transmit = false;
    }
    if (look_at_all && diff(e.last_send, earliest_send_) < 0) earliest_send_ = e.last_send;
    if (!transmit) continue;
    // Every copy carries its own send time and the peer echoes the one that
    // arrived: stamped once, an acknowledged resend would read as an RTT of
    // all the resends, the timeout would climb to its cap and one lost
    // segment would then hold the stream for a minute.
    e.seg.header.ts = current_;
    e.fastack = 0;
    chosen.push_back(&e);
  }
  if (dead) return;
  for (SendEntry* e : chosen) output(e->seg);
}

void Control::on_ack(const SegmentHeader& h) {
  const std::int32_t rtt = diff(current_, h.ts);
  // A sample from the future (a ts this side never sent) would blow the
  // estimate up; it is skipped.
  if (rtt >= 0) {
    const std::uint32_t r = static_cast<std::uint32_t>(rtt);
    if (rx_srtt_ == 0) {
      rx_srtt_ = r;
      rx_rttval_ = r / 2;
    } else {
      const std::uint64_t delta = r > rx_srtt_ ? r - rx_srtt_ : rx_srtt_ - r;
      rx_rttval_ = static_cast<std::uint32_t>((3 * std::uint64_t{rx_rttval_} + delta) / 4);
      rx_srtt_ = std::max<std::uint32_t>(1, static_cast<std::uint32_t>((7 * std::uint64_t{rx_srtt_} + r) / 8));
    }
    const std::uint64_t spread = std::max<std::uint64_t>(4 * std::uint64_t{rx_rttval_}, interval_);
    rx_rto_ = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(60000, std::max<std::uint64_t>(rx_minrto_, rx_srtt_ + spread)));
  }
  if (static_cast<std::int32_t>(h.sn) >= 0 && diff(h.sn, snd_nxt_) < 0) acked_.push_back(h.sn);
  rmt_wnd_ = h.wnd;
}

void Control::apply_acks() {
  if (acked_.empty()) return;
  if (snd_buf_.empty()) {
    acked_.clear();
    return;
  }
  // Offsets from the oldest entry: an acknowledgement below it touches
  // nothing, the others lie below snd_nxt, so the offsets sort in sn order
  // across the wrap.
  const std::uint32_t base = snd_buf_.front().seg.header.sn;
  std::size_t kept = 0;
  for (const std::uint32_t sn : acked_)
    if (diff(sn, base) >= 0) acked_[kept++] = sn - base;
  acked_.resize(kept);
  if (acked_.empty()) return;
  if (!std::is_sorted(acked_.begin(), acked_.end())) std::sort(acked_.begin(), acked_.end());
  const std::uint32_t highest = acked_.back();
  auto write = snd_buf_.begin();
  auto read = snd_buf_.begin();
  // The first acknowledgement past the entry: the entries rise, so it only
  // moves on.
  auto past = acked_.begin();
  for (; read != snd_buf_.end(); ++read) {
    const std::uint32_t at = read->seg.header.sn - base;
    if (at > highest) break;
    while (past != acked_.end() && *past <= at) ++past;
    const bool held = past != acked_.begin() && *std::prev(past) == at;
    // Segments that left before this one's resend and arrive after it say
    // nothing of the resend: counted, a lost segment went again every other
    // acknowledgement until its own came back, some thirty copies per loss
    // at a window of a thousand. (later_from lies past the entry's own sn,
    // so these acknowledge later segments; for one sent once it is the
    // next sn.)
    const std::uint32_t from = read->later_from - base;
    const auto counted = from == at + 1 ? past : std::lower_bound(past, acked_.end(), from);
    read->fastack += static_cast<std::uint32_t>(acked_.end() - counted);
    // The peer holds this one: sending it again would only waste the link,
    // and a reader that pauses would have it resent until the link counts
    // as dead.
    if (held) continue;
    if (fastresend_ != 0 && read->fastack >= fastresend_) fast_due_ = true;
    if (write != read) *write = std::move(*read);
    ++write;
  }
  if (write != read) snd_buf_.erase(write, read);
  acked_.clear();
}

bool Control::on_push(const SegmentHeader& h, base::ConstByteSpan payload) {
  auto at = rcv_buf_.end();
  while (at != rcv_buf_.begin()) {
    auto prev = std::prev(at);
    if (prev->header.sn == h.sn) return false;
    if (diff(prev->header.sn, h.sn) < 0) break;
    at = prev;
  }
  Segment seg{h, base::Bytes(payload.begin(), payload.end())};
  seg.header.len = static_cast<std::uint32_t>(payload.size());
  rcv_buf_.insert(at, std::move(seg));
  move_ready();
  return true;
}

// Held segments move on only while fewer than rcv_wnd wait for recv or the
// owner's reader (in message mode, beside room for one whole message): a
// reader that does not read holds at most two windows, and one while the
// peer keeps to the window it hears.
void Control::move_ready() {
  const std::size_t limit = stream_ ? rcv_wnd_ : std::size_t{rcv_wnd_} + kMaxFragments;
  while (!rcv_buf_.empty() && rcv_buf_.front().header.sn == rcv_nxt_ && held() < limit) {
    rcv_queue_.push_back(std::move(rcv_buf_.front()));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
}

void Control::input(base::ConstByteSpan datagram) {
  if (datagram.size() < kHeaderLen) return;
  std::uint32_t max_una = 0;
  SegmentReader reader(datagram);
  while (auto seg = reader.next()) {
    const SegmentHeader& h = seg->header;
    if (h.conv != conv_) {
      apply_acks();
      return;
    }
    switch (h.cmd) {
      case kPush: {
        const std::int32_t ahead = diff(h.sn, rcv_nxt_);
        if (ahead >= 0 && static_cast<std::uint32_t>(ahead) >= rcv_wnd_) continue;
        // A copy of one already held or delivered is acknowledged again:
        // its first acknowledgement may be what was lost, and a peer with
        // nothing more to send would otherwise resend it until the link
        // counts as dead.
        if (ahead >= 0) on_push(h, seg->payload);
        if (acklist_.size() < kMaxAcks) acklist_.push_back({h.sn, h.ts});
        break;
      }
      case kAck: on_ack(h); break;
      case kWask: probe_ |= kTellWindow; break;
      case kWins: rmt_wnd_ = h.wnd; break;
      default: break;
    }
    max_una = std::max(max_una, h.una);
  }
  // What una releases goes first: the acknowledgements' pass then walks
  // only what is left above it.
  while (!snd_buf_.empty() && diff(snd_buf_.front().seg.header.sn, max_una) < 0) snd_buf_.pop_front();
  apply_acks();
  if (flush_on_input_ && !rcv_queue_.empty()) flush();
}

// In stream mode the bytes are one stream whatever the fragment numbers
// say: waiting for a whole 255-fragment write would need more room than
// the window lets wait for recv.
std::optional<std::size_t> Control::ready_size() const {
  if (rcv_queue_.empty()) return std::nullopt;
  std::size_t size = 0;
  const std::uint8_t first = rcv_queue_.front().header.frg;
  if (stream_) {
    for (const auto& seg : rcv_queue_) size += seg.payload.size();
  } else if (first == 0) {
    size = rcv_queue_.front().payload.size();
  } else {
    if (rcv_queue_.size() < first) return std::nullopt;
    for (std::size_t i = 0; i < first; ++i) {
      if (rcv_queue_[i].header.frg != first - i) return std::nullopt;
      size += rcv_queue_[i].payload.size();
    }
  }
  if (size == 0) return std::nullopt;
  return size;
}

std::optional<std::size_t> Control::recv(base::ByteSpan out) {
  if (!ready_size()) return std::nullopt;
  const std::size_t room = std::min(out.size(), kRecvChunk);
  std::size_t copied = 0;
  while (!rcv_queue_.empty()) {
    Segment& seg = rcv_queue_.front();
    const std::size_t n = std::min(seg.payload.size(), room - copied);
    if (n != 0) std::memcpy(out.data() + copied, seg.payload.data(), n);
    copied += n;
    if (seg.payload.size() > n) {
      seg.payload.erase(seg.payload.begin(), seg.payload.begin() + static_cast<std::ptrdiff_t>(n));
      break;
    }
    const std::uint8_t frg = seg.header.frg;
    rcv_queue_.pop_front();
    if (!stream_ && frg == 0) break;
    if (stream_ && copied == room) break;
  }
  if (reader_buffer_) unread_ += copied;
  move_ready();
  tell_if_reopened();
  return copied;
}

// The peer sends into the window it last heard of: once that was less than
// half and reading has opened at least half, it hears at once.
void Control::tell_if_reopened() {
  const std::uint32_t half = std::max<std::uint32_t>(1, std::min<std::uint32_t>(rcv_wnd_, 65535) / 2);
  if (advertised_ < half && free_window() >= half) probe_ |= kTellWindow;
}

}  // namespace vexa::proto::kcp
