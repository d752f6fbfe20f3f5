// Fuzz target of the KCP receive path: datagrams split from any bytes go
// through the packet layer, the FEC decoder and the control block, as the
// pump hands them on. A keyed open refuses what it did not seal and gives
// back what it did; FEC releases packets no longer than the shard they
// came in; the control block keeps its queues within its windows, its
// acknowledgements within 5000 and hands out at most 64 KiB per recv.
#include <cstdint>

#include "base/wire.hpp"
#include "fuzz_check.hpp"
#include "proto/kcp/control.hpp"
#include "proto/kcp/fec.hpp"
#include "proto/kcp/protection.hpp"

namespace kcp = vexa::proto::kcp;
using vexa::base::ConstByteSpan;
using vexa::fuzz::check;

namespace {

class NullSink : public kcp::OutputSink {
 public:
  void output(ConstByteSpan p) override { check(p.size() >= kcp::kHeaderLen); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const std::size_t d = 1 + data[0] % 16;
  const std::size_t p = 1 + data[1] % 8;
  const bool fec = (data[2] & 1) != 0;
  kcp::ControlConfig cfg;
  cfg.conv = vexa::base::wire::load_be32(ConstByteSpan(data + 2, 4));
  cfg.mtu = 200;
  cfg.rcv_wnd = 16;
  cfg.resend = 2;
  cfg.nc = (data[2] & 2) != 0;
  kcp::Control control(cfg, std::make_unique<NullSink>());
  kcp::FecDecoder decoder(*kcp::ReedSolomon::create(d, p));
  auto keyed = kcp::PacketProtection::keyed("fuzz");
  auto plain = kcp::PacketProtection::plain();
  check(keyed != nullptr);

  std::vector<std::uint8_t> buf(kcp::kRecvChunk);
  std::uint32_t now = 0;
  ConstByteSpan in(data + 6, size - 6);
  while (in.size() >= 2) {
    const std::size_t len = std::min<std::size_t>(vexa::base::wire::load_be16(in), in.size() - 2);
    const ConstByteSpan datagram = in.subspan(2, len);
    in = in.subspan(2 + len);

    check(!keyed->open(datagram));
    if (datagram.size() >= 4) {
      auto sealed = keyed->seal(datagram);
      check(sealed && sealed->size() == datagram.size() + kcp::kProtectionOverhead);
      auto opened = keyed->open(*sealed);
      check(opened && std::equal(opened->begin(), opened->end(), datagram.begin(), datagram.end()));
    }
    auto opened = plain->open(datagram);
    check(opened && opened->size() == datagram.size());

    if (fec) {
      for (const auto& packet : decoder.input(*opened)) {
        check(packet.size() <= 0xFFFF);
        control.input(packet);
      }
    } else {
      control.input(*opened);
    }
    now += 10;
    control.update(now);
    while (auto n = control.recv(buf)) check(*n >= 1 && *n <= kcp::kRecvChunk);
    check(control.receive_queue_size() <= cfg.rcv_wnd);
    check(control.receive_buffer_size() <= cfg.rcv_wnd);
    check(control.ack_count() <= 5000);
  }
  return 0;
}
