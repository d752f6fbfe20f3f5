/*
 * Drives the DNS cache from its key and TTL rules up to eviction. Hand-built records go into
 * messages, the messages into the cache, a clock moved by hand ages them, and what comes back is
 * compared by TTL or byte for byte. The TTL rules run on decoded messages and on wire bytes side
 * by side, since a difference between the two would change answers depending on the path that
 * served them. The LRU table underneath is compared with a simple model that must go through the
 * same steps in the same order. Lookups count as use in the eviction tests, so where they stand
 * among the stores decides what survives.
 */
#include "dns/cache.hpp"

#include <gtest/gtest.h>

#include <map>

#include "dns_fixture.hpp"

namespace vexa::dns {
namespace {

using test::ManualClock;
using test::query;

// Types other than A, NS and SOA keep empty rdata. The TXT record built this way serves a test
// that expects it not to be stored.
Record rec(std::uint16_t type, std::uint32_t ttl) {
  Record r;
  r.name = "a.test.";
  r.type = type;
  r.ttl = ttl;
  // rdata of the record's own shape: entries are kept in wire form and
  // read back through the decoder.
  if (type == rr::kA) r.rdata = {10, 0, 0, 1};
  // The result is dereferenced unchecked, which holds because the name is a valid literal. For an
  // SOA this is the first of its two names.
  if (type == rr::kNS || type == rr::kSOA) r.rdata = *name_to_wire("ns.test.");
  if (type == rr::kSOA) {
    const Bytes mbox = *name_to_wire("mail.test.");
    r.rdata.insert(r.rdata.end(), mbox.begin(), mbox.end());
    // An SOA ends in five 32-bit numbers after its two names: 5 * 4 = 20 bytes, all zero here.
    r.rdata.resize(r.rdata.size() + 20, 0);
  }
  return r;
}

// Keeps the record order, so an expected list is compared position by position.
std::vector<std::uint32_t> ttls(const std::vector<Record>& list) {
  std::vector<std::uint32_t> out;
  for (const auto& r : list) out.push_back(r.ttl);
  return out;
}

TEST(DnsCache, QuestionKeyNamesClassAndType) {
  EXPECT_EQ(question_key(query("a.test.", rr::kAAAA)), ";a.test.\tIN\tAAAA");
  // A type without a mnemonic is written as TYPE plus its number, and class 3 as CH, so unusual
  // questions still get distinct keys.
  Message odd = query("x.", 65280);
  odd.questions[0].qclass = 3;
  EXPECT_EQ(question_key(odd), ";x.\tCH\tTYPE65280");
  // Without a question the key is empty; the first question must not be read before checking that
  // there is one.
  EXPECT_EQ(question_key(Message{}), "");
}

TEST(DnsCache, TtlsAreLoweredPerSection) {
  struct Case {
    std::vector<std::uint32_t> in;
    std::uint32_t ttl;
    std::vector<std::uint32_t> out;
  };
  // The smallest TTL sets one shift for the whole section, so the gaps between records survive. In
  // the first row 300 must become 200, a shift of 100, and 600 becomes 500. In the last row the
  // smallest is 1 and the target 0, so the largest 32-bit value drops by one without wrapping.
  const Case cases[] = {
      {{300, 600}, 200, {200, 500}},
      {{900, 1000}, 200, {200, 300}},
      {{100, 150}, 200, {100, 150}},  // at or above the smallest: unchanged
      {{5, 7}, 0, {1, 2}},            // the smallest reaches 0 and becomes 1
      {{4294967295u, 1}, 0, {4294967294u, 1}},
  };
  for (const auto& c : cases) {
    Message m;
    for (auto t : c.in) m.answers.push_back(rec(rr::kA, t));
    // The same rule on the wire form, where the cache keeps its entries.
    Bytes wire = *encode_message(m);
    // The wire copy was encoded before this call lowers the message. Encoding it afterwards would
    // apply the shift twice.
    adjust_message_ttls(m, c.ttl);
    EXPECT_EQ(ttls(m.answers), c.out) << "ttl " << c.ttl;
    ASSERT_TRUE(adjust_wire_ttls(wire, c.ttl));
    EXPECT_EQ(ttls(decode_message(wire)->answers), c.out) << "wire, ttl " << c.ttl;
  }
}

TEST(DnsCache, WireTtlsMatchTheMessageRulesSectionBySection) {
  // Compressed names, a question, rdata holding names and every section.
  Message m = test::reply(query("a.test."));
  // With a target of 200 the three sections move differently: the answers shift by 100 to 200 and
  // 500, the authority by 700 to 200 and 250, and the additional record stays at 100, being below
  // the target already.
  m.answers = {*make_cname("a.test.", 300, "b.test."), make_a("b.test.", 600, test::ip("10.0.0.1"))};
  m.authority = {rec(rr::kNS, 900), rec(rr::kSOA, 950)};
  m.additional = {make_aaaa("ns.test.", 100, test::ip("::1"))};
  for (const bool stale : {false, true}) {
    Message expected = m;
    Bytes wire = *encode_message(m);
    if (stale) {
      set_message_ttls(expected, 1);
      ASSERT_TRUE(set_wire_ttls(wire, 1));
    } else {
      adjust_message_ttls(expected, 200);
      ASSERT_TRUE(adjust_wire_ttls(wire, 200));
    }
    // Comparing whole messages also proves that names, counts and rdata came through the in-place
    // change untouched.
    EXPECT_EQ(wire, *encode_message(expected)) << (stale ? "stale" : "lowered");
  }

  // Bytes that are not a whole message are left as they are.
  const Bytes whole = *encode_message(m);
  // Five bytes end inside the 12-byte header. Thirty end inside the first answer, because the
  // header and the question (8 bytes of name, 4 of type and class) take 24. The last cut lacks one
  // byte of the final record, so the earlier TTLs have been passed before the damage shows.
  for (const std::size_t cut : {std::size_t{5}, std::size_t{30}, whole.size() - 1}) {
    Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    const Bytes before = part;
    EXPECT_FALSE(adjust_wire_ttls(part, 1)) << cut;
    EXPECT_FALSE(set_wire_ttls(part, 1)) << cut;
    // Holds after both refused calls, so neither may leave some TTLs rewritten when it fails late.
    EXPECT_EQ(part, before);
  }
  Bytes longer = whole;
  longer.push_back(0);
  EXPECT_FALSE(adjust_wire_ttls(longer, 1)) << "trailing bytes";
}

// Members are initialised in declaration order: the cache needs the clock and the key needs the
// question, so they must stay in this sequence. A configured size of 0 does not switch storing
// off, as the hits below show.
struct CacheTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  DnsCache cache{0, clock};
  const Message q = query("a.test.");
  const std::string key = question_key(q);
};

TEST_F(CacheTest, ServesFreshLoweredThenStaleWithTtlOne) {
  Message a = test::reply(q);
  a.answers = {rec(rr::kA, 300), rec(rr::kA, 600)};
  a.authority = {rec(rr::kNS, 900)};
  cache.store(key, q.questions[0], a);
  // The entry expires with its smallest answer TTL, 300 s after storing, so 200 s are left now.
  // The answers shift by 100, while the authority drops from 900 to 200 by its own section's
  // shift.
  clock->advance(100);
  auto hit = cache.serve(key);
  ASSERT_TRUE(hit);
  EXPECT_FALSE(hit->stale);
  EXPECT_EQ(ttls(hit->message.answers), (std::vector<std::uint32_t>{200, 500}));
  EXPECT_EQ(ttls(hit->message.authority), (std::vector<std::uint32_t>{200}));

  // Its expiry second is still fresh (0 left becomes 1); one more is stale.
  clock->advance(200);
  hit = cache.serve(key);
  ASSERT_TRUE(hit);
  EXPECT_FALSE(hit->stale);
  EXPECT_EQ(ttls(hit->message.answers), (std::vector<std::uint32_t>{1, 300}));
  clock->advance(1);
  hit = cache.serve(key);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->stale);
  EXPECT_EQ(ttls(hit->message.answers), (std::vector<std::uint32_t>{1, 1}));
  EXPECT_EQ(ttls(hit->message.authority), (std::vector<std::uint32_t>{1}));

  // Served stale for a day past expiry, then forgotten.
  clock->advance(kMaxStaleSeconds - 1);
  // The clock stood one second past expiry, so this is exactly kMaxStaleSeconds past it, the last
  // second at which the entry is served.
  EXPECT_TRUE(cache.serve(key));
  clock->advance(1);
  EXPECT_FALSE(cache.serve(key));
  // The expired entry has left the table too, rather than just being withheld.
  EXPECT_EQ(cache.size(), 0u);
}

// The refused messages come first and share one key. Storing the NXDOMAIN answer any earlier would
// let the following lookups find it and fail.
TEST_F(CacheTest, StoreRules) {
  Message empty = test::reply(q);
  cache.store(key, q.questions[0], empty);
  EXPECT_FALSE(cache.lookup(key)) << "an answer without records";

  Message only_opt = test::reply(q);
  set_edns(only_opt, Edns{});
  cache.store(key, q.questions[0], only_opt);
  EXPECT_FALSE(cache.lookup(key)) << "an OPT record has no TTL worth caching";

  Message zero = test::answer_with(q, {{"10.0.0.1", 0}});
  cache.store(key, q.questions[0], zero);
  EXPECT_FALSE(cache.lookup(key)) << "TTL 0";

  Message nx = test::reply(q, rcode::kNxDomain);
  nx.authority = {rec(rr::kSOA, 60)};
  set_edns(nx, Edns{});
  cache.store(key, q.questions[0], nx);
  auto hit = cache.lookup(key);
  ASSERT_TRUE(hit);
  // The SOA's rdata is zero in its minimum field, so the 60 s can only come from the record's own
  // TTL. The OPT record has no say in the expiry.
  EXPECT_EQ(hit->expires, clock->unix_time_now() + 60);
  EXPECT_TRUE(hit->message.additional.empty()) << "OPT records are not stored";

  // TXT records under _acme-challenge hold tokens for ACME domain validation, where an old value
  // makes the check fail. The A question for the same name is stored, so the name alone does not
  // rule an answer out.
  const Message acme_txt = query("_acme-challenge.a.test.", rr::kTXT);
  Message txt = test::reply(acme_txt);
  txt.answers = {rec(rr::kTXT, 300)};
  cache.store(question_key(acme_txt), acme_txt.questions[0], txt);
  EXPECT_FALSE(cache.lookup(question_key(acme_txt)));
  const Message acme_a = query("_acme-challenge.a.test.", rr::kA);
  cache.store(question_key(acme_a), acme_a.questions[0], test::answer_with(acme_a, {{"10.0.0.1", 30}}));
  EXPECT_TRUE(cache.lookup(question_key(acme_a)));
}

TEST_F(CacheTest, WireAndMessageFormsServeTheSameAnswer) {
  Message a = test::answer_with(q, {{"10.0.0.1", 300}, {"10.0.0.2", 600}});
  set_edns(a, Edns{});
  cache.store(key, q.questions[0], a);
  // The steps add up to 0, 100 and 600 s after storing. With a smallest TTL of 300 the first two
  // rounds are fresh and the third is stale, so both kinds of TTL rewriting are compared.
  for (const std::int64_t step : {0, 100, 500}) {
    clock->advance(step);
    auto wire = cache.serve_wire(key);
    auto message = cache.serve(key);
    ASSERT_TRUE(wire && message);
    EXPECT_EQ(wire->stale, message->stale);
    EXPECT_EQ(wire->wire, *encode_message(message->message)) << "after " << step << " s";
    EXPECT_TRUE(message->message.additional.empty());
  }
}

// The table under the cache: many keys through a small capacity and a
// byte budget that bind by turns (runs of small entries fill the count,
// runs of large ones the bytes), with replacements of other sizes and
// removals, against a plain model.
TEST(WireLruTable, KeepsTheMostRecentEntriesAndTheirBytes) {
  // A small entry costs at most 4 + 6 + 36 = 46 bytes, so 300 of them take 13800 and the count
  // binds first. A large one costs at least 108, so no more than 222 fit in the budget and the
  // bytes bind first.
  constexpr std::size_t kCapacity = 300;
  constexpr std::size_t kBudget = 24000;
  WireLru table(kCapacity, kBudget);
  std::vector<std::string> order;  // least recently used first
  std::map<std::string, std::pair<Bytes, std::int64_t>> model;
  // Indexing the model creates a missing entry, so this may be called only for keys the model
  // holds.
  const auto cost = [&](const std::string& k) { return 4 + k.size() + model[k].first.size(); };
  std::size_t model_bytes = 0;
  // The cost has to be subtracted while the entry is still in the model, as its size is read from
  // there.
  const auto drop = [&](const std::string& k) {
    if (!model.contains(k)) return;
    model_bytes -= cost(k);
    model.erase(k);
    std::erase(order, k);
  };
  const auto touch = [&](const std::string& k) {
    std::erase(order, k);
    order.push_back(k);
  };
  for (std::uint32_t i = 0; i < 3000; ++i) {
    const std::string k = "key" + std::to_string(i % 700);
    // Runs of 500 rounds alternate between 0 to 36 bytes and 100 to 499. Round 40 gives 40 % 37 =
    // 3 bytes, and round 500 gives 100 + 6500 % 400 = 200.
    const std::size_t size = (i / 500) % 2 == 0 ? i % 37 : 100 + (i * 13) % 400;
    const Bytes wire(size, static_cast<std::uint8_t>(i));
    table.set(k, wire, i);
    // Takes the previous value's bytes off the sum before the new size is added; otherwise a
    // replaced key would be counted twice.
    drop(k);
    model[k] = {wire, i};
    model_bytes += cost(k);
    touch(k);
    while (order.size() > kCapacity || model_bytes > kBudget) drop(order.front());
    if (i % 11 == 0) {
      const std::string r = "key" + std::to_string(i * 7 % 700);
      // The model is asked before it drops the key, so both sides report the state before the
      // removal.
      EXPECT_EQ(table.remove(r), model.contains(r));
      drop(r);
    }
    if (i % 5 == 0) {
      const std::string g = "key" + std::to_string(i * 3 % 700);
      const auto got = table.get(g);
      ASSERT_EQ(got.has_value(), model.contains(g)) << g;
      if (got) {
        EXPECT_EQ(Bytes(got->wire.begin(), got->wire.end()), model[g].first);
        EXPECT_EQ(got->expires, model[g].second);
        // A hit makes the key the most recent in the table, and the model has to follow or the
        // next eviction would pick different keys.
        touch(g);
      }
    }
    // Checked in each round, so a mismatch stops the test at the step that caused it.
    ASSERT_EQ(table.size(), model.size());
    ASSERT_EQ(table.bytes(), model_bytes);
  }
  for (std::uint32_t i = 0; i < 700; ++i) {
    const std::string k = "key" + std::to_string(i);
    EXPECT_EQ(table.get(k).has_value(), model.contains(k)) << k;
  }
  const std::string huge(70000, 'k');
  table.set(huge, Bytes{1}, 1);
  EXPECT_FALSE(table.get(huge)) << "a key over 65535 bytes is not stored";
  const std::size_t held = table.size();
  // The value alone equals the budget. The 4-byte overhead and the 4-byte key bring it to 24008,
  // just too much.
  table.set("over", Bytes(kBudget, 1), 1);
  EXPECT_FALSE(table.get("over")) << "an entry larger than the whole budget is not stored";
  EXPECT_EQ(table.size(), held) << "and evicts nothing";
}

TEST(DnsCacheEviction, LeastRecentlyUsedGoesFirst) {
  auto clock = std::make_shared<ManualClock>();
  for (bool touch_first : {false, true}) {
    DnsCache cache(2, clock);
    const Message q1 = query("one."), q2 = query("two."), q3 = query("three.");
    for (const auto* q : {&q1, &q2})
      cache.store(question_key(*q), q->questions[0], test::answer_with(*q, {{"10.0.0.1", 60}}));
    // This lookup makes the first question the more recently used of the two, so the third store
    // pushes out the second instead.
    if (touch_first) (void)cache.lookup(question_key(q1));
    cache.store(question_key(q3), q3.questions[0], test::answer_with(q3, {{"10.0.0.1", 60}}));
    EXPECT_EQ(cache.lookup(question_key(q1)).has_value(), touch_first);
    EXPECT_EQ(cache.lookup(question_key(q2)).has_value(), !touch_first);
    EXPECT_TRUE(cache.lookup(question_key(q3)));
  }
}

// Large answers (about 40 KB each, as a name with a few thousand
// addresses gives) under the default budget: an entry count far above what
// fits no longer lets them pin memory; the bytes stay within the budget and
// the least recently used go, a recently asked one stays.
TEST(DnsCacheEviction, LargeAnswersStayWithinTheByteBudget) {
  auto clock = std::make_shared<ManualClock>();
  DnsCache cache(kDefaultCacheSize, clock);
  std::vector<std::pair<std::string, std::uint32_t>> addresses;
  // Splitting the counter over two octets keeps the addresses distinct: 300 becomes 10.1.44.1. A
  // compressed A record takes 16 bytes, so 2500 of them make about 40 KB.
  for (std::uint32_t i = 0; i < 2500; ++i)
    addresses.emplace_back("10." + std::to_string(i >> 8) + "." + std::to_string(i & 0xFF) + ".1", 60);
  const auto name = [](int i) { return "big" + std::to_string(i) + ".test."; };
  const auto store = [&](int i) {
    const Message q = query(name(i));
    cache.store(question_key(q), q.questions[0], test::answer_with(q, addresses));
  };
  // Asking is not neutral: a hit also renews the entry, which is what keeps answer 0 alive in the
  // loop below.
  const auto held = [&](int i) { return cache.lookup(question_key(query(name(i)))).has_value(); };
  constexpr int kAnswers = 200;  // about 8 MB of answers
  for (int i = 0; i < kAnswers; ++i) {
    store(i);
    if (i > 0 && i % 20 == 0) {
      ASSERT_TRUE(held(0)) << "asked again and again, the first answer stays";
    }
    ASSERT_LE(cache.bytes(), kDefaultCacheBytes);
  }
  EXPECT_LT(cache.size(), static_cast<std::size_t>(kAnswers));
  // Evicting whole answers can leave a gap of up to about one answer, so the bound allows two
  // generous ones.
  EXPECT_GT(cache.bytes(), kDefaultCacheBytes - 2 * 45000) << "the budget is used, not cut short";
  EXPECT_TRUE(held(kAnswers - 1));
  EXPECT_FALSE(held(1)) << "the least recently used went first";
  const auto kept = cache.size();
  // One of the kept entries is answer 0, so the rest must be the newest kept - 1. With 100 kept,
  // the loop would start at 200 - 100 + 1 = 101 and end at 199.
  for (int i = kAnswers - static_cast<int>(kept) + 1; i < kAnswers; ++i) EXPECT_TRUE(held(i)) << name(i);

  // A configured size above the default brings room for its entries.
  const std::pair<std::size_t, std::size_t> budgets[] = {
      {0, kDefaultCacheBytes}, {10, kDefaultCacheBytes}, {4096, kDefaultCacheBytes}, {100000, 100000 * 1024}};
  // The budget is the default until 1024 bytes per configured entry exceed it, as they do for
  // 100000 entries.
  for (const auto& [entries, bytes] : budgets) EXPECT_EQ(cache_byte_budget(entries), bytes) << entries;
}

}  // namespace
}  // namespace vexa::dns
