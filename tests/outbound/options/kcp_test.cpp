// The `kcp` block as entries write it, and the settings the transport gets.
#include "outbound/options/kcp.hpp"

#include <gtest/gtest.h>

#include <array>

#include "block_cases.hpp"

namespace vexa::outbound::options {
namespace {

using block_test::yaml;

TEST(KcpBlock, ReadsAsWritten) {
  using Case = block_test::BlockCase<KcpClientDto>;
  const std::array cases = {
      Case{yaml("~"), std::nullopt},
      Case{yaml("{}"), KcpClientDto{}},
      Case{block_test::tagged_null(), KcpClientDto{}},
      Case{yaml("{enable: ~, key: ~, port: ~}"), KcpClientDto{}},
      Case{yaml("{enable: 1, key: 12345, mtu: '1350', nodelay: true, interval: 10.7, resend: 2, nc: 1}"),
           KcpClientDto{
               .enable = true, .key = "12345", .mtu = 1350, .nodelay = true, .interval = 10, .resend = 2, .nc = true}},
      // The port is a YAML integer or nothing.
      Case{yaml("{port: 29900}"), KcpClientDto{.port = 29900}},
      Case{yaml("{port: 0}"), KcpClientDto{.port = 0}},
      Case{yaml("{port: '29900'}"), std::nullopt, "invalid type: string \"29900\", expected u16"},
      Case{yaml("{port: 70000}"), std::nullopt, "invalid value: integer `70000`, expected u16"},
      Case{yaml("{port: -1}"), std::nullopt, "invalid value: integer `-1`, expected u16"},
      Case{yaml("{port: 1.5}"), std::nullopt, "invalid type: floating point `1.5`, expected u16"},
      // No range is checked: a negative number keeps its 64-bit pattern.
      Case{yaml("{mtu: -1}"), KcpClientDto{.mtu = 18446744073709551615u}},
      // Both spellings of the two-word keys, in any case once normalised;
      // the later of two that normalise alike wins.
      Case{yaml("{snd-wnd: 1, RCV_WND: 2, Fec_Data: 3, fec_parity: 4}"),
           KcpClientDto{.snd_wnd = 1, .rcv_wnd = 2, .fec_data = 3, .fec_parity = 4}},
      Case{yaml("{snd-wnd: 1, snd_wnd: 2}"), KcpClientDto{.snd_wnd = 2}},
      // Under a tag nothing is normalised: both spellings are one field,
      // named by its underscore form, and another case is no key at all.
      Case{yaml("!t {snd_wnd: 1, fec-parity: 2}"), KcpClientDto{.snd_wnd = 1, .fec_parity = 2}},
      Case{yaml("!t {snd-wnd: 1, snd_wnd: 2}"), std::nullopt, "duplicate field `snd_wnd`"},
      Case{yaml("!t {SND_WND: 1, Port: '1'}"), KcpClientDto{}},
      Case{yaml("{crypt: aes, ds: [1, {a: b}], enable: true}"), KcpClientDto{.enable = true}},
      Case{yaml("on"), std::nullopt, "invalid type: string \"on\", expected struct KcpClientDto"},
      Case{yaml("[1]"), std::nullopt, "invalid type: sequence, expected struct KcpClientDto"},
      Case{yaml("{mtu: x}"), std::nullopt, "cannot parse as int: invalid syntax: invalid digit found in string"},
      Case{yaml("{nodelay: 'true'}"), std::nullopt, "expected type 'bool', got unconvertible type 'string'"},
  };
  block_test::check_block_cases<KcpClientDto>("kcp", cases);
}

TEST(KcpSettings, PortFallsBackToTheEntryAndAnEmptyKeyIsNone) {
  const KcpSettings own = prepare_kcp(KcpClientDto{.port = 29900, .key = "", .mtu = 1350, .fec_parity = 3}, 443);
  EXPECT_EQ(own, (KcpSettings{.port = 29900, .key = std::nullopt, .mtu = 1350, .fec_parity = 3}));
  const KcpSettings entry = prepare_kcp(KcpClientDto{.enable = true, .key = "k", .nc = true, .snd_wnd = 9}, 443);
  EXPECT_EQ(entry, (KcpSettings{.enable = true, .port = 443, .key = "k", .nc = true, .snd_wnd = 9}));
}

}  // namespace
}  // namespace vexa::outbound::options
