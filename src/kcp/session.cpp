#include "kcp/session.hpp"

#include <unistd.h>

#include <algorithm>

namespace vexa::kcp {

namespace pk = proto::kcp;

KcpSessionConfig session_config(const KcpOptions& o) {
  KcpSessionConfig c;
  c.mtu = std::max<std::uint32_t>(o.mtu, 64);
  c.interval = std::max<std::uint32_t>(o.interval, 10);
  c.tick = std::chrono::milliseconds(c.interval);
  c.resend = o.resend;
  c.snd_wnd = std::max<std::uint32_t>(o.snd_wnd, 16);
  c.rcv_wnd = std::max<std::uint32_t>(o.rcv_wnd, 16);
  c.nodelay = o.nodelay;
  c.nc = o.nc;
  c.fec = o.fec_data >= 1 && o.fec_parity >= 1 && std::uint64_t{o.fec_data} + o.fec_parity <= 256;
  c.data_shards = o.fec_data;
  c.parity_shards = o.fec_parity;
  return c;
}

std::uint32_t conversation_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns)) ^ static_cast<std::uint32_t>(::getpid());
}

// Seals every packet the control block emits (through the FEC encoder when
// there is one) into the session's outbox.
class KcpSession::Sink final : public pk::OutputSink, private pk::FecDatagramSink {
 public:
  Sink(KcpSession& session, std::shared_ptr<pk::PacketProtection> protection, std::optional<pk::FecEncoder> encoder)
      : session_(session), outbox_(session.outbox_), protection_(std::move(protection)), encoder_(std::move(encoder)) {}

  void output(base::ConstByteSpan packet) override {
    if (!encoder_) {
      const base::ConstByteSpan one[] = {packet};
      seal(one, 0);
      return;
    }
    encoder_->encode(packet, *this);
  }

 private:
  void datagram(const pk::FecDatagram& d) override {
    const base::ConstByteSpan pieces[] = {d.head, d.shard};
    seal(pieces, d.padding);
  }

  void seal(std::span<const base::ConstByteSpan> pieces, std::size_t zeros) {
    std::size_t size = zeros;
    for (const auto& piece : pieces) size += piece.size();
    const base::ByteSpan room = outbox_.add(protection_->sealed_size(size));
    if (!protection_->seal_into(pieces, zeros, room)) outbox_.drop_last();
    // A window's flush leaves as it is sealed, a run at a time: the peer
    // starts on it (and answers) while the rest is sealed, and the kernel
    // copies bytes the cipher has just written, not a megabyte sealed
    // before them that the caches have let go.
    if (outbox_.datagrams().size() >= kSendAhead) session_.send_out();
  }

  static constexpr std::size_t kSendAhead = 64;

  KcpSession& session_;
  Outbox& outbox_;
  std::shared_ptr<pk::PacketProtection> protection_;
  std::optional<pk::FecEncoder> encoder_;
};

// Hands what the FEC decoder releases straight to the control block.
class KcpSession::ToControl final : public pk::FecPacketSink {
 public:
  explicit ToControl(pk::Control& control) : control_(control) {}
  void packet(base::ConstByteSpan p) override { control_.input(p); }

 private:
  pk::Control& control_;
};

std::expected<std::shared_ptr<KcpSession>, KcpError> KcpSession::create(
    std::uint32_t conv, std::shared_ptr<net::NetPacketConn> socket, std::shared_ptr<pk::PacketProtection> protection,
    base::SocketAddr peer, KcpSessionConfig config) {
  std::optional<pk::FecEncoder> encoder;
  std::optional<pk::FecDecoder> decoder;
  if (config.fec) {
    auto send_coder = pk::ReedSolomon::create(config.data_shards, config.parity_shards);
    auto recv_coder = pk::ReedSolomon::create(config.data_shards, config.parity_shards);
    if (!send_coder || !recv_coder) return std::unexpected(KcpError::InvalidData);
    encoder.emplace(conv, std::move(*send_coder));
    decoder.emplace(std::move(*recv_coder));
  }
  if (config.mtu < 64) return std::unexpected(KcpError::InvalidData);
  return std::shared_ptr<KcpSession>(new KcpSession(conv, std::move(socket), std::move(protection), peer,
                                                    std::move(config), std::move(encoder), std::move(decoder)));
}

KcpSession::KcpSession(std::uint32_t conv, std::shared_ptr<net::NetPacketConn> socket,
                       std::shared_ptr<pk::PacketProtection> protection, base::SocketAddr peer, KcpSessionConfig config,
                       std::optional<pk::FecEncoder> encoder, std::optional<pk::FecDecoder> decoder)
    : config_(std::move(config)),
      decoder_(std::move(decoder)),
      last_receive_(Clock::now()),
      epoch_(last_receive_),
      peer_(peer),
      protection_(protection),
      socket_(std::move(socket)),
      control_(
          pk::ControlConfig{
              .conv = conv,
              .mtu = config_.mtu,
              .interval = config_.interval,
              .resend = config_.resend,
              .snd_wnd = config_.snd_wnd,
              .rcv_wnd = config_.rcv_wnd,
              .nodelay = config_.nodelay,
              .nc = config_.nc,
              .stream = config_.stream,
              // The pump hands what it receives to the stream's reader.
              .reader_buffer = true,
              // The pump updates once per batch of datagrams: their
              // acknowledgements leave together.
              .flush_on_input = false,
              .pack_controls = !config_.fec,
          },
          std::make_unique<Sink>(*this, std::move(protection), std::move(encoder))) {
  // A flush is mostly full-sized segments (or equal shards) to the one
  // peer: runs the kernel takes as one send each.
  if (socket_) socket_->coalesce_sends();
}

std::expected<std::size_t, KcpError> KcpSession::send(base::ConstByteSpan data) {
  if (closed_) return std::unexpected(KcpError::InvalidData);
  auto sent = control_.send(data);
  // The pump takes what waits in the socket before it looks at the timers.
  if (sent && config_.flush_after_send) control_.update_without_timeouts(clock_ms());
  send_out();
  return sent;
}

bool KcpSession::input(base::ByteSpan datagram) {
  auto opened = protection_->open_in_place(datagram);
  if (!opened) return false;
  last_receive_ = Clock::now();
  if (!decoder_) {
    control_.input(*opened);
  } else if (opened->size() > pk::kFecHeaderLen) {
    ToControl to_control(control_);
    decoder_->input(*opened, to_control);
  }
  return true;
}

void KcpSession::release_held() {
  if (!decoder_) return;
  ToControl to_control(control_);
  decoder_->tick(to_control);
  send_out();
}

std::uint32_t KcpSession::clock_ms() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch_).count();
  return static_cast<std::uint32_t>(ms);
}

void KcpSession::update(std::size_t new_at_most) {
  control_.update(clock_ms(), new_at_most);
  send_out();
}

void KcpSession::update_without_timeouts(std::size_t new_at_most) {
  control_.update_without_timeouts(clock_ms(), new_at_most);
  send_out();
}

void KcpSession::send_out() {
  if (outbox_.empty()) return;
  const auto datagrams = outbox_.datagrams();
  std::vector<net::NetPacketConn::Outgoing> batch;
  batch.reserve(datagrams.size());
  for (const auto& d : datagrams) batch.push_back({d, peer_});
  // A full socket buffer drops the rest: the control block sends again.
  std::size_t from = 0;
  while (from < batch.size()) {
    auto sent = socket_->try_write_many(std::span(batch).subspan(from));
    if (!sent || *sent == 0) break;
    from += *sent;
  }
  outbox_.clear();
}

}  // namespace vexa::kcp
