// MASQUE entries through their constructor: the checks in their order, the
// client certificate made for the entry's key (checked with libcrypto
// against keys openssl made), and the settings.
#include "outbound/masque/construct.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/base64.hpp"
#include "build_context_fixture.hpp"
#include "build_paths.hpp"
#include "config/option_record.hpp"
#include "hub/parse_proxy.hpp"
#include "support/test_runtime.hpp"
#include "support/config_nodes.hpp"

namespace vexa::outbound::masque {
namespace {

using options::block_test::Context;
using options::InterfaceAddress;

struct KeyPair {
  std::string private_key;  // base64 of PKCS#8 (SEC1 for "-sec1")
  std::string public_key;   // base64 of the SubjectPublicKeyInfo
};

// Keys openssl made (tests/data/masque), by label.
const std::map<std::string, KeyPair>& keys() {
  // Loaded on the first call and kept until the program ends, so references from key() stay valid.
  // A file that cannot be opened gives an empty map, and key() then reports the label.
  static const auto loaded = [] {
    std::map<std::string, KeyPair> out;
    std::ifstream in(std::string(build_paths::source_dir) + "/tests/data/masque/keys.txt");
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line.front() == '#') continue;
      // Split at the first two spaces: for "p k q", a is 1 and b is 3, which gives the label "p",
      // the private key "k" and the public key "q". The last part runs to the end of the line, so
      // a trailing space would become part of the public key.
      const auto a = line.find(' ');
      const auto b = line.find(' ', a + 1);
      out[line.substr(0, a)] = {line.substr(a + 1, b - a - 1), line.substr(b + 1)};
    }
    return out;
  }();
  return loaded;
}
// An unknown label fails the test without stopping it: the caller gets an empty pair, static so
// that the returned reference outlives the call.
const KeyPair& key(const std::string& label) {
  const auto it = keys().find(label);
  EXPECT_NE(it, keys().end()) << label;
  static const KeyPair none;
  return it == keys().end() ? none : it->second;
}

base::Bytes bytes_of(std::string_view base64) {
  auto bytes = base::base64_decode_lenient(base64, base::Base64Mode::Standard);
  EXPECT_TRUE(bytes.has_value()) << base64;
  return bytes ? *bytes : base::Bytes();
}
std::string base64_of(const base::Bytes& bytes) {
  return base::base64_encode(bytes, base::Base64Alphabet::Standard, base::Base64Padding::Padded);
}

class FixedClock final : public base::WallClock {
 public:
  explicit FixedClock(std::int64_t now) : now_(now) {}
  std::int64_t unix_time_now() const override { return now_; }
  std::int64_t unix_time_micros() const override { return now_ * 1000000; }

 private:
  std::int64_t now_;
};

constexpr std::int64_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC

// The context of an entry made at kNow; `keep` runs the steps this build
// lacks as passed.
struct MasqueContext : Context {
  explicit MasqueContext(bool keep, std::int64_t now = kNow) : Context("masque", keep) {
    deps.clock = std::make_shared<FixedClock>(now);
  }
};

using testing::yaml;

// An entry that passes every step with P-256 keys; `keys` follow, and a
// key written again under another spelling is the later one.
std::string entry(const std::string& keys) {
  // A test replaces one of these values by writing its key in another spelling, IP for ip or
  // Private_Key for private-key. Keys that are not set here, such as mtu or ipv6, can be written
  // plainly.
  return "{name: m, server: example.com, port: 443, private-key: '" + key("p256").private_key + "', public-key: '" +
         key("p256").public_key + "', ip: 172.16.0.2" + (keys.empty() ? "" : ", " + keys) + "}";
}

base::Result<MasqueSettings> prepare(const std::string& keys, const MasqueContext& c) {
  auto record = config::decode_option<MasqueOption>(yaml(entry(keys)));
  EXPECT_TRUE(record.has_value()) << keys << ": " << record.error().message();
  if (!record) return base::fail(base::BaseError::message("no record"));
  return prepare_masque(std::move(*record), c.ctx);
}
// Folds both outcomes into one string, so a table row can expect either. The word for a pass must
// stay equal to kPasses.
std::string refusal(const std::string& keys) {
  const MasqueContext c(false);
  const auto got = prepare(keys, c);
  return got ? std::string("passes") : got.error().message();
}

// The free function is a template argument, so the deleter has no state and the aliases below can
// be built from a raw pointer alone. A null pointer, as a failed parse leaves it, is not freed.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Freer<ASN1_TIME, ASN1_TIME_free>>;

// d2i_X509 moves p past the bytes it has read, so p reaches the end only if the certificate fills
// the buffer. Bad DER gives null, which the callers test for.
X509Ptr parse_certificate(const base::Bytes& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_EQ(p, der.data() + der.size()) << "bytes after the certificate";
  return cert;
}
PkeyPtr public_key_of(const std::string& spki_base64) {
  const base::Bytes der = bytes_of(spki_base64);
  const unsigned char* p = der.data();
  return PkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}
// Compares moments, not encodings, so it makes no difference whether the certificate writes the
// year with two digits or four. ASN1_TIME_compare answers -2 for a time it cannot read, so that
// counts as unequal.
bool time_is(const ASN1_TIME* got, const char* want) {
  const TimePtr expected(ASN1_TIME_new());
  return ASN1_TIME_set_string_X509(expected.get(), want) == 1 && ASN1_TIME_compare(got, expected.get()) == 0;
}

// Constants in one file are initialised from top to bottom, so this one must stay above the two
// that are built from it.
const std::string kPrepareTls = "failed to prepare TLS config: unexpected error: ";
const std::string kNotEcdsa = kPrepareTls + "masque: peer public key is not ECDSA";
const std::string kNoKeyPair = kPrepareTls + "masque: parse EC private key: Could not parse key pair";
// Every step of the entry passed.
const std::string kPasses = "passes";

TEST(MasqueSettings, FromAnEntry) {
  const MasqueContext c(true);
  const auto got = prepare(
      "IP: 172.16.0.2/24, ipv6: 'fd01::2', mtu: -5, cwnd: 32, congestion-controller: bbr, udp: true, tfo: true, "
      "interface-name: en0, routing-mark: 9, dialer-proxy: hop, ip-version: ipv6, dns: ['not a server', '']",
      c);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const MasqueSettings& s = *got;
  EXPECT_EQ(s.base.kind, AdapterType::Masque);
  EXPECT_EQ(s.base.name, "m");
  EXPECT_EQ(s.base.addr, "example.com:443");
  EXPECT_EQ(s.dial_addr, "example.com:443");
  EXPECT_TRUE(s.base.udp && s.base.tfo && !s.base.mptcp);
  EXPECT_EQ(s.base.interface, "en0");
  EXPECT_EQ(s.base.routing_mark, 9u);
  EXPECT_EQ(s.base.dialer_proxy, "hop");
  EXPECT_TRUE(s.base.provider_name.empty());
  EXPECT_EQ(s.ip_version, constant::DnsPrefer::Ipv6);
  EXPECT_EQ(s.uri, kDefaultUri);
  EXPECT_EQ(s.server_name, kDefaultServerName);
  // A written prefix length is kept, 24 here, while an address without one stands for a single
  // host: fd01::2 becomes /128. The order is fixed too, IPv4 before IPv6.
  EXPECT_EQ(s.local_addresses, (std::vector<InterfaceAddress>{{*base::IpAddr::parse("172.16.0.2"), 24},
                                                              {*base::IpAddr::parse("fd01::2"), 128}}));
  // Carried as written, negative or not.
  EXPECT_EQ(s.mtu, -5);
  EXPECT_EQ(s.cwnd, 32);
  EXPECT_EQ(s.congestion_controller, "bbr");
  // The server key pinned whole, the entry's key handed on as decoded.
  EXPECT_EQ(s.tls.pinned_spki, bytes_of(key("p256").public_key));
  EXPECT_EQ(s.tls.private_key, bytes_of(key("p256").private_key));
  EXPECT_EQ(s.tls.certificate_not_before, kNow);
  const auto signed_cert = s.tls.client_certificate();
  ASSERT_TRUE(signed_cert.has_value()) << signed_cert.error().message();
  EXPECT_FALSE(signed_cert->empty());

  // The sni goes through as written, even with a space in it. An IPv6 server is put in brackets
  // before the port is joined on, since 2001:db8::1:443 would read as one address.
  const auto named =
      prepare("uri: 'https://example.net/.well-known/masque/ip/*/*/', Sni: 'x y', Server: '2001:db8::1'", c);
  ASSERT_TRUE(named.has_value()) << named.error().message();
  EXPECT_EQ(named->uri, "https://example.net/.well-known/masque/ip/*/*/");
  EXPECT_EQ(named->server_name, "x y");
  EXPECT_EQ(named->base.addr, "[2001:db8::1]:443");
  EXPECT_EQ(named->dial_addr, "[2001:db8::1]:443");
}

// Of the two keys, only the private one changes between rows; public-key stays P-256, as it
// belongs to the server. The certificate is checked against the public half from the key file.
TEST(MasqueSettings, ClientCertificateIsSelfSignedForTheEntrysKey) {
  struct Case {
    std::string label;
    std::int64_t now;
    const char* not_before;
    const char* not_after;
  };
  // The certificate lasts one day from the clock's time: 1700000000 + 86400 is 1700086400, the
  // same time of day on 15 November. The last row starts in the final second of 2049, so its start
  // takes a two-digit year and its end, in 2050, needs four.
  const Case cases[] = {
      {"p256", kNow, "20231114221320Z", "20231115221320Z"},
      {"p384", kNow, "20231114221320Z", "20231115221320Z"},
      {"p521", kNow, "20231114221320Z", "20231115221320Z"},
      {"ed25519", kNow, "20231114221320Z", "20231115221320Z"},
      {"rsa2048", kNow, "20231114221320Z", "20231115221320Z"},
      // Across a year's end, and past the years of two-digit times.
      {"p256", 1704067199, "20231231235959Z", "20240101235959Z"},
      {"p256", 2524607999, "20491231235959Z", "20500101235959Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " at " + std::to_string(c.now));
    const MasqueContext context(true, c.now);
    const auto got = prepare("Private_Key: '" + key(c.label).private_key + "'", context);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const auto der = got->tls.client_certificate();
    ASSERT_TRUE(der.has_value()) << der.error().message();
    const auto cert = parse_certificate(*der);
    ASSERT_NE(cert, nullptr);
    const auto own = public_key_of(key(c.label).public_key);
    ASSERT_NE(own, nullptr);
    // Both calls can return negative values for errors, which a plain condition would take as
    // true, so the result is compared with exactly 1.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), own.get()), 1);
    EXPECT_EQ(X509_verify(cert.get(), own.get()), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 0);
    EXPECT_TRUE(time_is(X509_get0_notBefore(cert.get()), c.not_before));
    EXPECT_TRUE(time_is(X509_get0_notAfter(cert.get()), c.not_after));
  }
}

// A row with several faults pins the order of the checks, because only the first refusal is
// reported: with Public_Key '#' and an empty IP, the base64 error wins. Moving a check in
// prepare_masque() changes the text a user sees and breaks such a row.
TEST(MasqueSettings, RefusalsComeInStepOrder) {
  struct Case {
    std::string keys;
    std::string want;
    bool prefix = false;  // the library's own reason follows
  };
  const auto pub = [](const std::string& label) { return "Public_Key: '" + key(label).public_key + "'"; };
  const auto priv = [](const std::string& label) { return "Private_Key: '" + key(label).private_key + "'"; };
  base::Bytes spki = bytes_of(key("p256").public_key);
  // For a key of n bytes this makes n + 1, and the resize below takes it to n - 1: the added zero
  // and the last real byte are both gone. The trailing text must be encoded before the resize,
  // since both cases share this buffer.
  spki.push_back(0);
  const std::string trailing = "Public_Key: '" + base64_of(spki) + "'";
  spki.resize(spki.size() - 2);
  const std::string truncated = "Public_Key: '" + base64_of(spki) + "'";
  base::Bytes pkcs8 = bytes_of(key("p256").private_key);
  pkcs8.push_back(0);
  const std::string private_trailing = "Private_Key: '" + base64_of(pkcs8) + "'";
  // AAAA is good base64 for three zero bytes but no key, yet with an empty IP the answer is the
  // missing address. An empty ip is no fault by itself: when ipv6 is given, the checks go on to
  // that.
  const Case cases[] = {
      {"", kPasses},
      // The keys' base64 first, private before public.
      {"Private_Key: 'a b', Public_Key: '#'", "failed to decode private key: DecodeError(1)"},
      {"Private_Key: 'AAA'", "failed to decode private key: DecodeError(0)"},
      {"Public_Key: '#', IP: ''", "failed to decode public key: DecodeError(0)"},
      // Then the addresses, before anything reads the key bytes.
      {"Private_Key: '', Public_Key: AAAA, IP: ''", "missing local address"},
      {"IP: 10.0.0.2/33", "ip address parse error: prefix length /33 out of range for 10.0.0.2"},
      {"IP: '', ipv6: fd01::2/129", "ipv6 address parse error: prefix length /129 out of range for fd01::2"},
      {"ipv6: x, Private_Key: ''", "ipv6 address parse error: invalid IP address syntax"},
      // The server key: an EC key of any curve, nothing after it.
      {pub("ed25519"), kNotEcdsa},
      {pub("x25519"), kNotEcdsa},
      {pub("rsa2048"), kNotEcdsa},
      {pub("p384"), kPasses},
      {pub("p521"), kPasses},
      {pub("secp256k1"), kPasses},
      {trailing, kPrepareTls + "masque: peer public key has trailing data"},
      {truncated, kPrepareTls + "masque: parse peer public key: ", true},
      {"Public_Key: ''", kPrepareTls + "masque: parse peer public key: ", true},
      {"Public_Key: '" + key("p256").private_key + "'", kPrepareTls + "masque: parse peer public key: ", true},
      // Read before the entry's own key.
      {pub("ed25519") + ", Private_Key: ''", kNotEcdsa},
      // The entry's key: PKCS#8 of a kind a certificate can be signed with.
      {priv("p256-sec1"), kNoKeyPair},
      {priv("x25519"), kNoKeyPair},
      {priv("secp256k1"), kNoKeyPair},
      {"Private_Key: '" + key("p256").public_key + "'", kNoKeyPair},
      {"Private_Key: ''", kNoKeyPair},
      {private_trailing, kNoKeyPair},
      {priv("ed25519"), kPasses},
      {priv("rsa2048") + ", " + pub("p384"), kPasses},
      // What the constructor does not read cannot refuse it.
      {"dns: ['not a server', ''], remote-dns-resolve: true, mtu: -1, cwnd: -1, congestion-controller: '?'", kPasses},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const std::string got = refusal(c.keys);
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
      EXPECT_GT(got.size(), c.want.size()) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Entries of one load share their keys' checks: a refused key stays
// refused for each entry that names it, a good one passes each time.
TEST(MasqueSettings, EntriesOfALoadShareTheKeyCheck) {
  MasqueContext c(false);
  // The memo has to be in deps before the first prepare(), so that both rounds use the same one.
  // The second round meets keys that were checked before, good and refused, and must give the same
  // answers.
  c.deps.derivations = std::make_shared<options::DerivationMemo>();
  for (int round = 0; round < 2; ++round) {
    for (const std::string label : {"p256", "ed25519"}) {
      const auto got = prepare("Private_Key: '" + key(label).private_key + "'", c);
      EXPECT_TRUE(got.has_value()) << label << ": " << got.error().message();
    }
    const auto refused = prepare("Private_Key: '" + key("x25519").private_key + "'", c);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), kNoKeyPair);
  }
}

// Hostile key bytes: every cut of a valid key and a few shapes of DER
// that name lengths they do not hold; each one refused with a text.
TEST(MasqueSettings, HostileKeyBytesAreRefused) {
  const base::Bytes spki = bytes_of(key("p256").public_key);
  const base::Bytes pkcs8 = bytes_of(key("p256").private_key);
  std::vector<base::Bytes> hostile;
  // n stops one short of the full size, because the whole key would be accepted. Each cut goes to
  // the server-key and the client-key functions alike.
  for (std::size_t n = 0; n < spki.size(); ++n) hostile.emplace_back(spki.begin(), spki.begin() + n);
  for (std::size_t n = 0; n < pkcs8.size(); ++n) hostile.emplace_back(pkcs8.begin(), pkcs8.begin() + n);
  hostile.push_back({0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF});              // a length of 4 GiB
  hostile.push_back({0x30, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9});           // a length of nine bytes
  hostile.push_back({0x30, 0x80, 0x30, 0x80, 0x00, 0x00, 0x00, 0x00});  // indefinite lengths
  // 0x30 is the tag of a sequence and, read as a length, 48. The outer header claims 48 bytes, and
  // the header inside it claims 48 again where only 46 are left.
  hostile.push_back(base::Bytes(100000, 0x30));
  for (const base::Bytes& bytes : hostile) {
    SCOPED_TRACE(bytes.size());
    EXPECT_FALSE(check_peer_public_key(bytes).has_value());
    const auto cert = self_signed_certificate(bytes, kNow);
    ASSERT_FALSE(cert.has_value());
    // The text lacks the kPrepareTls prefix because these functions are called directly; through
    // prepare_masque() the same refusal arrives as kNoKeyPair.
    EXPECT_EQ(cert.error().message(), "masque: parse EC private key: Could not parse key pair");
    const auto checked = check_client_key(bytes);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), cert.error().message());
  }
}

TEST(MasqueSettings, ThroughTheDispatch) {
  vexa::testing::TestRuntime t{1};
  const hub::OutboundDeps deps{.runtime = t.runtime_ptr(), .clock = std::make_shared<FixedClock>(kNow)};
  const auto node = yaml("{type: masque, " + entry("").substr(1));
  hub::ParseProxyOptions options;
  const auto refused = hub::parse_proxy(node, options, deps);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "masque: outbound not built yet");

  std::shared_ptr<const MasqueSettings> kept;
  options.keep_unbuilt = [&](std::shared_ptr<const void> s) {
    // The callback gets the settings without their type, and this cast is not checked; it holds
    // only because the node is a masque entry. The cast pointer shares ownership, so kept stays
    // valid after parse_proxy() returns.
    kept = std::static_pointer_cast<const MasqueSettings>(s);
  };
  const auto passed = hub::parse_proxy(node, options, deps);
  ASSERT_TRUE(passed.has_value()) << passed.error().message();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->base.addr, "example.com:443");
  const auto der = kept->tls.client_certificate();
  ASSERT_TRUE(der.has_value()) << der.error().message();
  const auto cert = parse_certificate(*der);
  ASSERT_NE(cert, nullptr);
  // The start time is the fixed clock's, which shows that the dispatch hands deps.clock on to the
  // settings.
  EXPECT_TRUE(time_is(X509_get0_notBefore(cert.get()), "20231114221320Z"));
}

}  // namespace
}  // namespace vexa::outbound::masque
