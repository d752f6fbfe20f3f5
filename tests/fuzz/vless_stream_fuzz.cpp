// Fuzz target of the VLESS client's readers over hostile server bytes,
// handed over in reads of any size: the stream layer's response header,
// then the datagrams of the plain and packetaddr framings into buffers of
// any size. The stream delivers exactly what follows the
// response header; no datagram exceeds its buffer; every run ends.
#include <cstdint>
#include <memory>
#include <string>

#include "bytes_conn.hpp"
#include "outbound/vless/conn.hpp"
#include "outbound/vless/packet_conn.hpp"

namespace {

namespace vless = vexa::outbound::vless;
using vexa::fuzz::check;

std::unique_ptr<vless::VlessConn> client(const vexa::fuzz::ReaderInput& in, std::size_t skip) {
  auto target = vexa::proto::vless::make_target("", vexa::base::IpAddr::v4(127, 0, 0, 1), 53, true, false);
  return std::make_unique<vless::VlessConn>(
      std::make_unique<vexa::fuzz::BytesConn>(in.wire.data() + skip, in.wire.size() - skip, in.chunk),
      vexa::proto::vless::UserId{}, vexa::base::Bytes{}, *target);
}

boost::asio::awaitable<void> stream(const vexa::fuzz::ReaderInput& in) {
  auto conn = client(in, 1);
  std::string data;
  const std::string end = co_await vexa::fuzz::read_to_end(*conn, in.buf_size, data);
  const auto wire = in.wire.subspan(1);
  if (wire.size() >= 2 && wire[0] == 0) {
    const std::size_t skip = std::min<std::size_t>(wire.size(), 2u + wire[1]);
    check(data == std::string(wire.begin() + static_cast<std::ptrdiff_t>(skip), wire.end()));
    check(end == "EOF");
  } else {
    check(data.empty());
    check(end == (wire.size() >= 2 ? "unexpected response version" : "EOF"));
  }
}

boost::asio::awaitable<void> packets(const vexa::fuzz::ReaderInput& in, std::uint8_t form) {
  std::shared_ptr<vless::VlessConn> conn = client(in, 1);
  const auto destination = vexa::base::SocksAddr::from_ip(vexa::base::IpAddr::v4(127, 0, 0, 1), 53);
  auto packets = std::make_unique<vless::VlessPacketConn>(
      conn, destination, form == 1 ? vless::DatagramForm::Plain : vless::DatagramForm::PacketAddr);
  // Every read takes at least one byte of the input or ends the run.
  for (std::size_t i = 0; i <= in.wire.size(); ++i) {
    auto buf = vexa::base::Buffer::with_size(in.buf_size);
    auto got = co_await packets->read_packet(buf);
    check(buf.len() <= in.buf_size);
    if (!got) {
      const std::string e = got.error().message();
      if (e == "EOF" || e == "unexpected response version" || e == "use of closed network connection") co_return;
    }
  }
}

boost::asio::awaitable<void> drive(vexa::fuzz::ReaderInput in) {
  if (in.wire.empty()) co_return;
  const std::uint8_t mode = in.wire[0] % 3;
  if (mode == 0) co_await stream(in);
  else co_await packets(in, mode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = vexa::fuzz::reader_input(data, size);
  if (!in) return 0;
  vexa::fuzz::run(drive(*in));
  return 0;
}
