// Pieces the resolver and server tests share: a clock moved by hand,
// upstreams scripted in process, and message builders.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "dns/cache.hpp"
#include "dns/client.hpp"
#include "dns/message.hpp"
#include "io/runtime.hpp"
#include "support/addresses.hpp"

namespace vexa::dns::test {

// Time stands still until advance is called, so expiry can be tested to the second without
// sleeping. The atomic lets a test move the clock while other threads read it.
class ManualClock final : public UnixClock {
 public:
  explicit ManualClock(std::int64_t now = 1'700'000'000) : now_(now) {}
  std::int64_t unix_time_now() const override { return now_.load(); }
  // Derived from the same counter, so the two readings agree and the sub-second part is zero.
  std::int64_t unix_time_micros() const override { return now_.load() * 1'000'000; }
  void advance(std::int64_t seconds) { now_ += seconds; }

 private:
  std::atomic<std::int64_t> now_;
};

using testing::ip;

// Asks for recursion and carries ID 7 unless told otherwise, so replies can be matched against a
// known ID.
inline Message query(std::string name, std::uint16_t type = rr::kA, std::uint16_t id = 7) {
  Message m;
  m.header.id = id;
  m.header.rd = true;
  m.questions.push_back(Question{std::move(name), type, rr::kClassIN});
  return m;
}

inline Message reply(const Message& q, std::uint8_t code = rcode::kNoError) {
  Message r = make_reply(q, code);
  r.header.ra = true;
  return r;
}

// An answer of A/AAAA records with the given TTL for each address.
inline Message answer_with(const Message& q, std::vector<std::pair<std::string, std::uint32_t>> ips) {
  Message r = reply(q);
  for (auto& [text, ttl] : ips) {
    const auto addr = ip(text);
    // The address family picks the record type, not the question: an IPv4 text gives an A record
    // even for an AAAA question. The message must hold a question, as its name is used.
    r.answers.push_back(addr.is_v4() ? make_a(q.questions.front().name, ttl, addr)
                                     : make_aaaa(q.questions.front().name, ttl, addr));
  }
  return r;
}

// An upstream that answers by a function after a delay, counting queries.
class ScriptedClient final : public DnsClient {
 public:
  using Script = std::function<DnsResult<Message>(const Message&)>;
  ScriptedClient(io::RuntimePtr runtime, Script script, std::chrono::milliseconds delay = {},
                 std::string name = "scripted")
      : runtime_(std::move(runtime)), script_(std::move(script)), delay_(delay), name_(std::move(name)) {}

  io::Task<DnsResult<Message>> exchange(const Message& q) override {
    // Counted before the delay, so a query still in flight already shows.
    calls.fetch_add(1);
    // The argument is a reference that may not outlive the caller across the sleep, so the script
    // gets a copy taken first.
    const Message copy = q;
    // With a delay of 10 ms and aaaa_delay of 50 ms, an A question is answered after 10 ms and an
    // AAAA question after 60. A message without a question makes at() throw.
    const auto wait = delay_ + (copy.questions.at(0).qtype == rr::kAAAA ? aaaa_delay : std::chrono::milliseconds{});
    if (wait.count() > 0) co_await runtime_->sleep(wait);
    co_return script_(copy);
  }
  std::string address() const override { return name_; }
  void reset_connection() override { resets.fetch_add(1); }

  std::atomic<int> calls{0};
  std::atomic<int> resets{0};
  std::chrono::milliseconds aaaa_delay{};  // added to the delay of AAAA questions

 private:
  io::RuntimePtr runtime_;
  Script script_;
  std::chrono::milliseconds delay_;
  std::string name_;
};

// The list is captured by value, so the script can outlive the call that made it, and the same
// addresses answer whatever is asked.
inline ScriptedClient::Script answers(std::vector<std::pair<std::string, std::uint32_t>> ips) {
  return [ips](const Message& q) -> DnsResult<Message> { return answer_with(q, ips); };
}
inline ScriptedClient::Script rcode_only(std::uint8_t code) {
  return [code](const Message& q) -> DnsResult<Message> { return reply(q, code); };
}
// The failure is returned as an error result, not thrown, as a failing upstream would report it.
inline ScriptedClient::Script failing(std::string text) {
  return [text](const Message&) -> DnsResult<Message> { return fail_with(base::BaseError::message(text)); };
}

}  // namespace vexa::dns::test
