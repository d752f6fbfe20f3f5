// The `kcp` block of the entries that can reach their server over KCP (a
// reliable stream in UDP datagrams): what the entry wrote, and the settings
// the KCP transport is handed. Nothing here checks a range or applies a KCP
// default; the transport interprets the numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/decode.hpp"

namespace vexa::outbound::options {

struct KcpClientDto {
  bool enable = false;
  std::optional<std::uint16_t> port = {};  // the server's KCP (UDP) port
  std::string key = {};                    // packet key material, free text
  std::uint64_t mtu = 0;
  bool nodelay = false;
  std::uint64_t interval = 0;
  std::uint64_t resend = 0;
  bool nc = false;  // congestion control off
  std::uint64_t snd_wnd = 0;
  std::uint64_t rcv_wnd = 0;
  std::uint64_t fec_data = 0;    // forward error correction: data shards
  std::uint64_t fec_parity = 0;  // and parity shards

  bool operator==(const KcpClientDto&) const = default;
};

// The block as the transport takes it: the port always set, the key absent
// when it would be empty (no packet encryption), the rest as written.
struct KcpSettings {
  bool enable = false;
  std::uint16_t port = 0;
  std::optional<std::string> key = {};
  std::uint64_t mtu = 0;
  bool nodelay = false;
  std::uint64_t interval = 0;
  std::uint64_t resend = 0;
  bool nc = false;
  std::uint64_t snd_wnd = 0;
  std::uint64_t rcv_wnd = 0;
  std::uint64_t fec_data = 0;
  std::uint64_t fec_parity = 0;

  bool operator==(const KcpSettings&) const = default;
};

// The block's own port when it sets one, else the entry's; an empty key
// counts as none.
KcpSettings prepare_kcp(KcpClientDto block, std::uint16_t entry_port);

}  // namespace vexa::outbound::options

// The block read under the option contract: its `port` strictly (a YAML
// integer within u16 only, so a port written as text is refused here while
// the entry's own `port` takes one), every other key weakly; the four
// two-word keys also in their underscore form, which is what messages name
// them by. Unknown keys are dropped.
template <>
struct vexa::config::Decode<vexa::outbound::options::KcpClientDto> {
  static Decoded<vexa::outbound::options::KcpClientDto> read(const Node& n, const DecodeContext& c);
};
