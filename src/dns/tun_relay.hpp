// Answers raw DNS queries captured on their way elsewhere (the TUN device's
// DNS hijack, the dns outbound) through the handler chain, and fits the
// answer into the size the caller can carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "dns/client.hpp"
#include "io/runtime.hpp"

namespace vexa::dns {

// Serves one decoded query that has a question: the handler chain.
using RelayServe = std::function<io::Task<DnsResult<Message>>(Message)>;

inline constexpr std::chrono::seconds kRelayTimeout{5};

// The first k records, counted over answer, authority and additional in
// that order; the header, questions and EDNS record stay. TC is set when
// records were left out, kept when the response had it, clear otherwise.
Message trim_response(const Message& response, std::size_t k);

// Decodes the query (its error is the result: no answer), serves it within
// `timeout` (no question, a handler error or no answer in time: SERVFAIL,
// as the DNS server answers), encodes the
// answer and, when it is longer than `max_size` (0: no limit), keeps the
// longest prefix of records that fits, TC set. A response that does not fit
// even without records is returned whole.
io::Task<DnsResult<Bytes>> relay(const RelayServe& serve, io::Timer& timer, base::ConstByteSpan query,
                                 std::uint32_t max_size, io::Duration timeout = kRelayTimeout);

}  // namespace vexa::dns
