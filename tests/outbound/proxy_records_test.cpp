// The records of the http, socks5 and dns entries, and the constructors that
// turn them into outbounds: what an entry decodes to, the texts that refuse
// it, and what the outbound reports.
#include <gtest/gtest.h>

#include "outbound/dns/dns_outbound.hpp"
#include "outbound/http/http.hpp"
#include "config/option_record.hpp"
#include "outbound/socks5/socks5.hpp"
#include "rt/dialer.hpp"
#include "support/test_runtime.hpp"
#include "tls/verify/ca_roots.hpp"
#include "support/config_nodes.hpp"

namespace vexa::outbound {
namespace {

using testing::yaml;

// Folds success and refusal into one string, so a table can hold "decoded" in the same column as
// the refusal texts.
template <class R>
std::string refusal(const config::Decoded<R>& r) {
  return r ? std::string("decoded") : r.error().reason();
}

// Decodes an entry whose keys mix cases (Server, PORT) and expects each value in its usual field.
// The shared dialling options land in `basic`, and `tls`, which the entry leaves out, reads as
// false.
TEST(ProxyEntry, HttpRecordKeepsHeaderOrderAndFoldsKeyCase) {
  const auto r = http::decode_http_entry(
      yaml("{name: h, type: http, Server: ::1, PORT: 3128, username: u, password: p, sni: s, interface-name: eth0,"
           " routing-mark: 7, tfo: true, headers: {Zeta: 1, Alpha: two}}"),
      config::DecodeContext());
  ASSERT_TRUE(r.has_value()) << r.error().reason();
  EXPECT_EQ(r->name, "h");
  EXPECT_EQ(r->server, "::1");
  EXPECT_EQ(r->port, 3128);
  EXPECT_EQ(r->username, "u");
  EXPECT_EQ(r->password, "p");
  EXPECT_EQ(r->sni, "s");
  EXPECT_EQ(r->basic.interface_name, "eth0");
  EXPECT_EQ(r->basic.routing_mark, 7);
  EXPECT_TRUE(r->basic.tfo);
  EXPECT_FALSE(r->tls);
  // HeaderList is compared element by element, so order counts: Zeta must stay ahead of Alpha as
  // written, and the YAML integer 1 must have become the text "1".
  EXPECT_EQ(r->headers, (proto::http1::HeaderList{{"Zeta", "1"}, {"Alpha", "two"}}));
}

// Header names reach the server as written, so they are read before the
// keys are normalised; their refusals come before any of the record's.
TEST(HttpHeaders, ReadAsWritten) {
  struct Case {
    std::string headers;  // the entry's keys after its type
    std::string want;     // the pairs as "name=value;", or the refusal
  };
  // Each row is spliced into an otherwise valid entry. An integer value keeps its digits (8080),
  // while a float takes exponent form, so 1.5 becomes 1.5E+00; the same holds for numbers used as
  // header names. X-Port and x-port stay two headers because header names are not folded like
  // entry keys.
  const Case cases[] = {
      {"headers: {User_Agent: a, X-Port: 8080, x-port: 1.5}", "User_Agent=a;X-Port=8080;x-port=1.5E+00;"},
      {"Headers: {A: 1}, headers: {B: 2}", "A=1;"},  // the first spelling counts
      {"HEADERS: ~", ""},
      {"headers: !t ~", "'headers' expected a map"},  // a tagged text, not a null
      {"headers: {1: a, 2.5: b}", "1=a;2.5E+00=b;"},
      {"headers: [a]", "'headers' expected a map"},
      {"headers: !t {a: b}", "'headers' expected a map"},
      {"headers: a", "'headers' expected a map"},
      {"headers: {true: a}", "'headers' key must be string, got Bool(true)"},
      {"headers: {~: a}", "'headers' key must be string, got Null"},
      {"headers: {a: ~}", "filed headers[a] invalid"},
      {"headers: {a: true}", "header value: expected string, got Bool(true)"},
      {"headers: {a: [b]}", "header value: expected string, got Sequence [String(\"b\")]"},
      {"headers: {a: !t b}", "header value: expected string, got TaggedValue { tag: !t, value: String(\"b\") }"},
      // Before the missing server.
      {"name_x: 1, headers: {a: ~}", "filed headers[a] invalid"},
  };
  for (const auto& c : cases) {
    // The row holding name_x gets no server, so two refusals are possible for it: the null header
    // value and the missing field. Expecting the header text there pins that headers are read
    // first. name_x itself is just an extra key that the decoder passes over.
    const bool has_server = c.headers.find("name_x") == std::string::npos;
    const auto r = http::decode_http_entry(
        yaml("{name: h, type: http, " + std::string(has_server ? "server: s, " : "") + "port: 1, " + c.headers + "}"),
        config::DecodeContext());
    // Flattens the pairs in list order, so one string comparison checks names, values, order and
    // count. An entry with no headers gives an empty string, which is what the null row expects.
    std::string got;
    if (r) {
      for (const auto& [name, value] : r->headers) got += name + "=" + value + ";";
    } else {
      got = r.error().reason();
    }
    EXPECT_EQ(got, c.want) << c.headers;
  }
  // A null under tags is a null to both tests.
  const auto tagged_null = config::Node::tagged("!t", config::Node::null());
  // Built by hand because "!t ~" in YAML text decodes as a tagged string, as the table above
  // shows, so parsing cannot produce a null under a tag.
  const auto entry = [&](config::Node headers) {
    // A mapping with headers as its one key is enough here: read_headers_as_written looks at the
    // headers alone and does not ask for name, server or port.
    return config::Node::mapping({{config::Node::string("headers"), std::move(headers)}});
  };
  // As the whole value of headers, the tagged null means there are none: the read succeeds with an
  // empty list.
  const auto none = http::read_headers_as_written(entry(tagged_null), config::DecodeContext());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // As the value of one header, the same node is refused, with the text a plain null gets. The
  // null check therefore sees through the tag before the check that the value is a string.
  const auto null_value = http::read_headers_as_written(
      entry(config::Node::mapping({{config::Node::string("a"), tagged_null}})), config::DecodeContext());
  ASSERT_FALSE(null_value.has_value());
  EXPECT_EQ(null_value.error().reason(), "filed headers[a] invalid");
}

// Checks that dialer-proxy goes to the common options, while an absent username is left empty
// rather than refused.
TEST(ProxyEntry, Socks5Record) {
  const auto r = config::decode_option<socks5::Socks5Option>(
      yaml("{name: s, type: socks5, server: 127.0.0.1, port: 1080, udp: true, dialer-proxy: x}"));
  ASSERT_TRUE(r.has_value()) << r.error().reason();
  EXPECT_EQ(r->port, 1080);
  EXPECT_TRUE(r->udp);
  EXPECT_EQ(r->basic.dialer_proxy, "x");
  EXPECT_TRUE(r->username.empty());
}

// A dns entry decodes without server or port, unlike the proxy types, yet it still takes
// routing-mark and dialer-proxy, and its keys fold case in the same way.
TEST(ProxyEntry, DnsRecordTakesTheCommonOptions) {
  const auto r =
      config::decode_option<dns::DnsOption>(yaml("{name: dnsout, type: dns, Routing-Mark: 3, dialer-proxy: x}"));
  ASSERT_TRUE(r.has_value()) << r.error().reason();
  EXPECT_EQ(r->name, "dnsout");
  EXPECT_EQ(r->basic.routing_mark, 3);
  EXPECT_EQ(r->basic.dialer_proxy, "x");
}

// One table serves both proxy decoders, so they must check the same required keys in the same
// order and give the same texts.
TEST(ProxyRecords, RequiredKeysInOrder) {
  struct Case {
    std::string entry;
    std::string want;
  };
  // Only the first missing key is named: the empty entry lacks all three and reports name, and the
  // second row lacks just server although port is present. A key with a null value is present, so
  // the last row decodes.
  const Case cases[] = {
      {"{}", "missing field `name`"},
      {"{name: a, port: 1}", "missing field `server`"},
      {"{name: a, server: s}", "missing field `port`"},
      {"{name: ~, server: ~, port: ~}", "decoded"},  // null counts as given
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(http::decode_http_entry(yaml(c.entry), config::DecodeContext())), c.want) << "http " << c.entry;
    EXPECT_EQ(refusal(config::decode_option<socks5::Socks5Option>(yaml(c.entry))), c.want) << "socks5 " << c.entry;
  }
  // For dns the required key checked here is name; server and port are not asked for, as the
  // record test above shows.
  EXPECT_EQ(refusal(config::decode_option<dns::DnsOption>(yaml("{}"))), "missing field `name`");
}

// Keys are one key in any spelling, and the later one wins where it stood.
TEST(ProxyRecords, LaterSpellingWins) {
  // Skip_Cert_Verify and skip-cert-verify are one key, as are udp and UDP. Each first sets true
  // and is then overridden, by null in one case and by 0 in the other, and both read as false. If
  // the first spelling won, both checks would fail.
  const auto r = config::decode_option<socks5::Socks5Option>(
      yaml("{name: a, server: s, port: 1, udp: true, Skip_Cert_Verify: 1, UDP: 0, skip-cert-verify: ~}"));
  ASSERT_TRUE(r.has_value()) << r.error().reason();
  EXPECT_FALSE(r->udp);
  EXPECT_FALSE(r->skip_cert_verify);
  // A Socks5 entry has no sni and no headers: both are left over, unread.
  EXPECT_TRUE(config::decode_option<socks5::Socks5Option>(yaml("{name: a, server: s, port: 1, sni: [x], headers: 5}"))
                  .has_value());
}

// The constructors, with a context as the dispatch makes it.
class ProxyConstruct : public ::testing::Test {
 protected:
  // Makes a context for one build, with a new dialer on the fixture's runtime. A test that needs a
  // CA store must put it in `deps` before calling this. `downloaded` marks the entry as coming
  // from a downloaded provider, which makes the builders refuse file paths for TLS material.
  options::BuildContext context(std::string_view type, bool downloaded = false) {
    return options::BuildContext{
        .type_text = type,
        .dialer = std::make_shared<rt::RuntimeDialer>(t.runtime_ptr(), rt::RuntimeDialerOptions{}),
        .deps = deps,
        .downloaded = downloaded};
  }

  // Must stay declared ahead of `deps`: members are initialised in declaration order, and the
  // initialiser of `deps` asks this runtime for its pointer.
  testing::TestRuntime t{1};
  options::OutboundDeps deps{.runtime = t.runtime_ptr()};
};

// Runs each TLS row through both the http and the socks5 builder, so the two must take the same
// steps in the same order and differ only in the prefix of their errors.
TEST_F(ProxyConstruct, TlsStepsOfBothTwins) {
  // The line breaks do not survive the YAML: inside single quotes each folds into a space. The
  // builder therefore receives the PEM as a single line, which is why the last row expects an
  // illegal section start that quotes the text with spaces.
  const std::string pem = "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string keys;
    bool downloaded;
    std::string want;  // after the type's prefix: "PREFIX" stands for it
  };
  // Rows with several bad keys pin the order of the steps, since only the first failure is
  // reported. A pin is hex text for 32 bytes, so 64 letters pass while "abcd" decodes to 2 bytes
  // and is refused with that count. The refusals for downloaded entries start with the key's name
  // and carry no type prefix.
  const Case cases[] = {
      // Without tls nothing of it is looked at.
      {"fingerprint: nope, certificate: /no/such/file, skip-cert-verify: true", true, "built"},
      {"tls: true", false, "built"},
      {"tls: true, skip-cert-verify: true", false, "built"},
      {"tls: true, fingerprint: '" + std::string(64, 'a') + "'", false, "built"},
      {"tls: true, fingerprint: abcd", false,
       "PREFIX: unexpected error: fingerprint string length error,need sha256 fingerprint (got 2 bytes)"},
      // The client certificate comes before the pin.
      {"tls: true, certificate: c.pem, private-key: k.pem, fingerprint: abcd", false,
       "PREFIX: certificate/private-key parse error: parse certificate failed, maybe format error:unexpected error: "
       "no certificates found in certificate PEM, or path error: No such file or directory (os error 2)"},
      // Entries of a downloaded provider name no local files.
      {"tls: true, certificate: c.pem, private-key: k.pem", true,
       "certificate: file paths are not accepted from a downloaded provider"},
      {"tls: true, certificate: '" + pem + "', private-key: /etc/ssl/k.pem", true,
       "private-key: file paths are not accepted from a downloaded provider"},
      // Inline material is parsed, never taken for a file name.
      {"tls: true, certificate: '" + pem + "', private-key: '" + pem + "'", true,
       "PREFIX: certificate/private-key parse error: unexpected error: certificate PEM parse: illegal section start: "
       "\"-----BEGIN CERTIFICATE----- AA== -----END CERTIFICATE----- \""},
  };
  for (const auto& c : cases) {
    for (const auto& [type, prefix] : {std::pair<std::string, std::string>{"http", "http outbound"},
                                       std::pair<std::string, std::string>{"socks5", "socks5"}}) {
      const auto entry = yaml("{name: a, server: 127.0.0.1, port: 1, " + c.keys + "}");
      const auto ctx = context(type, c.downloaded);
      // The decoded entry is dereferenced unchecked, so each row must decode for both types. The
      // faults in the table belong to the build step, not to decoding.
      base::Result<OutboundAdapterPtr> built =
          type == "http" ? http::build_http(*http::decode_http_entry(entry, config::DecodeContext()), ctx)
                         : socks5::build_socks5(*config::decode_option<socks5::Socks5Option>(entry), ctx);
      std::string want = c.want;
      // Swaps the placeholder for the type's own prefix: "PREFIX: unexpected error" becomes "http
      // outbound: unexpected error" for http and "socks5: unexpected error" for socks5. Rows
      // without the placeholder must match as they stand.
      if (want.starts_with("PREFIX")) want.replace(0, 6, prefix);
      if (want.starts_with("TYPE")) want.replace(0, 4, type);
      EXPECT_EQ(built ? std::string("built") : built.error().message(), want) << type << " " << c.keys;
    }
  }
}

// The client of a `tls` entry: its server name by the type's rule, its
// verifier by the pin, then skip-cert-verify, then the CA store current at
// the build, which every entry shares rather than copies.
TEST_F(ProxyConstruct, TlsEntriesGetTheirClient) {
  // All root sources are empty: the environment lookup finds nothing and there are no system
  // files, directories or embedded roots. The result therefore does not depend on the certificates
  // installed on the machine.
  auto roots = std::make_shared<tls::verify::CaRoots>(
      tls::verify::DefaultRootSources{.env = [](const char*) { return std::optional<std::string>(); },
                                      .system_files = {},
                                      .system_dirs = {},
                                      .embedded = {}});
  // Installs an empty store as the current one. Its contents do not matter here, since no
  // handshake takes place; the test looks at who holds it.
  roots->set(std::make_shared<const tls::verify::RootCertStore>());
  // Has to precede the calls to context(), which take the store from `deps`.
  deps.ca_roots = roots;
  const std::string pin(64, 'a');
  struct Case {
    std::string type;
    std::string keys;
    std::string name;  // the server name's text, "ip " in front of an address
    std::string verifier;
  };
  // For http a non-empty sni wins over server, an empty one falls back to server, and a trailing
  // dot is dropped. For socks5 the sni is ignored and server is the name. The row with both a pin
  // and skip-cert-verify expects the fingerprint verifier, so the pin takes precedence.
  const Case cases[] = {
      {"http", "server: a.example", "a.example", "WebPkiServerVerifier"},
      {"http", "server: 127.0.0.1, sni: b.example", "b.example", "WebPkiServerVerifier"},
      {"http", "server: a.example, sni: ''", "a.example", "WebPkiServerVerifier"},
      {"http", "server: a.example, sni: b.example.", "b.example", "WebPkiServerVerifier"},
      {"http", "server: '::1', skip-cert-verify: true", "ip ::1", "SkipVerify"},
      {"socks5", "server: a.example, sni: b.example", "a.example", "WebPkiServerVerifier"},
      {"socks5", "server: 10.0.0.1, skip-cert-verify: true, fingerprint: '" + pin + "'", "ip 10.0.0.1",
       "FingerprintVerifier"},
      {"http", "server: a.example, fingerprint: '" + pin + "'", "a.example", "FingerprintVerifier"},
  };
  // Both counts are read through the same expression, so a reference held by the expression itself
  // would appear in each and cancel out. The difference is what the clients hold.
  const long before = roots->current().use_count();
  std::vector<options::ServerTls> ca_based;  // each holds the store
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.keys);
    const auto entry = yaml("{name: a, port: 1, tls: true, " + c.keys + "}");
    const auto ctx = context(c.type);
    const auto owner = c.type == "http" ? options::TlsOwner::Http : options::TlsOwner::Socks5;
    // Only the http branch passes an sni; the socks5 branch passes an empty one, because its
    // record has no such field. This is how the two naming rules reach the shared function.
    auto got = c.type == "http"
                   ? options::proxy_server_tls(*http::decode_http_entry(entry, config::DecodeContext()), owner,
                                               http::decode_http_entry(entry, config::DecodeContext())->sni, ctx)
                   : options::proxy_server_tls(*config::decode_option<socks5::Socks5Option>(entry), owner, {}, ctx);
    // There are two layers to check: the outer result carries a build error, and the inner
    // optional says whether the entry has a TLS client at all. With tls: true it must have one.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    const auto& client = **got;
    const auto* ip = client.server_name.ip();
    // ip() gives null when the name is a DNS name, and only then is dns_name() dereferenced. The
    // "ip " mark keeps an address apart from a DNS name with the same text.
    EXPECT_EQ(ip ? "ip " + ip->to_string() : *client.server_name.dns_name(), c.name);
    // The verifier's kind is read from its debug text. Adding " {" to the expected name makes it
    // match whole, so a longer name with the same beginning would not pass.
    EXPECT_TRUE(client.config->verifier->debug().starts_with(c.verifier + " {")) << client.config->verifier->debug();
    EXPECT_TRUE(client.config->alpn_protocols.empty());
    // Keeps only the clients that verify against the CA store. `got` ends with each turn of the
    // loop, so these copies are what keeps the references counted below alive.
    if (c.verifier == "WebPkiServerVerifier") ca_based.push_back(client);
  }
  // Five rows use the CA verifier, so the count must have grown by exactly five. A client that
  // copied the store would leave the count short, and a pinned or skip-verify client that kept
  // hold of the store would push it too high.
  EXPECT_EQ(roots->current().use_count(), before + static_cast<long>(ca_based.size()));

  // The name each type dials must be one a TLS client can name.
  const std::pair<std::string, std::string> refused[] = {
      {"http", "http outbound: invalid SNI/ServerName a b: invalid dns name"},
      {"socks5", "socks5: invalid SNI/ServerName c d: invalid dns name"},
  };
  // One entry carries a bad server and a bad sni, and the error shows which was used: http
  // complains about 'a b', the sni, and socks5 about 'c d', the server. A space makes either an
  // invalid DNS name.
  for (const auto& [type, want] : refused) {
    const auto entry = yaml("{name: a, port: 1, tls: true, server: 'c d', sni: 'a b'}");
    const auto ctx = context(type);
    base::Result<OutboundAdapterPtr> built =
        type == "http" ? http::build_http(*http::decode_http_entry(entry, config::DecodeContext()), ctx)
                       : socks5::build_socks5(*config::decode_option<socks5::Socks5Option>(entry), ctx);
    EXPECT_EQ(built ? std::string("built") : built.error().message(), want);
  }
}

// Builds both types from one entry, so the loop can demand the same report from each. The IPv6
// server must gain brackets when joined to the port, and the mark -1 must come out as 0xFFFFFFFF,
// the same 32 bits read as unsigned.
TEST_F(ProxyConstruct, WhatTheOutboundsReport) {
  const auto entry = yaml(
      "{name: a, server: '::1', port: 8080, udp: true, routing-mark: -1, interface-name: eth1,"
      " tfo: 1, mptcp: true, dialer-proxy: up}");
  const auto h = http::build_http(*http::decode_http_entry(entry, config::DecodeContext()), context("http"));
  const auto s = socks5::build_socks5(*config::decode_option<socks5::Socks5Option>(entry), context("socks5"));
  // Stops the test before either result is dereferenced if one of the builds failed.
  ASSERT_TRUE(h && s);
  EXPECT_EQ((*h)->adapter_type(), AdapterType::Http);
  EXPECT_EQ((*s)->adapter_type(), AdapterType::Socks5);
  for (const auto& o : {*h, *s}) {
    EXPECT_EQ(o->name(), "a");
    EXPECT_EQ(o->addr(), "[::1]:8080");
    const auto info = o->proxy_info();
    EXPECT_EQ(info.routing_mark, 0xFFFFFFFFu) << "a signed mark keeps its bits";
    EXPECT_EQ(info.interface, "eth1");
    EXPECT_TRUE(info.tfo);
    EXPECT_TRUE(info.mptcp);
    EXPECT_EQ(info.dialer_proxy, "up");
  }
  // The entry says udp: true for both types, so the false here comes from the HTTP outbound itself
  // and not from the option.
  EXPECT_FALSE((*h)->support_udp()) << "HTTP never offers UDP";
  EXPECT_TRUE((*s)->support_udp());
  // 256 letters is one more than the limit. SOCKS5 login sends each length in a single byte, which
  // can hold at most 255. The record still decodes; it is the builder that refuses the name.
  const auto long_login = yaml("{name: a, server: s, port: 1, username: " + std::string(256, 'u') + "}");
  const auto refused =
      socks5::build_socks5(*config::decode_option<socks5::Socks5Option>(long_login), context("socks5"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "socks5: username or password longer than 255 bytes");
}

}  // namespace
}  // namespace vexa::outbound
