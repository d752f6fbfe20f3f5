/*
 * Reads entry texts into `AnyTlsOption` records and checks the fields, the defaults and the error
 * texts. Only the shape of the values is judged at this stage: a fingerprint of `f` is stored as
 * written, and `prepare_anytls` is what refuses a bad one.
 */
#include "outbound/anytls/option.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "outbound/entry_fixture.hpp"

namespace vexa::outbound::anytls {
namespace {

using entry_test::entry_record;

TEST(AnyTlsOption, RequiredKeysAndDefaults) {
  // The port is written as a quoted string and still reads as the number 443.
  const auto r = entry_record<AnyTlsOption>("{name: a, server: s.example, port: '443', password: pw}");
  EXPECT_EQ(r.name, "a");
  EXPECT_EQ(r.server, "s.example");
  EXPECT_EQ(r.port, 443);
  EXPECT_EQ(r.password, "pw");
  // The optional fields tell a missing key from an empty value; the plain strings below are just
  // empty when not written.
  EXPECT_FALSE(r.alpn.has_value());
  EXPECT_FALSE(r.ech_opts.has_value());
  EXPECT_TRUE(r.sni.empty() && r.fingerprint.empty() && r.certificate.empty() && r.private_key.empty() &&
              r.client_fingerprint.empty());
  EXPECT_FALSE(r.skip_cert_verify);
  EXPECT_FALSE(r.udp);
  EXPECT_EQ(r.basic, options::BasicOption{});

  // When several keys are missing, the first in order is told: `{name: a, port: 1}` lacks server
  // and password, and the error names `server`. A tag on a key does not make it a different key,
  // so `!t ech-opts` is a duplicate. 4294967295 is above the int32 maximum of 2147483647 and is
  // refused rather than wrapped to -1.
  const entry_test::EntryError cases[] = {
      // Required in the order name, server, port, password.
      {"{password: p}", "missing field `name`"},
      {"{name: a, port: 1}", "missing field `server`"},
      {"{name: a, server: s, password: p}", "missing field `port`"},
      {"{name: a, server: s, port: 1}", "missing field `password`"},
      {"[a]", "invalid type: sequence, expected struct AnyTLSOption"},
      {"{name: a, server: s, port: 1, password: p, ech-opts: {}, !t ech-opts: ~}", "duplicate field `ech-opts`"},
      {"{name: a, server: s, port: 1, password: p, ech-opts: 1}",
       "invalid type: integer `1`, expected struct EchOptionsDto"},
      {"{name: a, server: s, port: 1, password: p, udp: maybe}",
       "expected type 'bool', got unconvertible type 'string'"},
      {"{name: a, server: s, port: 1, password: p, routing-mark: 4294967295}",
       "value out of range for int32: 4294967295"},
  };
  entry_test::expect_entry_errors<AnyTlsOption>(cases);
}

TEST(AnyTlsOption, ValuesAsWritten) {
  struct Case {
    std::string keys;  // after the required ones
    std::function<void(const AnyTlsOption&)> check;
  };
  const Case cases[] = {
      {"alpn: ~, ech-opts: ~",
       [](const auto& r) {
         // A null counts as not written, unlike the empty list in the next case.
         EXPECT_FALSE(r.alpn.has_value());
         EXPECT_FALSE(r.ech_opts.has_value());
       }},
      {"alpn: []", [](const auto& r) { EXPECT_EQ(r.alpn, std::vector<std::string>{}); }},
      {"alpn: [h2, http/1.1]",
       [](const auto& r) {
         EXPECT_EQ(r.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
       }},
      {"skip-cert-verify: 1, udp: true",
       [](const auto& r) {
         // The integer 1 is taken as true, whereas the word `maybe` is an error.
         EXPECT_TRUE(r.skip_cert_verify);
         EXPECT_TRUE(r.udp);
       }},
      {"ech-opts: {enable: true, config: AAEC}",
       [](const auto& r) {
         // A failed ASSERT returns from this lambda only, which is enough to protect the two reads
         // below; the loop goes on with the next case.
         ASSERT_TRUE(r.ech_opts.has_value());
         EXPECT_TRUE(r.ech_opts->enable);
         EXPECT_EQ(r.ech_opts->config, "AAEC");
       }},
      {"sni: ~, certificate: c, private-key: k, fingerprint: f, client-fingerprint: chrome",
       [](const auto& r) {
         // For a plain string a null gives the empty string.
         EXPECT_EQ(r.sni, "");
         EXPECT_EQ(r.certificate, "c");
         EXPECT_EQ(r.private_key, "k");
         EXPECT_EQ(r.fingerprint, "f");
         EXPECT_EQ(r.client_fingerprint, "chrome");
       }},
      // Other keys go to the dialer block or are ignored.
      {"interface-name: eth0, idle-session-timeout: 30",
       [](const auto& r) { EXPECT_EQ(r.basic.interface_name, "eth0"); }},
  };
  for (const auto& c : cases) {
    // The expectations sit in shared lambdas, so the trace is what names the failing case.
    SCOPED_TRACE(c.keys);
    c.check(entry_record<AnyTlsOption>("{name: a, server: s, port: 1, password: p, " + c.keys + "}"));
  }
}

}  // namespace
}  // namespace vexa::outbound::anytls
