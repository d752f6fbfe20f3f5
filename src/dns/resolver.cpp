/*
 * Answers DNS questions from a cache or by racing groups of nameserver clients, and turns the
 * answers into IP addresses. A question that misses the cache joins a flight under its key, so
 * that equal questions asked at once share one upstream exchange. The flight's leader runs
 * detached, picks the clients by policy and fallback rules and stores a success in the cache.
 * Tasks that can outlive the coroutine that started them share a heap-held state with it: they
 * publish under its mutex, then wake the waiter, which checks the state again.
 */
#include "dns/resolver.hpp"

#include <array>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <exception>
#include <mutex>

#include "dns/hosts.hpp"
#include "io/with_timeout.hpp"

namespace vexa::dns {
namespace {

namespace asio = boost::asio;
using base::BaseError;
using base::IpAddr;

std::atomic<bool> g_ipv6_disabled{false};

std::unexpected<Error> message_error(std::string text) { return fail_with(BaseError::message(std::move(text))); }

std::string message_of(const Error& e) { return e ? e->message() : std::string(); }

// Shared by one race and its members: the members outlive the race when it
// ends early, and finish against this state (cancelled) on their own time.
struct RaceState {
  explicit RaceState(std::size_t n) : signals(n), pending(n) {}
  std::mutex mutex;
  std::deque<asio::cancellation_signal> signals;  // stable addresses
  std::optional<Message> winner;
  Error first_error;
  std::size_t pending;
  io::WakerPtr waker = io::make_waker();

  // One success settles the race; failures settle it only when the last member has reported.
  bool settled() {
    std::lock_guard lock(mutex);
    return winner.has_value() || pending == 0;
  }
};

// Aborts the members still running when the race is left, whichever way.
struct AbortMembers {
  std::shared_ptr<RaceState> state;
  ~AbortMembers() {
    // Emitting to a member that has already finished does nothing, so the signals need no
    // bookkeeping.
    for (auto& signal : state->signals) signal.emit(asio::cancellation_type::terminal);
  }
};

// The arguments are taken by value because the coroutine may run on after batch_exchange has
// returned and its locals are gone.
io::Task<void> race_member(std::shared_ptr<RaceState> state, DnsClientPtr client, Message query) {
  auto result = co_await exchange_one(std::move(client), std::move(query));
  {
    std::lock_guard lock(state->mutex);
    if (result) {
      // Only the first success is kept; a later one must not replace a message the race may
      // already have handed out.
      if (!state->winner) state->winner = std::move(*result);
    } else if (!state->first_error) {
      state->first_error = std::move(result.error());
    }
    // Counted down on success and failure alike: with three clients that all fail, the third
    // brings this to 0 and ends the race before its time limit.
    --state->pending;
  }
  // Woken after the lock is released, so that the waiter does not run straight into a held mutex.
  state->waker->wake();
}

io::Task<void> race_settled(std::shared_ptr<RaceState> state) {
  while (!state->settled()) co_await state->waker->wait();
}

// The main and the fallback race of one IP question, each a task of its
// own, so that the fallback can be asked while the main group is still
// silent; both publish here and outlive the question when it is left.
struct GroupPair {
  std::mutex mutex;
  std::optional<RaceOutcome> main;
  std::optional<RaceOutcome> fallback;
  std::array<asio::cancellation_signal, 2> signals;
  io::WakerPtr waker = io::make_waker();
};

struct AbortGroups {
  std::shared_ptr<GroupPair> pair;
  ~AbortGroups() {
    for (auto& signal : pair->signals) signal.emit(asio::cancellation_type::terminal);
  }
};

// Runs one group's race and publishes its outcome, failure included, since main_then_fallback must
// also learn that a group has given up.
io::Task<void> group_race(std::shared_ptr<GroupPair> pair, bool fallback, io::RuntimePtr runtime,
                          std::vector<DnsClientPtr> clients, Message query) {
  auto outcome = co_await batch_exchange(std::move(runtime), std::move(clients), std::move(query));
  {
    std::lock_guard lock(pair->mutex);
    (fallback ? pair->fallback : pair->main) = std::move(outcome);
  }
  pair->waker->wake();
}

void start_group(const asio::any_io_executor& ex, const std::shared_ptr<GroupPair>& pair, bool fallback,
                 io::RuntimePtr runtime, std::vector<DnsClientPtr> clients, const Message& query) {
  // Signal 0 belongs to the main group and signal 1 to the fallback. The completion handler
  // captures the pair to keep the signal alive as long as the task bound to its slot; the handler
  // discards an exception.
  asio::co_spawn(ex, group_race(pair, fallback, std::move(runtime), std::move(clients), query),
                 asio::bind_cancellation_slot(pair->signals[fallback ? 1 : 0].slot(), [pair](std::exception_ptr) {}));
}

// Returns on any main outcome, a failed one too, so that a quick failure brings the fallback in
// without waiting out the delay. Whether the answer is good enough is decided by the caller.
io::Task<void> main_settled(std::shared_ptr<GroupPair> pair) {
  for (;;) {
    {
      std::lock_guard lock(pair->mutex);
      if (pair->main) co_return;
    }
    co_await pair->waker->wait();
  }
}

std::string rcode_text(std::uint8_t code) {
  switch (code) {
    case rcode::kServFail: return "ServFail";
    case rcode::kRefused: return "Refused";
    default: return std::to_string(code);
  }
}

// A copy of the address as the resolver hands it out: mapped IPv4 unmapped.
IpAddr plain(const IpAddr& ip) { return ip.is_v4_mapped() ? ip.unmap() : ip; }

// Ties the end of a flight to the leader's lifetime: waiters get either the real result or, from
// the destructor, a timeout error.
struct FlightFinisher {
  std::shared_ptr<FlightGroup<DnsResult<Message>>> flights;
  std::string key;
  FlightGroup<DnsResult<Message>>::CallPtr call;
  bool done = false;
  // A leader torn down before its job ended (the runtime stopping) still
  // releases its waiters.
  ~FlightFinisher() {
    if (!done) flights->finish(key, call, message_error("dns exchange timeout"));
  }
};

io::Task<void> flight_leader(std::shared_ptr<Resolver> resolver,
                             std::shared_ptr<FlightGroup<DnsResult<Message>>> flights, std::string key,
                             FlightGroup<DnsResult<Message>>::CallPtr call, Message query) {
  FlightFinisher finisher{std::move(flights), std::move(key), std::move(call)};
  auto result = co_await resolver->resolve_exchange(std::move(query));
  // The error is rebuilt as a plain message, so waiters see its text but not its original type.
  if (!result) result = message_error(message_of(result.error()));
  // Set before finishing, so that the destructor does not finish the same call a second time.
  finisher.done = true;
  finisher.flights->finish(finisher.key, finisher.call, std::move(result));
}

// The result is dropped here because a success has already reached the cache through
// resolve_exchange in the flight's leader.
io::Task<void> cache_refresh_task(std::shared_ptr<Resolver> resolver, Message query) {
  (void)co_await resolver->exchange_without_cache(std::move(query));
}

// The one-shot slot the AAAA half of a dual-stack lookup publishes into.
struct AaaaSlot {
  std::mutex mutex;
  std::optional<DnsResult<std::vector<IpAddr>>> result;
  io::WakerPtr waker = io::make_waker();
};

io::Task<void> aaaa_task(std::shared_ptr<Resolver> resolver, std::shared_ptr<AaaaSlot> slot, std::string host) {
  auto result = co_await resolver->lookup_ip_of_type(std::move(host), rr::kAAAA);
  {
    std::lock_guard lock(slot->mutex);
    slot->result = std::move(result);
  }
  slot->waker->wake();
}

// Checks the slot before waiting, as the AAAA half may have published while the A half was still
// being looked up.
io::Task<void> aaaa_published(std::shared_ptr<AaaaSlot> slot) {
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->result) co_return;
    }
    co_await slot->waker->wait();
  }
}

// The addresses the published hosts table gives the name, when it gives any.
std::optional<std::vector<IpAddr>> hosts_addresses(const std::string& host) {
  auto answer = global_hosts()->lookup(host, false);
  // An entry that points to another domain, or has no addresses, counts as no entry, and
  // resolve_ip goes on to ask the resolver.
  if (!answer || answer->value.is_domain || answer->value.ips.empty()) return std::nullopt;
  return std::move(answer->value.ips);
}

}  // namespace

// Relaxed order is enough because the flag stands alone and no other data is published through it.
bool ipv6_disabled() { return g_ipv6_disabled.load(std::memory_order_relaxed); }
void set_ipv6_disabled(bool disabled) { g_ipv6_disabled.store(disabled, std::memory_order_relaxed); }

// Keeps the order of the records and any repeats. Other types, such as the CNAMEs leading to an
// address, are skipped, as are records whose data yields no address.
std::vector<IpAddr> collect_answer_ips(const std::vector<Record>& records) {
  std::vector<IpAddr> ips;
  for (const Record& r : records) {
    if (r.type != rr::kA && r.type != rr::kAAAA) continue;
    if (auto ip = record_ip(r)) ips.push_back(plain(*ip));
  }
  return ips;
}

// Turns ServFail and Refused into errors so that they cannot win a race against a client with a
// real answer. Other codes pass as answers: a name error from the fastest client does win.
io::Task<DnsResult<Message>> exchange_one(DnsClientPtr client, Message query) {
  auto answer = co_await client->exchange(query);
  if (!answer) co_return answer;
  const std::uint8_t code = answer->header.rcode;
  if (code == rcode::kServFail || code == rcode::kRefused)
    co_return message_error("server failure: " + rcode_text(code));
  co_return answer;
}

io::Task<RaceOutcome> batch_exchange(io::RuntimePtr runtime, std::vector<DnsClientPtr> clients, Message query) {
  if (clients.empty()) co_return RaceOutcome{std::nullopt, box_error(BaseError::message("all DNS requests failed"))};
  auto state = std::make_shared<RaceState>(clients.size());
  // Declared before the first spawn, so that every way out, the time limit included, cancels the
  // members still running.
  const AbortMembers abort_members{state};
  const auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    asio::co_spawn(ex, race_member(state, clients[i], query),
                   asio::bind_cancellation_slot(state->signals[i].slot(), [state](std::exception_ptr) {}));
  }
  (void)co_await io::with_timeout(race_settled(state), kRaceLimit, *runtime);
  // After a timeout members may still be writing, hence the lock. It is destroyed before
  // abort_members, so the cancellation signals are emitted with the mutex free.
  std::lock_guard lock(state->mutex);
  if (state->winner) co_return RaceOutcome{std::move(state->winner), nullptr};
  std::string text = "all DNS requests failed";
  // When the time limit passes before any member has failed, there is no first error and the text
  // ends without one.
  if (state->first_error) text += ", first error: " + message_of(state->first_error);
  co_return RaceOutcome{std::nullopt, box_error(BaseError::message(std::move(text)))};
}

namespace {
DnsResult<Message> require_answer(RaceOutcome outcome) {
  if (outcome.message) return std::move(*outcome.message);
  return fail_with(outcome.error ? outcome.error : box_error(BaseError::message("all DNS requests failed")));
}
}  // namespace

// The cache size is read from config_, not from the moved-from parameter, so config_ has to be
// declared before cache_ in the class.
Resolver::Resolver(ResolverConfig config, io::RuntimePtr runtime, std::shared_ptr<const UnixClock> clock)
    : config_(std::move(config)), runtime_(std::move(runtime)), cache_(config_.cache_size, std::move(clock)) {}

// The resolver has to be owned by a shared_ptr, because its background tasks hold it through
// shared_from_this().
std::shared_ptr<Resolver> Resolver::create(ResolverConfig config, io::RuntimePtr runtime,
                                           std::shared_ptr<const UnixClock> clock) {
  return std::shared_ptr<Resolver>(new Resolver(std::move(config), std::move(runtime), std::move(clock)));
}

// An empty result means that no policy applies and the caller picks the group.
std::vector<DnsClientPtr> Resolver::match_policy(const Message& query) const {
  const ResolverPolicy& policy = config_.policy;
  if (policy.matchers.empty()) return {};
  const std::string domain = query_domain(query);
  if (domain.empty()) return {};
  for (const auto& matcher : policy.matchers) {
    const auto group = matcher->lookup(domain);
    // A matcher that names an unknown or empty group does not end the search: if the first answers
    // an empty group and the second a filled one, the second decides.
    if (group && *group < policy.groups.size() && !policy.groups[*group].empty()) return policy.groups[*group];
  }
  return {};
}

io::Task<DnsResult<Message>> Resolver::exchange(const Message& query) {
  if (query.questions.empty()) co_return message_error("should have one question at least");
  if (auto hit = exchange_now(query)) {
    // Cached bytes that do not decode are treated as a miss and the question goes upstream.
    if (auto message = decode_message(*hit)) co_return std::move(*message);
  }
  co_return co_await exchange_without_cache(query);
}

// Never suspends: it returns the cached wire bytes or nothing. A stale entry is still served at
// once, while a background refresh fetches its replacement.
std::optional<Bytes> Resolver::exchange_now(const Message& query) {
  if (query.questions.empty()) return std::nullopt;
  auto served = cache_.serve_wire(question_key(query));
  if (!served) return std::nullopt;
  if (served->stale) spawn_cache_refresh(query);
  return std::move(served->wire);
}

void Resolver::spawn_cache_refresh(Message query) {
  runtime_->spawn_detached(cache_refresh_task(shared_from_this(), std::move(query)));
}

void Resolver::start_flight(const std::string& key, FlightGroup<DnsResult<Message>>::CallPtr call, Message query) {
  // Detached, so that cancelling the caller who happened to lead does not end the exchange for
  // those who joined it.
  runtime_->spawn_detached(flight_leader(shared_from_this(), flights_, key, std::move(call), std::move(query)));
}

io::Task<DnsResult<Message>> Resolver::exchange_without_cache(Message query) {
  const std::string key = question_key(query);
  // Only the caller told it leads starts the exchange; it then waits on the call like the others.
  // A leader that started none would leave them all waiting.
  auto [call, leader] = flights_->join(key);
  if (leader) start_flight(key, call, query);
  auto [result, shared] = co_await call->wait();
  if (!result && !shared) {
    // A lone failure may be the upstream's passing trouble: try once more
    // behind the caller's back, so that the next ask finds it cached.
    auto [retry, retry_leader] = flights_->join(key);
    if (retry_leader) start_flight(key, std::move(retry), std::move(query));
  }
  // The failure is returned without waiting for the retry, whose result reaches only the cache and
  // callers who join that flight.
  co_return result;
}

io::Task<DnsResult<Message>> Resolver::resolve_exchange(Message query) {
  if (query.questions.empty()) co_return message_error("should have one question at least");
  // The question and key are copied out first, because the query is moved into the exchange and
  // both are needed afterwards for the cache.
  const Question question = query.questions.front();
  const std::string key = question_key(query);
  // One limit covers the whole choice of groups, including a fallback that starts late.
  auto limited = co_await io::with_timeout(pick_and_exchange(std::move(query)), kExchangeLimit, *runtime_);
  if (!limited) co_return message_error("dns exchange timeout");
  DnsResult<Message> result = std::move(*limited);
  // Only successes are stored, so a failure is asked anew next time.
  if (result) cache_.store(key, question, *result);
  co_return result;
}

io::Task<DnsResult<Message>> Resolver::pick_and_exchange(Message query) {
  // Only address questions can reach the fallback group; other types go to the policy's group or
  // the main one.
  if (is_ip_request(query.questions.front())) co_return co_await ip_exchange(std::move(query));
  auto group = match_policy(query);
  if (group.empty()) group = config_.main;
  co_return require_answer(co_await batch_exchange(runtime_, std::move(group), std::move(query)));
}

// The first rule that applies decides: a policy group, then a fallback domain filter, then the
// main group alone if there is no fallback, and otherwise both groups with the answer's addresses
// checked.
io::Task<DnsResult<Message>> Resolver::ip_exchange(Message query) {
  if (auto group = match_policy(query); !group.empty())
    co_return require_answer(co_await batch_exchange(runtime_, std::move(group), std::move(query)));
  if (!config_.fallback.empty() && !config_.fallback_domain_filters.empty()) {
    const std::string domain = query_domain(query);
    if (!domain.empty()) {
      for (const auto& filter : config_.fallback_domain_filters) {
        if (filter->matches(domain))
          co_return require_answer(co_await batch_exchange(runtime_, config_.fallback, std::move(query)));
      }
    }
  }
  if (config_.fallback.empty())
    co_return require_answer(co_await batch_exchange(runtime_, config_.main, std::move(query)));
  co_return co_await main_then_fallback(std::move(query));
}

// The main answer stands only if it holds an address and no fallback filter matches any of them.
// With three addresses, one match rejects the whole answer; without filters, any address is
// enough. An answer with no addresses, such as a name error, does not stand.
bool Resolver::main_answer_stands(const RaceOutcome& main) const {
  if (!main.message || main.error) return false;
  const auto ips = collect_answer_ips(main.message->answers);
  if (ips.empty()) return false;
  for (const IpAddr& ip : ips)
    for (const auto& filter : config_.fallback_ip_filters)
      if (filter->matches(ip)) return false;
  return true;
}

// The main group first; the fallback once the main answer cannot stand, or
// once the main group has been silent for kFallbackDelay. From then on the
// first outcome that settles the question wins: a main answer that stands,
// a fallback message, or, with both groups done, the fallback's outcome.
io::Task<DnsResult<Message>> Resolver::main_then_fallback(Message query) {
  const auto ex = co_await asio::this_coro::executor;
  auto pair = std::make_shared<GroupPair>();
  // Whichever group loses is cancelled when this coroutine is left.
  const AbortGroups abort_groups{pair};
  start_group(ex, pair, false, runtime_, config_.main, query);
  (void)co_await io::with_timeout(main_settled(pair), kFallbackDelay, *runtime_);
  bool fallback_started = false;
  for (;;) {
    {
      std::lock_guard lock(pair->mutex);
      // A main outcome that does not stand stays in the pair, since its presence is what lets a
      // failed fallback settle the question below.
      if (pair->main && main_answer_stands(*pair->main)) co_return require_answer(std::move(*pair->main));
      // If the fallback fails while the main group is still silent, the loop waits on, as a late
      // main answer may yet stand. If the main outcome is already there and rejected, the
      // fallback's error is returned.
      if (pair->fallback && (pair->fallback->message || pair->main))
        co_return require_answer(std::move(*pair->fallback));
    }
    if (!fallback_started) {
      fallback_started = true;
      start_group(ex, pair, true, runtime_, config_.fallback, query);
      // Looks at the state once more before the first wait.
      continue;
    }
    co_await pair->waker->wait();
  }
}

// A literal address is answered without a query, but only for its own family: asking for A with an
// IPv6 literal is an error, while a mapped IPv4 address counts as IPv4.
io::Task<DnsResult<std::vector<IpAddr>>> Resolver::lookup_ip_of_type(std::string host, std::uint16_t type) {
  if (auto literal = IpAddr::parse(host)) {
    const IpAddr ip = plain(*literal);
    if ((type == rr::kA) == ip.is_v4()) co_return std::vector<IpAddr>{ip};
    co_return message_error("ip version error");
  }
  auto name = canonical_name(host);
  if (!name) co_return fail_with(name.error());
  Message query;
  query.header.rd = true;
  query.questions.push_back(Question{std::move(*name), type, rr::kClassIN});
  auto answer = co_await exchange(query);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto ips = collect_answer_ips(answer->answers);
  // A reply without a usable address is a failure here, even if its response code reports success.
  if (ips.empty()) co_return message_error("couldn't find ip");
  co_return ips;
}

io::Task<DnsResult<std::vector<IpAddr>>> Resolver::lookup_ipv4(std::string host) {
  co_return co_await lookup_ip_of_type(std::move(host), rr::kA);
}

// The AAAA half runs as a detached task while this coroutine looks up A, so the two overlap. The
// slot is shared because the AAAA task may finish after this call has returned.
io::Task<DnsResult<std::vector<IpAddr>>> Resolver::lookup_ip(std::string host) {
  auto slot = std::make_shared<AaaaSlot>();
  runtime_->spawn_detached(aaaa_task(shared_from_this(), slot, host));
  auto v4 = co_await lookup_ip_of_type(std::move(host), rr::kA);
  // The wait starts only when the A half is done: if A takes 40 ms, AAAA has had those 40 ms plus
  // this wait. A configured zero means the default wait, not none.
  const auto wait = config_.ipv6_timeout.count() == 0 ? kDefaultIpv6Wait : config_.ipv6_timeout;
  (void)co_await io::with_timeout(aaaa_published(slot), wait, *runtime_);
  std::optional<DnsResult<std::vector<IpAddr>>> v6;
  {
    std::lock_guard lock(slot->mutex);
    v6 = slot->result;
  }
  if (v4) {
    // IPv4 addresses come first, and an AAAA failure or timeout does not spoil them.
    if (v6 && *v6) v4->insert(v4->end(), (*v6)->begin(), (*v6)->end());
    co_return v4;
  }
  // With A failed and AAAA still silent the result is an empty list, not an error, so callers must
  // check for emptiness as resolve_ip does.
  if (!v6) co_return std::vector<IpAddr>{};
  if (*v6) co_return std::move(*v6);
  co_return message_error("couldn't find ip");
}

void Resolver::reset_connections() const {
  for (const auto& c : config_.main) c->reset_connection();
  for (const auto& c : config_.fallback) c->reset_connection();
}

// The hosts table goes before DNS. One address is then drawn at random from the IPv4 candidates,
// or from the IPv6 ones if there are no others; none means the name gave no address.
io::Task<std::optional<IpAddr>> resolve_ip(std::shared_ptr<Resolver> resolver, rt::RuntimeRand& rand,
                                           std::string host) {
  std::vector<IpAddr> candidates;
  if (auto hosts = hosts_addresses(host)) {
    candidates = std::move(*hosts);
  } else {
    // Kept out of a conditional expression: g++ 12 mis-destroys the result
    // of a co_await inside one.
    DnsResult<std::vector<IpAddr>> looked;
    // With IPv6 disabled no AAAA question is sent, but IPv6 addresses from the hosts table can
    // still be picked.
    if (ipv6_disabled()) {
      looked = co_await resolver->lookup_ipv4(std::move(host));
    } else {
      looked = co_await resolver->lookup_ip(std::move(host));
    }
    if (!looked) co_return std::nullopt;
    candidates = std::move(*looked);
  }
  std::vector<IpAddr> v4;
  std::vector<IpAddr> v6;
  for (const IpAddr& ip : candidates) (ip.is_v4() || ip.is_v4_mapped() ? v4 : v6).push_back(plain(ip));
  // Two IPv4 addresses and one IPv6 address leave a draw between the two; the third is ignored.
  const auto& pick = v4.empty() ? v6 : v4;
  if (pick.empty()) co_return std::nullopt;
  const auto n = static_cast<std::int64_t>(pick.size());
  // A single candidate is taken without using up a random number.
  co_return pick[static_cast<std::size_t>(n == 1 ? 0 : rand.intn(n))];
}

io::Task<std::optional<IpAddr>> ResolverIpResolver::lookup_ip(std::string host) {
  co_return co_await resolve_ip(resolver_, *rand_, std::move(host));
}

}  // namespace vexa::dns
