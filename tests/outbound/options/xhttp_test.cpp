// The XHTTP blocks as entries write them, and the range texts of their
// padding and reuse limits with the one value each range gives.
#include "outbound/options/xhttp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

#include "block_cases.hpp"

namespace vexa::outbound::options {
namespace {

using block_test::yaml;

// A nullopt with no error text stands for an absent block: a bare null gives that, while `{}` and
// a tagged null both give a block with its defaults. Inside the block a null key reads the same as
// a key left out, so the two cannot be told apart here, unlike in the download block below.
TEST(XhttpOptionsBlock, ReadsAsWritten) {
  using Case = block_test::BlockCase<XhttpOptionsDto>;
  // Keys match with case ignored and '_' read as '-', so `No_Grpc_Header` fills no_grpc_header and
  // the header name `User_Agent` is stored as "user-agent". Scalars convert one way and not the
  // other: the integer 1 reads as true but the text 'true' is refused, the quoted '1000000' reads
  // as an int, and the number 500 becomes the text "500". Header values are stricter and must be
  // strings already, so `x: 5` fails. The duplicate check looks at the key's name and not at its
  // tag, so `!t mode` after `mode` is refused.
  const std::array cases = {
      Case{yaml("~"), std::nullopt},
      Case{yaml("{}"), XhttpOptionsDto{}},
      Case{block_test::tagged_null(), XhttpOptionsDto{}},
      Case{yaml("{mode: ~, path: ~, host: ~, headers: ~, no-grpc-header: ~, x-padding-bytes: ~,"
                " sc-max-each-post-bytes: ~, reuse-settings: ~, download-settings: ~}"),
           XhttpOptionsDto{}},
      Case{yaml("{Mode: stream-up, path: /p, HOST: h.example, No_Grpc_Header: 1, x-padding-bytes: 500,"
                " sc-max-each-post-bytes: '1000000'}"),
           XhttpOptionsDto{.mode = "stream-up",
                           .path = "/p",
                           .host = "h.example",
                           .no_grpc_header = true,
                           .x_padding_bytes = "500",
                           .sc_max_each_post_bytes = 1000000}},
      // A range is a plain scalar text; it is not judged here.
      Case{yaml("{x-padding-bytes: 100-1000, mode: Auto}"),
           XhttpOptionsDto{.mode = "Auto", .x_padding_bytes = "100-1000"}},
      Case{yaml("{headers: {User_Agent: curl, x: 'a b'}}"),
           XhttpOptionsDto{.headers = {{"user-agent", "curl"}, {"x", "a b"}}}},
      Case{block_test::map_of("headers", block_test::tagged_null()), XhttpOptionsDto{}},
      Case{yaml("{reuse-settings: {}, download-settings: {}}"),
           XhttpOptionsDto{.reuse_settings = XhttpReuseSettingsDto{}, .download_settings = XhttpDownloadSettingsDto{}}},
      // Unknown keys are dropped unread, tags and all.
      Case{yaml("{extra: !t x, path: /}"), XhttpOptionsDto{.path = "/"}},
      Case{yaml("[]"), std::nullopt, "invalid type: sequence, expected struct XhttpOptionsDto"},
      Case{yaml("{headers: [a]}"), std::nullopt, "invalid type: sequence, expected a map"},
      Case{yaml("{headers: {x: 5}}"), std::nullopt, "invalid type: integer `5`, expected a string"},
      Case{yaml("{no-grpc-header: 'true'}"), std::nullopt, "expected type 'bool', got unconvertible type 'string'"},
      Case{yaml("{sc-max-each-post-bytes: x}"), std::nullopt,
           "cannot parse as int: invalid syntax: invalid digit found in string"},
      Case{yaml("{mode: [a]}"), std::nullopt, "expected type 'string', got unconvertible type 'slice'"},
      Case{yaml("{download-settings: x}"), std::nullopt,
           "invalid type: string \"x\", expected struct XhttpDownloadSettingsDto"},
      Case{yaml("{reuse-settings: 5}"), std::nullopt,
           "invalid type: integer `5`, expected struct XhttpReuseSettingsDto"},
      Case{yaml("{mode: a, !t mode: b}"), std::nullopt, "duplicate field `mode`"},
  };
  block_test::check_block_cases<XhttpOptionsDto>("xhttp-opts", cases);
}

// Every download key is unset unless written; a null written sets it to
// the null's value. Of the TLS material only the writing counts.
TEST(XhttpDownloadBlock, SetOnlyWhereWritten) {
  using Case = block_test::BlockCase<XhttpDownloadSettingsDto>;
  // The fields have to tell "not written" from "written as null", so a null scalar arrives as "",
  // 0 or false and not as nullopt. The five TLS keys become flags for having been written:
  // `fingerprint: false` and `certificate: ''` both give true, a null gives nothing, and a value
  // of the wrong shape such as `[x]` is no error. A port has to fit 16 bits, so 70000, above
  // 65535, fails instead of wrapping.
  const std::array cases = {
      Case{yaml("~"), std::nullopt},
      Case{yaml("{}"), XhttpDownloadSettingsDto{}},
      Case{block_test::tagged_null(), XhttpDownloadSettingsDto{}},
      Case{yaml("{path: ~, host: ~, no-grpc-header: ~, x-padding-bytes: ~, sc-max-each-post-bytes: ~, server: ~,"
                " port: ~, tls: ~, skip-cert-verify: ~, servername: ~}"),
           XhttpDownloadSettingsDto{.path = "",
                                    .host = "",
                                    .no_grpc_header = false,
                                    .x_padding_bytes = "",
                                    .sc_max_each_post_bytes = 0,
                                    .server = "",
                                    .port = 0,
                                    .tls = false,
                                    .skip_cert_verify = false,
                                    .servername = ""}},
      Case{yaml("{server: d.example, Port: '8443', tls: 1, x-padding-bytes: 7, servername: 5}"),
           XhttpDownloadSettingsDto{
               .x_padding_bytes = "7", .server = "d.example", .port = 8443, .tls = true, .servername = "5"}},
      // Null leaves the headers, the lists and the blocks unset; a tagged
      // null is an empty map or block.
      Case{yaml("{headers: ~, alpn: ~, reality-opts: ~, reuse-settings: ~}"), XhttpDownloadSettingsDto{}},
      Case{block_test::map_of("headers", block_test::tagged_null()), XhttpDownloadSettingsDto{.headers = TextMap{}}},
      Case{yaml("{alpn: [], reality-opts: {public-key: k}, reuse-settings: {max-connections: 2}}"),
           XhttpDownloadSettingsDto{.alpn = std::vector<std::string>{},
                                    .reality_opts = RealityOptionsDto{.public_key = "k"},
                                    .reuse_settings = XhttpReuseSettingsDto{.max_connections = "2"}}},
      Case{yaml("{certificate: '', ech-opts: {}, fingerprint: false, client-fingerprint: 0, private-key: [x]}"),
           XhttpDownloadSettingsDto{.ech_opts = true,
                                    .fingerprint = true,
                                    .client_fingerprint = true,
                                    .certificate = true,
                                    .private_key = true}},
      Case{yaml("{certificate: ~, ech-opts: ~, fingerprint: ~, client-fingerprint: ~, private-key: ~}"),
           XhttpDownloadSettingsDto{}},
      // The download side has no mode of its own.
      Case{yaml("{mode: stream-one, other: !t x}"), XhttpDownloadSettingsDto{}},
      Case{yaml("{port: 70000}"), std::nullopt, "value out of range for uint16: 70000"},
      Case{yaml("{headers: {a: 1}}"), std::nullopt, "invalid type: integer `1`, expected a string"},
      Case{yaml("{headers: a}"), std::nullopt, "invalid type: string \"a\", expected a map"},
      Case{yaml("{reuse-settings: []}"), std::nullopt, "invalid type: sequence, expected struct XhttpReuseSettingsDto"},
      Case{yaml("{reality-opts: 1}"), std::nullopt, "invalid type: integer `1`, expected struct RealityOptionsDto"},
      Case{yaml("[]"), std::nullopt, "invalid type: sequence, expected struct XhttpDownloadSettingsDto"},
  };
  block_test::check_block_cases<XhttpDownloadSettingsDto>("download-settings", cases);
}

// The block keeps each limit as the text it was given, spaces included. Whether that text is a
// range is settled later by resolve_xhttp_reuse_limits, so a malformed range does not fail at this
// stage.
TEST(XhttpReuseBlock, RangesKeptAsTexts) {
  using Case = block_test::BlockCase<XhttpReuseSettingsDto>;
  // Numbers are turned into text on the way in: 8 becomes "8", and the float 1.5 becomes
  // "1.5E+00", not the digits as typed. A bool has no text form and is refused.
  const std::array cases = {
      Case{yaml("~"), std::nullopt},
      Case{yaml("{}"), XhttpReuseSettingsDto{}},
      Case{yaml("{max-connections: 16-32, Max_Concurrency: 8, c-max-reuse-times: ~, h-max-request-times: ' 1 - 2 ',"
                " h-max-reusable-secs: 1.5}"),
           XhttpReuseSettingsDto{.max_connections = "16-32",
                                 .max_concurrency = "8",
                                 .h_max_request_times = " 1 - 2 ",
                                 .h_max_reusable_secs = "1.5E+00"}},
      Case{yaml("{max-connections: true}"), std::nullopt, "expected type 'string', got unconvertible type 'bool'"},
      Case{yaml("true"), std::nullopt, "invalid type: boolean `true`, expected struct XhttpReuseSettingsDto"},
  };
  block_test::check_block_cases<XhttpReuseSettingsDto>("reuse-settings", cases);
}

// The text is cut at each '-', the pieces are trimmed, and each has to be one signed decimal: " 3
// - 7 " gives " 3 " and " 7 ", so 3 and 7. One piece serves as both bounds, and three pieces are
// refused. Since '-' separates, a negative number cannot be written, though a leading '+' is
// accepted.
TEST(XhttpRangeText, OneOrTwoSignedDecimals) {
  struct Case {
    std::string_view text;
    std::optional<XhttpRange> want;
  };
  // Trimming reaches the ends of a piece and not its inside, so "1 2" fails. "+-5" fails because
  // its first piece is a sign without digits. The largest 64-bit value is read as it is, and one
  // more gives nullopt, not a clamped number.
  const Case cases[] = {
      {"5", XhttpRange{5, 5}},
      {"0-0", XhttpRange{0, 0}},
      {"16-32", XhttpRange{16, 32}},
      {" 3 - 7 ", XhttpRange{3, 7}},
      {"\t100-1000\n", XhttpRange{100, 1000}},
      {"\u3000"
       "7\u00a0",
       XhttpRange{7, 7}},  // Unicode white space
      {"+5-+6", XhttpRange{5, 6}},
      {"10-5", XhttpRange{10, 5}},  // read; its bounds are judged when drawn
      {"9223372036854775807",
       XhttpRange{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-5", std::nullopt},  // '-' cuts: an empty piece and 5
      {"1-", std::nullopt},
      {"1-2-3", std::nullopt},
      {"a-b", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  // The quotes keep blank and white-space texts visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(parse_xhttp_range(c.text), c.want) << '"' << c.text << '"';
}

// Answers every draw with the largest value it may and keeps what it was
// asked.
class HighestRand final : public rt::RuntimeRand {
 public:
  std::string debug() const override { return "HighestRand"; }
  // Leaves the buffer as it was. The values expected below come from intn and next_u64.
  void fill_bytes(base::ByteSpan) override {}
  // Answers n - 1, the top of the half-open span from 0 to n. For 16-32 the draw asks for 17
  // values, gets 16, and 16 + 16 lands on the upper bound, so an off-by-one in the span shows in
  // the result.
  std::int64_t intn(std::int64_t n) override {
    asked.push_back(n);
    return n - 1;
  }
  // Serves spans too wide for intn's signed argument. Counting the calls lets a test tell which of
  // the two sources was used.
  std::uint64_t next_u64() override {
    ++words;
    return std::numeric_limits<std::uint64_t>::max();
  }
  double next_f64() override { return 0; }

  // The arguments of intn in call order, so a test can check how many draws were made and in what
  // sequence.
  std::vector<std::int64_t> asked;
  int words = 0;
};

// The checks run before any randomness is spent: a missing range is a Parse error, and a negative
// or reversed one is a Bounds error. Equal bounds are returned without a draw. Otherwise the
// result is the lower bound plus one draw over upper - lower + 1 values.
TEST(XhttpRangeDraw, BoundsThenOneDraw) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::optional<XhttpRange> range;
    std::expected<std::int64_t, XhttpRangeError> want;
    // The spans intn should have been asked for; empty where the answer is settled without a draw.
    std::vector<std::int64_t> asked;
  };
  // The -1 is set directly because no text parses to it. The last row is the widest span intn can
  // take: 1 to kMax holds kMax values, and 1 + (kMax - 1) is kMax again.
  const Case cases[] = {
      {std::nullopt, std::unexpected(XhttpRangeError::Parse), {}},
      {XhttpRange{-1, 5}, std::unexpected(XhttpRangeError::Bounds), {}},
      {XhttpRange{32, 16}, std::unexpected(XhttpRangeError::Bounds), {}},
      {XhttpRange{8, 8}, 8, {}},
      {XhttpRange{0, 0}, 0, {}},
      {XhttpRange{16, 32}, 32, {17}},
      {XhttpRange{1, kMax}, kMax, {kMax}},
  };
  for (const auto& c : cases) {
    // A fresh source for each row, so `asked` holds that row's draws alone.
    HighestRand rand;
    EXPECT_EQ(draw_from_range(c.range, rand), c.want);
    EXPECT_EQ(rand.asked, c.asked);
  }
  // One value more than a draw can be asked for.
  HighestRand rand;
  // From 0 to kMax there are kMax + 1 values, a count that would overflow the signed argument of
  // intn. One 64-bit word is drawn in its place, and a word of all ones comes out as kMax.
  EXPECT_EQ(draw_from_range(XhttpRange{0, kMax}, rand), kMax);
  EXPECT_TRUE(rand.asked.empty());
  EXPECT_EQ(rand.words, 1);
}

// Empty and blank texts leave their limit at its default and use no draw, and neither does the
// single value " 8 ". That leaves two draws, 17 values for 16-32 and then 601 for 0-600, in the
// order the fields stand in the block.
TEST(XhttpReuseLimits, EachDrawnOnceInOrder) {
  HighestRand rand;
  const auto limits = resolve_xhttp_reuse_limits(XhttpReuseSettingsDto{.max_connections = "",
                                                                       .max_concurrency = "16-32",
                                                                       .c_max_reuse_times = " 8 ",
                                                                       .h_max_request_times = "  ",
                                                                       .h_max_reusable_secs = "0-600"},
                                                 rand);
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(limits.has_value()) << limits.error().message();
  EXPECT_EQ(*limits, (XhttpReuseLimits{.max_concurrency = 32, .c_max_reuse_times = 8, .h_max_reusable_secs = 600}));
  EXPECT_EQ(rand.asked, (std::vector<std::int64_t>{17, 601}));

  struct Case {
    XhttpReuseSettingsDto block;
    std::string error;
  };
  // The message names the group before the kind of error: the connection and concurrency limits
  // belong to the manager, the reuse and lifetime limits to the entry. "-1" is a Parse error and
  // not a Bounds error, because the '-' leaves an empty first piece, while "32-16" parses and then
  // fails on its order.
  const Case cases[] = {
      {{.max_concurrency = "32-16"}, "xhttp reuse-settings: xhttp reuse manager config: Bounds"},
      {{.max_connections = "a"}, "xhttp reuse-settings: xhttp reuse manager config: Parse"},
      {{.max_connections = "-1"}, "xhttp reuse-settings: xhttp reuse manager config: Parse"},
      {{.c_max_reuse_times = "x"}, "xhttp reuse-settings: xhttp reuse entry config: Parse"},
      {{.h_max_reusable_secs = "9-1"}, "xhttp reuse-settings: xhttp reuse entry config: Bounds"},
      // The manager's limits come first.
      {{.max_concurrency = "2-1", .c_max_reuse_times = "x"},
       "xhttp reuse-settings: xhttp reuse manager config: Bounds"},
  };
  for (const auto& c : cases) {
    HighestRand r;
    const auto got = resolve_xhttp_reuse_limits(c.block, r);
    // error() may be read only when there is no value, so a row that resolves ends the test here.
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vexa::outbound::options
