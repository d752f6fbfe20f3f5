/*
 * Checks the hand-off that takes TCP flows and datagrams from the TUN stack and gives them to the
 * tunnel handler, diverting hijacked DNS datagrams to a relay. Scripted sources feed the tasks
 * through queues, and recording doubles keep what comes out. The tasks run on the runtime's
 * workers, so the tests poll for a result, lock the double's mutex to read its records, and
 * finally wait for both done signals. Hijack matching and the sorting of accept errors are plain
 * functions, checked by table without a runtime.
 */
#include "tun/handoff.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_tun.hpp"
#include "support/test_runtime.hpp"

namespace vexa::tun {
namespace {

// The text must parse, because the result is dereferenced unchecked.
base::SocketAddr addr(const char* text) { return *base::SocketAddr::parse(text); }

TEST(TunHandoff, DnsHijackMatches) {
  const struct {
    std::vector<const char*> list;
    const char* destination;
    bool hijacked;
  } cases[] = {
      {{"0.0.0.0:53"}, "8.8.8.8:53", true},
      {{"0.0.0.0:53"}, "[2001:db8::1]:53", true},
      {{"0.0.0.0:53"}, "8.8.8.8:5353", false},
      {{"[::]:5353"}, "8.8.8.8:53", true},
      {{"1.1.1.1:5353"}, "1.1.1.1:5353", true},
      {{"1.1.1.1:5353"}, "1.1.1.1:53", false},
      {{}, "8.8.8.8:53", false},
  };
  for (const auto& c : cases) {
    std::vector<base::SocketAddr> list;
    for (auto* e : c.list) list.push_back(addr(e));
    EXPECT_EQ(is_dns_hijacked(addr(c.destination), list), c.hijacked) << c.destination;
  }
}

TEST(TunHandoff, FinalAndTransientAcceptErrors) {
  // Wraps a cause in another error, to show that the verdict follows the inner error and not the
  // wrapper.
  const auto extended = [](base::BaseError cause) {
    return base::BaseError::extended("wrapped", std::make_shared<const base::BaseError>(std::move(cause)));
  };
  const struct {
    const char* name;
    base::BaseError error;
    // True when accepting must end; false when the error is transient and the accept is tried
    // again. For I/O errors the kind decides: a reset is final, a refusal is not.
    bool final;
  } cases[] = {
      {"canceled", base::BaseError::canceled(), true},
      {"eof", base::BaseError::eof(), true},
      {"closed", base::BaseError::closed(), true},
      {"reset", base::BaseError::io(base::IoError::from_kind(base::IoErrorKind::ConnectionReset)), true},
      {"timeout", base::BaseError::timeout(), false},
      {"refused", base::BaseError::io(base::IoError::from_kind(base::IoErrorKind::ConnectionRefused)), false},
      {"message", base::message("odd"), false},
      {"extended canceled", extended(base::BaseError::canceled()), true},
      {"extended timeout", extended(base::BaseError::timeout()), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_final_accept_error(c.error), c.final) << c.name;
}

// Keeps the metadata of what it is handed. One mutex guards the records, as the hand-off calls in
// from runtime workers while the test thread polls the counts. Don't call the count methods while
// holding the mutex: they lock it themselves and it is not recursive.
class RecordingHandler final : public tunnel::TunnelHandler {
 public:
  RecordingHandler() = default;
  // Notes, for each flow, which of `rt`'s workers handed it over.
  explicit RecordingHandler(testing::TestRuntime& rt) : rt_(&rt) {}
  void handle_tcp(io::StreamConnPtr, const constant::Metadata& md) override {
    std::lock_guard lock(mutex);
    tcp.push_back(md);
    // Without a runtime there are no workers to tell apart, so only the metadata is kept.
    if (rt_ == nullptr) return;
    for (std::size_t i = 0; i < rt_->runtime().worker_count(); ++i) {
      // This holds only for the context whose thread is making the call, so the index found is the
      // worker that delivered the flow. Flows are keyed by source port and need distinct ones, or
      // a later flow overwrites an earlier entry.
      if (rt_->runtime().context(i).get_executor().running_in_this_thread()) worker_of[md.source_port] = i;
    }
  }
  std::size_t tcp_count() {
    std::lock_guard lock(mutex);
    return tcp.size();
  }
  void handle_udp(std::shared_ptr<tunnel::InboundPacket>, const constant::Metadata& md) override {
    std::lock_guard lock(mutex);
    udp.push_back(md);
  }
  std::shared_ptr<tunnel::UdpNatTable> session_table() override { return nullptr; }
  std::size_t udp_count() {
    std::lock_guard lock(mutex);
    return udp.size();
  }
  std::mutex mutex;
  std::vector<constant::Metadata> tcp, udp;
  std::map<std::uint16_t, std::size_t> worker_of;

 private:
  testing::TestRuntime* rt_ = nullptr;
};

// Answers a query with the same bytes plus 0xAA, so a reply that passed through the relay can be
// told from the bare query.
class EchoRelay final : public TunDnsRelay {
 public:
  io::Task<outbound::OutboundResult<base::Bytes>> exchange(base::Bytes query, std::uint32_t limit) override {
    last_limit = limit;
    query.push_back(0xAA);
    co_return query;
  }
  // Starts at a value the test does not expect, so the limit check cannot pass unless exchange
  // ran. Atomic because a worker writes it and the test thread reads it.
  std::atomic<std::uint32_t> last_limit{99};
};

class CapturedPacket final : public tunnel::InboundPacket {
 public:
  explicit CapturedPacket(base::Bytes payload) : payload_(std::move(payload)) {}
  base::Result<> write_back(base::ConstByteSpan payload, const base::SocketAddr& from) override {
    std::lock_guard lock(mutex);
    // The span only views the caller's bytes, so they are copied to be compared after the call.
    reply.assign(payload.begin(), payload.end());
    reply_from = from;
    return {};
  }
  base::ConstByteSpan data() const override { return payload_; }
  // Only sets a flag, so the test can still inspect the packet after its release.
  void release() override { released = true; }
  base::SocketAddr source_addr() const override { return *base::SocketAddr::parse("198.18.0.1:40000"); }
  std::mutex mutex;
  base::Bytes reply;
  std::optional<base::SocketAddr> reply_from;
  std::atomic<bool> released{false};

 private:
  base::Bytes payload_;
};

TEST(TunHandoff, HijackedDatagramsAreAnsweredFromTheirDestination) {
  testing::TestRuntime rt;
  auto tcp = std::make_shared<testing::ScriptedTcpSource>(rt.runtime_ptr());
  auto udp = std::make_shared<testing::ScriptedUdpSource>(rt.runtime_ptr());
  auto handler = std::make_shared<RecordingHandler>();
  auto relay = std::make_shared<EchoRelay>();
  auto hijacked = std::make_shared<CapturedPacket>(base::Bytes{1, 2});
  auto plain = std::make_shared<CapturedPacket>(base::Bytes{3});
  udp->queue.push(ReceivedDatagram{addr("198.18.0.1:40000"), hijacked, addr("8.8.8.8:53")});
  udp->queue.push(ReceivedDatagram{addr("198.18.0.1:40001"), plain, addr("8.8.8.8:5353")});
  auto tasks = spawn_tun_handoff(TunHandoffInputs{tcp,
                                                  udp,
                                                  rt.runtime_ptr(),
                                                  handler,
                                                  inbound::listener_modifiers("DEFAULT-TUN", "", ""),
                                                  {addr("0.0.0.0:53")},
                                                  relay,
                                                  {}});
  // The reply is read as soon as the release is seen, so the test relies on the hand-off writing
  // back before it releases the packet.
  ASSERT_TRUE(testing::eventually([&] { return hijacked->released.load() && handler->udp_count() == 1; }));
  {
    std::lock_guard lock(hijacked->mutex);
    EXPECT_EQ(hijacked->reply, (base::Bytes{1, 2, 0xAA}));
    // The answer must carry the address the client asked, not one of the relay's.
    EXPECT_EQ(hijacked->reply_from, addr("8.8.8.8:53"));
  }
  EXPECT_EQ(relay->last_limit, 2048u);
  {
    std::lock_guard lock(handler->mutex);
    EXPECT_EQ(handler->udp[0].type, constant::InboundType::Tun);
    EXPECT_EQ(handler->udp[0].inbound_name, "DEFAULT-TUN");
  }
  // A receive error ends the UDP task, a closed source the TCP one.
  udp->queue.push(std::unexpected(base::message("gone")));
  EXPECT_TRUE(tasks.udp_done->wait_for(std::chrono::seconds(30)));
  // The UDP task has already ended here, which shows that its end does not take the TCP task with
  // it.
  EXPECT_FALSE(tasks.tcp_done->done());
  tcp->close();
  EXPECT_TRUE(tasks.tcp_done->wait_for(std::chrono::seconds(30)));
}

TEST(TunHandoff, FlowsAreHandedOverFromTheStacksFlowWorkersInTurn) {
  testing::TestRuntime rt(3);
  auto tcp = std::make_shared<testing::ScriptedTcpSource>(rt.runtime_ptr());
  auto udp = std::make_shared<testing::ScriptedUdpSource>(rt.runtime_ptr());
  auto handler = std::make_shared<RecordingHandler>(rt);
  for (int i = 0; i < 4; ++i) {
    const auto client = addr(("10.0.0.2:" + std::to_string(40000 + i)).c_str());
    // The handler ignores its stream, so a null one is enough.
    tcp->queue.push(AcceptedFlow{client, nullptr, addr("203.0.113.5:443")});
  }
  TunHandoffInputs inputs{tcp, udp, rt.runtime_ptr(), handler, nullptr, {}, nullptr, {}};
  // Worker 0 is left out, so a flow delivered there would show up in the map.
  inputs.flow_loops = {rt.runtime().context(1).get_executor(), rt.runtime().context(2).get_executor()};
  auto tasks = spawn_tun_handoff(std::move(inputs));
  // The handler adds the metadata and the worker under one lock, so once four flows are counted
  // and the mutex is taken, the map is complete too.
  ASSERT_TRUE(testing::eventually([&] { return handler->tcp_count() == 4; }));
  {
    std::lock_guard lock(handler->mutex);
    // Flows take the listed loops in turn: 40000 gets worker 1, 40001 worker 2, then 40002 wraps
    // round to 1 and 40003 to 2.
    EXPECT_EQ(handler->worker_of,
              (std::map<std::uint16_t, std::size_t>{{40000, 1}, {40001, 2}, {40002, 1}, {40003, 2}}));
  }
  tcp->close();
  udp->close();
  EXPECT_TRUE(tasks.tcp_done->wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(tasks.udp_done->wait_for(std::chrono::seconds(30)));
}

TEST(TunHandoff, TransientAcceptErrorsAreLoggedOncePerSecond) {
  testing::TestRuntime rt;
  testing::LogCapture logs;
  auto tcp = std::make_shared<testing::ScriptedTcpSource>(rt.runtime_ptr());
  auto udp = std::make_shared<testing::ScriptedUdpSource>(rt.runtime_ptr());
  for (int i = 0; i < 3; ++i) tcp->queue.push(std::unexpected(base::BaseError::timeout()));
  auto tasks = spawn_tun_handoff(
      TunHandoffInputs{tcp, udp, rt.runtime_ptr(), std::make_shared<RecordingHandler>(), nullptr, {}, nullptr, {}});
  ASSERT_TRUE(testing::eventually([&] { return tcp->queue.entered.load(); }));
  // Leaves time for the retries yet stays well inside one second, so the three timeouts may
  // produce just one line.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto lines = logs.take(log::LogLevel::Warning);
  EXPECT_EQ(lines, std::vector<std::string>{"[TUN] TCP accept transient error: i/o timeout; retrying"});
  // Neither source was closed, so the tasks are aborted, then awaited before the locals they use
  // go away.
  tasks.tcp_task.abort();
  tasks.udp_task.abort();
  EXPECT_TRUE(tasks.tcp_done->wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(tasks.udp_done->wait_for(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace vexa::tun
