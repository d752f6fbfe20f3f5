// Shadowsocks records checked and turned into their settings: the plugin
// first, then the cipher; what this build cannot dial yet; the entries as
// the dispatch reads them.
#include "outbound/ss/construct.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "config/option_record.hpp"
#include "config/yaml_document.hpp"
#include "outbound/options/build_context_fixture.hpp"
#include "outbound/ss/ws_plugin.hpp"
#include "outbound/ss/ss.hpp"
#include "outbound/entry_fixture.hpp"

namespace vexa::outbound::ss {
namespace {

using options::Facility;
using options::block_test::Context;
using proto::shadowsocks::AeadKind;
using proto::shadowsocks::ObfsMode;

// An entry of these keys, with the AES-128-GCM cipher unless they name one.
std::string entry(const std::string& keys) {
  // A case that opens with a brace is a whole entry and passes through untouched. That lets it
  // leave a field out or choose its own server, which the built form below always writes as `s`.
  if (keys.starts_with("{")) return keys;
  // The search covers the whole text, so the default cipher gives way as soon as the keys contain
  // `cipher:` anywhere. Writing both would put the same field into the entry twice.
  const std::string cipher = keys.find("cipher:") == std::string::npos ? "cipher: aes-128-gcm, " : "";
  // With empty keys the text ends in `aes-128-gcm, }`. YAML allows that trailing comma in a flow
  // mapping, so an empty case still reads as a plain entry.
  return "{name: a, server: s, port: 8388, password: p, " + cipher + keys + "}";
}
// The body is only four base64 characters, far too short for a certificate. It serves where inline
// material must be told from a path, not where a certificate is loaded. Inside a quoted YAML
// scalar the line breaks fold into spaces.
constexpr std::string_view kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// A failed read is reported here with its keys and the caller goes on with an empty record, so a
// further failure after such a message may only be its echo. The check has to be an EXPECT,
// because a fatal ASSERT can only be used in a function that returns nothing.
ShadowSocksOption record(const std::string& keys) {
  auto r = entry_test::read_entry<ShadowSocksOption>(entry(keys));
  EXPECT_TRUE(r.has_value()) << keys << ": " << (r ? "" : r.error().message());
  return r ? std::move(*r) : ShadowSocksOption{};
}

// The default context is made anew for each call and lives until the full expression with the call
// ends. The tests look at the settings after that, so the settings must not point back into the
// context.
base::Result<SsSettings> prepare(const std::string& keys, const Context& c = Context("ss")) {
  return prepare_ss(record(keys), c.ctx);
}

// Folds both outcomes into one string, so a table can expect success and errors in the same
// column. A case that should have failed shows up as `built` in the mismatch.
std::string refusal(const base::Result<SsSettings>& r) { return r ? std::string("built") : r.error().message(); }

// Walks each accepted plugin name through the settings it gives. A host the block leaves out
// becomes the default, while a host written as '' stays empty, so the two must remain
// distinguishable after reading. Likewise `mux` is on when the block does not mention it and off
// only when it says false.
TEST(ShadowsocksPlugin, EachPluginItsConfiguration) {
  struct Case {
    std::string keys;
    std::optional<SsPlugin> want;  // none: no plugin
  };
  // The expected plugins hold their host as a string, so the constant is converted once and shared
  // by the table.
  const std::string host_default(proto::shadowsocks::kDefaultObfsHost);
  // A null plugin name means no plugin, even with a plugin block beside it. In the ECH cases AQID
  // is base64 for the bytes 1, 2, 3; a block without `enable: true` is ignored, so the undecodable
  // '@' does no harm there.
  const Case cases[] = {
      {"", std::nullopt},
      {"plugin: ~, plugin-opts: {mode: tls}", std::nullopt},
      {"plugin: obfs, plugin-opts: {mode: tls}", ObfsPlugin{ObfsMode::Tls, host_default}},
      {"plugin: obfs, plugin-opts: {mode: http, host: ''}", ObfsPlugin{ObfsMode::Http, ""}},
      // Headers come sorted by name; the gost plugin has no HTTP upgrade.
      {"plugin: gost-plugin, plugin-opts: {mode: websocket, host: h, path: /p, headers: {b: '2', a: '1'}, "
       "v2ray-http-upgrade: true, fingerprint: f, skip-cert-verify: true}",
       WsPlugin{.kind = WsPluginKind::Gost,
                .host = "h",
                .path = "/p",
                .headers = {{"a", "1"}, {"b", "2"}},
                .fingerprint = "f",
                .skip_cert_verify = true,
                .mux = true}},
      {"plugin: v2ray-plugin, plugin-opts: {mode: websocket, mux: false, v2ray-http-upgrade: true, "
       "v2ray-http-upgrade-fast-open: true, certificate: c, private-key: k}",
       WsPlugin{.kind = WsPluginKind::V2ray,
                .host = host_default,
                .certificate = "c",
                .private_key = "k",
                .v2ray_http_upgrade = true,
                .v2ray_http_upgrade_fast_open = true}},
      // The ECH block is read only under TLS: without it a broken one passes.
      {"plugin: v2ray-plugin, plugin-opts: {mode: websocket, ech-opts: {enable: true}}",
       WsPlugin{.kind = WsPluginKind::V2ray, .host = host_default, .mux = true}},
      {"plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: true, ech-opts: {enable: true, config: AQID}}",
       WsPlugin{
           .kind = WsPluginKind::V2ray, .host = host_default, .tls = true, .ech = base::Bytes{1, 2, 3}, .mux = true}},
      {"plugin: gost-plugin, plugin-opts: {mode: websocket, tls: true, ech-opts: {config: '@'}}",
       WsPlugin{.kind = WsPluginKind::Gost, .host = host_default, .tls = true, .mux = true}},
      // shadow-tls: version 0 is 2, its own ALPN default, no host default.
      {"plugin: shadow-tls, plugin-opts: {password: pw, fingerprint: f}",
       ShadowTlsPlugin{.password = "pw", .fingerprint = "f", .alpn = {"h2", "http/1.1"}, .version = 2}},
      {"plugin: shadow-tls, plugin-opts: {version: 3, alpn: [], host: h, skip-cert-verify: true}",
       ShadowTlsPlugin{.host = "h", .alpn = {}, .skip_cert_verify = true, .version = 3}},
      {"plugin: shadow-tls, plugin-opts: {version: '1', alpn: [h3]}", ShadowTlsPlugin{.alpn = {"h3"}, .version = 1}},
      // Without shadow-tls the client fingerprint is accepted and unused.
      {"plugin: obfs, client-fingerprint: chrome, plugin-opts: {mode: http}", ObfsPlugin{ObfsMode::Http, host_default}},
  };
  // The trace adds the keys to each failure in the round. The ASSERTs end the whole test, so cases
  // after a failed one do not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const auto got = prepare(c.keys);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // A null pointer stands for no plugin. Matching presence first, and fatally, keeps the
    // dereference below from reaching a null pointer.
    ASSERT_EQ(got->plugin != nullptr, c.want.has_value());
    if (c.want) {
      // Variant equality compares the held alternative first and then its value, so the right
      // fields in the wrong plugin type still fail.
      EXPECT_TRUE(*got->plugin == *c.want);
    }
  }
}

// Pins both the texts and the order of the checks: plugin, then cipher, then the UDP-over-TCP
// version. An entry with several faults reports the earliest, as aes-128-cfb with version 256
// shows by naming the cipher.
TEST(ShadowsocksPlugin, RefusalsComeBeforeTheCiphers) {
  struct Case {
    std::string keys;
    std::string error;
  };
  // Plugin names, modes and ciphers match by exact case, so OBFS, TLS and WebSocket are refused. A
  // missing mode is reported as an empty text. In 'AQ ID' the space sits at index 2, which is the
  // number in DecodeError(2). Versions 256 and 65535 still fit the record's 16 bits and would
  // shrink to 0 and 255 in one byte.
  const Case cases[] = {
      {"plugin: kcptun", "ss plugin not supported (kcptun plugin transport deferred [L-PARSER-SS-PLUGIN])"},
      {"plugin: OBFS, plugin-opts: {mode: tls}",
       "ss plugin not supported (OBFS plugin transport deferred [L-PARSER-SS-PLUGIN])"},
      {"plugin: obfs, plugin-opts: {mode: TLS}", "ss obfs mode error: TLS"},
      {"plugin: obfs", "ss obfs mode error: "},
      {"plugin: gost-plugin, plugin-opts: {mode: grpc}", "ss obfs mode error: grpc"},
      {"plugin: v2ray-plugin, plugin-opts: {mode: WebSocket}", "ss obfs mode error: WebSocket"},
      {"plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: true, ech-opts: {enable: true}}",
       "ech-opts: enable=true with empty config (DNS HTTPS-record query) not supported (deferred [L-ECH-DNS-QUERY]; "
       "inline base64 ECHConfigList only)"},
      {"plugin: gost-plugin, plugin-opts: {mode: websocket, tls: true, ech-opts: {enable: true, config: 'AQ ID'}}",
       "ech-opts: base64 decode config failed: DecodeError(2)"},
      {"plugin: shadow-tls, plugin-opts: {version: 4}", "ss shadow-tls: unknown protocol version: 4"},
      {"plugin: shadow-tls, client-fingerprint: chrome",
       "ss shadow-tls: client-fingerprint (uTLS) not supported [L-SHADOWTLS-UTLS-FINGERPRINT]: chrome"},
      // The plugin stage runs first.
      {"cipher: AES-128-GCM, plugin: kcptun",
       "ss plugin not supported (kcptun plugin transport deferred [L-PARSER-SS-PLUGIN])"},
      {"cipher: AES-128-GCM", "ss: unsupported cipher: AES-128-GCM"},
      {"cipher: none, plugin: obfs, plugin-opts: {mode: http}", "ss: unsupported cipher: none"},
      {"cipher: ''", "ss: unsupported cipher: "},
      {"cipher: aes-128-cfb, udp-over-tcp-version: 256", "ss: unsupported cipher: aes-128-cfb"},
      // The version travels in one byte: no silent narrowing.
      {"udp-over-tcp-version: 256", "ss: udp-over-tcp-version=256 out of range"},
      {"udp-over-tcp-version: 65535", "ss: udp-over-tcp-version=65535 out of range"},
  };
  for (const auto& c : cases) {
    // The whole message is compared, so rewording an error means changing the table too. EXPECT
    // lets the remaining cases run.
    EXPECT_EQ(refusal(prepare(c.keys)), c.error) << c.keys;
  }
}

// Covers what the cipher name decides, how server and port are joined, and which dial options
// reach the shared base.
TEST(ShadowsocksSettings, CipherAddressAndDialOptions) {
  struct Case {
    std::string keys;
    AeadKind kind;
    std::uint8_t key_len;
    // The 2022 ciphers share their kind and key length with the plain ones: both AES-128 names
    // give Aes128Gcm and 16. This flag is the only one of the three values that tells them apart.
    bool is_2022;
    std::string addr;
  };
  // An IPv6 literal gains brackets so that its colons stay apart from the port: ::1 becomes
  // [::1]:8388. An empty server is not refused and leaves just :8388.
  const Case cases[] = {
      {"cipher: aes-128-gcm, server: s", AeadKind::Aes128Gcm, 16, false, "s:8388"},
      {"cipher: aes-256-gcm, server: '::1'", AeadKind::Aes256Gcm, 32, false, "[::1]:8388"},
      {"cipher: chacha20-ietf-poly1305, server: 10.0.0.1", AeadKind::ChaCha20Poly1305, 32, false, "10.0.0.1:8388"},
      {"cipher: 2022-blake3-aes-128-gcm, server: s", AeadKind::Aes128Gcm, 16, true, "s:8388"},
      {"cipher: 2022-blake3-aes-256-gcm, server: s", AeadKind::Aes256Gcm, 32, true, "s:8388"},
      {"cipher: 2022-blake3-chacha20-poly1305, server: ''", AeadKind::ChaCha20Poly1305, 32, true, ":8388"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    // Each case brings its own server, so the entry is written whole here; the helper would add a
    // second `server` key.
    const auto s = prepare("{name: a, port: 8388, password: p, " + c.keys + "}");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->kind, c.kind);
    EXPECT_EQ(s->key_len, c.key_len);
    EXPECT_EQ(s->is_2022, c.is_2022);
    EXPECT_EQ(s->base.addr, c.addr);
  }

  // The rest passes unchanged; a 2022 key text is not looked at here.
  const auto s = prepare(
      "{name: n, server: s, port: 8388, password: 'not base64!', cipher: 2022-blake3-aes-128-gcm, "
      "udp: true, udp-over-tcp: true, udp-over-tcp-version: 255, tfo: true, mptcp: true, "
      "interface-name: eth1, routing-mark: -2, ip-version: ipv6-prefer, dialer-proxy: other}");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // Name, address and the common dial options sit in `base`, while cipher, password, port and the
  // UDP-over-TCP fields stay on the settings themselves.
  EXPECT_EQ(s->base.kind, AdapterType::Shadowsocks);
  EXPECT_EQ(s->base.name, "n");
  EXPECT_TRUE(s->base.udp);
  EXPECT_TRUE(s->base.tfo);
  EXPECT_TRUE(s->base.mptcp);
  EXPECT_EQ(s->base.interface, "eth1");
  // The mark is written as a signed number and kept as 32 unsigned bits: -2 wraps to 4294967294,
  // which is 0xfffffffe.
  EXPECT_EQ(s->base.routing_mark, 0xfffffffeu);
  EXPECT_EQ(s->base.dialer_proxy, "other");
  EXPECT_EQ(s->ip_version, constant::DnsPrefer::Ipv6Prefer);
  EXPECT_EQ(s->method, "2022-blake3-aes-128-gcm");
  EXPECT_EQ(s->password, "not base64!");
  EXPECT_EQ(s->port, 8388);
  EXPECT_TRUE(s->udp_over_tcp);
  // The largest version that is accepted; 256 is refused in the table of refusals above.
  EXPECT_EQ(s->udp_over_tcp_version, 255);
  // Neither block was written, so both pointers are null. Code that uses them must test them
  // first.
  EXPECT_EQ(s->kcp, nullptr);
  EXPECT_EQ(s->plugin, nullptr);
}

// Shows where the KCP block falls back: an empty key counts as no key, and a missing port takes
// the port of the entry.
TEST(ShadowsocksSettings, KcpPortAndKey) {
  const auto own = prepare("kcp: {port: 29900, key: '', mtu: 1350}");
  ASSERT_TRUE(own.has_value()) << own.error().message();
  ASSERT_NE(own->kcp, nullptr);
  // The extra parentheses are needed because the macro would otherwise split its argument at the
  // commas inside the braces.
  EXPECT_EQ(*own->kcp, (options::KcpSettings{.port = 29900, .key = std::nullopt, .mtu = 1350}));
  // The block names no port, so 8388 comes from the entry. The obfs plugin beside it does not stop
  // the KCP settings from being made.
  const auto entry = prepare("kcp: {key: secret}, plugin: obfs, plugin-opts: {mode: tls}");
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  ASSERT_NE(entry->kcp, nullptr);
  EXPECT_EQ(*entry->kcp, (options::KcpSettings{.port = 8388, .key = "secret"}));
}

// A downloaded entry names no local file for its plugin's TLS; the
// material itself passes, and a local entry may name files.
TEST(ShadowsocksPlugin, DownloadedEntriesNameNoFiles) {
  // `want` is the full refusal text, or `built` when the settings are made.
  struct Case {
    std::string keys;
    bool downloaded;
    std::string want;
  };
  // Quoted so that the material stays one YAML scalar although it contains line breaks.
  const std::string pem = "'" + std::string(kPem) + "'";
  // The second case has an inline certificate that passes, so the check moves on and names the
  // private key. It also has no `tls`, which shows that paths are refused whether or not TLS is
  // on.
  const Case cases[] = {
      {"plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: true, certificate: c.pem}", true,
       "certificate: file paths are not accepted from a downloaded provider"},
      {"plugin: gost-plugin, plugin-opts: {mode: websocket, certificate: " + pem + ", private-key: /k.pem}", true,
       "private-key: file paths are not accepted from a downloaded provider"},
      {"plugin: shadow-tls, plugin-opts: {private-key: k.pem}", true,
       "private-key: file paths are not accepted from a downloaded provider"},
      {"plugin: v2ray-plugin, plugin-opts: {mode: websocket, certificate: " + pem + ", private-key: " + pem + "}", true,
       "built"},
      {"plugin: v2ray-plugin, plugin-opts: {mode: websocket, certificate: c.pem, private-key: k.pem}", false, "built"},
      // The obfs plugin has no TLS: its keys are not looked at.
      {"plugin: obfs, plugin-opts: {mode: tls, certificate: c.pem}", true, "built"},
      // The mode is checked first.
      {"plugin: gost-plugin, plugin-opts: {mode: x, certificate: c.pem}", true, "ss obfs mode error: x"},
  };
  for (const auto& c : cases) {
    // The last argument marks the context as downloaded. The same pair of paths is refused with it
    // and accepted without it, so the origin of the entry decides and not its text.
    const Context ctx("ss", false, c.downloaded);
    EXPECT_EQ(refusal(prepare(c.keys, ctx)), c.want) << c.keys;
  }
}

// Lists what stands between valid settings and an outbound. Making the settings must succeed in
// each case here; the missing layers are a separate answer.
TEST(ShadowsocksBuild, LayersThisBuildCannotDialYetInDialOrder) {
  struct Case {
    std::string keys;
    std::vector<Facility> layers;
  };
  // Left open on purpose: each case adds its further options and closes the brace itself.
  const std::string ws = "plugin-opts: {mode: websocket";
  // KCP, obfs and the WebSocket plugins, with or without mux, leave nothing missing. A private key
  // alone is enough to ask for the client certificate layer, and that layer comes before ECH when
  // both are wanted.
  const Case cases[] = {
      {"", {}},
      {"plugin: obfs, plugin-opts: {mode: http}", {}},
      {"plugin: obfs, plugin-opts: {mode: tls}, kcp: {}", {}},
      {"kcp: {}", {}},
      {"plugin: shadow-tls, kcp: {enable: false}", {Facility::ShadowTls}},
      {"plugin: v2ray-plugin, " + ws + "}", {}},
      {"plugin: gost-plugin, " + ws + "}", {}},
      {"plugin: gost-plugin, " + ws + ", mux: false}", {}},
      {"plugin: v2ray-plugin, " + ws + ", tls: true, mux: true}", {}},
      {"plugin: v2ray-plugin, " + ws + ", tls: true, ech-opts: {enable: true, config: AQID}}", {Facility::Ech}},
      {"plugin: gost-plugin, kcp: {}, " + ws + ", tls: true, private-key: k, ech-opts: {enable: true, config: AQID}}",
       {Facility::ClientCertificate, Facility::Ech}},
      // Without TLS the certificate is never loaded.
      {"plugin: gost-plugin, " + ws + ", certificate: c, mux: false}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const auto s = prepare(c.keys);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    // Vectors compare element by element, so the order of the layers is checked as well as their
    // presence.
    EXPECT_EQ(unbuilt_layers(*s), c.layers);
  }
}

// Follows the block from the entry through the prepared settings into the address and options that
// the transport takes.
TEST(ShadowsocksBuild, KcpBlockBecomesTheTransportSettings) {
  struct Case {
    std::string keys;
    std::string address;
    std::optional<std::string> key;
    std::uint32_t mtu;
    std::uint32_t snd_wnd;
  };
  // Numbers the block leaves out arrive as 0. The large mtu is 2^32 + 64 and keeps its low 32
  // bits, hence 64. A block with `enable: false` still yields settings, and the IPv6 server is
  // bracketed before the block's own port 9 is added.
  const Case cases[] = {
      {"kcp: {}", "s:8388", std::nullopt, 0, 0},
      {"kcp: {port: 4000, key: k, mtu: 1350, snd-wnd: 1024}", "s:4000", "k", 1350, 1024},
      {"kcp: {enable: false, key: ''}", "s:8388", std::nullopt, 0, 0},
      {"kcp: {mtu: 4294967360, snd_wnd: 8}", "s:8388", std::nullopt, 64, 8},
      {"{name: a, server: 2001:db8::1, port: 8388, password: p, cipher: aes-128-gcm, kcp: {port: 9}}",
       "[2001:db8::1]:9", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const auto s = prepare(c.keys);
    // On failure this prints the reason for the refusal, or `built` when the settings were made
    // but carry no KCP block.
    ASSERT_TRUE(s.has_value() && s->kcp) << refusal(s);
    // The address is joined anew from the bare server and the KCP port, because `base.addr`
    // already carries the port of the entry.
    const SsKcp k = ss_kcp(*s->kcp, s->server);
    EXPECT_EQ(k.address, c.address);
    EXPECT_EQ(k.options.key, c.key);
    EXPECT_EQ(k.options.mtu, c.mtu);
    EXPECT_EQ(k.options.snd_wnd, c.snd_wnd);
  }
}

// When a layer is missing the build fails with the name of the first one, so the refusal text
// depends on the order the layers are listed in.
TEST(ShadowsocksBuild, EndsAtTheFirstLayerOrTheOutbound) {
  struct Case {
    // The type reaches the build through the context and not through the record, and it becomes
    // the prefix of the message: the same keys give `ss:` or `ss2022:`.
    std::string type;
    std::string keys;
    std::string error;
  };
  const Case cases[] = {
      {"ss", "kcp: {}, plugin: shadow-tls", "ss: outbound not built yet (ShadowTLS)"},
      {"ss2022", "plugin: shadow-tls", "ss2022: outbound not built yet (ShadowTLS)"},
      {"ss", "plugin: gost-plugin, plugin-opts: {mode: websocket, tls: true, certificate: c}",
       "ss: outbound not built yet (client certificate)"},
      // A check the finished outbound makes still comes first.
      {"ss", "kcp: {}, cipher: rc4-md5", "ss: unsupported cipher: rc4-md5"},
  };
  for (const auto& c : cases) {
    const Context ctx(c.type);
    const auto built = build_ss(record(c.keys), ctx.ctx);
    ASSERT_FALSE(built.has_value()) << c.keys;
    EXPECT_EQ(built.error().message(), c.error) << c.keys;
  }
}

// Cases with no missing layer must give a real outbound, whose address, dialer and UDP-over-TCP
// support follow the entry.
TEST(ShadowsocksBuild, TheOutboundItself) {
  struct Case {
    std::string type;
    std::string keys;
    std::string addr;
    std::string dialer_proxy;
    bool uot;
  };
  // In the last case the password is 44 base64 characters with one pad, which is 32 bytes, while
  // the chosen cipher has a key length of 16.
  const Case cases[] = {
      {"ss", "", "s:8388", "", false},
      {"ss", "{name: a, server: 2001:db8::1, port: 8388, password: p, cipher: aes-256-gcm, dialer-proxy: m}",
       "[2001:db8::1]:8388", "m", false},
      {"ss2022", "cipher: 2022-blake3-chacha20-poly1305, udp-over-tcp: true", "s:8388", "", true},
      // A key for another method loads; its connections fail as they start.
      {"ss2022",
       "{name: a, server: s, port: 8388, cipher: 2022-blake3-aes-128-gcm, "
       "password: AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=}",
       "s:8388", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const Context ctx(c.type);
    const auto built = build_ss(record(c.keys), ctx.ctx);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    // Success alone does not prove that there is an outbound: with the hook of the next test a
    // build succeeds and returns null.
    ASSERT_NE(*built, nullptr);
    EXPECT_EQ((*built)->adapter_type(), AdapterType::Shadowsocks);
    EXPECT_EQ((*built)->addr(), c.addr);
    EXPECT_EQ((*built)->proxy_info().dialer_proxy, c.dialer_proxy);
    EXPECT_EQ((*built)->support_uot(), c.uot);
  }
}

// The benchmark's hook passes every missing layer and keeps the settings.
TEST(ShadowsocksBuild, TheHookKeepsTheWholeSettings) {
  const options::OutboundDeps deps;
  // The hook hands the settings over without their type. Holding the shared pointer here keeps
  // them alive after the build returns.
  std::shared_ptr<const void> kept;
  const options::KeepUnbuilt keep = [&](std::shared_ptr<const void> s) { kept = std::move(s); };
  // The context stores only the address of `keep`, so the hook must outlive the build. ECH is the
  // layer in this entry that would otherwise end it with a refusal.
  const options::BuildContext ctx{.type_text = "ss", .deps = deps, .keep_unbuilt = &keep};
  const auto built = build_ss(record("kcp: {}, plugin: gost-plugin, plugin-opts: {mode: websocket, tls: true, host: h, "
                                     "ech-opts: {enable: true, config: AQID}}"),
                              ctx);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // With the hook set, a missing layer is no error, but there is no outbound either. Callers that
  // set it must expect null.
  EXPECT_EQ(*built, nullptr);
  ASSERT_NE(kept, nullptr);
  // The cast is unchecked. It holds only as long as the build passes exactly an SsSettings to the
  // hook.
  const auto& s = *static_cast<const SsSettings*>(kept.get());
  EXPECT_EQ(s.base.name, "a");
  ASSERT_NE(s.plugin, nullptr);
  ASSERT_TRUE(std::holds_alternative<WsPlugin>(*s.plugin));
  EXPECT_EQ(std::get<WsPlugin>(*s.plugin).host, "h");
  EXPECT_NE(s.kcp, nullptr);
}

// The checks users run, through the dispatch.
TEST(ShadowsocksEntries, ThroughTheDispatch) {
  // An open prefix; the cases add the cipher or the field under test and close the brace.
  const std::string ss = "{name: a, type: ss, server: 127.0.0.1, port: 8388, password: p";
  // The refusals come from different stages: a wrong type or a missing field stops the reading,
  // while the cipher and the version are refused once the record exists. The `tls: 1` case fails
  // although no plugin is named.
  const entry_test::EntryRefusal cases[] = {
      {ss + ", cipher: AES-128-GCM}", "ss: unsupported cipher: AES-128-GCM"},
      {ss + ", cipher: aes-128-gcm, plugin-opts: {tls: 1}}", "invalid type: integer `1`, expected a boolean"},
      {"{name: a, type: ss2022, server: s, port: 1, password: p}", "missing field `cipher`"},
      {"{name: a, type: ss2022, server: s, port: 1, password: p, cipher: 2022-blake3-aes-256-gcm, "
       "udp-over-tcp-version: "
       "300}",
       "ss: udp-over-tcp-version=300 out of range"},
  };
  entry_test::expect_refusals(cases);
}

// A bad TLS setting does not fail the preparation of the settings. It surfaces as a text in the
// prepared road, so the table checks the settings first and the road after them.
TEST(ShadowsocksWsPlugin, ServerNameAndTlsRefusals) {
  struct Case {
    std::string keys;
    std::string server_name;
    // The beginning of the expected error, or empty when the TLS setup should succeed.
    std::string tls_error;
  };
  const std::string ws = "plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: h, tls: true";
  // A Host header, matched whole and whatever its case, goes before the configured host as the
  // server name; `Hosts` does not count. With both `host: b` and `Host: a` the result is `a`. An
  // IP address is accepted as a server name, a name with a space is not.
  const Case cases[] = {
      {ws + ", headers: {HOST: v}}", "v", ""},
      {ws + ", headers: {host: b, Host: a}}", "a", ""},
      {ws + ", headers: {Hosts: x, host: y}}", "y", ""},
      {ws + "}", "h", ""},
      {"plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: 127.0.0.1, tls: true}", "127.0.0.1", ""},
      {ws + ", fingerprint: chrome}", "h", "ss v2ray-plugin: unexpected error: "},
      {"plugin: gost-plugin, plugin-opts: {mode: websocket, host: 'bad name', tls: true, mux: false}", "bad name",
       "ss gost-plugin: invalid SNI bad name: invalid dns name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    const Context ctx("ss");
    const auto s = prepare(c.keys, ctx);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    const auto& plugin = std::get<WsPlugin>(*s->plugin);
    EXPECT_EQ(ws_plugin_server_name(plugin), c.server_name);
    const WsPluginRoad road = prepare_ws_road(plugin, ctx.ctx);
    // An empty expectation is a prefix of any text, so this line alone cannot prove success. The
    // next one does, by asking for the TLS settings exactly when no error is expected.
    EXPECT_TRUE(road.tls_error.starts_with(c.tls_error)) << road.tls_error;
    EXPECT_EQ(road.server_tls.has_value(), c.tls_error.empty());
    // The host header changes only the server name: in the first case that is `v`, while the
    // WebSocket host stays `h`.
    EXPECT_EQ(road.ws.host, plugin.host);
  }
  // Without TLS a certificate is never read, and the gost-plugin's mux is
  // no single-session framing.
  const Context ctx("ss");
  const auto plain = prepare("plugin: v2ray-plugin, plugin-opts: {mode: websocket, certificate: /no/such, mux: true}");
  ASSERT_TRUE(plain.has_value());
  const WsPluginRoad road = prepare_ws_road(std::get<WsPlugin>(*plain->plugin), ctx.ctx);
  EXPECT_TRUE(road.tls_error.empty());
  EXPECT_TRUE(road.mux);
  // The same prefix opens the TLS errors in the table above, so the plugin can be told from the
  // message.
  EXPECT_EQ(road.prefix, "ss v2ray-plugin: ");
}

}  // namespace
}  // namespace vexa::outbound::ss
