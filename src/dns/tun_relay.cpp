/*
 * Runs a raw query through a handler under a time limit and shrinks the encoded answer to the
 * caller's size. relay starts from a SERVFAIL response and replaces it only when the handler
 * finishes first with a result, so the encoding step has a message in either case. If the encoding
 * is too long, trim_response is tried with growing record counts.
 */
#include "dns/tun_relay.hpp"

#include "dns/server.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vexa::dns {
namespace {

// OPT is not counted because trim_response keeps it for every k; the total is thus the smallest k
// that drops nothing.
std::size_t counted_additional(const Message& m) {
  return static_cast<std::size_t>(
      std::ranges::count_if(m.additional, [](const Record& r) { return r.type != rr::kOPT; }));
}

}  // namespace

// With 2 answers, 1 authority record, 2 additional ones and an OPT, the total is 5. For k = 4 both
// answers and the authority record stay, room is 1, so one additional record and the OPT follow,
// and TC is set.
Message trim_response(const Message& response, std::size_t k) {
  const std::size_t a = response.answers.size();
  const std::size_t n = response.authority.size();
  const std::size_t total = a + n + counted_additional(response);
  Message out;
  out.header = response.header;
  out.questions = response.questions;
  const auto keep = [&](const std::vector<Record>& from, std::size_t skip) {
    return std::vector<Record>(
        from.begin(), from.begin() + static_cast<std::ptrdiff_t>(std::min(from.size(), k > skip ? k - skip : 0)));
  };
  out.answers = keep(response.answers, 0);
  out.authority = keep(response.authority, a);
  std::size_t room = k > a + n ? k - a - n : 0;
  for (const auto& r : response.additional) {
    if (r.type == rr::kOPT) {
      out.additional.push_back(r);
    } else if (room > 0) {
      out.additional.push_back(r);
      --room;
    }
  }
  out.header.tc = response.header.tc || (total > 0 && k < total);
  return out;
}

io::Task<DnsResult<Bytes>> relay(const RelayServe& serve, io::Timer& timer, base::ConstByteSpan query,
                                 std::uint32_t max_size, io::Duration timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto request = decode_message(query);
  if (!request) co_return fail_with(request.error());

  Message response = servfail_response(*request);
  // A query without a question is not served.
  if (!request->questions.empty()) {
    // Named: co_await temporaries (README). The timer goes first, so it is
    // looked at before the handler at each wake-up.
    auto deadline = timer.sleep(timeout);
    auto served = serve(*request);
    // Whichever side finishes first cancels the other; index 1 is the handler, index 0 the timer.
    auto first = co_await (std::move(deadline) || std::move(served));
    if (first.index() == 1 && std::get<1>(first)) response = std::move(*std::get<1>(first));
  }

  auto wire = encode_message(response);
  if (!wire) co_return fail_with(wire.error());
  if (max_size == 0 || wire->size() <= max_size) co_return std::move(*wire);

  const std::size_t total = response.answers.size() + response.authority.size() + counted_additional(response);
  auto kept = encode_message(trim_response(response, 0));
  if (!kept) co_return fail_with(kept.error());
  for (std::size_t k = 1; k <= total; ++k) {
    auto next = encode_message(trim_response(response, k));
    if (!next) co_return fail_with(next.error());
    // A larger k only adds records, so the search ends at the first length that is too long, with
    // the previous encoding in kept.
    if (next->size() > max_size) break;
    kept = std::move(next);
  }
  co_return std::move(*kept);
}

}  // namespace vexa::dns
