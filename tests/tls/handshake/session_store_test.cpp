/*
 * Checks the client session stores through their public calls alone: an in-memory cache with a
 * bound on servers and on tickets per server, and a store that keeps nothing. The small builders
 * put a number in a ticket or session id, so a test can tell which item came back. The last test
 * covers expiry arithmetic on its own, with the times passed in rather than read from a clock.
 */
#include "tls/handshake/session_store.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexa::tls::handshake {
namespace {

// The name must parse, because the result is dereferenced without a test.
codec::ServerName dns(const std::string& name) { return *codec::parse_server_name(name); }

Tls13ClientSession ticket(std::uint8_t n) {
  Tls13ClientSession t;
  t.value.ticket = std::make_shared<const base::Bytes>(base::Bytes{n});
  return t;
}

Tls12ClientSession tls12(std::uint8_t id) {
  Tls12ClientSession s;
  s.session_id = codec::SessionId(base::Bytes{id});
  return s;
}

// Zero stands for no ticket, so the tests number theirs from 1.
std::uint8_t ticket_number(const std::optional<Tls13ClientSession>& t) {
  return t ? t->value.ticket->at(0) : std::uint8_t{0};
}

TEST(ClientSessionMemoryCache, FortyServersKeepTheLastThirtyOneFirstComers) {
  ClientSessionMemoryCache cache;
  for (int i = 0; i < 40; ++i) {
    cache.set_kx_hint(dns("s" + std::to_string(i) + ".test"), codec::NamedGroup::X25519);
    // Reading or editing an early one does not save it.
    (void)cache.kx_hint(dns("s0.test"));
    // With 21 servers held, s1 is still present and this is an edit. Had it moved s1 to the back,
    // the nine dropped would include s9 and the check on s9 would fail.
    if (i == 20) cache.set_kx_hint(dns("s1.test"), codec::NamedGroup::secp256r1);
  }
  EXPECT_EQ(cache.servers(), 31u);
  // 40 servers less 31 kept leaves nine dropped, s0 to s8, so s9 is the oldest survivor.
  EXPECT_FALSE(cache.kx_hint(dns("s8.test")));
  EXPECT_EQ(cache.kx_hint(dns("s9.test")), codec::NamedGroup::X25519);
  EXPECT_EQ(cache.kx_hint(dns("s39.test")), codec::NamedGroup::X25519);
}

TEST(ClientSessionMemoryCache, TicketsQueuePerServerNewestTakenFirst) {
  ClientSessionMemoryCache cache;
  const auto a = dns("a.test");
  for (std::uint8_t n = 1; n <= 9; ++n) cache.insert_tls13_ticket(a, ticket(n));
  EXPECT_EQ(ticket_number(cache.take_tls13_ticket(a)), 9);
  EXPECT_EQ(ticket_number(cache.take_tls13_ticket(a)), 8);
  // Stopping at 2 matches a queue of eight, tickets 2 to 9.
  for (std::uint8_t n = 7; n >= 2; --n) EXPECT_EQ(ticket_number(cache.take_tls13_ticket(a)), n);
  // Ticket 1 was dropped for the ninth; the emptied server stays.
  EXPECT_FALSE(cache.take_tls13_ticket(a));
  EXPECT_EQ(cache.servers(), 1u);
  // Asking for an unknown server makes no entry.
  EXPECT_FALSE(cache.take_tls13_ticket(dns("b.test")));
  EXPECT_FALSE(cache.tls12_session(dns("b.test")));
  EXPECT_EQ(cache.servers(), 1u);
}

TEST(ClientSessionMemoryCache, RemovingTheTls12SessionKeepsHintAndTickets) {
  ClientSessionMemoryCache cache;
  const auto a = dns("a.test");
  cache.set_tls12_session(a, tls12(1));
  // A session alone gives no hint.
  EXPECT_FALSE(cache.kx_hint(a));
  cache.set_tls12_session(a, tls12(2));
  EXPECT_EQ(cache.tls12_session(a)->session_id, codec::SessionId(base::Bytes{2}));
  cache.set_kx_hint(a, codec::NamedGroup::secp384r1);
  cache.insert_tls13_ticket(a, ticket(5));
  cache.remove_tls12_session(a);
  EXPECT_FALSE(cache.tls12_session(a));
  EXPECT_EQ(cache.kx_hint(a), codec::NamedGroup::secp384r1);
  EXPECT_EQ(ticket_number(cache.take_tls13_ticket(a)), 5);
}

TEST(ClientSessionMemoryCache, AnAddressAndANameThatPrintAlikeAreTwoServers) {
  ClientSessionMemoryCache cache;
  const auto name = dns("127.0.0.1.nip.test");
  const codec::ServerName address(base::IpAddr::v4(127, 0, 0, 1));
  cache.insert_tls13_ticket(address, ticket(1));
  // A miss under the name must also leave the address's ticket in place for the next line.
  EXPECT_FALSE(cache.take_tls13_ticket(name));
  EXPECT_EQ(ticket_number(cache.take_tls13_ticket(address)), 1);
}

TEST(NoClientSessionStorage, KeepsNothing) {
  NoClientSessionStorage store;
  const auto a = dns("a.test");
  store.insert_tls13_ticket(a, ticket(1));
  store.set_tls12_session(a, tls12(1));
  store.set_kx_hint(a, codec::NamedGroup::X25519);
  EXPECT_FALSE(store.take_tls13_ticket(a));
  EXPECT_FALSE(store.tls12_session(a));
  EXPECT_FALSE(store.kx_hint(a));
}

TEST(ResumptionValue, LifetimeCappedZeroNeverExpiresAndTheEndSaturates) {
  const auto value = ResumptionValue::make({}, {}, {}, nullptr, 1000, 1000000);
  EXPECT_EQ(value.lifetime, kMaxTicketLifetime);
  // The last second of the lifetime still counts as valid; expiry starts one second later.
  EXPECT_FALSE(value.expired_at(1000 + kMaxTicketLifetime));
  EXPECT_TRUE(value.expired_at(1001 + kMaxTicketLifetime));
  EXPECT_FALSE(ResumptionValue::make({}, {}, {}, nullptr, 1000, 0).expired_at(~codec::UnixSeconds{0}));
  // Plain unsigned addition would wrap here: the maximum less 5, plus 60, gives 54, and the value
  // would look long expired. Held at the maximum, the end is never passed.
  EXPECT_FALSE(
      ResumptionValue::make({}, {}, {}, nullptr, ~codec::UnixSeconds{0} - 5, 60).expired_at(~codec::UnixSeconds{0}));
}

}  // namespace
}  // namespace vexa::tls::handshake
