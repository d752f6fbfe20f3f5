#include "net/udp_conn.hpp"

#include <sys/socket.h>

#include "net/endpoint.hpp"
#include "net/socket_util.hpp"

namespace vexa::net {

using Udp = asio::ip::udp;

RuntimeUdpConn::RuntimeUdpConn(Udp::socket socket)
    : local_(local_address(socket.native_handle())), socket_(std::move(socket)), fd_(socket_.native_handle()) {
  prepare_for_waits(socket_);
}

std::unique_ptr<RuntimeUdpConn> RuntimeUdpConn::create(Udp::socket socket) {
  return std::unique_ptr<RuntimeUdpConn>(new RuntimeUdpConn(std::move(socket)));
}

Result<> RuntimeUdpConn::close() {
  close_.close();
  return {};
}

std::optional<SocketAddr> RuntimeUdpConn::local_addr() const {
  if (local_) return local_;
  return local_address(fd_);
}

io::Task<Result<std::pair<std::size_t, SocketAddr>>> RuntimeUdpConn::read_from(io::ByteSpan buf) {
  using Received = std::pair<std::size_t, SocketAddr>;
  Udp::endpoint source;
  auto receive = [&]() -> std::optional<Result<Received>> {
    socklen_t len = 0;
    std::optional<Result<std::size_t>> n = syscall_step([&] {
      len = static_cast<socklen_t>(source.capacity());
      return ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, source.data(), &len);
    });
    if (!n) return std::nullopt;
    if (!*n) return base::fail(n->error());
    source.resize(len);
    return Received{**n, from_endpoint(source)};
  };
  co_return co_await guarded_io<Received>(&close_, read_deadline_.instant(), receive,
                                          socket_readiness(socket_, Udp::socket::wait_read));
}

io::Task<Result<std::size_t>> RuntimeUdpConn::write_to(io::ConstByteSpan buf, SocketAddr addr) {
  const Udp::endpoint dest = to_udp(addr);
  co_return co_await guarded_io<std::size_t>(
      &close_, write_deadline_.instant(), [&] { return send_step(buf, dest); },
      socket_readiness(socket_, Udp::socket::wait_write));
}

Result<std::size_t> RuntimeUdpConn::try_write_to(io::ConstByteSpan buf, const SocketAddr& addr) {
  if (close_.is_closed()) return base::fail(BaseError::closed());
  // A full send buffer is not an error here: the caller drops the datagram.
  std::optional<Result<std::size_t>> n = send_step(buf, to_udp(addr));
  return n ? *n : Result<std::size_t>(0);
}

std::optional<Result<std::size_t>> RuntimeUdpConn::send_step(io::ConstByteSpan buf, const Udp::endpoint& dest) {
  return syscall_step([&] { return ::sendto(fd_, buf.data(), buf.size(), MSG_DONTWAIT, dest.data(), dest.size()); });
}

}  // namespace vexa::net
