/*
 * Turns a connection into a multiplexer session, with optional padding between the two. On the
 * client, start_client_session has to run first, since it sends the request naming the protocol,
 * and its result then goes to client_session with the same protocol. The server path takes the
 * protocol byte and padding flag as already read and does the wrapping and the choice in one call.
 * Padding is a stream wrapper, so the multiplexers read and write through it unaware.
 */
#include "mux/singmux/session.hpp"

#include "mux/h2mux/session.hpp"
#include "mux/smux/session.hpp"
#include "mux/yamux/session.hpp"
#include "proto/singmux/padding.hpp"
#include "stream/framed_stream.hpp"
#include "stream/stream_io.hpp"

namespace vexa::mux::singmux {

namespace codec = proto::singmux;

namespace {

// Each call draws a fresh length, so frames differ in size; base plus spread has to stay within 16
// bits, or the cast would cut it.
std::uint16_t filler_len(rt::RuntimeRand& rand) {
  return static_cast<std::uint16_t>(codec::kPadBase + rand.intn(codec::kPadSpread));
}

// Once a direction's first frames have gone out padded, later bytes pass
// unframed: writes then go to the carrier as they are, so that the frames
// a session's writer gathers still leave in one system call. Reads too,
// once the bytes that came with the last padded frame are handed out: the
// session's reader then reads the carrier into its own buffer, without a
// copy through this one.
class PaddedStream final : public stream::FramedStream<codec::PaddingCodec> {
 public:
  using FramedStream::FramedStream;

  // Not a coroutine: the road is chosen when the call is made, and the inner stream's task is
  // returned without a frame of its own.
  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override {
    if (reads_pass()) return this->inner_->read(out);
    return FramedStream::read(out);
  }
  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override {
    if (reads_pass()) return this->inner_->read_buffer(buf);
    return FramedStream::read_buffer(buf);
  }
  io::Task<base::Result<>> wait_readable() override {
    if (reads_pass()) return this->inner_->wait_readable();
    return FramedStream::wait_readable();
  }

  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override {
    if (padding_done()) return this->inner_->write(in);
    return FramedStream::write(in);
  }
  io::Task<base::Result<>> write_buffer(base::Buffer buf) override {
    if (padding_done()) return this->inner_->write_buffer(std::move(buf));
    return FramedStream::write_buffer(std::move(buf));
  }
  io::Task<base::Result<std::size_t>> write_gathered(std::span<const base::ConstByteSpan> parts) override {
    if (padding_done()) return this->inner_->write_gathered(parts);
    return FramedStream::write_gathered(parts);
  }

 private:
  bool padding_done() const { return codec().frames_sent() >= codec::kPaddedFrames && read_side_idle(); }
  // Counts frames opened, where padding_done counts frames sent, so one direction may reach its
  // limit before the other.
  bool reads_pass() const { return codec().frames_opened() >= codec::kPaddedFrames && read_side_idle(); }
};

}  // namespace

io::StreamConnPtr padded(io::StreamConnPtr conn, rt::RuntimeRandPtr rand) {
  // The lambda owns its handle to the random source, which therefore lives as long as the codec
  // that calls it.
  codec::PaddingCodec padding([rand = std::move(rand)] { return filler_len(*rand); });
  return std::make_unique<PaddedStream>(std::move(conn), std::move(padding));
}

io::Task<base::Result<io::StreamConnPtr>> start_client_session(io::StreamConnPtr conn, Protocol protocol, bool padding,
                                                               rt::RuntimeRandPtr rand) {
  const auto request = codec::encode_session_request(protocol, padding, padding ? filler_len(*rand) : 0);
  // The request goes out on the bare connection, before any wrapping: it is what announces the
  // padding, so it cannot itself be in a padded frame.
  if (auto ok = co_await stream::write_all(*conn, request); !ok) co_return base::fail(std::move(ok.error()));
  if (!padding) co_return conn;
  co_return padded(std::move(conn), std::move(rand));
}

io::Task<base::Result<std::shared_ptr<MuxClientSession>>> client_session(io::StreamConnPtr conn, Protocol protocol,
                                                                         const io::asio::any_io_executor& ex,
                                                                         io::RuntimePtr runtime) {
  switch (protocol) {
    case Protocol::Smux: co_return smux::SmuxSession::client(std::move(conn), ex, std::move(runtime));
    case Protocol::Yamux: co_return yamux::YamuxSession::client(std::move(conn), ex, std::move(runtime));
    case Protocol::H2mux: break;
  }
  // Reached by H2mux alone of the named protocols; its client takes neither the executor nor the
  // runtime.
  co_return co_await h2mux::client(std::move(conn));
}

io::Task<base::Result<std::shared_ptr<MuxServerSession>>> SingMuxServerFactory::start_session(
    io::StreamConnPtr stream, std::uint8_t protocol, bool padding, const io::asio::any_io_executor& ex) const {
  // An unknown byte fails here, before the stream is wrapped or any session starts.
  auto which = codec::protocol_of(protocol);
  if (!which) co_return base::fail(std::move(which.error()));
  if (padding) stream = padded(std::move(stream), rand_);
  if (*which == Protocol::H2mux) co_return co_await h2mux::server(std::move(stream));
  if (*which == Protocol::Smux) co_return smux::SmuxSession::server(std::move(stream), ex, runtime_);
  // Whatever is neither H2mux nor Smux ends up here, so a protocol newly accepted by protocol_of
  // needs its own branch above.
  co_return yamux::YamuxSession::server(std::move(stream), ex, runtime_);
}

}  // namespace vexa::mux::singmux
