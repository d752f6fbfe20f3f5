// The handler chain: one DNS query in, one response out. Built once per
// applied configuration from the enhancer and the resolver:
//
//   [hosts] -> [fake-IP -> mapping | mapping] -> resolver
//
// hosts only with `use-hosts`; fake-IP in fake-ip mode; mapping in fake-ip
// and redir-host modes. A handler that answers does not call the ones
// below it. Answers the chain makes up itself are complete at once, copy
// no records or EDNS options from the query, and carry AD clear.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "dns/client.hpp"
#include "dns/enhancer.hpp"
#include "dns/hosts.hpp"
#include "dns/message.hpp"

namespace vexa::dns {

// The resolver as the chain and the controller reach it: one query, its
// answer (cache, policies and upstreams behind it).
class DnsExchange {
 public:
  virtual ~DnsExchange() = default;
  // The query must outlive the returned task.
  virtual io::Task<DnsResult<Message>> exchange(const Message& query) = 0;
  // The answer exchange() would give when it is at hand without waiting (a
  // cached one, in wire form, its ID that of the answer stored); none
  // otherwise. Whatever exchange() would start behind such an answer (the
  // refresh of a stale one) starts here too.
  virtual std::optional<Bytes> exchange_now(const Message& query) { return std::nullopt; }
};
using DnsExchangePtr = std::shared_ptr<DnsExchange>;

// An answer a handler gives without waiting: a message, or the wire form
// of one (a cache hit) that already answers the query: its ID, flags and
// question are the query's.
using ReadyAnswer = std::variant<Message, Bytes>;

// Called by many tasks at once; each call owns its query.
class DnsHandler {
 public:
  virtual ~DnsHandler() = default;
  virtual io::Task<DnsResult<Message>> handle(Message query) const = 0;
  // What handle() would answer, when it can be had at once (made-up
  // answers, cache hits): the server answers those on its receive loop.
  // None: the query needs handle().
  virtual std::optional<ReadyAnswer> handle_now(const Message& query) const { return std::nullopt; }
};
using DnsHandlerPtr = std::shared_ptr<const DnsHandler>;

// The TTL of answers taken from the hosts table.
inline constexpr std::uint32_t kHostsAnswerTtl = 10;

// The chain over the published hosts table (as published now), the
// enhancer and the resolver. `ipv6` off answers AAAA questions that reach
// the resolver with an empty reply.
DnsHandlerPtr build_dns_handler(DnsExchangePtr resolver, std::shared_ptr<DnsEnhancer> enhancer, bool ipv6);

// The pieces, for callers that assemble their own chain.
DnsHandlerPtr resolver_handler(DnsExchangePtr resolver, bool ipv6);
DnsHandlerPtr hosts_handler(std::shared_ptr<const Hosts> hosts, std::shared_ptr<DnsEnhancer> enhancer,
                            DnsHandlerPtr next);
DnsHandlerPtr fake_ip_handler(std::shared_ptr<DnsEnhancer> enhancer, DnsHandlerPtr next);
DnsHandlerPtr mapping_handler(std::shared_ptr<DnsEnhancer> enhancer, DnsHandlerPtr next);

// Class IN and type A, AAAA or CNAME.
bool is_ip_request(const Question& question);
// The first question's name without its trailing dots; empty without one.
std::string query_domain(const Message& message);
// A response with the query's ID, opcode, RD and CD (for QUERY) and first
// question; QR, AA and RA set; NOERROR; nothing else.
Message empty_reply(const Message& query);

// The resolver of the applied configuration, for the controller's DNS
// query and the hook that resets upstream connections.
void set_current_dns_resolver(DnsExchangePtr resolver);
DnsExchangePtr current_dns_resolver();

}  // namespace vexa::dns
