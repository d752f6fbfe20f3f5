// The servers of vexa entries: openssl's (tests/data/vexa, made with a test
// salt), the forms a server may take, and the steps of their decryption.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "outbound/options/build_context_fixture.hpp"
#include "outbound/ssr/construct.hpp"
#include "proto/ssr/vexa_server.hpp"
#include "support/hex.hpp"

namespace vexa::outbound::ssr {
namespace {

using options::block_test::Context;

// The ü takes two bytes in UTF-8, so the salt is valid text beyond ASCII, unlike the lone \xff
// byte that RefusalsInTheirOrder expects to be refused.
constexpr std::string_view kSalt = "vexa-test-salt-ü";

// Every field but the server holds a value the later steps accept, so a refusal points at the
// server unless a test changes another field. Port 0 leaves the port to the decrypted server.
ShadowSocksROption vexa_entry(std::string server, std::uint16_t port = 0, std::string protocol_param = "") {
  return ShadowSocksROption{.name = "v",
                            .server = std::move(server),
                            .port = port,
                            .password = "p",
                            .cipher = "none",
                            .obfs = "plain",
                            .protocol = "origin",
                            .protocol_param = std::move(protocol_param)};
}

// The plugins are not built yet: the hook lets the settings through.
base::Result<SsrSettings> prepare(ShadowSocksROption entry, std::string_view salt = kSalt) {
  const Context ctx("vexa", true);
  return prepare_vexa(std::move(entry), ctx.ctx, salt);
}

// One line of the data file. An accepted server has five columns; a refused one has four, its host
// stays empty and the message takes the port's place.
struct OracleRow {
  std::string salt, protocol_param, server;
  std::string host;
  std::string port_or_error;  // a port when host is set, else the refusal
};

std::vector<OracleRow> oracle_rows() {
  std::ifstream in(std::string(build_paths::source_dir) + "/tests/data/vexa/servers.tsv");
  EXPECT_TRUE(in.good());
  std::vector<OracleRow> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cols;
    std::stringstream s(line);
    for (std::string col; std::getline(s, col, '\t');) cols.push_back(col);
    // getline yields no field after a final tab: "a\tb\t" splits into two columns, not three. The
    // empty last column is put back here, or the column count that tells the row forms apart would
    // be one short.
    if (line.ends_with('\t')) cols.emplace_back();
    EXPECT_TRUE(cols.size() == 4 || cols.size() == 5) << line;
    if (cols.size() == 5) rows.push_back({cols[0], cols[1], cols[2], cols[3], cols[4]});
    if (cols.size() == 4) rows.push_back({cols[0], cols[1], cols[2], "", cols[3]});
  }
  return rows;
}

TEST(VexaServer, DecryptsWhatOpensslEncrypted) {
  const auto rows = oracle_rows();
  // A missing or empty data file would leave the loop below nothing to check, and the test would
  // pass.
  ASSERT_FALSE(rows.empty());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.server);
    const auto s = prepare(vexa_entry(r.server, 0, r.protocol_param), r.salt);
    // Digits alone are a port, as in "8443"; any other character makes the column a refusal
    // message.
    const bool refused = r.port_or_error.find_first_not_of("0123456789") != std::string::npos;
    if (refused) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), "parse vexa server error: " + r.port_or_error);
      EXPECT_EQ(s.error().message().find(r.salt), std::string::npos) << "the salt stays out of messages";
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->server, r.host);
    EXPECT_EQ(s->port, std::stoi(r.port_or_error));
    EXPECT_EQ(s->base.kind, AdapterType::Vexa);
    EXPECT_EQ(s->base.addr, base::join_host_port(r.host, r.port_or_error));
  }
}

// The entry's own port wins over the decrypted one; 0 takes it.
TEST(VexaServer, EntryPortWinsUnlessZero) {
  // The first row of the data file has to stay this server, since its address is written out in
  // the checks here and in VexaBuild.
  const std::string server = oracle_rows().front().server;  // 203.0.113.7:8443
  const auto kept = prepare(vexa_entry(server, 8388));
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->server, "203.0.113.7");
  EXPECT_EQ(kept->base.addr, "203.0.113.7:8388");
  const auto taken = prepare(vexa_entry(server, 0));
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_EQ(taken->base.addr, "203.0.113.7:8443");
}

TEST(VexaServer, RefusalsInTheirOrder) {
  const std::string not_set =
      "VexaSalt not set, please set PELZAN_VEXA_SALT at build time (recommended) or compile with "
      "-DPELZAN_VEXA_SALT=<salt>";
  // The 16 counts bytes: 32 hex digits decode to 16 bytes, exactly the length of the IV.
  const std::string zeros16(32, '0');
  struct Case {
    std::string server;
    std::string_view salt;
    std::string error;
  };
  // The server nodots gives the salt's error in the first case and the format's in the second,
  // which fixes the order of those checks. Lengths count after decoding: 0a1b is 2 bytes, less
  // than an IV, while 34 hex digits are 17, an IV and one byte that fills no block. 0a1 has an odd
  // length and 0a1g a letter outside hex, so both go to base64. The 4 in DecodeError(4) is the
  // offset of the asterisk in AAAA*AAA.
  const Case cases[] = {
      // The salt first, whatever the server.
      {"nodots", "\xff", "generated vexa salt is invalid"},
      {"nodots", "",
       "parse vexa server error: invalid vexa server format: nodots (expected format: "
       "prefix-encrypted[-|.]domain)"},
      {"p-" + zeros16 + "-d", "", "parse vexa server error: " + not_set},
      // Even-length hex is hex, anything else base64.
      {"p-0a1b-d", kSalt, "parse vexa server error: decrypt server error: ciphertext too short"},
      {"p-" + std::string(34, 'a') + "-d", kSalt,
       "parse vexa server error: decrypt server error: ciphertext length invalid"},
      {"p-0a1-d", kSalt, "parse vexa server error: decrypt server error: base64 decode error: DecodeError(0)"},
      {"p-0a1g-d", kSalt, "parse vexa server error: decrypt server error: ciphertext too short"},
      {"p-AAAA*AAA-d", kSalt, "parse vexa server error: decrypt server error: base64 decode error: DecodeError(4)"},
      {"p-" + std::string(32, 'A') + "AAAA.d", kSalt,
       "parse vexa server error: decrypt server error: ciphertext length invalid"},
      // The IV alone leaves nothing to unpad.
      {"p-" + zeros16 + "-d", kSalt,
       "parse vexa server error: decrypt server error: unpad error: invalid padding: "
       "empty data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const auto s = prepare(vexa_entry(c.server), c.salt);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.error);
  }
}

TEST(VexaBuild, DecryptedThenTheShadowsocksRSteps) {
  const std::string server = oracle_rows().front().server;
  auto entry = vexa_entry(server);
  // The server decrypts, so the refusal comes from the steps after it. The cipher name is matched
  // by case: none passes, NONE does not, and the message repeats it as written.
  entry.cipher = "NONE";
  const Context ctx("vexa");
  auto s = prepare_vexa(entry, ctx.ctx, kSalt);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "ssr: NONE is not none or a supported stream cipher in ssr");
  // The unchanged entry passes with the same context, so the refusal above was the cipher's alone.
  s = prepare_vexa(vexa_entry(server), ctx.ctx, kSalt);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->base.kind, AdapterType::Vexa);
  EXPECT_EQ(s->base.addr, "203.0.113.7:8443");
  auto unknown = vexa_entry(server);
  // The cipher is none again, which lets the checks get as far as the obfs name.
  unknown.obfs = "HTTP_SIMPLE";
  s = prepare_vexa(unknown, ctx.ctx, kSalt);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "Obfs HTTP_SIMPLE not supported");
}

}  // namespace
}  // namespace vexa::outbound::ssr
