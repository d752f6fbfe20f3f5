/*
 * Reads the KCP block and completes it for the transport. Decoding yields a KcpClientDto that
 * still shows whether the block set a port; prepare_kcp then needs the entry's own port to fill
 * that gap. The two steps are separate because the decoder sees only the block.
 */
#include "outbound/options/kcp.hpp"

#include <utility>

#include "config/option_record.hpp"

namespace vexa::outbound::options {

// Takes the block by value so that the key can be moved out instead of copied. With an entry port
// of 443, a block port of 4000 gives 4000 and an absent one gives 443; a written 0 counts as set
// and stays 0. `enable` is only carried over, so a disabled block is converted like any other. A
// new setting must be added to both structs and copied here.
KcpSettings prepare_kcp(KcpClientDto block, std::uint16_t entry_port) {
  return KcpSettings{
      .enable = block.enable,
      .port = block.port.value_or(entry_port),
      .key = block.key.empty() ? std::nullopt : std::optional<std::string>(std::move(block.key)),
      .mtu = block.mtu,
      .nodelay = block.nodelay,
      .interval = block.interval,
      .resend = block.resend,
      .nc = block.nc,
      .snd_wnd = block.snd_wnd,
      .rcv_wnd = block.rcv_wnd,
      .fec_data = block.fec_data,
      .fec_parity = block.fec_parity,
  };
}

}  // namespace vexa::outbound::options

namespace vexa::config {

using outbound::options::KcpClientDto;

Decoded<KcpClientDto> Decode<KcpClientDto>::read(const Node& node, const DecodeContext& ctx) {
  // Each alias belongs to the field just before it, so the two must stay adjacent. `port` uses
  // strict() and lands in an optional, which keeps an omitted port distinct from 0 for
  // prepare_kcp.
  static const OptionFields<KcpClientDto> fields = OptionFields<KcpClientDto>("KcpClientDto")
                                                       .field("enable", &KcpClientDto::enable)
                                                       .strict("port", &KcpClientDto::port)
                                                       .field("key", &KcpClientDto::key)
                                                       .field("mtu", &KcpClientDto::mtu)
                                                       .field("nodelay", &KcpClientDto::nodelay)
                                                       .field("interval", &KcpClientDto::interval)
                                                       .field("resend", &KcpClientDto::resend)
                                                       .field("nc", &KcpClientDto::nc)
                                                       .field("snd_wnd", &KcpClientDto::snd_wnd)
                                                       .alias("snd-wnd")
                                                       .field("rcv_wnd", &KcpClientDto::rcv_wnd)
                                                       .alias("rcv-wnd")
                                                       .field("fec_data", &KcpClientDto::fec_data)
                                                       .alias("fec-data")
                                                       .field("fec_parity", &KcpClientDto::fec_parity)
                                                       .alias("fec-parity");
  return fields.read(node, ctx);
}

}  // namespace vexa::config
