/*
 * Checks assemble_outbound_tls, which turns the TLS fields of one entry into settings or an error,
 * and the separate check for client fingerprints. Most tests start from input(), change the fields
 * a row is about, and call run(), which gathers the result and the warnings in order. The second
 * Context argument decides how far a call gets: left out or false, an entry that needs a client
 * the build lacks ends in a "not built yet" error; true keeps the settings, so the later steps can
 * be seen.
 */
#include "outbound/options/tls_options.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "build_context_fixture.hpp"
#include "constant/path.hpp"
#include "support/process.hpp"

namespace vexa::outbound::options {
namespace {

using block_test::Context;
using block_test::kPem;
using block_test::kPin;

// The value goes to the assembler directly and never through resolve_reality_options, so the key
// need not be a real one. The tests only ask that it is there and comes back equal.
RealityOptions reality() { return RealityOptions{.public_key = {1, 2, 3}, .short_id_size = 0}; }

// The base every row starts from. With no SNI and no Host header the server name falls back to
// "proxy.example", and the name "p" is the one that shows up in warnings such as "vmess p: ...".
OutboundTlsInput input() {
  return OutboundTlsInput{.name = "p", .server = "proxy.example", .sni = {}, .ws_host = std::nullopt};
}

// Warnings leave the assembler through a callback and not in its result, so they are kept beside
// it. A failed call can have warnings as well.
struct Run {
  base::Result<OutboundTlsSettings> result;
  std::vector<std::string> warnings;
};

Run run(TlsOwner owner, OutboundTlsInput in, const Context& c) {
  // The result must hold something before the call, so it starts as a failure with an empty text
  // and is overwritten. `out` has to exist first because the callback writes into its warnings.
  Run out{.result = base::fail(base::BaseError::message("")), .warnings = {}};
  out.result =
      assemble_outbound_tls(owner, std::move(in), c.ctx, [&](std::string w) { out.warnings.push_back(std::move(w)); });
  return out;
}

// The type stands in small letters at the front and in capitals inside the tag, and the caller
// gives both: ("vmess", "VMESS") starts with "vmess p: fingerprint" and ends with
// "[L-VMESS-REALITY-CAFP-IGNORED])".
std::string pin_warning(std::string_view type, std::string_view upper) {
  return std::string(type) +
         " p: fingerprint (ca cert-pin) ignored under REALITY (REALITY session-seal replaces cert verification, no "
         "server cert to pin; [L-" +
         std::string(upper) + "-REALITY-CAFP-IGNORED])";
}

// Without the REALITY and ECH clients an entry that passes the checks ends
// at the one it needs, REALITY before ECH; plain TLS passes (an empty text).
TEST(AssembleOutboundTls, EndsAtTheClientItNeeds) {
  // `what` only labels the row in a failure; an empty `error` means the call must succeed.
  struct Row {
    std::string_view what;
    TlsOwner owner;
    std::string_view type;
    bool reality;
    bool ech;
    std::string_view fingerprint;
    std::string_view error;
    std::vector<std::string> warnings;
  };
  const std::string vmess_ech_warning =
      "vmess p: ech-opts ignored under REALITY (REALITY crafts its own ClientHello, which carries no ECH extension; "
      "[L-VMESS-REALITY-ECH-IGNORED])";
  // With REALITY and ECH both set, the warnings for the dropped pin and ECH list are given first
  // and the call then still fails for want of REALITY. The pin "abcd" is valid hex but only 2
  // bytes long, while "chrome" gets the hint about `client-fingerprint`.
  const Row rows[] = {
      {"plain", TlsOwner::Vmess, "vmess", false, false, "", "", {}},
      {"pin", TlsOwner::Trojan, "trojan", false, false, kPin, "", {}},
      {"ech", TlsOwner::Trojan, "trojan", false, true, "", "trojan: outbound not built yet (ECH)", {}},
      {"reality", TlsOwner::Vmess, "vmess", true, false, "", "vmess: outbound not built yet (REALITY)", {}},
      {"reality over ech",
       TlsOwner::Vmess,
       "vmess",
       true,
       true,
       kPin,
       "vmess: outbound not built yet (REALITY)",
       {pin_warning("vmess", "VMESS"), vmess_ech_warning}},
      {"http", TlsOwner::Http, "http", false, false, kPin, "", {}},
      // A pin that does not parse is refused even where REALITY drops it.
      {"bad pin",
       TlsOwner::Trojan,
       "trojan",
       true,
       true,
       "abcd",
       "trojan: unexpected error: fingerprint string length error,need sha256 fingerprint (got 2 bytes)",
       {}},
      {"bad pin",
       TlsOwner::Socks5,
       "socks5",
       false,
       false,
       "chrome",
       "socks5: unexpected error: `fingerprint` is used for TLS certificate pinning. If you need to specify the "
       "browser fingerprint, use `client-fingerprint`",
       {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.type) + " " + std::string(r.what));
    // Only the type is given, so the settings are not kept and a missing client ends the call.
    Context c(r.type);
    auto in = input();
    if (r.reality) in.reality = reality();
    if (r.ech) in.ech_config = base::Bytes{1, 2};
    in.fingerprint = r.fingerprint;
    const auto got = run(r.owner, in, c);
    // A success counts as an empty text, so this one comparison also catches a call that should
    // have failed and did not.
    EXPECT_EQ(got.result ? "" : got.result.error().message(), r.error);
    // The whole list is compared, which fixes the order of the warnings and rules out extra ones.
    EXPECT_EQ(got.warnings, r.warnings);
  }
}

// HTTP and SOCKS5 present their client certificate: the pair is read at
// build time, inline or from files under the home directory, and its key
// must belong to the certificate.
TEST(AssembleOutboundTls, HttpAndSocks5LoadTheirClientCertificate) {
  // The certificates are made while the test runs, so a machine without openssl skips the test and
  // does not fail it.
  const auto openssl = vexa::testing::find_program("openssl");
  if (!openssl) GTEST_SKIP() << "openssl is missing";
  vexa::testing::TempDir home;
  // Makes a self-signed P-256 certificate with its key. `-nodes` leaves the key without a
  // passphrase, so it can be loaded with no prompt.
  const auto made = vexa::testing::run_command({*openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                                "ec_paramgen_curve:P-256", "-nodes", "-keyout", home.file("k.pem"),
                                                "-out", home.file("c.pem"), "-subj", "/CN=client", "-days", "1"});
  // A second key of the same kind that belongs to no certificate. As the curve is the same, only
  // the mismatch can make the pair fail.
  const auto other = vexa::testing::run_command(
      {*openssl, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", home.file("o.pem")});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(other.status, 0) << other.err;
  // Relative names in the rows, such as "c.pem", are looked up under this temporary home. It is
  // declared outside the loop because each Context only holds a pointer to it.
  const constant::Path paths(home.path(), {}, false);
  const std::string cert_pem = vexa::testing::read_file(home.file("c.pem"));
  const std::string key_pem = vexa::testing::read_file(home.file("k.pem"));
  struct Row {
    TlsOwner owner;
    std::string certificate, private_key;
    // The message is checked by its beginning and by one later part. What lies between them is
    // left open.
    std::string error_start;  // empty: loaded
    std::string error_has;
  };
  // A text that does not load is reported both as bad PEM and as a bad path, since a field may
  // hold either. A path outside the home directory is refused for that reason, whether or not the
  // file exists. HTTP messages start with "http outbound:", SOCKS5 ones with just "socks5:".
  const Row rows[] = {
      {TlsOwner::Http, "c.pem", "k.pem", "", ""},
      {TlsOwner::Socks5, cert_pem, key_pem, "", ""},
      {TlsOwner::Http, "nope.pem", "k.pem",
       "http outbound: certificate/private-key parse error: parse certificate failed, maybe format error:",
       ", or path error: "},
      {TlsOwner::Socks5, "/etc/x.pem", "k.pem",
       "socks5: certificate/private-key parse error: parse certificate failed, maybe format error:",
       ", or path error: path is not subpath of home directory or SAFE_PATHS: /etc/x.pem"},
      {TlsOwner::Http, "c.pem", "o.pem",
       "http outbound: certificate/private-key parse error: ", "keys may not be consistent: KeyMismatch"},
  };
  for (const auto& r : rows) {
    // Inline PEM is long, so the trace shows only the first 20 characters of each field.
    SCOPED_TRACE(r.certificate.substr(0, 20) + " / " + r.private_key.substr(0, 20));
    Context c(r.owner == TlsOwner::Http ? "http" : "socks5");
    c.ctx.paths = &paths;
    auto in = input();
    in.certificate = r.certificate;
    in.private_key = r.private_key;
    const auto got = run(r.owner, in, c);
    if (r.error_start.empty()) {
      ASSERT_TRUE(got.result) << got.result.error().message();
      ASSERT_TRUE(got.result->client_certificate);
      // The certificate is self-signed, so the loaded chain is that one certificate.
      EXPECT_EQ(got.result->client_certificate->cert.size(), 1u);
      continue;
    }
    ASSERT_FALSE(got.result);
    const std::string message = got.result.error().message();
    // rfind with position 0 can only match at the very start, so this is a "starts with" test.
    EXPECT_EQ(message.rfind(r.error_start, 0), 0u) << message;
    EXPECT_NE(message.find(r.error_has), std::string::npos) << message;
  }
}

// Every row ends in an error, because Trojan's client certificate is not built here. What differs
// is whether the call gets that far or is stopped earlier by the rule for downloaded entries.
TEST(AssembleOutboundTls, ClientCertificate) {
  struct Row {
    bool downloaded;
    std::string_view certificate;
    std::string_view private_key;
    std::string_view error;
  };
  // A certificate or a key alone is enough to ask for a client certificate. Outside a download a
  // path is accepted here as well as PEM text.
  const Row rows[] = {
      {false, "/etc/vexa/client.pem", "", "trojan: outbound not built yet (client certificate)"},
      {false, "", kPem, "trojan: outbound not built yet (client certificate)"},
      // From a download only the material itself is taken, never a path,
      // and that is checked before the pin.
      {true, "/etc/vexa/client.pem", kPem, "certificate: file paths are not accepted from a downloaded provider"},
      {true, kPem, "client.key", "private-key: file paths are not accepted from a downloaded provider"},
      {true, kPem, kPem, "trojan: outbound not built yet (client certificate)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.certificate) + " / " + std::string(r.private_key));
    // The third argument marks the entry as coming from a download.
    Context c("trojan", false, r.downloaded);
    auto in = input();
    in.reality = reality();  // the certificate is loaded under REALITY too
    in.certificate = r.certificate;
    in.private_key = r.private_key;
    // This text would be refused as a pin, so every other error in the table shows that the
    // certificate step comes first.
    in.fingerprint = "not a pin";
    const auto got = run(TlsOwner::Trojan, in, c);
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.result.error().message(), r.error);
    // The call stops before REALITY drops anything, so there is nothing to warn about.
    EXPECT_TRUE(got.warnings.empty());
  }
}

// With the settings kept, the steps this build lacks pass and the rest of
// the sequence shows: what REALITY drops, in each owner's order.
TEST(AssembleOutboundTls, RealityDropsPinCertificateAndEchInEachOwnersOrder) {
  // The parts both owners share. Each row adds its own name in front and its own tag behind.
  const std::string cert_tail =
      "ignored under REALITY (the REALITY seal authenticates the client in place of a TLS "
      "client certificate; [L-";
  const std::string ech_tail =
      ": ech-opts ignored under REALITY (REALITY crafts its own ClientHello, which carries "
      "no ECH extension; [L-";
  struct Row {
    TlsOwner owner;
    std::string_view type, upper;
    std::vector<std::string> warnings;
  };
  // VMess warns about the pin, then the certificate, then ECH; Trojan puts the certificate before
  // the pin. Moving one of these steps changes the order a user sees and fails here.
  const Row rows[] = {
      {TlsOwner::Vmess,
       "vmess",
       "VMESS",
       {pin_warning("vmess", "VMESS"),
        "vmess p: certificate/private-key (mTLS) " + cert_tail + "VMESS-REALITY-MTLS-IGNORED])",
        "vmess p" + ech_tail + "VMESS-REALITY-ECH-IGNORED])"}},
      {TlsOwner::Trojan,
       "trojan",
       "TROJAN",
       {"trojan p: certificate/private-key (mTLS) " + cert_tail + "TROJAN-REALITY-MTLS-IGNORED])",
        pin_warning("trojan", "TROJAN"), "trojan p" + ech_tail + "TROJAN-REALITY-ECH-IGNORED])"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type);
    // With true the missing clients no longer end the call, so one run can show all three drops.
    Context c(r.type, true);
    auto in = input();
    in.reality = reality();
    in.ech_config = base::Bytes{1};
    in.certificate = kPem;
    in.private_key = kPem;
    in.fingerprint = kPin;
    in.client_fingerprint = "chrome";
    // This is set too and must add no warning, as the whole list is compared below.
    in.skip_cert_verify = true;
    const auto got = run(r.owner, in, c);
    ASSERT_TRUE(got.result.has_value()) << got.result.error().message();
    EXPECT_EQ(got.warnings, r.warnings);
    EXPECT_TRUE(got.result->reality == reality());
    EXPECT_EQ(got.result->client_fingerprint, "chrome");
    // Dropped values must be gone from the settings as well, not just warned about. The client
    // fingerprint is the one that stays under REALITY.
    EXPECT_FALSE(got.result->pin.has_value());
    EXPECT_FALSE(got.result->ech_config.has_value());
  }

  // Without REALITY the pin and the ECH list are kept, and there is no
  // client fingerprint to keep (the constructor refused one before).
  Context c("vmess", true);
  auto in = input();
  in.ech_config = base::Bytes{7};
  in.fingerprint = kPin;
  const auto got = run(TlsOwner::Vmess, in, c);
  ASSERT_TRUE(got.result.has_value()) << got.result.error().message();
  EXPECT_TRUE(got.warnings.empty());
  ASSERT_TRUE(got.result->pin.has_value());
  // Looking at one byte inside the pin shows that the text was really decoded and not only noted
  // as present.
  EXPECT_EQ((*got.result->pin)[10], 0xaa);
  EXPECT_EQ(got.result->ech_config, base::Bytes{7});
  EXPECT_FALSE(got.result->reality.has_value());
}

// Each row gives the owner, the carrier and the possible name sources, then the server name and
// ALPN list that must come out.
TEST(AssembleOutboundTls, ServerNameAndAlpnByOwnerAndCarrier) {
  using enum StreamNetwork;
  const std::vector<std::string> option = {"x"};
  // A null pointer means the option was not written, a pointer to this list that it was written
  // and is empty. For Trojan over TCP the first gives {"h2", "http/1.1"} and the second gives no
  // ALPN at all.
  const std::vector<std::string> empty_option;
  struct Row {
    TlsOwner owner;
    StreamNetwork network;
    std::string_view sni;
    std::optional<std::string_view> ws_host;
    const std::vector<std::string>* alpn;
    std::string_view server_name;
    std::vector<std::string> want_alpn;
  };
  // The Host header counts only for VMess over WebSocket: VMess over TCP and Trojan over WebSocket
  // both have one in a row and still name the server.
  const Row rows[] = {
      // VMess: `servername`, else a WebSocket stream's Host header, else
      // the server; ALPN fixed per carrier, the option only over TCP.
      {TlsOwner::Vmess, Tcp, "", std::nullopt, nullptr, "proxy.example", {}},
      {TlsOwner::Vmess, Tcp, "", "host.example", &option, "proxy.example", {"x"}},
      {TlsOwner::Vmess, Ws, "", "host.example", &option, "host.example", {"http/1.1"}},
      {TlsOwner::Vmess, Ws, "sni.example", "host.example", nullptr, "sni.example", {"http/1.1"}},
      {TlsOwner::Vmess, Grpc, "", std::nullopt, &option, "proxy.example", {"h2"}},
      {TlsOwner::Vmess, H2, "sni.example", std::nullopt, nullptr, "sni.example", {"h2"}},
      // Trojan: `sni`, else the server; the option replaces the default
      // over TCP and WebSocket, an empty one too, never over gRPC.
      {TlsOwner::Trojan, Tcp, "", std::nullopt, nullptr, "proxy.example", {"h2", "http/1.1"}},
      {TlsOwner::Trojan, Tcp, "", std::nullopt, &empty_option, "proxy.example", {}},
      {TlsOwner::Trojan, Ws, "sni.example", "host.example", nullptr, "sni.example", {"http/1.1"}},
      {TlsOwner::Trojan, Ws, "", "host.example", &option, "proxy.example", {"x"}},
      {TlsOwner::Trojan, Grpc, "", std::nullopt, &option, "proxy.example", {"h2"}},
      // HTTP takes `sni`; SOCKS5 always names the server; neither sends ALPN.
      {TlsOwner::Http, Tcp, "sni.example", std::nullopt, &option, "sni.example", {}},
      {TlsOwner::Socks5, Tcp, "sni.example", std::nullopt, &option, "proxy.example", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(static_cast<int>(r.owner)) + " network " + std::to_string(static_cast<int>(r.network)) +
                 " sni " + std::string(r.sni));
    Context c("t", true);
    auto in = input();
    in.network = r.network;
    in.sni = r.sni;
    in.ws_host = r.ws_host;
    // Only the pointer is passed on, so the lists have to outlive the call; they are declared
    // before the loop.
    in.alpn = r.alpn;
    const auto got = run(r.owner, in, c);
    ASSERT_TRUE(got.result.has_value()) << got.result.error().message();
    EXPECT_EQ(got.result->server_name, r.server_name);
    EXPECT_EQ(got.result->alpn, r.want_alpn);
  }
}

TEST(AssembleOutboundTls, ServerNameMustBeADnsNameOrAnAddress) {
  struct Row {
    TlsOwner owner;
    std::string_view server;
    std::optional<std::string_view> ws_host;
    std::string_view error;  // empty: accepted
  };
  // IPv4 and bare IPv6 addresses pass, and so does a name with a dot at the end. A space, a hyphen
  // at the start and an empty name do not.
  const Row rows[] = {
      {TlsOwner::Trojan, "192.0.2.1", std::nullopt, ""},
      {TlsOwner::Trojan, "2001:db8::1", std::nullopt, ""},
      {TlsOwner::Trojan, "proxy.example.", std::nullopt, ""},
      {TlsOwner::Trojan, "bad name", std::nullopt, "trojan: invalid SNI/ServerName bad name: invalid dns name"},
      {TlsOwner::Http, "-bad.example", std::nullopt,
       "http outbound: invalid SNI/ServerName -bad.example: invalid dns name"},
      {TlsOwner::Socks5, "", std::nullopt, "socks5: invalid SNI/ServerName : invalid dns name"},
      // A Host header that is there but empty is still the server name.
      {TlsOwner::Vmess, "proxy.example", "", "vmess: invalid SNI/ServerName : invalid dns name"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.server));
    // The type "t" appears in none of the errors: their prefix comes from the owner.
    Context c("t", true);
    auto in = input();
    in.server = r.server;
    // WebSocket is set for every row because VMess reads the Host header only there. The other
    // rows have no Host header, so their name is the server.
    in.network = StreamNetwork::Ws;
    in.ws_host = r.ws_host;
    const auto got = run(r.owner, in, c);
    if (r.error.empty()) {
      ASSERT_TRUE(got.result.has_value()) << got.result.error().message();
      // The name is kept just as given, the dot at the end of "proxy.example." included.
      EXPECT_EQ(got.result->server_name, r.server);
    } else {
      ASSERT_FALSE(got.result.has_value());
      EXPECT_EQ(got.result.error().message(), r.error);
    }
  }
}

// The last argument says whether REALITY is on. An empty fingerprint passes without it, and
// "chrome" passes with it.
TEST(CheckClientFingerprint, RefusedWithoutReality) {
  EXPECT_TRUE(check_client_fingerprint(TlsOwner::Vmess, "", false).has_value());
  EXPECT_TRUE(check_client_fingerprint(TlsOwner::Trojan, "chrome", true).has_value());
  // The message does not repeat the value: "chrome" here and "random" below get the same text,
  // apart from the owner's name and tag.
  const auto vmess = check_client_fingerprint(TlsOwner::Vmess, "chrome", false);
  ASSERT_FALSE(vmess.has_value());
  EXPECT_EQ(vmess.error().message(),
            "vmess: client-fingerprint (uTLS ja3) not supported (deferred [L-VMESS-UTLS]; silent drop = "
            "wire-fingerprint fork)");
  const auto trojan = check_client_fingerprint(TlsOwner::Trojan, "random", false);
  ASSERT_FALSE(trojan.has_value());
  EXPECT_EQ(trojan.error().message(),
            "trojan: client-fingerprint (uTLS ja3) not supported (deferred [L-TROJAN-UTLS]; silent drop = "
            "wire-fingerprint fork)");
}

}  // namespace
}  // namespace vexa::outbound::options
