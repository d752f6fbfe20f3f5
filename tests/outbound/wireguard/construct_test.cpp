// WireGuard entries through their constructor: the checks in their order,
// the keys against wireguard-tools, AmneziaWG, and the settings.
#include "outbound/wireguard/construct.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "build_context_fixture.hpp"
#include "build_paths.hpp"
#include "config/option_record.hpp"
#include "hub/parse_proxy.hpp"
#include "outbound/slow_down.hpp"
#include "support/test_runtime.hpp"
#include "support/config_nodes.hpp"

namespace vexa::outbound::wireguard {
namespace {

using options::block_test::Context;
using options::InterfaceAddress;

// Both halves stay base64 text, as an entry would spell them; key_of turns them into bytes where a
// test compares keys.
struct KeyPair {
  std::string private_key;
  std::string public_key;
};

// Pairs wireguard-tools made (tests/data/wireguard): `wg pubkey` of each
// private key, the last ones not clamped.
std::vector<KeyPair> generated_pairs() {
  // The path starts from the source directory fixed at build time, so the working directory does
  // not matter. A file that cannot be opened yields no pairs, which the test using them checks for
  // first.
  std::ifstream in(std::string(build_paths::source_dir) + "/tests/data/wireguard/keys.txt");
  std::vector<KeyPair> pairs;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    // Each line is a private key, one space and its public key. Base64 contains no spaces, so the
    // first one found is the separator.
    const auto space = line.find(' ');
    pairs.push_back({line.substr(0, space), line.substr(space + 1)});
  }
  return pairs;
}

// Makes the bytes a test expects, using the lenient decoder rather than the checks under test.
// Text that is not 32 bytes records a failure naming it, and the zero key returned lets the test
// run on to its own comparison.
Key key_of(std::string_view text) {
  const auto bytes = base::base64_decode_lenient(text, base::Base64Mode::Standard);
  EXPECT_TRUE(bytes.has_value() && bytes->size() == 32) << text;
  Key key{};
  if (bytes && bytes->size() == 32) std::ranges::copy(*bytes, key.begin());
  return key;
}

// The public half is what the private one derives to, and the dispatch test relies on that.
// Several refusal cases cut this private key up by position, counting on its 44 characters with a
// single "=" at the end.
const KeyPair kPair = {"OD3rKeQpe76Z5l1QfyXnB19KlnTXr2TxpdUPV0fGLFs=", "wst8rdtp9jUdaZXLq2U6qdB42amRcDasB7g9m4J/dwk="};
// The other side's public key. It also serves as a pre-shared key in one case, where any 32 bytes
// would do.
const std::string kPeer = "KTERsSiVwlxsMH/jTiWUNS7if5YCeswO9nadO1c2mjo=";

// An entry that passes every step: keys, one local address; `keys` come
// after (a key written twice is the later one once normalised).
std::string entry(const std::string& keys) {
  // A YAML flow mapping on one line. The extra keys go in last, just before the closing brace,
  // which is what lets Private_Key or IP written there win over the spelling in front.
  return "{name: w, server: example.com, port: 51820, private-key: '" + kPair.private_key + "', public-key: '" + kPeer +
         "', ip: 10.0.0.2" + (keys.empty() ? "" : ", " + keys) + "}";
}

using testing::yaml;

// Only the record's last spelling of a key counts, so cases override the
// passing entry's keys by writing them again under another spelling.
base::Result<WireGuardSettings> prepare(const std::string& keys, const options::BuildContext& ctx) {
  // Takes the same road as a real entry: YAML text, the option record, then prepare_wireguard.
  // Keeping the decode apart means that a mistake in a test's YAML fails here and is not taken for
  // one of the constructor's refusals.
  auto record = config::decode_option<WireGuardOption>(yaml(entry(keys)));
  // The message after << is evaluated only when the expectation fails, so error() is not called on
  // a record that decoded.
  EXPECT_TRUE(record.has_value()) << keys << ": " << record.error().message();
  if (!record) return base::fail(base::BaseError::message("no record"));
  return prepare_wireguard(std::move(*record), ctx);
}
// A new Context for each call, so entries prepared this way share nothing with one another. Tests
// that need sharing, or want to hold on to the context, pass their own.
base::Result<WireGuardSettings> prepare(const std::string& keys) {
  const Context c("wireguard");
  return prepare(keys, c.ctx);
}

// Turns both outcomes into text, so one table can list refusals beside entries that must pass.
std::string refusal(const std::string& keys) {
  const auto got = prepare(keys);
  return got ? std::string("passes") : got.error().message();
}

TEST(WireGuardSettings, LocalKeyIsWhatWgPubkeyDerives) {
  const auto pairs = generated_pairs();
  // Without this a missing or empty key file would let the loops below run zero times and the test
  // succeed having checked nothing.
  ASSERT_FALSE(pairs.empty());
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.private_key);
    const auto got = prepare("Private_Key: '" + pair.private_key + "'");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Compares what the constructor derived from the private key with what wg pubkey printed for
    // it. The unclamped keys matter here, as clamping must take place during the derivation for
    // the two to agree.
    EXPECT_EQ(got->local_public_key, key_of(pair.public_key));
    // Kept as written: the tunnel clamps its own copy.
    EXPECT_EQ(got->private_key, key_of(pair.private_key));
    EXPECT_EQ(got->peer_public_key, key_of(kPeer));
  }

  // Entries of one load share what they derive: each key's own public key,
  // whichever entry derived it first.
  Context shared("wireguard");
  // The memo is set on the deps before the first prepare, so that the entries prepared with this
  // context have it to share.
  shared.deps.derivations = std::make_shared<options::DerivationMemo>();
  // The first round fills the memo and the second asks for the same keys again. Running through
  // all pairs each time would show a memo that hands one key's result to another.
  for (int round = 0; round < 2; ++round) {
    for (const auto& pair : pairs) {
      SCOPED_TRACE(pair.private_key);
      const auto got = prepare("Private_Key: '" + pair.private_key + "'", shared.ctx);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->local_public_key, key_of(pair.public_key));
    }
  }
}

// Several cases hold two mistakes at once, and the text expected tells which check runs first.
// Together they fix the order: peers, private key, peer public key, pre-shared key, reserved
// bytes, local addresses, AmneziaWG. Moving a check in the constructor changes which message a
// user sees and fails here.
TEST(WireGuardSettings, RefusalsComeInStepOrder) {
  struct Case {
    // Written behind the passing entry's keys by entry(), so a case states only what it changes.
    std::string keys;
    // The whole error text, or "passes" for an entry that must be accepted.
    std::string want;
  };
  const std::string multi_peer =
      "wireguard: multi-peer (peers) not supported yet (deferred [L-WG-MULTIPEER]; single-peer only — top-level "
      "server/public-key)";
  // Replaces the character at offset 10 with a space and keeps the length at 44, so the offset
  // reported can only come from the space.
  const std::string space_at_10 = kPair.private_key.substr(0, 10) + " " + kPair.private_key.substr(11);
  // Sizes worked out: 42 letters and "==" are 11 groups of 3 bytes less 2, so 31. Cut to 43
  // characters, the key has ten whole groups and an unfinished one starting at offset 40, the
  // offset reported. Four characters added after the padding are refused at 44, the first one past
  // the end of the key.
  const Case cases[] = {
      // Peers before anything else, a bad key included.
      {"peers: [{public-key: x}], Private_Key: nonsense", multi_peer},
      {"peers: [~]", multi_peer},
      {"peers: [], reserved: [1, 2, 3]", "passes"},
      // Keys: standard base64, padded, line breaks skipped; the offset of
      // the first byte refused.
      {"Private_Key: ''", "wireguard: private key must be 32 bytes, got 0"},
      {"Private_Key: '" + space_at_10 + "'", "wireguard: decode private key: DecodeError(10)"},
      {"Private_Key: '" + kPair.private_key.substr(0, 43) + "'", "wireguard: decode private key: DecodeError(40)"},
      {"Private_Key: \"" + kPair.private_key.substr(0, 20) + "\\r\\n" + kPair.private_key.substr(20) + "\"", "passes"},
      {"Private_Key: '" + kPair.private_key.substr(0, 20) + "-" + kPair.private_key.substr(21) + "'",
       "wireguard: decode private key: DecodeError(20)"},
      {"Private_Key: '" + std::string(42, 'A') + "=='", "wireguard: private key must be 32 bytes, got 31"},
      {"Private_Key: '" + kPair.private_key + "AAAA'", "wireguard: decode private key: DecodeError(44)"},
      {"Public_Key: ''", "wireguard: peer public key must be 32 bytes, got 0"},
      {"Public_Key: '" + kPeer + "=', Private_Key: x", "wireguard: decode private key: DecodeError(0)"},
      {"Public_Key: 'a b'", "wireguard: decode peer public key: DecodeError(1)"},
      {"pre-shared-key: ''", "passes"},
      {"pre-shared-key: 'AAAA'", "wireguard: pre shared key must be 32 bytes, got 3"},
      {"pre-shared-key: '#', Public_Key: ''", "wireguard: peer public key must be 32 bytes, got 0"},
      {"pre-shared-key: '#'", "wireguard: decode pre shared key: DecodeError(0)"},
      // Reserved bytes: none or three.
      {"reserved: [1, 2, 3, 4]", "wireguard: invalid reserved value, required 3 bytes, got 4"},
      {"reserved: [1], pre-shared-key: '#'", "wireguard: decode pre shared key: DecodeError(0)"},
      {"reserved: [1], IP: '10.0.0.2/33'", "wireguard: invalid reserved value, required 3 bytes, got 1"},
      // Local addresses.
      {"IP: 10.0.0.2/33", "ip address parse error: prefix length /33 out of range for 10.0.0.2"},
      {"IP: 10.0.0.2/x", "ip address parse error: invalid prefix length x"},
      {"IP: '', ipv6: 10.0.0.2", "ipv6 address parse error: prefix length /128 out of range for 10.0.0.2"},
      {"IP: '', amnezia-wg-option: {s3: 1}", "missing local address"},
      {"IP: ~", "missing local address"},
      // AmneziaWG last: its own refusals are listed below.
      {"amnezia-wg-option: {s3: 1}",
       "wireguard: amnezia s3/s4 (cookie/transport-header junk) not supported (v1.5/v2; deferred [L-WG-AMNEZIA-V2])"},
      // Out-of-range keepalive and MTU are no requests, never refusals.
      {"mtu: -5, persistent-keepalive: 9223372036854775807", "passes"},
  };
  // EXPECT rather than ASSERT, so one wrong text does not hide the cases after it.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.keys), c.want) << c.keys;
}

TEST(WireGuardSettings, DerivedValues) {
  struct Case {
    std::string keys;
    // Runs only on an entry that passed, so a check can read the settings without testing for an
    // error.
    std::function<void(const WireGuardSettings&)> check;
  };
  const Case cases[] = {
      {"",
       [](const WireGuardSettings& s) {
         // 1408 is the default MTU. The cases further down show it taken again for 0, for a
         // negative value and for one beyond 32 bits, while 1 and 4294967295 are kept as given.
         EXPECT_EQ(s.mtu, 1408u);
         // No value means no keepalive was asked for. Zero, negative numbers and anything above
         // 65535 end up the same way, so 65535 is the largest interval kept.
         EXPECT_EQ(s.keepalive_seconds, std::nullopt);
         EXPECT_EQ(s.reserved, (std::array<std::uint8_t, 3>{0, 0, 0}));
         EXPECT_EQ(s.pre_shared_key, std::nullopt);
         EXPECT_EQ(s.amnezia, std::nullopt);
         EXPECT_EQ(s.endpoint, "example.com:51820");
         // An address without a prefix stands for itself alone: /32 for IPv4 here, /128 for IPv6
         // in the cases below.
         EXPECT_EQ(s.local_addresses, (std::vector<InterfaceAddress>{{*base::IpAddr::parse("10.0.0.2"), 32}}));
       }},
      {"reserved: [1, 2, 255], pre-shared-key: '" + kPeer + "'",
       [](const WireGuardSettings& s) {
         EXPECT_EQ(s.reserved, (std::array<std::uint8_t, 3>{1, 2, 255}));
         EXPECT_EQ(s.pre_shared_key, key_of(kPeer));
       }},
      {"IP: 10.0.0.2/24, ipv6: fd00::2",
       [](const WireGuardSettings& s) {
         EXPECT_EQ(s.local_addresses, (std::vector<InterfaceAddress>{{*base::IpAddr::parse("10.0.0.2"), 24},
                                                                     {*base::IpAddr::parse("fd00::2"), 128}}));
       }},
      {"IP: '', ipv6: fd00::2/64",
       [](const WireGuardSettings& s) {
         // An empty IP is passed over, not refused, as long as ipv6 supplies an address; with
         // neither, the entry fails with "missing local address".
         EXPECT_EQ(s.local_addresses, (std::vector<InterfaceAddress>{{*base::IpAddr::parse("fd00::2"), 64}}));
       }},
      {"mtu: 0", [](const WireGuardSettings& s) { EXPECT_EQ(s.mtu, 1408u); }},
      {"mtu: -5", [](const WireGuardSettings& s) { EXPECT_EQ(s.mtu, 1408u); }},
      {"mtu: 1", [](const WireGuardSettings& s) { EXPECT_EQ(s.mtu, 1u); }},
      {"mtu: 100000", [](const WireGuardSettings& s) { EXPECT_EQ(s.mtu, 100000u); }},
      {"mtu: 4294967295", [](const WireGuardSettings& s) { EXPECT_EQ(s.mtu, 4294967295u); }},
      // Not cut to 32 bits, which would give 1.
      {"mtu: 4294967297", [](const WireGuardSettings& s) { EXPECT_EQ(s.mtu, 1408u); }},
      {"persistent-keepalive: 25", [](const WireGuardSettings& s) { EXPECT_EQ(s.keepalive_seconds, 25); }},
      {"persistent-keepalive: 1", [](const WireGuardSettings& s) { EXPECT_EQ(s.keepalive_seconds, 1); }},
      {"persistent-keepalive: 65535", [](const WireGuardSettings& s) { EXPECT_EQ(s.keepalive_seconds, 65535); }},
      {"persistent-keepalive: 0", [](const WireGuardSettings& s) { EXPECT_EQ(s.keepalive_seconds, std::nullopt); }},
      {"persistent-keepalive: -1", [](const WireGuardSettings& s) { EXPECT_EQ(s.keepalive_seconds, std::nullopt); }},
      // Not cut to 16 bits, which would give 4464.
      {"persistent-keepalive: 70000", [](const WireGuardSettings& s) { EXPECT_EQ(s.keepalive_seconds, std::nullopt); }},
      {"Server: '2001:db8::1'",
       [](const WireGuardSettings& s) {
         // An IPv6 literal is bracketed before the port is added, as its own colons would
         // otherwise run into the port's. The adapter's address below must have the same form.
         EXPECT_EQ(s.endpoint, "[2001:db8::1]:51820");
         EXPECT_EQ(s.base.addr, "[2001:db8::1]:51820");
       }},
      {"Server: '', Port: 0", [](const WireGuardSettings& s) { EXPECT_EQ(s.endpoint, ":0"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const auto got = prepare(c.keys);
    // ASSERT leaves the whole test at the first entry refused, because the check below would read
    // settings that are not there.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    c.check(*got);
  }
}

TEST(WireGuardSettings, DnsKeysChangeNothing) {
  const auto plain = prepare("");
  // Neither entry in the list is a usable DNS server, yet the entry passes: the values are not
  // checked at this stage, so they cannot cause a refusal.
  const auto with_dns = prepare("dns: ['not a server', ''], remote-dns-resolve: true");
  ASSERT_TRUE(plain.has_value() && with_dns.has_value());
  EXPECT_EQ(plain->local_addresses, with_dns->local_addresses);
  EXPECT_EQ(plain->mtu, with_dns->mtu);
  EXPECT_EQ(plain->base.udp, with_dns->base.udp);
  EXPECT_EQ(plain->endpoint, with_dns->endpoint);
}

TEST(WireGuardSettings, OutboundHeadAndDialer) {
  const Context c("wireguard");
  // Each option differs from its plain default, so a field the constructor forgot to copy would
  // show up below.
  const auto got = prepare(
      "udp: true, tfo: true, mptcp: 1, interface-name: wg0, routing-mark: -1, dialer-proxy: hop, "
      "ip-version: ipv4-prefer",
      c.ctx);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const AdapterBase& base = got->base;
  EXPECT_EQ(base.kind, AdapterType::WireGuard);
  EXPECT_EQ(base.name, "w");
  EXPECT_EQ(base.addr, "example.com:51820");
  EXPECT_EQ(base.interface, "wg0");
  // The mark is held as 32 unsigned bits, so -1 from the entry becomes 0xFFFFFFFF.
  EXPECT_EQ(base.routing_mark, 0xFFFFFFFFu);
  // mptcp is written as the number 1 in the entry and still reads as true.
  EXPECT_TRUE(base.udp && base.tfo && base.mptcp);
  EXPECT_EQ(base.dialer_proxy, "hop");
  EXPECT_TRUE(base.provider_name.empty());
  EXPECT_EQ(got->ip_version, constant::DnsPrefer::Ipv4Prefer);
  // Dials go through a slow-down gate that has seen no failure yet.
  const auto* gate = dynamic_cast<const SlowDownDialer*>(base.dialer.get());
  // The cast gives null for any other kind of dialer. Stopping here keeps the two state checks
  // below from following a null pointer.
  ASSERT_NE(gate, nullptr);
  EXPECT_EQ(gate->state().err_times(), 0);
  EXPECT_EQ(gate->state().backoff().attempt(), 0u);
}

// AmneziaWG: what the tunnel does not carry first, then the magic headers,
// the junk settings, and the tunnel's own rules.
TEST(WireGuardSettings, AmneziaBlock) {
  struct Case {
    std::string block;
    // When no error is expected, an empty value means that the entry has no AmneziaWG block at
    // all, as with "~". That differs from "{}", which gives a block of standard values.
    std::optional<AmneziaWgConfig> want;
    // Decides which half of the loop runs: with text here the entry must be refused and want is
    // not looked at.
    std::string error = {};
  };
  const std::string v2 =
      "wireguard: amnezia s3/s4 (cookie/transport-header junk) not supported (v1.5/v2; deferred [L-WG-AMNEZIA-V2])";
  const std::string v15 =
      "wireguard: amnezia special-handshake (i1-i5/j1-j3/itime tag DSL) not supported (v1.5; deferred "
      "[L-WG-AMNEZIA-V15])";
  // The standard values are what an empty block gives. The cases with h1 to h4 below 5 come out
  // equal to it as well, since each such header falls back to its own value.
  const AmneziaWgConfig standard{};
  // With jc above 0, jmax equal to jmin is raised by one: 50 and 50 give 51, while 65535 and 65535
  // give 65536, which is out of range. With jc 0 both stay as written. A WireGuard initiation is
  // 148 bytes and a response 92, so s1 and s2 collide when s2 is s1 + 56: 0 + 148 equals 92 + 56,
  // and 10 + 148 equals 92 + 66.
  const Case cases[] = {
      {"{}", standard},
      {"~", std::nullopt},
      {"{h1: 1, h2: '2', h3: 0, h4: ''}", standard},
      // Each key below 5 is its own standard value, whatever it says.
      {"{h1: 4, h2: 3, h3: 2, h4: 1}", standard},
      {"{h1: 3, h3: 5}", AmneziaWgConfig{.h3 = 5}},
      {"{h1: ' 7 ', h2: \"\\u3000\\t8\\u2028\"}", AmneziaWgConfig{.h1 = 7, .h2 = 8}},
      {"{h1: '+9', h4: 4294967295}", AmneziaWgConfig{.h1 = 9, .h4 = 4294967295}},
      {"{h1: 5, h2: 5}", std::nullopt, "amneziawg: duplicate magic header value 5 (h1 == h2)"},
      {"{h1: 6, h2: 5, h3: 6, h4: 5}", std::nullopt, "amneziawg: duplicate magic header value 6 (h1 == h3)"},
      {"{h2: 7, h4: 7}", std::nullopt, "amneziawg: duplicate magic header value 7 (h2 == h4)"},
      {"{h1: 2}", standard},
      {"{h4: 3, h3: 9, h2: 9}", std::nullopt, "amneziawg: duplicate magic header value 9 (h2 == h3)"},
      {"{h3: 100-200}", std::nullopt,
       "wireguard: amnezia h3 range magic '100-200' not supported (v2.0; single value only)"},
      {"{h2: ' -5'}", std::nullopt, "wireguard: amnezia h2 range magic '-5' not supported (v2.0; single value only)"},
      {"{h1: abc}", std::nullopt, "wireguard: amnezia h1 invalid magic value 'abc'"},
      {"{h4: 4294967296}", std::nullopt, "wireguard: amnezia h4 invalid magic value '4294967296'"},
      {"{h1: '+'}", std::nullopt, "wireguard: amnezia h1 invalid magic value '+'"},
      {"{h1: '1 2'}", std::nullopt, "wireguard: amnezia h1 invalid magic value '1 2'"},
      {"{h1: '0x10'}", std::nullopt, "wireguard: amnezia h1 invalid magic value '0x10'"},
      {"{h1: 1.5}", std::nullopt, "wireguard: amnezia h1 invalid magic value '1.5E+00'"},
      {"{h2: \"\\u0663\"}", std::nullopt, "wireguard: amnezia h2 invalid magic value '\u0663'"},
      // Junk packets and their sizes.
      {"{jc: 3, jmin: 50, jmax: 50}", AmneziaWgConfig{.jc = 3, .jmin = 50, .jmax = 51}},
      {"{jc: 3, jmin: 40, jmax: 70, s1: 15, s2: 20}",
       AmneziaWgConfig{.jc = 3, .jmin = 40, .jmax = 70, .s1 = 15, .s2 = 20}},
      {"{jc: 0, jmin: 90, jmax: 10}", AmneziaWgConfig{.jmin = 90, .jmax = 10}},
      {"{jc: 3, jmin: 90, jmax: 10}", std::nullopt, "amneziawg: jmax (10) < jmin (90)"},
      {"{jc: 1, jmin: 65535, jmax: 65535}", std::nullopt, "wireguard: amnezia jmax out of range (0..=65535): 65536"},
      {"{jc: 0, jmin: 65535, jmax: 65535}", AmneziaWgConfig{.jmin = 65535, .jmax = 65535}},
      {"{jc: 1, jmin: 65534, jmax: 65534}", AmneziaWgConfig{.jc = 1, .jmin = 65534, .jmax = 65535}},
      {"{jc: -1}", std::nullopt, "wireguard: amnezia jc out of range (0..=65535): -1"},
      {"{jmax: 65536}", std::nullopt, "wireguard: amnezia jmax out of range (0..=65535): 65536"},
      {"{s2: -9223372036854775808}", std::nullopt,
       "wireguard: amnezia s2 out of range (0..=65535): -9223372036854775808"},
      // Not cut to 16 bits, which would give 0 and 1.
      {"{jmin: 65536, s1: 65537}", std::nullopt, "wireguard: amnezia jmin out of range (0..=65535): 65536"},
      {"{s1: 65537}", std::nullopt, "wireguard: amnezia s1 out of range (0..=65535): 65537"},
      {"{s1: 0, s2: 56}", std::nullopt, "amneziawg: header-junk sizes collide (148 == 148); pick different s1/s2"},
      {"{s1: 10, s2: 66}", std::nullopt, "amneziawg: header-junk sizes collide (158 == 158); pick different s1/s2"},
      {"{s1: 65535, s2: 65535}", AmneziaWgConfig{.s1 = 65535, .s2 = 65535}},
      // The first check that fails speaks.
      {"{s3: 1, i1: x}", std::nullopt, v2},
      {"{s4: -1}", std::nullopt, v2},
      {"{i1: x, h1: abc}", std::nullopt, v15},
      {"{j3: ' '}", std::nullopt, v15},
      {"{itime: -1}", std::nullopt, v15},
      {"{i5: '', j1: ~, itime: 0}", standard},
      {"{h1: abc, jc: -1}", std::nullopt, "wireguard: amnezia h1 invalid magic value 'abc'"},
      {"{h2: x, h1: y}", std::nullopt, "wireguard: amnezia h1 invalid magic value 'y'"},
      {"{jmax: -1, jc: -2}", std::nullopt, "wireguard: amnezia jc out of range (0..=65535): -2"},
      {"{jc: 70000, h1: 5, h2: 5}", std::nullopt, "wireguard: amnezia jc out of range (0..=65535): 70000"},
      {"{h1: 5, h2: 5, s1: 0, s2: 56}", std::nullopt, "amneziawg: duplicate magic header value 5 (h1 == h2)"},
      {"{s1: 0, s2: 56, jc: 1, jmin: 2, jmax: 1}", std::nullopt,
       "amneziawg: header-junk sizes collide (148 == 148); pick different s1/s2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    // The rest of the entry is valid, so any refusal comes from this block, which is the last
    // thing checked.
    const auto got = prepare("amnezia-wg-option: " + c.block);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Compares optional with optional, so a block that is missing and one that holds standard
    // values do not count as equal.
    EXPECT_EQ(got->amnezia, c.want);
  }
}

// The entry as a document writes it, through the dispatch: refused with
// the type's own text once every step passed, or its settings kept.
TEST(WireGuardSettings, ThroughTheDispatch) {
  vexa::testing::TestRuntime t{1};
  const hub::OutboundDeps deps{.runtime = t.runtime_ptr()};
  // entry("") begins with its own brace. Dropping that character and writing the opening anew puts
  // the type into the same mapping.
  const auto node = yaml("{type: wireguard, " + entry("").substr(1));
  // keep_unbuilt is not set for the first call, and that alone makes the difference: the same node
  // is refused without it and passes with it.
  hub::ParseProxyOptions options;
  const auto refused = hub::parse_proxy(node, options, deps);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "wireguard: outbound not built yet");

  std::shared_ptr<const WireGuardSettings> kept;
  // The settings arrive with their type erased, so the cast must name exactly what the WireGuard
  // constructor hands over. kept is captured by reference and shares ownership, which keeps the
  // settings alive for the checks after the call.
  options.keep_unbuilt = [&](std::shared_ptr<const void> s) {
    kept = std::static_pointer_cast<const WireGuardSettings>(s);
  };
  const auto passed = hub::parse_proxy(node, options, deps);
  ASSERT_TRUE(passed.has_value()) << passed.error().message();
  // A passing result alone would not show that the callback ran, and the lines below need the
  // pointer.
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->local_public_key, key_of(kPair.public_key));
  const auto* gate = dynamic_cast<const SlowDownDialer*>(kept->base.dialer.get());
  EXPECT_NE(gate, nullptr);

  // This entry has neither keys nor a local address, so several checks could refuse it. The peers
  // text shows that the dispatch keeps the constructor's order and passes its error on in place of
  // "not built yet".
  const auto peers = hub::parse_proxy(yaml("{type: wireguard, name: w, server: s, port: 1, peers: [{}]}"), {}, deps);
  ASSERT_FALSE(peers.has_value());
  // The start of the text is enough here, as the refusal table above compares the whole of it.
  EXPECT_TRUE(peers.error().message().starts_with("wireguard: multi-peer (peers) not supported yet"));
}

}  // namespace
}  // namespace vexa::outbound::wireguard
