// GET /dns/query: one question asked of the running resolver (its cache,
// policies and upstream race; not the DNS server's hosts and fake-IP
// handlers), and the whole answer message as JSON.
#include <utility>

#include "controller/records.hpp"
#include "controller/render.hpp"
#include "controller/routes.hpp"
#include "dns/handler.hpp"
#include "dns/rdata_text.hpp"

namespace vexa::controller {

namespace {

// The type names a dashboard may ask for: exact, capitals only.
constexpr std::pair<std::string_view, std::uint16_t> kQueryTypes[] = {
    {"*", 255},      {"A", 1},           {"AAAA", 28},  {"ANAME", 65305},   {"ANY", 255},  {"AXFR", 252},  {"CAA", 257},
    {"CDNSKEY", 60}, {"CDS", 59},        {"CERT", 37},  {"CNAME", 5},       {"CSYNC", 62}, {"DNSKEY", 48}, {"DS", 43},
    {"HINFO", 13},   {"HTTPS", 65},      {"KEY", 25},   {"MX", 15},         {"NAPTR", 35}, {"NS", 2},      {"NSEC", 47},
    {"NSEC3", 50},   {"NSEC3PARAM", 51}, {"NULL", 10},  {"OPENPGPKEY", 61}, {"PTR", 12},   {"RRSIG", 46},  {"SIG", 24},
    {"SOA", 6},      {"SRV", 33},        {"SSHFP", 44}, {"SVCB", 64},       {"TLSA", 52},  {"TSIG", 250},  {"TXT", 16},
};

std::optional<std::uint16_t> query_type_code(std::string_view text) {
  for (const char c : text)
    if (c >= 'a' && c <= 'z') return std::nullopt;
  for (const auto& [name, code] : kQueryTypes)
    if (name == text) return code;
  return std::nullopt;
}

void write_records(JsonWriter& w, std::string_view key, const std::vector<dns::Record>& records) {
  bool opened = false;
  for (const auto& r : records) {
    // An OPT record is the message's EDNS part, not an answer record.
    if (r.type == dns::rr::kOPT && key == "Additional") continue;
    if (!opened) {
      w.key(key).begin_array();
      opened = true;
    }
    w.begin_object();
    w.member("TTL", static_cast<std::uint64_t>(r.ttl));
    w.member("data", dns::rdata_text(r));
    w.member("name", r.name);
    w.member("type", static_cast<std::uint64_t>(r.type));
    w.end_object();
  }
  if (opened) w.end_array();
}

// The response code with the upper bits EDNS carries.
unsigned full_rcode(const dns::Message& m) {
  unsigned code = m.header.rcode;
  if (const auto edns = dns::find_edns(m)) code |= static_cast<unsigned>(edns->extended_rcode) << 4;
  return code;
}

void write_answer(JsonWriter& w, const dns::Message& m) {
  w.begin_object();
  w.member("AD", m.header.ad);
  write_records(w, "Additional", m.additional);
  write_records(w, "Answer", m.answers);
  write_records(w, "Authority", m.authority);
  w.member("CD", m.header.cd);
  w.key("Question").begin_array();
  for (const auto& q : m.questions) {
    w.begin_object();
    w.member("Name", q.name);
    w.member("Qtype", static_cast<std::uint64_t>(q.qtype));
    w.member("Qclass", static_cast<std::uint64_t>(q.qclass));
    w.end_object();
  }
  w.end_array();
  w.member("RA", m.header.ra);
  w.member("RD", m.header.rd);
  w.member("Status", full_rcode(m));
  w.member("TC", m.header.tc);
  w.end_object();
}

io::Task<Response> query_dns(const Request& req, const Params&) {
  const QueryMap query = parse_form_query(req.query().value_or(""));
  // Held to the end of the request: an apply that replaces the resolver
  // meanwhile does not affect this one.
  const dns::DnsExchangePtr resolver = dns::current_dns_resolver();
  if (!resolver) co_return render_error(500, "DNS section is disabled");
  const auto name = query.find("name");
  const auto type = query.find("type");
  const std::string_view type_text = type == query.end() || type->second.empty() ? "A" : std::string_view(type->second);
  const auto code = query_type_code(type_text);
  if (!code) co_return render_error(400, "invalid query type");

  dns::Message question;
  question.header.rd = true;
  // A name that is not a valid DNS name asks for the root.
  auto fqdn = dns::canonical_name(name == query.end() ? std::string_view() : std::string_view(name->second));
  question.questions.push_back({fqdn ? std::move(*fqdn) : std::string("."), *code, dns::rr::kClassIN});

  const auto answer = co_await resolver->exchange(question);
  if (!answer) {
    if (!answer.error()) co_return render_error(500, "dns exchange failed");
    co_return render_error_owned(500, answer.error()->message());
  }
  co_return json_response([&](JsonWriter& w) { write_answer(w, *answer); });
}

}  // namespace

void add_dns_routes(RouteTable& family, const RouteContextPtr&) { family.add("GET", "/query", query_dns); }

}  // namespace vexa::controller
