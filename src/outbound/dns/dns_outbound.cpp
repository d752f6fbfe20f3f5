/*
 * Answers DNS inside the process: streams and packet sessions opened here end at the relay instead
 * of a network socket. A stream is an in-memory pipe whose far end is served by a detached task,
 * one query at a time. A packet session keeps its state in a shared PacketState: write_packet
 * starts a task for an accepted query, the task puts its answer in a one-place queue, and a read
 * takes it out. Closing sets a flag under the mutex, then wakes the waiters. A relay must be
 * published before create runs; the outbound keeps the one it finds.
 */
#include "outbound/dns/dns_outbound.hpp"

#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>

#include "base/published.hpp"
#include "base/wire.hpp"
#include "dns/udp_tcp_client.hpp"
#include "io/duplex_conn.hpp"
#include "io/waker.hpp"
#include "outbound/configured_base.hpp"

namespace vexa::outbound::dns {
namespace {

base::Published<DnsRelay>& relay_slot() {
  static base::Published<DnsRelay> slot;
  return slot;
}

constexpr std::size_t kMaxFrame = 65535;

// Framed queries in, framed answers out, in order, until the stream ends or
// anything fails; failures end the stream without a word.
io::Task<> serve_stream(std::unique_ptr<io::DuplexConn> conn, DnsRelayPtr relay) {
  for (;;) {
    std::array<std::uint8_t, 2> len{};
    if (!co_await vexa::dns::dns_read_exact(*conn, len)) break;
    // The prefix is big-endian: bytes 01 2C announce a query of 300 bytes.
    base::Bytes query(base::wire::load_be16(len), 0);
    if (!co_await vexa::dns::dns_read_exact(*conn, query)) break;
    auto answer = co_await relay->exchange(std::move(query), 0);
    // A longer answer has a length the two-byte prefix cannot state, so the stream ends instead.
    if (!answer || answer->size() > kMaxFrame) break;
    if (!co_await vexa::dns::dns_write_all(*conn, vexa::dns::tcp_frame(*answer))) break;
  }
  (void)conn->close();
}

// A packet's destination without an address is 127.0.0.2; nothing is
// looked up.
class LoopbackDestination final : public UdpResolvePolicy {
 public:
  io::Task<OutboundResult<>> resolve(Metadata& metadata, io::IpResolver&) const override {
    if (!metadata.destination_ip) metadata.destination_ip = base::IpAddr::v4(127, 0, 0, 2);
    co_return OutboundResult<>{};
  }
};

// What the packet connection shares with its query tasks.
struct PacketState {
  DnsRelayPtr relay;
  io::RuntimePtr runtime;
  // Guards closed, queries and answer; relay and runtime are set before the state is shared.
  std::mutex mutex;
  bool closed = false;
  // Raised by write_packet and lowered when the query's task ends, so an answer still waiting for
  // the queue counts too.
  int queries = 0;
  // The answer queue, capacity one.
  std::optional<std::pair<base::Bytes, SocksAddr>> answer;
  io::WakerPtr readers = io::make_waker();  // an answer came, or closed
  io::WakerPtr writers = io::make_waker();  // the queue emptied, or closed
  io::WakerPtr closing = io::make_waker();

  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }
};

io::Task<> wait_closed(std::shared_ptr<PacketState> state) {
  while (!state->is_closed()) co_await state->closing->wait();
  state->closing->wake();  // pass it on to the next waiter
}

io::Task<> answer_packet(std::shared_ptr<PacketState> state, base::Bytes query, SocksAddr source) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Gives the query's place back on every way out of the task, an error or cancellation included.
  struct Done {
    PacketState& s;
    ~Done() {
      std::lock_guard lock(s.mutex);
      --s.queries;
    }
  } done{*state};
  // Named: co_await temporaries (README).
  auto asked = state->relay->exchange(std::move(query), DnsOutbound::kPacketLimit);
  auto closed = wait_closed(state);
  // The first to finish cancels the other: index 0 is the relay's result, index 1 means the
  // session closed. A relay error also ends here, and the client sees no answer.
  auto first = co_await (std::move(asked) || std::move(closed));
  if (first.index() != 0 || !std::get<0>(first)) co_return;
  base::Bytes answer = std::move(*std::get<0>(first));
  for (;;) {
    {
      // The lock ends before the wait below, so the mutex is not held while suspended; the queue
      // is looked at again after a wake because another task may have filled it first.
      std::lock_guard lock(state->mutex);
      if (state->closed) co_return;
      if (!state->answer) {
        state->answer.emplace(std::move(answer), std::move(source));
        break;
      }
    }
    co_await state->writers->wait();
  }
  state->readers->wake();
}

class DnsPacketConn final : public io::PacketConn {
 public:
  explicit DnsPacketConn(std::shared_ptr<PacketState> state) : state_(std::move(state)) {}
  ~DnsPacketConn() override { (void)close(); }

  Result<> close() override {
    {
      // Set before the wakes: a task woken first could see the session open and go back to
      // waiting.
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->readers->wake();
    state_->writers->wake();
    state_->closing->wake();
    return {};
  }
  std::optional<io::SocketAddr> local_addr() const override {
    return io::SocketAddr{base::IpAddr::v4(127, 0, 0, 1), 53};
  }
  std::optional<io::SocketAddr> remote_addr() const override { return std::nullopt; }
  Result<> set_deadline(io::OptDuration) override { return {}; }
  Result<> set_read_deadline(io::OptDuration) override { return {}; }
  Result<> set_write_deadline(io::OptDuration) override { return {}; }
  io::CloseWrite* as_close_write() override { return nullptr; }

  io::Task<Result<SocksAddr>> read_packet(io::Buffer& buf) override {
    auto next = co_await take_answer();
    if (!next) co_return base::fail(std::move(next.error()));
    auto free = buf.free_bytes();
    // An answer larger than the free space is cut, as a datagram is: 600 bytes into 512 free gives
    // 512, and the rest is gone.
    const std::size_t n = std::min(free.size(), next->first.size());
    std::copy_n(next->first.begin(), n, free.begin());
    buf.extend(n);
    co_return std::move(next->second);
  }
  io::Task<Result<std::pair<io::Buffer, SocksAddr>>> wait_read_packet() override {
    auto next = co_await take_answer();
    if (!next) co_return base::fail(std::move(next.error()));
    co_return std::pair{io::Buffer::from_bytes(std::move(next->first)), std::move(next->second)};
  }

  io::Task<Result<>> write_packet(io::Buffer buf, SocksAddr dest) override {
    const auto payload = buf.data();
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) co_return base::fail(base::BaseError::closed());
      // Oversized queries and those past the limit are dropped; the write
      // still succeeds, as a datagram lost on the way would.
      if (payload.size() > DnsOutbound::kPacketLimit || state_->queries >= DnsOutbound::kMaxPacketQueries) {
        co_return Result<>{};
      }
      // Counted under the lock that checked the limit, so concurrent writes cannot pass 64
      // together.
      ++state_->queries;
    }
    state_->runtime->spawn_detached(
        answer_packet(state_, base::Bytes(payload.begin(), payload.end()), std::move(dest)));
    co_return Result<>{};
  }

 private:
  io::Task<Result<std::pair<base::Bytes, SocksAddr>>> take_answer() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        // Closed comes first: an answer still queued at close is not delivered.
        if (state_->closed) co_return base::fail(base::BaseError::closed());
        if (state_->answer) {
          auto next = std::move(*state_->answer);
          state_->answer.reset();
          state_->writers->wake();
          co_return next;
        }
      }
      co_await state_->readers->wait();
    }
  }

  std::shared_ptr<PacketState> state_;
};

}  // namespace

// Outbounds built earlier keep the relay they took; only later create calls see the new one.
void set_global_dns_relay(DnsRelayPtr relay) { relay_slot().publish(std::move(relay)); }

DnsRelayPtr global_dns_relay() { return relay_slot().get(); }

io::Task<OutboundResult<base::Bytes>> HandlerDnsRelay::exchange(base::Bytes query, std::uint32_t limit) {
  co_return co_await vexa::dns::relay(serve_, *runtime_, query, limit == 0 ? kStreamLimit : limit);
}

base::Result<std::shared_ptr<DnsOutbound>> DnsOutbound::create(AdapterBase base, std::string dialer_proxy) {
  auto relay = global_dns_relay();
  if (!relay) {
    return base::fail(base::BaseError::message(
        "dns: local DNS resolver not configured (set_global_dns_relay) [L-DNS-OUTBOUND-RELAY-WIRE-UP]"));
  }
  return std::make_shared<DnsOutbound>(std::move(base), std::move(relay), std::move(dialer_proxy));
}

DnsOutbound::DnsOutbound(AdapterBase base, DnsRelayPtr relay, std::string dialer_proxy)
    : LeafAdapter(std::move(base)), relay_(std::move(relay)), dialer_proxy_(std::move(dialer_proxy)) {
  // These override the caller's base: there is no server to name, and packets are served whatever
  // the entry said.
  base_.kind = AdapterType::Dns;
  base_.addr.clear();
  base_.udp = true;
}

ProxyInfo DnsOutbound::proxy_info() const {
  ProxyInfo info = base_.proxy_info();
  // Reported only; no dial here goes through it.
  info.dialer_proxy = dialer_proxy_;
  return info;
}

io::Task<OutboundResult<OutboundConnPtr>> DnsOutbound::dial_context(Metadata) {
  // The serving task owns its end of the pipe and a share of the relay, so it can outlast this
  // call and the outbound.
  auto [ours, theirs] = io::DuplexConn::pair();
  base_.runtime->spawn_detached(serve_stream(std::move(ours), relay_));
  co_return ChainedConn::create(std::move(theirs), *this, base_.runtime);
}

io::Task<OutboundResult<OutboundPacketConnPtr>> DnsOutbound::listen_packet_context(Metadata) {
  auto state = std::make_shared<PacketState>();
  state->relay = relay_;
  state->runtime = base_.runtime;
  co_return ChainedPacketConn::create(std::make_shared<DnsPacketConn>(std::move(state)),
                                      std::make_shared<LoopbackDestination>(), *this, base_.runtime);
}

base::Result<OutboundAdapterPtr> build_dns(DnsOption option, const options::BuildContext& ctx) {
  // Copied before the call, whose arguments also read option.basic in no fixed order.
  std::string dialer_proxy = option.basic.dialer_proxy;
  auto built = DnsOutbound::create(
      configured_base(AdapterType::Dns, option.basic, ctx, std::move(option.name), {}, true), std::move(dialer_proxy));
  if (!built) return base::fail(std::move(built.error()));
  return OutboundAdapterPtr(std::move(*built));
}

}  // namespace vexa::outbound::dns
