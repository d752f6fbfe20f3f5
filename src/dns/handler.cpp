/*
 * Answers DNS queries through a chain of handlers, each of which either makes the answer itself or
 * asks the next one. In the fullest chain a query meets the hosts table, then the fake-IP pools,
 * then the mapping recorder, and last the resolver; replies travel back the same way, and the
 * recorder notes their addresses on the way. Each handler has two entries: handle() is a coroutine
 * that may wait, while handle_now() answers at once or returns nothing. A ready answer is either a
 * message or wire bytes, so code on that path has to deal with both forms.
 */
#include "dns/handler.hpp"

#include <algorithm>
#include <iterator>

#include "base/published.hpp"

#include "base/wire.hpp"

namespace vexa::dns {

namespace {

constexpr std::uint8_t kOpcodeQuery = 0;

// The query's identity on a response: ID, opcode, RD and CD for QUERY,
// and its first question alone.
void apply_reply_fields(Message& m, const Message& query) {
  m.header.qr = true;
  m.header.id = query.header.id;
  m.header.opcode = query.header.opcode;
  if (query.header.opcode == kOpcodeQuery) {
    m.header.rd = query.header.rd;
    m.header.cd = query.header.cd;
  }
  m.questions.clear();
  if (!query.questions.empty()) m.questions.push_back(query.questions.front());
}

// Built on empty_reply, so the rcode is NoError even when `answers` is empty: the client learns
// that the name has no such record, not that the name does not exist.
Message made_up_answer(const Message& query, std::vector<Record> answers) {
  Message m = empty_reply(query);
  m.answers = std::move(answers);
  return m;
}

// Expects a host without its trailing dot, as query_domain returns it; the empty host gives ".",
// the root.
std::string owner_name(std::string_view host) { return std::string(host) + "."; }

// A cached answer's wire bytes turned into the answer to `query` as
// apply_reply_fields and AA would make it, in place; false when the stored
// question is not the query's, byte for byte (the message form then
// replaces it).
bool answer_wire_for(const Message& query, Bytes& wire) {
  constexpr std::size_t kHeader = 12;
  // Bytes 4 and 5 are the question count, which must be exactly 1. All checks come before the
  // first write, so on false the bytes are still as stored and the caller can decode them.
  if (wire.size() < kHeader || query.questions.empty() || wire[4] != 0 || wire[5] != 1) return false;
  const Question& q = query.questions.front();
  auto name = name_to_wire(q.name);
  if (!name) return false;
  // The question is the name, then two bytes each of type and class. For "a.com." the name takes 7
  // bytes, so end is 12 + 7 + 4 = 23, with the type at 19 and the class at 21.
  const std::size_t end = kHeader + name->size() + 4;
  // A name that differs only in letter case fails here too; the message form then puts the query's
  // own spelling into the reply.
  if (wire.size() < end || !std::equal(name->begin(), name->end(), wire.begin() + kHeader)) return false;
  const base::ConstByteSpan type_class = base::ConstByteSpan(wire).subspan(end - 4, 4);
  if (base::wire::load_be16(type_class) != q.qtype || base::wire::load_be16(type_class.subspan(2)) != q.qclass)
    return false;
  const Header& h = query.header;
  base::wire::store_be16(wire, h.id);
  // QR, the query's opcode and AA; TC kept; RD (and CD below) the query's
  // for a QUERY, the stored ones otherwise.
  std::uint8_t flags = static_cast<std::uint8_t>(0x80 | ((h.opcode & 0x0F) << 3) | 0x04 | (wire[2] & 0x02));
  if (h.opcode == kOpcodeQuery) {
    flags = static_cast<std::uint8_t>(flags | (h.rd ? 0x01 : 0));
    // 0x10 is the CD bit; RA, AD and the rcode share this byte and stay as stored.
    wire[3] = static_cast<std::uint8_t>((wire[3] & ~0x10) | (h.cd ? 0x10 : 0));
  } else {
    flags = static_cast<std::uint8_t>(flags | (wire[2] & 0x01));
  }
  // A QUERY with RD set, over stored bytes with TC clear, gives 0x80 | 0x04 | 0x01 = 0x85.
  wire[2] = flags;
  return true;
}

// The end of the chain: it has no next handler. Whichever form an answer takes, it must carry the
// current query's ID and question, since the resolver's answer may have been stored for an earlier
// query.
class ResolverHandler final : public DnsHandler {
 public:
  ResolverHandler(DnsExchangePtr resolver, bool ipv6) : resolver_(std::move(resolver)), ipv6_(ipv6) {}
  io::Task<DnsResult<Message>> handle(Message query) const override {
    if (refused_type(query)) co_return empty_reply(query);
    auto answer = co_await resolver_->exchange(query);
    if (!answer) co_return answer;
    answer_query(*answer, query);
    co_return answer;
  }

  std::optional<ReadyAnswer> handle_now(const Message& query) const override {
    if (refused_type(query)) return empty_reply(query);
    auto wire = resolver_->exchange_now(query);
    if (!wire) return std::nullopt;
    // The cheap way: the stored bytes are patched and sent on without decoding. Only a question
    // that does not match byte for byte costs a decode below.
    if (answer_wire_for(query, *wire)) return std::move(*wire);
    auto answer = decode_message(*wire);
    if (!answer) return std::nullopt;
    answer_query(*answer, query);
    return std::move(*answer);
  }

 private:
  // Looks at the first question alone. Handlers further up answer before this check, so with IPv6
  // off an AAAA query can still get an address from the hosts table or a fake-IP pool.
  bool refused_type(const Message& query) const {
    return !ipv6_ && !query.questions.empty() && query.questions.front().qtype == rr::kAAAA;
  }
  static void answer_query(Message& answer, const Message& query) {
    apply_reply_fields(answer, query);
    answer.header.aa = true;
  }

  DnsExchangePtr resolver_;
  bool ipv6_;
};

class HostsHandler final : public DnsHandler {
 public:
  HostsHandler(std::shared_ptr<const Hosts> hosts, std::shared_ptr<DnsEnhancer> enhancer, DnsHandlerPtr next)
      : hosts_(std::move(hosts)), enhancer_(std::move(enhancer)), next_(std::move(next)) {}

  io::Task<DnsResult<Message>> handle(Message query) const override {
    Found found = look_up(query);
    if (found.answer) co_return std::move(*found.answer);
    if (!found.alias) co_return co_await next_->handle(std::move(query));
    // The alias leaves the table: ask for its target, and answer the
    // name asked with a CNAME in front of what comes back.
    Message forward = query;
    // The first question exists: look_up returns an alias only for a query that has one.
    forward.questions.front().name = owner_name(*found.alias);
    auto reply = co_await next_->handle(std::move(forward));
    if (!reply) co_return reply;
    auto cname = make_cname(owner_name(query_domain(query)), kHostsAnswerTtl, *found.alias);
    // The reply belongs to the forwarded query, so the original question is put back. With a.test
    // as an alias of b.test, the client asks for a.test and gets "a.test CNAME b.test" followed by
    // the records of b.test.
    reply->header.id = query.header.id;
    reply->questions = query.questions;
    if (cname) reply->answers.insert(reply->answers.begin(), std::move(*cname));
    co_return reply;
  }

  std::optional<ReadyAnswer> handle_now(const Message& query) const override {
    Found found = look_up(query);
    if (found.answer) return std::move(*found.answer);
    // Following an alias takes a second query and a CNAME in front of its reply, which only
    // handle() does.
    if (found.alias) return std::nullopt;
    return next_->handle_now(query);
  }

 private:
  // What the table makes of a query: its answer, an alias to follow, or
  // neither (the next handler's turn).
  struct Found {
    std::optional<Message> answer;
    std::optional<std::string> alias;
  };

  // An exact entry is final, even when it yields no record of the type asked. An entry that is not
  // exact but names a domain becomes the alias.
  Found look_up(const Message& query) const {
    if (query.questions.empty() || !is_ip_request(query.questions.front())) return {};
    const std::string host = query_domain(query);
    const std::uint16_t qtype = query.questions.front().qtype;
    auto found = hosts_->lookup(host, qtype == rr::kCNAME);
    if (found && found->exact) return {answer(query, host, qtype, found->value), std::nullopt};
    if (found && found->value.is_domain) return {std::nullopt, found->value.domain};
    return {};
  }

  Message answer(const Message& query, const std::string& host, std::uint16_t qtype, const HostValue& value) const {
    std::vector<Record> records;
    if (qtype == rr::kCNAME) {
      if (auto cname = make_cname(owner_name(host), kHostsAnswerTtl, value.domain))
        records.push_back(std::move(*cname));
      return made_up_answer(query, std::move(records));
    }
    // Only addresses of the family asked are used. A host listed with IPv4 addresses alone gives
    // an AAAA query an empty answer, and the next handler is not asked.
    for (const auto& ip : value.ips) {
      if (qtype == rr::kA && ip.is_v4()) records.push_back(make_a(owner_name(host), kHostsAnswerTtl, ip));
      else if (qtype == rr::kAAAA && ip.is_v6()) records.push_back(make_aaaa(owner_name(host), kHostsAnswerTtl, ip));
      else continue;
      // The mapping handler sits behind this one and does not see these answers, so the address is
      // recorded here.
      if (enhancer_) enhancer_->record_mapping(ip, host);
    }
    return made_up_answer(query, std::move(records));
  }

  std::shared_ptr<const Hosts> hosts_;
  std::shared_ptr<DnsEnhancer> enhancer_;
  DnsHandlerPtr next_;
};

// Both entries go through made_up, which never waits, so a query answered from a pool is always
// answered at once. Only queries it declines depend on the next handler.
class FakeIpHandler final : public DnsHandler {
 public:
  FakeIpHandler(std::shared_ptr<DnsEnhancer> enhancer, DnsHandlerPtr next)
      : enhancer_(std::move(enhancer)), next_(std::move(next)) {}

  io::Task<DnsResult<Message>> handle(Message query) const override {
    if (auto made = made_up(query)) co_return std::move(*made);
    co_return co_await next_->handle(std::move(query));
  }

  std::optional<ReadyAnswer> handle_now(const Message& query) const override {
    if (auto made = made_up(query)) return std::move(*made);
    return next_->handle_now(query);
  }

 private:
  // The answer this handler makes up itself; none passes the query on.
  std::optional<Message> made_up(const Message& query) const {
    const std::string name = query_domain(query);
    const auto& filter = enhancer_->fake_ip_filter();
    // A name the filter passes gets its real answer from the rest of the chain.
    if ((filter && filter->passes(name)) || query.questions.empty()) return std::nullopt;
    const std::uint16_t qtype = query.questions.front().qtype;
    if (qtype == rr::kA || qtype == rr::kAAAA) {
      const bool v4 = qtype == rr::kA;
      FakeIpPool* pool = v4 ? enhancer_->fake_ip_pool().get() : enhancer_->fake_ip_pool6().get();
      // Without a pool for this family the query still stops here, so no real address of that
      // family reaches the client.
      if (pool == nullptr) return empty_reply(query);
      const base::IpAddr ip = pool->lookup(name);
      if (ip.is_v4() != v4) return empty_reply(query);
      // Settings below 2 all give a TTL of 1.
      const auto ttl = static_cast<std::uint32_t>(enhancer_->fake_ip_ttl() >= 2 ? enhancer_->fake_ip_ttl() : 1);
      std::vector<Record> records;
      // The owner keeps the query's spelling; the pool lowers the case only for its own lookup.
      records.push_back(v4 ? make_a(owner_name(name), ttl, ip) : make_aaaa(owner_name(name), ttl, ip));
      return made_up_answer(query, std::move(records));
    }
    // These records can carry address hints, which would lead a client past the fake address.
    if (qtype == rr::kHTTPS || qtype == rr::kSVCB) return empty_reply(query);
    return std::nullopt;
  }

  // Used without a null check; build_dns_handler adds this handler only when there is an enhancer.
  std::shared_ptr<DnsEnhancer> enhancer_;
  DnsHandlerPtr next_;
};

// Addresses that name no host worth remembering.
bool unmappable(const base::IpAddr& ip) {
  if (ip.is_v4()) {
    const auto b = ip.v4_bytes();
    // The mask picks first octets 224 to 239, the multicast range: 239 & 0xf0 is 224, while 240
    // stays 240. The rest are the unspecified, broadcast, loopback and link-local addresses.
    return (b[0] & 0xf0) == 224 || ip.is_unspecified() || ip == base::IpAddr::v4(255, 255, 255, 255) || b[0] == 127 ||
           (b[0] == 169 && b[1] == 254);
  }
  const auto& b = ip.v6_bytes();
  // The last test is link-local fe80::/10: the top two bits of the second byte must be 10, so fe80
  // to febf match and fec0 does not.
  return b[0] == 0xff || ip.is_unspecified() || ip.is_loopback() || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

// The addresses of the answer section's A and AAAA records, IPv4-mapped
// ones unmapped.
std::vector<base::IpAddr> answer_addresses(const Message& reply) {
  std::vector<base::IpAddr> out;
  for (const auto& record : reply.answers) {
    if (record.type != rr::kA && record.type != rr::kAAAA) continue;
    if (auto ip = record_ip(record)) out.push_back(ip->unmap());
  }
  return out;
}

// The same result from wire bytes, which spares a ready answer the decode. The lengths are checked
// before the bytes are read, so a record of the wrong size is skipped.
std::vector<base::IpAddr> answer_addresses(ConstBytes wire) {
  std::vector<base::IpAddr> out;
  (void)for_each_wire_record(wire, [&](const WireRecord& r) {
    if (r.section != 0) return;
    const ConstBytes rdata = wire.subspan(r.rdata_at, r.rdata_length);
    if (r.type == rr::kA && rdata.size() == 4) {
      out.push_back(base::IpAddr::v4(rdata[0], rdata[1], rdata[2], rdata[3]));
    } else if (r.type == rr::kAAAA && rdata.size() == 16) {
      base::IpAddr::V6Bytes b{};
      std::copy(rdata.begin(), rdata.end(), b.begin());
      out.push_back(base::IpAddr::v6(b).unmap());
    }
  });
  return out;
}

class MappingHandler final : public DnsHandler {
 public:
  MappingHandler(std::shared_ptr<DnsEnhancer> enhancer, DnsHandlerPtr next)
      : enhancer_(std::move(enhancer)), next_(std::move(next)) {}

  io::Task<DnsResult<Message>> handle(Message query) const override {
    if (query.questions.empty() || !is_ip_request(query.questions.front()))
      co_return co_await next_->handle(std::move(query));
    // Taken before the query is moved into the next handler, which leaves nothing to read it from
    // afterwards.
    const std::string host = query_domain(query);
    auto reply = co_await next_->handle(std::move(query));
    if (!reply) co_return reply;
    remember(host, answer_addresses(*reply));
    co_return reply;
  }

  std::optional<ReadyAnswer> handle_now(const Message& query) const override {
    auto reply = next_->handle_now(query);
    if (!reply || query.questions.empty() || !is_ip_request(query.questions.front())) return reply;
    // The visit picks the overload for whichever form the reply has; the reply itself is not
    // changed.
    remember(query_domain(query), std::visit([](const auto& r) { return answer_addresses(r); }, *reply));
    return reply;
  }

 private:
  // Each address is tied to the name the client asked for, not to the record's owner, so an
  // address found behind a CNAME maps back to the original name.
  void remember(const std::string& host, const std::vector<base::IpAddr>& addresses) const {
    for (const auto& addr : addresses)
      if (!unmappable(addr)) enhancer_->record_mapping(addr, host);
  }

  std::shared_ptr<DnsEnhancer> enhancer_;
  DnsHandlerPtr next_;
};

// A function-local static is built on first use, so callers do not depend on the order in which
// globals are initialised.
base::Published<DnsExchange>& resolver_slot() {
  static base::Published<DnsExchange> slot;
  return slot;
}

}  // namespace

// CNAME counts as well: the hosts table can answer it, and replies to it are searched for
// addresses. Other types pass the hosts and mapping handlers untouched.
bool is_ip_request(const Question& q) {
  return q.qclass == rr::kClassIN && (q.qtype == rr::kA || q.qtype == rr::kAAAA || q.qtype == rr::kCNAME);
}

// Strips every trailing dot and keeps the letter case: "Example.com." gives "Example.com". The
// root name and a query without questions both give an empty string.
std::string query_domain(const Message& message) {
  if (message.questions.empty()) return {};
  std::string_view name = message.questions.front().name;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

Message empty_reply(const Message& query) {
  Message m;
  m.header.id = query.header.id;
  m.header.opcode = query.header.opcode;
  m.header.qr = true;
  m.header.aa = true;
  m.header.ra = true;
  // RD and CD are copied for a standard query only; for other opcodes they keep the header's
  // defaults.
  if (query.header.opcode == kOpcodeQuery) {
    m.header.rd = query.header.rd;
    m.header.cd = query.header.cd;
  }
  m.header.rcode = rcode::kNoError;
  if (!query.questions.empty()) m.questions.push_back(query.questions.front());
  return m;
}

DnsHandlerPtr resolver_handler(DnsExchangePtr resolver, bool ipv6) {
  return std::make_shared<ResolverHandler>(std::move(resolver), ipv6);
}

DnsHandlerPtr hosts_handler(std::shared_ptr<const Hosts> hosts, std::shared_ptr<DnsEnhancer> enhancer,
                            DnsHandlerPtr next) {
  return std::make_shared<HostsHandler>(std::move(hosts), std::move(enhancer), std::move(next));
}

DnsHandlerPtr fake_ip_handler(std::shared_ptr<DnsEnhancer> enhancer, DnsHandlerPtr next) {
  return std::make_shared<FakeIpHandler>(std::move(enhancer), std::move(next));
}

DnsHandlerPtr mapping_handler(std::shared_ptr<DnsEnhancer> enhancer, DnsHandlerPtr next) {
  return std::make_shared<MappingHandler>(std::move(enhancer), std::move(next));
}

DnsHandlerPtr build_dns_handler(DnsExchangePtr resolver, std::shared_ptr<DnsEnhancer> enhancer, bool ipv6) {
  // Built from the inside out: the handler wrapped last sees the query first. Hosts entries
  // therefore win over fake addresses, and the mapping handler stays behind the fake-IP one to
  // record the real addresses of names the filter passes.
  DnsHandlerPtr chain = resolver_handler(std::move(resolver), ipv6);
  if (!enhancer) return chain;
  const EnhancedMode mode = enhancer->mode();
  if (mode == EnhancedMode::FakeIp || mode == EnhancedMode::RedirHost) chain = mapping_handler(enhancer, chain);
  if (mode == EnhancedMode::FakeIp) chain = fake_ip_handler(enhancer, chain);
  if (enhancer->use_hosts()) chain = hosts_handler(global_hosts(), enhancer, chain);
  return chain;
}

// Changes only what current_dns_resolver returns from now on; a chain already built keeps the
// resolver it was given.
void set_current_dns_resolver(DnsExchangePtr resolver) { resolver_slot().publish(std::move(resolver)); }

DnsExchangePtr current_dns_resolver() { return resolver_slot().get(); }

}  // namespace vexa::dns
