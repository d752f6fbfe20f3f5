// The TrustTunnel test server against requests made with python3-h2, an
// HTTP/2 implementation apart from the server's: CONNECT relays to a TCP
// echo, the verdicts on faulty requests, `_udp2` frames to a UDP echo and
// back, and the counters and connection controls the pool tests read.
#include "support/trusttunnel_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/wire.hpp"
#include "support/hex.hpp"
#include "support/loopback_server.hpp"
#include "support/refusing_port.hpp"
#include "support/script_peer.hpp"
#include "support/tls_certs.hpp"
#include "support/udp_echo.hpp"

namespace vexa::testing {
namespace {

// SetUp's import check and client_argv both use this path, so the interpreter that was checked for
// h2 is the one that runs the client.
constexpr const char* kPython = "/usr/bin/python3";
using Fields = std::vector<std::pair<std::string, std::string>>;

// Tests fill this by position and often stop early, so the order of the members and their defaults
// matter: `{c.fields}` alone sends no body, waits for none and leaves the stream open.
struct StreamPlan {
  Fields fields;
  std::vector<std::uint8_t> send{};
  std::size_t expect = 0;  // body bytes to wait for after a 200
  bool end = false;        // END_STREAM after `send`
};

// parse_run fills this by position from the last four fields of a "stream" line, so reordering the
// members means changing that line too.
struct StreamSeen {
  int status = 0;
  std::vector<std::uint8_t> body;
  std::string reset;  // the RST_STREAM code, "-" for none
  bool ended = false;
};

struct ClientRun {
  std::string max_streams;
  std::vector<StreamSeen> streams;
  std::string goaway;  // "<last stream id> <code>", empty when none came
  // What came back for the plan's `after_goaway` bytes; empty when the client reported nothing for
  // them.
  std::vector<std::uint8_t> after;
  bool closed = false;
};

// A JSON string literal. Only quotes and backslashes are escaped, so `a"b` becomes `"a\"b"`;
// control characters pass through unchanged and must not be in the input.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Two lowercase digits a byte, high half first: 0x2f gives "2f". It carries binary bodies through
// the JSON plan and makes mismatched frames readable in a failure.
std::string hex_text(const std::vector<std::uint8_t>& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t x : b) {
    out += digits[x >> 4];
    out += digits[x & 15];
  }
  return out;
}

// Builds the client's whole input as one JSON object. Field lists become arrays of [name, value]
// pairs rather than objects, which keeps their order and lets a name occur twice, as the faulty
// requests need.
std::string plan_json(std::uint16_t port, const std::vector<StreamPlan>& streams, bool hold,
                      const std::vector<std::uint8_t>& after) {
  std::string out = "{\"port\":" + std::to_string(port) + ",\"hold\":" + (hold ? "1" : "0") +
                    ",\"after_goaway\":" + quoted(hex_text(after)) + ",\"streams\":[";
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto& s = streams[i];
    out += i ? ",{" : "{";
    out += "\"headers\":[";
    for (std::size_t f = 0; f < s.fields.size(); ++f)
      out += (f ? ",[" : "[") + quoted(s.fields[f].first) + "," + quoted(s.fields[f].second) + "]";
    out += "],\"send\":" + quoted(hex_text(s.send)) + ",\"expect\":" + std::to_string(s.expect) +
           ",\"end\":" + (s.end ? "true" : "false") + "}";
  }
  return out + "]}";
}

// Reads the client's report, one tab-separated record a line with its kind first. Lines of another
// kind or with the wrong number of fields are passed over, so a missing record shows up as a
// default value or a short `streams`, which is why tests assert the size before indexing.
ClientRun parse_run(const std::string& out) {
  ClientRun run;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) f.push_back(field);
    if (f.empty()) continue;
    if (f[0] == "settings" && f.size() == 2) run.max_streams = f[1];
    // f[1] is not used; streams are kept in the order reported. An empty body still counts as a
    // field because more fields follow it, so the count stays six.
    if (f[0] == "stream" && f.size() == 6) run.streams.push_back({std::stoi(f[2]), hex(f[3]), f[4], f[5] == "1"});
    if (f[0] == "goaway" && f.size() == 3) run.goaway = f[1] + " " + f[2];
    // getline yields no field after a trailing tab, so an "after" line with no bytes splits into
    // one field, not two.
    if (f[0] == "after") run.after = hex(f.size() > 1 ? f[1] : "");
    if (f[0] == "closed") run.closed = true;
  }
  return run;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A client-to-server datagram frame, field by field.
std::vector<std::uint8_t> client_frame(std::uint16_t port, std::string_view payload, std::string_view app = "pelzan",
                                       std::uint8_t source_last = 0) {
  base::Bytes out;
  base::WireWriter w(out);
  // The length counts what follows it, not its own four bytes. For "pelzan" and "ping" that is 37
  // + 6 + 4 = 47, in a frame of 51 bytes.
  w.be32(static_cast<std::uint32_t>(16 + 2 + 16 + 2 + 1 + app.size() + payload.size()));
  w.bytes(hex("00000000 00000000 00000000 000000")).u8(source_last).be16(0);
  // The IPv4 destination sits in the last four of the 16 address bytes, behind twelve zeros:
  // 7f000001 is 127.0.0.1.
  w.bytes(hex("00000000 00000000 00000000 7f000001")).be16(port);
  // The name's length has one byte, so `app` may be at most 255 bytes long. The payload has no
  // length of its own; it is whatever the frame length leaves over.
  w.u8(static_cast<std::uint8_t>(app.size())).bytes(app).bytes(payload);
  return out;
}

// GoogleTest makes a new fixture for each test, so certificates and echo are not shared between
// tests. The servers from `start` are locals of the test bodies and are gone before the members
// they use.
class TrustTunnelServerTest : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, so `start` can dereference `certs_` without a
  // check.
  void SetUp() override {
    if (run_command({kPython, "-c", "import h2"}).status != 0) GTEST_SKIP() << "python3-h2 not available";
    certs_ = TestCerts::make();
    if (!certs_) GTEST_SKIP() << "no openssl";
  }
  // The user and password given here must agree with the proxy-authorization value in connect_to,
  // or every request built there would be refused with 407.
  std::unique_ptr<TrustTunnelServer> start(std::uint32_t max_concurrent_streams = 0) {
    return std::make_unique<TrustTunnelServer>(
        TrustTunnelServerOptions{certs_->cert(), certs_->key(), "u", "p", max_concurrent_streams});
  }
  static std::vector<std::string> client_argv() {
    return {kPython, std::string(VEXA_TEST_SUPPORT_DIR) + "/trusttunnel_client.py"};
  }
  // Runs one client process to its end, which makes one connection with all of `streams` on it. A
  // failed exit is reported with the client's stderr but does not stop the test, so its output is
  // still parsed.
  ClientRun run(const TrustTunnelServer& server, const std::vector<StreamPlan>& streams) const {
    const CommandResult r =
        run_command(client_argv(), std::chrono::seconds(90), plan_json(server.port(), streams, false, {}));
    EXPECT_EQ(r.status, 0) << r.err;
    return parse_run(r.out);
  }
  // A request without faults, in the order the server wants: pseudo-headers first, then regular
  // fields. The faulty cases are variations of this list.
  static Fields connect_to(const std::string& authority, std::string agent = "linux pelzan/1.10.0") {
    return {{":method", "CONNECT"},
            {":authority", authority},
            {"user-agent", std::move(agent)},
            {"proxy-authorization", "Basic dTpw"}};
  }
  static std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

  std::unique_ptr<TestCerts> certs_;
  Server echo_{echo_bytes};
};

TEST_F(TrustTunnelServerTest, ConnectRelaysBytesBothWaysAndEndsTheTargetsInput) {
  // Answers, once the client's side has ended, how many bytes came.
  Server counter([](int fd) { write_all(fd, std::to_string(read_n(fd, 1 << 20).size())); });
  auto server = start();
  // The first stream is left open and is done after five echoed bytes. The second ends its input,
  // without which `counter` would go on reading; its reply is far shorter than 100 bytes, so that
  // wait can only finish with the end of the stream.
  const auto seen = run(*server, {{connect_to(loopback(echo_.port())), bytes_of("hello"), 5},
                                  {connect_to(loopback(counter.port())), bytes_of("abc"), 100, true}});
  ASSERT_EQ(seen.streams.size(), 2u);
  EXPECT_EQ(seen.streams[0].status, 200);
  EXPECT_EQ(seen.streams[0].body, bytes_of("hello"));
  EXPECT_EQ(seen.streams[1].status, 200);
  // The count as decimal text: three bytes of "abc" reached the target before its input ended.
  EXPECT_EQ(seen.streams[1].body, bytes_of("3"));
  EXPECT_TRUE(seen.streams[1].ended) << "the target's end ends the stream";

  EXPECT_TRUE(server->problems().empty()) << ::testing::PrintToString(server->problems());
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].authority, loopback(echo_.port()));
  EXPECT_EQ(requests[0].user_agent, "linux pelzan/1.10.0");
  EXPECT_EQ(requests[0].credentials, TrustTunnelCredentials::Good);
  // Names only, in the order in which the client sent them.
  EXPECT_EQ(requests[0].fields,
            (std::vector<std::string>{":method", ":authority", "user-agent", "proxy-authorization"}));
  EXPECT_EQ(requests[0].status, 200);
}

// More than the windows of both sides hold, each way at once: the server
// gives window back only as its target takes the bytes.
TEST_F(TrustTunnelServerTest, ConnectRelaysMoreThanAWindow) {
  auto server = start();
  // 2,097,157 bytes; the odd 5 keeps the transfer from ending on a round block size. Both streams
  // share one connection, so they also compete for its window.
  const auto big = pattern_bytes(2 * 1024 * 1024 + 5, 1, 7);
  const auto seen = run(*server, {{connect_to(loopback(echo_.port())), big, big.size()},
                                  {connect_to(loopback(echo_.port())), big, big.size()}});
  ASSERT_EQ(seen.streams.size(), 2u);
  // Compared as a bool, so a mismatch prints just the length received, which tells a stalled relay
  // from corrupted data.
  EXPECT_TRUE(seen.streams[0].body == big) << seen.streams[0].body.size();
  EXPECT_TRUE(seen.streams[1].body == big) << seen.streams[1].body.size();
}

// Each faulty request on a stream of one connection: the answer, and the
// problem the server recorded.
TEST_F(TrustTunnelServerTest, RecordsWhatIsWrongWithARequest) {
  RefusingPort refusing;
  const std::string echo = loopback(echo_.port());
  // `status` is what both the client saw and the server recorded. A problem together with status
  // 200 is a fault that the server notes while still relaying.
  struct Case {
    const char* name;
    Fields fields;
    int status;
    const char* problem;  // empty: none expected
  };
  Fields extra = connect_to(echo);
  extra.emplace_back("x-extra", "1");
  Fields twice = connect_to(echo);
  twice.emplace_back("user-agent", "again");
  // Position matters: case i goes out on stream 2i + 1, and the check of wrong credentials at the
  // end uses index 2. Add new cases at the end.
  const std::vector<Case> cases{
      {"good", connect_to(echo), 200, ""},
      {"no credentials",
       {{":method", "CONNECT"}, {":authority", echo}, {"user-agent", "linux pelzan/1.10.0"}},
       407,
       "no proxy-authorization"},
      {"wrong password",
       {{":method", "CONNECT"},
        {":authority", echo},
        {"user-agent", "linux pelzan/1.10.0"},
        {"proxy-authorization", "Basic dTpx"}},
       407,
       "proxy-authorization: wrong credentials"},
      {"not CONNECT",
       {{":method", "GET"},
        {":scheme", "https"},
        {":path", "/"},
        {":authority", echo},
        {"user-agent", "linux pelzan/1.10.0"},
        {"proxy-authorization", "Basic dTpw"}},
       405,
       "method \"GET\", not CONNECT"},
      {"another field", extra, 200, "unexpected field x-extra"},
      {"a field twice", twice, 200, "field user-agent twice"},
      {"pseudo-header late",
       {{":method", "CONNECT"},
        {"user-agent", "linux pelzan/1.10.0"},
        {":authority", echo},
        {"proxy-authorization", "Basic dTpw"}},
       200,
       "pseudo-header :authority after a regular field"},
      {"user agent", connect_to(echo, "curl"), 200, "user-agent \"curl\", not \"linux pelzan/1.10.0\""},
      {"not loopback", connect_to("192.0.2.1:80"), 403, "target not on loopback: 192.0.2.1:80"},
      {"no port", connect_to("127.0.0.1"), 400, "authority \"127.0.0.1\" is no host:port"},
      {"IPv6 without brackets", connect_to("::1:80"), 400, "authority \"::1:80\": IPv6 without brackets"},
      {"a name", connect_to("example.com:443"), 403, "target not on loopback: example.com:443"},
      {"target refuses", connect_to(loopback(refusing.port())), 502, "target refused"},
  };
  auto server = start();
  std::vector<StreamPlan> plan;
  // Fields alone: no body, nothing to wait for and no END_STREAM, so the answer to the headers is
  // all that is tested.
  for (const auto& c : cases) plan.push_back({c.fields});
  const auto seen = run(*server, plan);
  ASSERT_EQ(seen.streams.size(), cases.size());
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(seen.streams[i].status, cases[i].status);
    if (cases[i].status != 200) {
      EXPECT_TRUE(seen.streams[i].body.empty());
    }
    // Client streams in HTTP/2 have odd ids from 1 up, so case 0 is stream 1 and case 3 is stream
    // 7. Looking up by id ties each record to its case.
    const auto& r = *std::find_if(requests.begin(), requests.end(),
                                  [&](const auto& q) { return q.stream == static_cast<std::int32_t>(2 * i + 1); });
    EXPECT_EQ(r.status, cases[i].status);
    const std::string want = cases[i].problem;
    // A case without a problem must have none at all. Otherwise one recorded problem has to begin
    // with the expected text, and further ones are tolerated.
    if (want.empty()) {
      EXPECT_TRUE(r.problems.empty()) << ::testing::PrintToString(r.problems);
    } else {
      EXPECT_TRUE(std::any_of(r.problems.begin(), r.problems.end(), [&](const std::string& p) {
        return p.starts_with(want);
      })) << ::testing::PrintToString(r.problems);
    }
  }
  EXPECT_EQ(requests[2].credentials, TrustTunnelCredentials::Wrong);
}

TEST_F(TrustTunnelServerTest, Udp2FramesReachTheEchoAndComeBackWithTheirSource) {
  UdpEchoPeer udp_echo;
  auto server = start();
  auto frames = client_frame(udp_echo.port(), "ping");
  // An empty datagram is valid UDP and must make the round trip too. Both frames go out in one
  // body, so the server has to split them by their lengths.
  const auto second = client_frame(udp_echo.port(), "");
  frames.insert(frames.end(), second.begin(), second.end());
  const std::string expected_head = "0000000000000000000000007f000001";
  // Each server frame is 4 length bytes and a 36-byte head before its payload: 40 + 4 for "ping"
  // and 40 for the empty one, 84 in all.
  const auto seen = run(*server, {{connect_to("_udp2", "linux _udp2"), frames, 40 + 4 + 40}});
  ASSERT_EQ(seen.streams.size(), 1u);
  EXPECT_EQ(seen.streams[0].status, 200);
  // Two server frames: length 36 + n, the echo as source, a zero
  // destination, the payload.
  base::Bytes want;
  base::WireWriter w(want);
  for (const std::string_view payload : {std::string_view("ping"), std::string_view()}) {
    w.be32(static_cast<std::uint32_t>(36 + payload.size())).bytes(hex(expected_head)).be16(udp_echo.port());
    // The 18 zeros are a 16-byte address and a 2-byte port.
    w.bytes(base::Bytes(18, 0)).bytes(payload);
  }
  EXPECT_EQ(hex_text(seen.streams[0].body), hex_text(want));

  EXPECT_TRUE(server->problems().empty()) << ::testing::PrintToString(server->problems());
  const auto packets = server->udp_packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].destination, loopback(udp_echo.port()));
  EXPECT_EQ(packets[0].payload, 4u);
  const auto sent = client_frame(udp_echo.port(), "ping");
  // The recorded head is everything before the payload, the length field included: 51 - 4 = 47
  // bytes here.
  EXPECT_EQ(packets[0].head, std::vector<std::uint8_t>(sent.begin(), sent.end() - 4));
  EXPECT_EQ(packets[1].payload, 0u);
}

// Frames the server cannot read reset their stream; readable ones with
// wrong fields are relayed and recorded.
TEST_F(TrustTunnelServerTest, Udp2FramingFaults) {
  UdpEchoPeer udp_echo;
  auto server = start();
  const Fields udp = connect_to("_udp2", "linux _udp2");
  // 0x24 is 36, and 36 zero bytes follow, so the frame is complete. It is still one byte short of
  // the 37 that addresses, ports and name length take up even with an empty name.
  auto short_frame = hex("00000024");
  short_frame.resize(4 + 36);
  // The second frame has to be refused on its length alone, since only one byte follows it. The
  // third is well formed but has two wrong fields, so it comes back as 40 + 1 bytes and leaves two
  // problems.
  const auto seen = run(*server, {{udp, short_frame, 0},
                                  {udp, hex("ffffffff 00"), 0},
                                  {udp, client_frame(udp_echo.port(), "x", "other", 2), 40 + 1}});
  ASSERT_EQ(seen.streams.size(), 3u);
  // Code 1 is PROTOCOL_ERROR in HTTP/2. The faults stay within their streams: stream 5 on the same
  // connection still works.
  EXPECT_EQ(seen.streams[0].reset, "1");
  EXPECT_EQ(seen.streams[1].reset, "1");
  EXPECT_EQ(seen.streams[2].reset, "-");
  EXPECT_EQ(seen.streams[2].body.size(), 41u);
  const auto problems = server->problems();
  // Whole texts this time, with the stream id in front, as the server-wide list gives them.
  for (const char* want :
       {"stream 1: udp frame length 36 too short", "stream 3: udp frame length 4294967295 too long",
        "stream 5: udp source 0.0.0.2:0, not zero", "stream 5: udp application \"other\", not \"pelzan\""}) {
    EXPECT_NE(std::find(problems.begin(), problems.end(), want), problems.end())
        << want << " in " << ::testing::PrintToString(problems);
  }
}

TEST_F(TrustTunnelServerTest, CountsConnectionsAndStreamsAndAnnouncesItsCap) {
  auto server = start(2);
  // No END_STREAM, so the first stream is still open when the second starts; that gives the peak
  // of 2 checked below.
  const StreamPlan one{connect_to(loopback(echo_.port())), bytes_of("a"), 1};
  const auto first = run(*server, {one, one});
  EXPECT_EQ(first.max_streams, "2");
  ASSERT_EQ(first.streams.size(), 2u);
  EXPECT_EQ(first.streams[1].body, bytes_of("a"));
  // A new client process, hence a second connection with counters of its own.
  run(*server, {one});
  // The client may exit before the server has noticed the disconnect, so wait for the streams to
  // close before reading the counters.
  EXPECT_TRUE(eventually([&] { return server->open_streams() == 0; }));
  const auto connections = server->connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].streams, 2u);
  EXPECT_EQ(connections[0].peak, 2u);
  EXPECT_EQ(connections[1].streams, 1u);
  EXPECT_TRUE(connections[0].ended);
  EXPECT_EQ(server->peak_open_streams(), 2u);
  EXPECT_TRUE(server->problems().empty()) << ::testing::PrintToString(server->problems());
}

// GOAWAY leaves the open stream working; the connection ends with it. A
// closed connection ends at once.
TEST_F(TrustTunnelServerTest, GoawayAndCloseOnDemand) {
  TempDir dir;
  for (const bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "goaway" : "close");
    // A new server each round, so that index 0 below is this round's only connection.
    auto server = start();
    // One output file a round: a "ready" left over from the first round would otherwise end the
    // second round's wait too early.
    const std::string out = dir.file(graceful ? "goaway" : "close");
    const std::string plan = dir.file("plan");
    write_file(plan, plan_json(server->port(), {{connect_to(loopback(echo_.port())), bytes_of("a"), 1}}, true,
                               bytes_of("later")));
    // Started in the background, unlike in `run`, because the test has to act on the connection
    // while the client holds it open.
    ChildProcess client(client_argv(), out, {}, plan);
    // Until the client says it is ready there may be no connection 0 to act on.
    ASSERT_TRUE(eventually([&] { return read_file(out).starts_with("ready"); }));
    graceful ? server->goaway(0) : server->close(0);
    ASSERT_TRUE(client.wait(std::chrono::seconds(60)).has_value());
    const auto seen = parse_run(read_file(out));
    EXPECT_TRUE(seen.closed);
    // Last stream 1 with code 0, a shutdown without error that still covers the open stream. A
    // plain close sends no GOAWAY.
    EXPECT_EQ(seen.goaway, graceful ? "1 0" : "");
    // "later" is echoed only if the stream outlived the GOAWAY; after a close nothing can come
    // back.
    EXPECT_EQ(seen.after, graceful ? bytes_of("later") : std::vector<std::uint8_t>{});
    EXPECT_TRUE(server->connections()[0].ended);
  }
}

}  // namespace
}  // namespace vexa::testing
