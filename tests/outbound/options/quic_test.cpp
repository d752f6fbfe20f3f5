// The steps the QUIC outbounds' constructors share.
#include "outbound/options/quic.hpp"

#include <gtest/gtest.h>

#include <string>

#include "build_context_fixture.hpp"

namespace vexa::outbound::options {
namespace {

constexpr std::string_view kNotBase64 = "%%%";

using block_test::Context;
using block_test::kPem;
using block_test::kPin;

EchOptionsDto ech(bool enable, std::string config) {
  return EchOptionsDto{.enable = enable, .config = std::move(config)};
}

// One order for all three: the ECH list, the pin, the client certificate;
// the first fault or missing facility ends the checks.
TEST(QuicTls, ChecksEchThenPinThenCertificate) {
  struct Row {
    std::string_view what;
    std::optional<EchOptionsDto> ech;
    std::string_view fingerprint;
    std::string certificate;
    std::string private_key;
    bool downloaded;
    std::string_view error;  // empty: passes
  };
  const std::string ech_dns =
      "ech-opts: enable=true with empty config (DNS HTTPS-record query) not supported (deferred [L-ECH-DNS-QUERY]; "
      "inline base64 ECHConfigList only)";
  const std::string bad_pin =
      "tuic: unexpected error: fingerprint string length error,need sha256 fingerprint (got 2 bytes)";
  const Row rows[] = {
      {"nothing given", std::nullopt, "", "", "", false, ""},
      {"ECH off, its list unread", ech(false, std::string(kNotBase64)), "", "", "", false, ""},
      {"a pin alone", std::nullopt, kPin, "", "", false, ""},
      {"an ECH list", ech(true, "AAEC"), "", "", "", false, "tuic: outbound not built yet (ECH)"},
      {"ECH before a bad pin", ech(true, "AAEC"), "abcd", "", "", false, "tuic: outbound not built yet (ECH)"},
      {"ECH's own refusal", ech(true, ""), "abcd", "c.pem", "", false, ech_dns},
      {"a bad list", ech(true, "AA EC"), "", "", "", false, "ech-opts: base64 decode config failed: DecodeError(2)"},
      {"pin before certificate", std::nullopt, "abcd", "c.pem", "k.pem", false, bad_pin},
      {"certificate", std::nullopt, kPin, "c.pem", "k.pem", false, "tuic: outbound not built yet (client certificate)"},
      {"a key alone", std::nullopt, "", "", "k.pem", false, "tuic: outbound not built yet (client certificate)"},
      {"downloaded path", std::nullopt, "", "c.pem", std::string(kPem), true,
       "certificate: file paths are not accepted from a downloaded provider"},
      {"downloaded key path", std::nullopt, "", std::string(kPem), "/etc/k.pem", true,
       "private-key: file paths are not accepted from a downloaded provider"},
      {"downloaded, bad pin first", std::nullopt, "abcd", "c.pem", "", true, bad_pin},
      {"downloaded inline", std::nullopt, "", std::string(kPem), std::string(kPem), true,
       "tuic: outbound not built yet (client certificate)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const Context c("tuic", false, r.downloaded);
    const auto got = check_quic_tls(
        "tuic",
        QuicTlsInput{
            .ech = r.ech, .fingerprint = r.fingerprint, .certificate = r.certificate, .private_key = r.private_key},
        c.ctx);
    if (r.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_FALSE(got->ech_config.has_value());
      EXPECT_EQ(got->pin.has_value(), !r.fingerprint.empty());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), r.error);
    }
  }
}

// While only the settings are kept, the missing facilities pass and what
// they would use is kept; a refusal of the entry's own still stands.
TEST(QuicTls, TheSettingsHookKeepsWhatTheFacilitiesWouldUse) {
  const Context keep("hysteria2", true);
  const std::optional<EchOptionsDto> block = ech(true, "AAECAw==");
  const auto got = check_quic_tls(
      "hysteria2", QuicTlsInput{.ech = block, .fingerprint = kPin, .certificate = "c.pem", .private_key = "k.pem"},
      keep.ctx);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->ech_config, (base::Bytes{0, 1, 2, 3}));
  ASSERT_TRUE(got->pin.has_value());
  EXPECT_EQ((*got->pin)[0], 0x00);
  EXPECT_EQ((*got->pin)[31], 0xff);
  EXPECT_EQ(got->certificate, "c.pem");
  EXPECT_EQ(got->private_key, "k.pem");

  const Context keep_downloaded("hysteria2", true, true);
  const std::optional<EchOptionsDto> none;
  const auto refused =
      check_quic_tls("hysteria2", QuicTlsInput{.ech = none, .certificate = "c.pem"}, keep_downloaded.ctx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "certificate: file paths are not accepted from a downloaded provider");
}

TEST(QuicNumbers, NegativeValuesAreRefusedNotWrapped) {
  EXPECT_EQ(*unsigned_or("tuic", "cwnd", 0, 7), 7U);
  EXPECT_EQ(*unsigned_or("tuic", "cwnd", 9223372036854775807, 7), 9223372036854775807U);
  EXPECT_EQ(unsigned_or("tuic", "cwnd", -1, 7).error().message(), "tuic: cwnd=-1 out of range");

  const auto defaults = receive_windows("hysteria", 0, 0);
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->stream, 15728640U);
  EXPECT_EQ(defaults->connection, 67108864U);
  // Each default on its own.
  const auto one = receive_windows("hysteria", 0, 1000);
  EXPECT_EQ(one->stream, 15728640U);
  EXPECT_EQ(one->connection, 1000U);
  EXPECT_EQ(receive_windows("hysteria", -1, 0).error().message(), "hysteria: recv-window-conn=-1 out of range");
  EXPECT_EQ(receive_windows("tuic", 5, -9223372036854775807 - 1).error().message(),
            "tuic: recv-window=-9223372036854775808 out of range");
}

TEST(QuicAlpn, WrittenListsStayEvenWhenEmpty) {
  EXPECT_EQ(alpn_or_default(std::nullopt, "h3"), std::vector<std::string>{"h3"});
  EXPECT_EQ(alpn_or_default(std::vector<std::string>{}, "h3"), std::vector<std::string>{});
  EXPECT_EQ(alpn_or_default(std::vector<std::string>{"a", "b"}, "hysteria"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vexa::outbound::options
