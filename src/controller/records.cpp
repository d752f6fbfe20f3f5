/*
 * Writes outbounds as JSON records and runs the delay test of a single proxy. Proxy and group
 * records go through one shared writer, where a null group pointer leaves the group's keys out.
 * For a delay test the raw query is first split into a map, then checked and turned into a url, a
 * timeout and the expected statuses, and at last raced against a timer. The query parser and the
 * parameter check also serve the group test, which passes a larger timeout limit.
 */
#include "controller/records.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <variant>

#include "controller/render.hpp"

namespace vexa::controller {

namespace asio = boost::asio;

namespace {

void write_history(JsonWriter& w, const std::vector<group::DelayRecord>& history) {
  w.begin_array();
  for (const auto& r : history) {
    // A time the text cannot express is shown empty; the delay still counts.
    w.begin_object().member("time", format_rfc3339(utc_from_unix(r.time)).value_or(""));
    w.member("delay", static_cast<std::uint64_t>(r.delay)).end_object();
  }
  w.end_array();
}

}  // namespace

namespace {

// Both records list their keys in byte order; a group's own keys fall in
// between the proxy's.
void write_record(JsonWriter& w, const group::Proxy& proxy, const GroupFields* group) {
  const auto info = proxy.proxy_info();
  w.begin_object();
  w.member("alive", proxy.alive_for(""));
  if (group) w.key("all").string_array(group->all);
  w.member("dialer-proxy", info.dialer_proxy);
  // std::map: the URLs in ascending byte order.
  const auto extra = proxy.extra();
  w.key("extra").begin_object();
  for (const auto& [url, state] : extra) {
    w.key(url).begin_object().member("alive", state.alive).key("history");
    write_history(w, state.history);
    w.end_object();
  }
  w.end_object();
  if (group) w.member("hidden", group->hidden);
  w.key("history");
  write_history(w, proxy.delay_history());
  if (group) w.member("icon", group->icon);
  w.member("interface", info.interface);
  w.member("mptcp", info.mptcp);
  w.member("name", proxy.name());
  // Two conditions: the record must be a group's, and the group must have a current member.
  // Otherwise the key is missing, not null or empty.
  if (group && group->now) w.member("now", *group->now);
  w.member("provider-name", info.provider_name);
  w.member("routing-mark", static_cast<std::uint64_t>(info.routing_mark));
  w.member("smux", info.smux);
  if (group) w.member("testUrl", group->test_url);
  w.member("tfo", info.tfo);
  w.member("type", outbound::adapter_type_name(proxy.adapter_type()));
  w.member("udp", proxy.support_udp());
  w.member("uot", proxy.support_uot());
  w.member("xudp", info.xudp);
  w.end_object();
}

}  // namespace

void write_proxy_record(JsonWriter& w, const group::Proxy& proxy) { write_record(w, proxy, nullptr); }

void write_group_record(JsonWriter& w, const group::Proxy& proxy, const GroupFields& group) {
  write_record(w, proxy, &group);
}

// Splits at '&' and at the first '=' before decoding, so an escaped %26 or %3D stays part of its
// name or value. "a=1&&b" gives a="1" and b="", the empty piece being skipped; "a=b=c" gives
// a="b=c".
QueryMap parse_form_query(std::string_view query) {
  QueryMap out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      out.insert_or_assign(*percent_decode(piece.substr(0, eq), true),
                           eq == std::string_view::npos ? std::string() : *percent_decode(piece.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<DelayParams> read_delay_params(const QueryMap& query, std::int64_t max_timeout) {
  if (query.empty()) return std::nullopt;
  DelayParams p;
  // A missing url is no error here: it stays empty and goes to the test like that. A missing
  // timeout is refused.
  if (auto it = query.find("url"); it != query.end()) p.url = it->second;
  const auto t = query.find("timeout");
  if (t == query.end()) return std::nullopt;
  std::string_view digits = t->second;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars takes a minus sign itself, so without this check "+-5" would pass as a number.
  // Empty text and a lone sign end here too.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be digits that fit 64 bits: "12x" stops early and is refused, as is an
  // overflow.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) value = -value;
  // The range is that of a signed integer with this maximum. For 32767, the value -32768 passes
  // and becomes 0 below, while -32769 and 32768 are refused.
  if (value > max_timeout || value < -max_timeout - 1) return std::nullopt;
  p.timeout_ms = value < 1 ? 0 : value;
  std::string expected;
  if (auto it = query.find("expected"); it != query.end()) expected = it->second;
  auto ranges = group::ExpectedStatus::parse(expected);
  if (!ranges) return std::nullopt;
  p.expected = std::move(*ranges);
  return p;
}

io::Task<Response> test_proxy_delay(group::ProxyPtr proxy, QueryMap query) {
  auto params = read_delay_params(query, 32767);
  if (!params) co_return render_error(400, kBodyInvalid);
  using namespace boost::asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(params->timeout_ms));
  // Named: co_await temporaries.
  auto test = proxy->url_test(params->url, params->expected);
  auto expiry = timer.async_wait(asio::use_awaitable);
  // The first operation to finish cancels the other, and the index tells which it was: 0 for the
  // test, 1 for the timer. A test that returns an error has finished as well, so it gives the 503
  // below without waiting for the timeout.
  auto first = co_await (std::move(test) || std::move(expiry));
  if (first.index() == 1) co_return render_error(504, "Timeout");
  const auto& result = std::get<0>(first);
  // A delay of 0 counts as a failed test, not as a very fast one.
  if (!result || *result == 0) co_return render_error(503, "An error occurred in the delay test");
  co_return json_response(
      [&](JsonWriter& w) { w.begin_object().member("delay", static_cast<std::uint64_t>(*result)).end_object(); });
}

}  // namespace vexa::controller
