// The relay that answers raw queries through the handler chain, and the
// dns outbound that hands its streams and packets to it.
#include "dns/tun_relay.hpp"

#include <gtest/gtest.h>

#include "dns/udp_tcp_client.hpp"
#include "outbound/dns/dns_outbound.hpp"
#include "scripted_upstream.hpp"
#include "support/test_runtime.hpp"

namespace vexa::dns {
namespace {

using test::query;

// Ten A records for any name; "silent.test" never answers, "fail.test"
// fails.
RelayServe ten_answers(io::Runtime& runtime) {
  // The closure keeps a reference to the runtime, so the runtime must outlive every copy of it.
  return [&runtime](Message q) -> io::Task<DnsResult<Message>> {
    // This has to come first, because the checks below read the first question.
    if (q.questions.empty()) co_return fail_with(base::BaseError::message("at least one question is required"));
    // An hour is far beyond the 300 ms that RelayTest grants, so there the relay's own limit ends
    // the wait.
    if (q.questions[0].name == "silent.test.") co_await runtime.sleep(std::chrono::hours(1));
    if (q.questions[0].name == "fail.test.") co_return fail_with(base::BaseError::message("no"));
    Message r = make_reply(q, rcode::kNoError);
    for (std::uint8_t i = 1; i <= 10; ++i)
      r.answers.push_back(make_a(q.questions[0].name, 60, base::IpAddr::v4(192, 0, 2, i)));
    // The query's OPT record is copied to the reply, so the tests can see whether trimming keeps
    // it.
    if (const auto e = find_edns(q)) set_edns(r, *e);
    co_return r;
  };
}

TEST(TrimResponse, KeepsARecordPrefixAcrossSections) {
  // Four ordinary records in three sections, plus an OPT that stands outside the count.
  Message m = query("a.test.", rr::kA, 0x3131);
  m.answers = {make_a("a.", 1, {}), make_a("b.", 1, {})};
  m.authority = {make_a("c.", 1, {})};
  m.additional = {make_a("d.", 1, {})};
  set_edns(m, Edns{});
  struct Case {
    std::size_t k;
    std::size_t answers, authority, additional;  // additional counts OPT
    bool tc;
  };
  // Records are kept from the front, answers first, then authority, then additional. With k = 3
  // that is two answers and one authority record, leaving only the OPT in additional, and TC is
  // set. With k = 4 or more nothing is lost and TC stays clear.
  const Case cases[] = {
      {0, 0, 0, 1, true}, {1, 1, 0, 1, true}, {3, 2, 1, 1, true}, {4, 2, 1, 2, false}, {9, 2, 1, 2, false}};
  for (const auto& c : cases) {
    const auto t = trim_response(m, c.k);
    EXPECT_EQ(t.answers.size(), c.answers) << c.k;
    EXPECT_EQ(t.authority.size(), c.authority) << c.k;
    EXPECT_EQ(t.additional.size(), c.additional) << c.k;
    EXPECT_EQ(t.header.tc, c.tc) << c.k;
    EXPECT_TRUE(find_edns(t)) << c.k;
  }
  // A TC bit that was already set survives even when no record is dropped.
  m.header.tc = true;
  EXPECT_TRUE(trim_response(m, 9).header.tc);
}

class RelayTest : public ::testing::Test {
 protected:
  DnsResult<Bytes> run(Bytes query, std::uint32_t max_size) {
    // The lambda captures nothing. The handler and the query are parameters by value, so they live
    // in the coroutine's frame for as long as relay uses them.
    return t.run([](RelayServe serve, io::Runtime& rt, Bytes q, std::uint32_t max) -> io::Task<DnsResult<Bytes>> {
      co_return co_await relay(serve, rt, q, max, std::chrono::milliseconds(300));
    }(ten_answers(t.runtime()), t.runtime(), std::move(query), max_size));
  }
  testing::TestRuntime t;
};

TEST_F(RelayTest, AnswersFitTheLimit) {
  auto q = query("a.test.", rr::kA, 0x3131);
  set_edns(q, Edns{});
  // A limit of 0 means no limit: all ten answers come back and TC is clear.
  const auto whole = run(*encode_message(q), 0);
  ASSERT_TRUE(whole);
  const auto full = decode_message(*whole);
  EXPECT_EQ(full->answers.size(), 10u);
  EXPECT_FALSE(full->header.tc);
  // The limit is inclusive, so a response of exactly that size is returned byte for byte.
  EXPECT_EQ(*run(*encode_message(q), static_cast<std::uint32_t>(whole->size())), *whole);

  // One byte too few costs a whole record: nine answers remain, TC is set and the OPT is kept.
  const auto cut = run(*encode_message(q), static_cast<std::uint32_t>(whole->size() - 1));
  ASSERT_TRUE(cut);
  const auto trimmed = *decode_message(*cut);
  EXPECT_EQ(trimmed.answers.size(), 9u);
  EXPECT_TRUE(trimmed.header.tc);
  EXPECT_TRUE(find_edns(trimmed));
  EXPECT_LE(cut->size(), whole->size() - 1);

  // Not even the bare response fits: it comes back whole, without records.
  const auto bare = *decode_message(*run(*encode_message(q), 20));
  // The 12-byte header and the 12-byte question for a.test. already make 24 bytes, more than the
  // limit of 20.
  EXPECT_TRUE(bare.answers.empty());
  EXPECT_EQ(bare.questions, q.questions);
}

TEST_F(RelayTest, FailuresBecomeServfailOrNoAnswer) {
  // The first name runs into the relay's time limit and the second gets an error from the handler.
  // Both must end as a SERVFAIL reply with the query's own ID and question, so that the client can
  // match it.
  for (const char* name : {"silent.test.", "fail.test."}) {
    SCOPED_TRACE(name);
    const auto r = run(*encode_message(query(name, rr::kA, 0x3131)), 512);
    ASSERT_TRUE(r);
    const auto m = *decode_message(*r);
    EXPECT_EQ(m.header.rcode, rcode::kServFail);
    EXPECT_EQ(m.header.id, 0x3131);
    EXPECT_EQ(m.questions.at(0).name, name);
  }
  Message none;
  // A message without questions is still well formed, so the handler's error also turns into
  // SERVFAIL.
  none.header.id = 5;
  const auto r = run(*encode_message(none), 512);
  ASSERT_TRUE(r);
  EXPECT_EQ(decode_message(*r)->header.rcode, rcode::kServFail);
  // Three bytes are shorter than a DNS header, so there is no ID to reply to and the relay returns
  // an error instead.
  EXPECT_FALSE(run(Bytes{1, 2, 3}, 512));
}

class DnsOutboundTest : public ::testing::Test {
 protected:
  // The relay is global and its handler refers to this fixture's runtime. The destructor body runs
  // before the members are destroyed, so the relay is gone before the runtime is.
  ~DnsOutboundTest() override { outbound::dns::set_global_dns_relay(nullptr); }
  std::shared_ptr<outbound::dns::DnsOutbound> make() {
    // The relay must be set before create, which refuses to build an outbound without one.
    outbound::dns::set_global_dns_relay(
        std::make_shared<outbound::dns::HandlerDnsRelay>(ten_answers(t.runtime()), t.runtime_ptr()));
    return *outbound::dns::DnsOutbound::create(outbound::AdapterBase{.runtime = t.runtime_ptr(), .name = "dnsout"}, "");
  }
  testing::TestRuntime t;
};

TEST_F(DnsOutboundTest, RefusedWithoutARelay) {
  outbound::dns::set_global_dns_relay(nullptr);
  const auto r = outbound::dns::DnsOutbound::create(outbound::AdapterBase{.runtime = t.runtime_ptr()}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "dns: local DNS resolver not configured (set_global_dns_relay) [L-DNS-OUTBOUND-RELAY-WIRE-UP]");
}

// Puts a two-byte length, high byte first, before the message, as DNS over TCP does: 300 bytes
// would start with 0x01 0x2C.
Bytes framed(const Message& m) {
  const auto b = *encode_message(m);
  Bytes out{static_cast<std::uint8_t>(b.size() >> 8), static_cast<std::uint8_t>(b.size() & 0xFF)};
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Two framed queries, their answers' IDs, then one byte of a length and the
// end of the stream: -1 when the outbound closed without answering.
io::Task<std::vector<int>> two_queries_then_a_cut(std::shared_ptr<outbound::dns::DnsOutbound> out) {
  constant::Metadata md;  // named: a braced temporary argument of a coroutine trips g++ 12
  auto conn = co_await out->dial_context(md);
  // Both queries go out in one write, so the outbound has to split them by their length prefixes
  // and not by writes.
  Bytes both = framed(query("a.test.", rr::kA, 1));
  const Bytes second = framed(query("b.test.", rr::kA, 2));
  both.insert(both.end(), second.begin(), second.end());
  (void)co_await (*conn)->write(both);
  std::vector<int> ids;
  for (int i = 0; i < 2; ++i) {
    Bytes len(2);
    // Leaving the loop early makes the list of IDs too short, which the caller's comparison
    // reports.
    if (!co_await dns_read_exact(**conn, len)) break;
    Bytes body(static_cast<std::size_t>((len[0] << 8) | len[1]));
    if (!co_await dns_read_exact(**conn, body)) break;
    ids.push_back(decode_message(body)->header.id);
  }
  const Bytes one_byte(1, 0);
  (void)co_await (*conn)->write(one_byte);
  // Only the writing side is closed, so the read below can still see how the outbound reacts to
  // half a length prefix.
  if (auto* cw = (*conn)->as_close_write()) (void)co_await cw->close_write();
  Bytes rest(1);
  auto n = co_await (*conn)->read(rest);
  // End of stream and a read error both count as closed; 99 marks a byte that should not have
  // come.
  ids.push_back(n && *n > 0 ? 99 : -1);
  co_return ids;
}

TEST_F(DnsOutboundTest, StreamAnswersFramedQueriesInOrder) {
  auto out = make();
  EXPECT_EQ(out->adapter_type(), outbound::AdapterType::Dns);
  EXPECT_TRUE(out->support_udp());
  EXPECT_EQ(t.run(two_queries_then_a_cut(out)), (std::vector<int>{1, 2, -1}));
}

TEST_F(DnsOutboundTest, PacketsAreAnsweredToTheirDestination) {
  auto out = make();
  // Filled in by the coroutine and checked after it has finished.
  struct Seen {
    std::string source;
    std::size_t cut_len = 0;
    std::string oversized;
    std::string after_close;
    std::string filled;
  };
  const auto seen = t.run([](std::shared_ptr<outbound::dns::DnsOutbound> out) -> io::Task<Seen> {
    Seen s;
    constant::Metadata packet_md;
    auto conn = std::move(*co_await out->listen_packet_context(packet_md));
    const auto dest = base::SocksAddr::from_ip(base::IpAddr::v4(10, 0, 0, 53), 53);
    // 2049 bytes: dropped, the write still succeeds.
    auto big = co_await conn->write_packet(base::Buffer::from_bytes(Bytes(2049, 0)), dest);
    s.oversized = big ? "ok" : big.error().message();
    (void)co_await conn->write_packet(base::Buffer::from_bytes(*encode_message(query("a.test.", rr::kA, 0x3131))),
                                      dest);
    // Smaller than the reply, whose ten A records alone need at least 160 bytes, so the packet is
    // cut to 64.
    auto small = base::Buffer::with_size(64);
    auto from = co_await conn->read_packet(small);
    // The reply appears to come from the address the query was sent to, as a client expects of its
    // server.
    s.source = from ? from->to_string() : from.error().message();
    s.cut_len = small.len();
    struct NoResolver final : io::IpResolver {
      io::Task<std::optional<base::IpAddr>> lookup_ip(std::string) override { co_return std::nullopt; }
    } none;
    constant::Metadata md;
    md.host = "x.test";
    (void)co_await conn->resolve_udp(md, none);
    s.filled = constant::Metadata::ip_text(md.destination_ip);
    (void)conn->close();
    // After close, reading and writing must both fail with the same error.
    auto late = base::Buffer::with_size(512);
    auto r = co_await conn->read_packet(late);
    auto w =
        co_await conn->write_packet(base::Buffer::from_bytes(*encode_message(query("a.test.", rr::kA, 0x3131))), dest);
    s.after_close =
        (r ? std::string("read") : r.error().message()) + " / " + (w ? std::string("wrote") : w.error().message());
    co_return s;
  }(out));
  EXPECT_EQ(seen.oversized, "ok");
  EXPECT_EQ(seen.source, "10.0.0.53:53");
  EXPECT_EQ(seen.cut_len, 64u);
  EXPECT_EQ(seen.filled, "127.0.0.2");
  EXPECT_EQ(seen.after_close, "use of closed network connection / use of closed network connection");
}

}  // namespace
}  // namespace vexa::dns
