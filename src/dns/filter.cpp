/*
 * Turns a nameserver's filter keys into a set of record types and puts a wrapper around that
 * nameserver's client when the set is not empty. The wrapper consults the set twice on an
 * exchange: on the questions before anything is sent, and on the records of the answer that comes
 * back. An error from the inner client goes through unchanged.
 */
#include "dns/filter.hpp"

#include "dns/handler.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace vexa::dns {
namespace {

// The record types a "disable-qtype-N" key may name.
constexpr std::array<std::uint16_t, 37> kKnownTypes = {0,  1,  2,  5,  6,  10,  12,  13,  15,  16,  24,   25, 28,
                                                       33, 35, 37, 41, 43, 44,  46,  47,  48,  50,  51,   52, 59,
                                                       60, 61, 62, 64, 65, 250, 251, 252, 255, 257, 65305};

constexpr std::string_view kQtypePrefix = "disable-qtype-";

std::optional<std::uint16_t> parse_type_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v cannot overflow however long the text is: it is at most 65535
    // * 10 + 9 = 655359 here. Leading zeros pass, so "065" gives 65.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

DnsClientPtr parse_nameserver_filters(DnsClientPtr client, const NameserverParams& params) {
  std::unordered_set<std::uint16_t> disabled;
  for (const auto& [key, value] : params) {
    if (value != "true") continue;
    if (key == "disable-ipv4") {
      disabled.insert(rr::kA);
    } else if (key == "disable-ipv6") {
      disabled.insert(rr::kAAAA);
    } else if (key.starts_with(kQtypePrefix)) {
      const auto n = parse_type_number(std::string_view(key).substr(kQtypePrefix.size()));
      // A number outside the table is skipped like a malformed one: "disable-qtype-3" disables
      // nothing.
      if (n && std::ranges::find(kKnownTypes, *n) != kKnownTypes.end()) disabled.insert(*n);
    }
  }
  if (disabled.empty()) return client;
  return std::make_shared<FilterClient>(std::move(client), std::move(disabled));
}

io::Task<DnsResult<Message>> FilterClient::exchange(const Message& query) {
  const auto disabled = [this](std::uint16_t type) { return disabled_.contains(type); };
  if (std::ranges::any_of(query.questions, [&](const Question& q) { return disabled(q.qtype); })) {
    // A made-up empty answer: nothing of the query but its first question.
    co_return empty_reply(query);
  }
  auto answer = co_await inner_->exchange(query);
  if (!answer) co_return answer;
  for (auto* section : {&answer->answers, &answer->authority, &answer->additional}) {
    // Only records go; the rcode and the questions stay, so a successful answer may end up empty.
    std::erase_if(*section, [&](const Record& r) { return disabled(r.type); });
  }
  co_return answer;
}

}  // namespace vexa::dns
