/*
 * Assembles the system backend around a scripted receiver, a capturing sender and a fake route
 * installer, then drives it through start, traffic, failure and close. Frames pushed into the
 * receiver pass through the reader, and the rewritten packets or UDP answers come out at the
 * sender. Other tests check address parsing, the rollback of a refused step, the placement of
 * tasks on workers, and a close that runs out of time. Tasks run on the runtime's threads, so a
 * test waits with eventually before it looks at their results.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "log/log.hpp"
#include "support/eventually.hpp"
#include "support/test_runtime.hpp"
#include "support/tun_packets.hpp"
#include "tun_system/assemble.hpp"
#include "tun_system/backend.hpp"
#include "tun_system/system_fixture.hpp"

namespace vexa::tun_system::assemble {

using namespace std::chrono_literals;
using testing::sock;
using testing::tun_flow_text;
using testing::tun_tcp;
using testing::tun_udp;
using test::CapturingSender;
using test::ScriptedReceiver;

// Notes its teardown in the caller's list instead of touching routes. It holds a reference, so the
// list must outlive the guard.
class RecordingGuard final : public route::RouteGuard {
 public:
  explicit RecordingGuard(std::vector<std::string>& events) : events_(events) {}
  void teardown() override { events_.push_back("route teardown"); }

 private:
  std::vector<std::string>& events_;
};

// Empties the receiver and keeps the lines with the prefix; lines without it are consumed too, so
// a second call on the same receiver sees only newer records.
std::vector<std::string> log_lines(log::BroadcastReceiver<log::LogRecord>& rx, std::string_view prefix) {
  std::vector<std::string> lines;
  while (auto d = rx.try_recv()) {
    if (d->value.message.starts_with(prefix)) lines.push_back(d->value.message);
  }
  return lines;
}

// Tells whether a listener is gone by connecting over IPv4 loopback. The port is taken in host
// order, and a failed connect of whatever kind counts as refused.
bool port_refuses(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0;
  ::close(fd);
  return refused;
}

// Holds what a test shares with the backend. The install hook and the route guard point into the
// rig, so it is declared before the backend and destroyed after it.
struct AssemblyRig {
  explicit AssemblyRig(unsigned workers = 2) : rt(workers) {}
  testing::TestRuntime rt;
  tun::FailureSlotPtr slot = std::make_shared<tun::FailureSlot>();
  std::shared_ptr<ScriptedReceiver> receiver = std::make_shared<ScriptedReceiver>();
  std::shared_ptr<CapturingSender> sender = std::make_shared<CapturingSender>();
  std::vector<std::string> events;
  std::optional<route::RouteSetup> route_asked;

  // The parts share the rig's receiver, sender and slot, so a test can push frames and look at the
  // output after handing the parts over. With route_error set, the installer refuses with that
  // text.
  SystemParts parts(std::optional<std::string> route_error = std::nullopt) {
    SystemParts p;
    p.runtime = &rt.runtime();
    p.io = rt.strand();
    p.receiver = receiver;
    p.sender = sender;
    p.install = [this, route_error](const route::RouteSetup& setup) -> std::expected<RouteInstalled, std::string> {
      // Noted before the refusal is decided, so a test can tell a refused request from one that
      // was never made.
      route_asked = setup;
      if (route_error) return std::unexpected(*route_error);
      return RouteInstalled{.status = {.auto_route = true, .ipv4 = true, .ipv6 = false, .rules = true},
                            .guard = std::make_shared<RecordingGuard>(events)};
    };
    // This task does nothing but wait for its stop signal, so it ends only if the close really
    // signals it.
    p.icmp_manager = [](std::shared_ptr<ReaderContext>, StopSignalPtr stop) -> io::Task<base::Result<>> {
      co_await stop->wait();
      co_return base::Result<>{};
    };
    p.slot = slot;
    return p;
  }
};

SystemSettings loopback_settings() {
  SystemSettings s;
  s.ifname = "vx0";
  s.inet4_address = "127.0.0.1/8";
  s.auto_route = true;
  return s;
}

TEST(Assembly, RollbackUndoesNewestFirstAndReturnsTheFirstError) {
  // Subscribed before the rollback, so that the records it logs reach this receiver.
  auto rx = log::log_channel().subscribe();
  std::vector<std::string> undone;
  RollbackList list;
  // The device has no undo action and so does not appear in the undone list.
  list.add("device");
  list.add("listeners", [&] {
    undone.push_back("listeners");
    // An empty optional means that the undo worked; a text is logged as a secondary failure.
    return std::optional<std::string>{};
  });
  list.add("nat", [&] {
    undone.push_back("nat");
    return std::optional<std::string>("table busy");
  });
  list.add("route", [&] {
    undone.push_back("route");
    return std::optional<std::string>("rtnetlink NACK: File exists (os error 17)");
  });
  const base::IoError out = rollback_parts(list, base::IoError::with_message(base::IoErrorKind::Other, "the cause"));
  EXPECT_EQ(out.message(), "the cause");
  // The route failure comes first, yet the older steps are still undone.
  EXPECT_EQ(undone, (std::vector<std::string>{"route", "nat", "listeners"}));
  EXPECT_EQ(
      log_lines(rx, "[TUN] rollback"),
      (std::vector<std::string>{"[TUN] rollback route failed (secondary): rtnetlink NACK: File exists (os error 17)",
                                "[TUN] rollback nat failed (secondary): table busy"}));
}

TEST(Assembly, InterfaceAddressTexts) {
  struct Case {
    const char* text;
    bool ipv6;
    const char* result;  // the address and prefix, or the error
  };
  // The prefix is parsed as a small number first and checked against the family afterwards: 33
  // parses and then breaks the limit of 32, whereas 256 already fails to fit the type. A leading
  // plus is accepted and dropped from the result.
  const Case cases[] = {
      {"198.18.0.1/30", false, "198.18.0.1/30"},
      {"198.18.0.1/+30", false, "198.18.0.1/30"},
      {"198.18.0.1", false, "invalid inet4 198.18.0.1"},
      {"198.18.0.1/33", false, "inet4 prefix 198.18.0.1/33: must be <= 32"},
      {"198.18.0.1/", false, "inet4 prefix 198.18.0.1/: cannot parse integer from empty string"},
      {"198.18.0.1/x", false, "inet4 prefix 198.18.0.1/x: invalid digit found in string"},
      {"198.18.0.1/256", false, "inet4 prefix 198.18.0.1/256: number too large to fit in target type"},
      {"198.18.0.256/30", false, "inet4 198.18.0.256/30: invalid IP address syntax"},
      {"fdfe:dcba:9876::1/126", true, "fdfe:dcba:9876::1/126"},
      {"fdfe:dcba:9876::1/129", true, "inet6 prefix fdfe:dcba:9876::1/129: must be <= 128"},
      {"198.18.0.1/30", true, "inet6 198.18.0.1/30: invalid IP address syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_interface_address(c.text, c.ipv6);
    // The outer result tells parsed from refused, the inner optional whether there is an address
    // at all.
    const std::string got =
        parsed ? (*parsed)->address.to_string() + "/" + std::to_string((*parsed)->prefix) : parsed.error();
    EXPECT_EQ(got, c.result);
  }
  // Empty text is no error: the result is good but holds no address.
  EXPECT_FALSE(parse_interface_address("", false)->has_value());
  EXPECT_EQ(nat_source_of(*base::IpAddr::parse("198.18.0.1")).to_string(), "198.18.0.2");
  EXPECT_EQ(nat_source_of(*base::IpAddr::parse("fdfe:dcba:9876::1")).to_string(), "fdfe:dcba:9876::2");
  EXPECT_EQ(nat_source_of(*base::IpAddr::parse("10.0.0.255")).to_string(), "10.0.1.0");
}

// Three refusals at different depths: a missing address, a malformed one, and a route installer
// that says no after the earlier steps were done.
TEST(Assembly, ARefusedStepLeavesNothingBehind) {
  struct Case {
    const char* name;
    SystemSettings settings;
    std::optional<std::string> route_error;
    const char* error;
    bool route_asked;
  };
  SystemSettings none = loopback_settings();
  none.inet4_address.clear();
  SystemSettings no_slash = loopback_settings();
  no_slash.inet4_address = "127.0.0.1";
  const Case cases[] = {
      {"no address", none, std::nullopt, "nat config: InvalidConfiguration(\"missing interface address\")", false},
      {"no prefix", no_slash, std::nullopt, "invalid inet4 127.0.0.1", false},
      {"routes refused", loopback_settings(), "vexa-tun-route: boom", "assemble tun route: vexa-tun-route: boom", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssemblyRig rig;
    // Together with the reset below, this shows who still owns the receiver: the parts hold the
    // last strong reference and are moved into the assembly, so a task that kept it would leave
    // the pointer alive.
    std::weak_ptr<ScriptedReceiver> receiver = rig.receiver;
    auto parts = rig.parts(c.route_error);
    rig.receiver.reset();
    auto backend = assemble_system_backend(c.settings, std::move(parts));
    ASSERT_FALSE(backend);
    EXPECT_EQ(backend.error().message(), c.error);
    // The address errors stop the assembly before the routes; only the last case gets as far as
    // the installer.
    EXPECT_EQ(rig.route_asked.has_value(), c.route_asked);
    // No task took the device.
    EXPECT_TRUE(receiver.expired());
    EXPECT_FALSE(rig.slot->failure());
  }
}

TEST(Assembly, AListenerThatCannotBindKeepsTheKindOfItsError) {
  AssemblyRig rig;
  SystemSettings settings = loopback_settings();
  settings.inet4_address = "192.0.2.1/24";  // no interface of this host has it
  auto backend = assemble_system_backend(settings, rig.parts());
  ASSERT_FALSE(backend);
  // Only the prefix is compared because the rest comes from the system; the kind is what callers
  // can rely on.
  EXPECT_TRUE(backend.error().message().starts_with("bind tun listener: ")) << backend.error().message();
  EXPECT_EQ(backend.error().kind(), base::IoErrorKind::AddrNotAvailable);
  // Listeners are bound before routes are installed, so a failed bind leaves no route to take
  // back.
  EXPECT_FALSE(rig.route_asked);
}

TEST(Assembly, AnAdoptedDeviceInstallsNoRoutes) {
  AssemblyRig rig;
  SystemSettings settings = loopback_settings();
  // A set descriptor marks the device as adopted; auto_route is still on, which shows that the
  // descriptor outweighs it.
  settings.file_descriptor = 5;
  auto backend = assemble_system_backend(settings, rig.parts());
  ASSERT_TRUE(backend) << backend.error().message();
  EXPECT_FALSE(rig.route_asked);
  // The fake installer would have reported both flags as true, so false here means that its answer
  // was never used.
  EXPECT_FALSE(backend->handle.routes.auto_route || backend->handle.routes.rules);
  EXPECT_TRUE(backend->handle.closer->close());
}

// Follows one backend from assembly through TCP, UDP and a refused frame to the close. The steps
// build on each other, as the count of written packets carries over.
TEST(Assembly, TheRunningStackCarriesPacketsAndClosesInOrder) {
  AssemblyRig rig;
  auto backend = assemble_system_backend(loopback_settings(), rig.parts());
  ASSERT_TRUE(backend) << backend.error().message();
  // The order of assembly. The tasks come last, so a step refused before them leaves no running
  // task behind.
  EXPECT_EQ(backend->parts, (std::vector<std::string_view>{"device", "listeners", "nat", "icmp", "route", "writer",
                                                           "reader-task", "icmp-task", "writer-task"}));
  ASSERT_TRUE(rig.route_asked);
  EXPECT_EQ(rig.route_asked->ifname, "vx0");
  EXPECT_EQ(rig.route_asked->inet4, "127.0.0.1/8");
  // Three tasks for the reader, ICMP and the writer, with one device handle and the one IPv4
  // listener.
  EXPECT_EQ(backend->handle.initial, (tun::TunOwnerSnapshot{.tasks = 3, .device_handles = 1, .listeners = 1}));
  EXPECT_TRUE(backend->handle.routes.rules);
  // Taken now because the port is probed again after the close.
  const std::uint16_t listener = backend->context->tcp_v4->port;

  // A client's SYN reaches the device rewritten towards the listener.
  rig.receiver->push(tun_tcp(sock("10.0.0.2:40000"), sock("203.0.113.5:443"), 0x02));
  ASSERT_TRUE(testing::eventually([&] { return rig.sender->written().size() == 1; }));
  // The NAT port is the first the host lets the probe bind.
  const std::string rewritten = tun_flow_text(rig.sender->written()[0]);
  EXPECT_TRUE(rewritten.starts_with("127.0.0.2:")) << rewritten;
  EXPECT_TRUE(rewritten.ends_with(" -> 127.0.0.1:" + std::to_string(listener))) << rewritten;

  // A datagram reaches the UDP source, and its answer the device.
  rig.receiver->push(tun_udp(sock("10.0.0.2:5000"), sock("8.8.8.8:53"), "query"));
  auto datagram = rig.rt.run(backend->handle.udp->recv());
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->destination, sock("8.8.8.8:53"));
  // The second argument becomes the source of the answer; the destination is the client that sent
  // the query.
  ASSERT_TRUE(datagram->packet->write_back(base::text_bytes("answer"), sock("8.8.8.8:53")));
  ASSERT_TRUE(testing::eventually([&] { return rig.sender->written().size() == 2; }));
  EXPECT_EQ(tun_flow_text(rig.sender->written()[1]), "8.8.8.8:53 -> 10.0.0.2:5000");

  // A frame the device refused is counted, and the reader goes on.
  rig.receiver->push(std::unexpected(base::IoError::with_message(base::IoErrorKind::InvalidData, "bad frame")));
  rig.receiver->push(tun_tcp(sock("10.0.0.2:40000"), sock("203.0.113.5:443"), 0x10));
  // A third packet can appear only if the reader went on past the refused frame.
  ASSERT_TRUE(testing::eventually([&] { return rig.sender->written().size() == 3; }));
  EXPECT_EQ(backend->context->record->stats().device_refused.load(), 1u);

  auto closed = backend->handle.closer->close();
  ASSERT_TRUE(closed);
  // The close returns a snapshot of what is still held; empty means that tasks, device and
  // listeners were all given back.
  EXPECT_TRUE(closed->empty());
  EXPECT_EQ(rig.events, std::vector<std::string>{"route teardown"});
  EXPECT_TRUE(port_refuses(listener));
  // The UDP source ends with the backend, so a receiver is released instead of waiting on.
  EXPECT_FALSE(rig.rt.run(backend->handle.udp->recv()));
  // An ordinary close is not a runtime failure and must not fill the slot.
  EXPECT_FALSE(rig.slot->failure());
  // Once closed, the same outcome without touching anything.
  auto again = backend->handle.closer->close();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  // Still one teardown after the second close.
  EXPECT_EQ(rig.events.size(), 1u);
}

// The device's two sides as the scripted ones, noting which of the
// runtime's workers last used each.
struct WorkerNotes {
  // The fields are atomic because the workers write them while the test thread reads; -1 means not
  // used yet.
  testing::TestRuntime& rt;
  std::atomic<int> reader{-1};
  std::atomic<int> writer{-1};
  void note(std::atomic<int>& into) const {
    for (std::size_t i = 0; i < rt.runtime().worker_count(); ++i) {
      // Asks each worker's executor whether it runs the current thread, so a call from outside the
      // workers changes nothing.
      if (rt.runtime().context(i).get_executor().running_in_this_thread()) into = static_cast<int>(i);
    }
  }
};

class NotedReceiver final : public PacketReceiver {
 public:
  NotedReceiver(std::shared_ptr<ScriptedReceiver> inner, WorkerNotes& notes)
      : inner_(std::move(inner)), notes_(notes) {}
  io::Task<std::expected<std::size_t, base::IoError>> recv_batch(std::span<proto::virtio::PacketSlot> slots) override {
    // Noted at the call, before the inner task is awaited, so it shows the worker that asked for
    // the batch.
    notes_.note(notes_.reader);
    return inner_->recv_batch(slots);
  }

 private:
  std::shared_ptr<ScriptedReceiver> inner_;
  WorkerNotes& notes_;
};

class NotedSender final : public PacketSender {
 public:
  NotedSender(std::shared_ptr<CapturingSender> inner, WorkerNotes& notes) : inner_(std::move(inner)), notes_(notes) {}
  io::Task<std::expected<void, base::IoError>> write_batch(std::span<const base::ConstByteSpan> packets) override {
    notes_.note(notes_.writer);
    return inner_->write_batch(packets);
  }

 private:
  std::shared_ptr<CapturingSender> inner_;
  WorkerNotes& notes_;
};

TEST(Assembly, TheReaderAndTheWriterKeepAWorkerEachThatTheFlowsLeaveAlone) {
  // With four workers the last is set apart for the reader, the one before it for the writer, and
  // 0 and 1 remain for the flows.
  AssemblyRig rig(4);
  WorkerNotes notes{rig.rt};
  std::vector<boost::asio::any_io_executor> loops;
  for (std::size_t i = 0; i < 4; ++i) loops.push_back(rig.rt.runtime().context(i).get_executor());
  SystemParts parts = rig.parts();
  parts.loops = loops;
  // The wrappers forward to the rig's own objects, so frames are still pushed and read through the
  // rig.
  parts.receiver = std::make_shared<NotedReceiver>(rig.receiver, notes);
  parts.sender = std::make_shared<NotedSender>(rig.sender, notes);
  auto backend = assemble_system_backend(loopback_settings(), std::move(parts));
  ASSERT_TRUE(backend) << backend.error().message();
  EXPECT_EQ(backend->handle.flow_loops, (std::vector<boost::asio::any_io_executor>{loops[0], loops[1]}));
  rig.receiver->push(tun_tcp(sock("10.0.0.2:40000"), sock("203.0.113.5:443"), 0x02));
  ASSERT_TRUE(testing::eventually([&] { return rig.sender->written().size() == 1; }));
  // Checked only after a packet has come out, since by then both sides have been used.
  EXPECT_EQ(notes.reader.load(), 3);
  EXPECT_EQ(notes.writer.load(), 2);
  ASSERT_TRUE(backend->handle.closer->close());

  // Too few workers to set any apart: the flows go where they are accepted.
  AssemblyRig two(2);
  SystemParts shared = two.parts();
  shared.loops = {two.rt.runtime().context(0).get_executor(), two.rt.runtime().context(1).get_executor()};
  auto small = assemble_system_backend(loopback_settings(), std::move(shared));
  ASSERT_TRUE(small) << small.error().message();
  // An empty list means that no worker was set apart, though both loops were passed in.
  EXPECT_TRUE(small->handle.flow_loops.empty());
  ASSERT_TRUE(small->handle.closer->close());
}

TEST(Assembly, ADetachedDeviceIsReportedOnceAndStopsTheOtherTasks) {
  auto rx = log::log_channel().subscribe();
  AssemblyRig rig;
  auto backend = assemble_system_backend(loopback_settings(), rig.parts());
  ASSERT_TRUE(backend);
  // failure_message() belongs to the concrete handle, not to the closer interface, hence the cast.
  auto* handle = dynamic_cast<SystemBackendHandle*>(backend->handle.closer.get());
  ASSERT_NE(handle, nullptr);
  // A frame of no bytes plays the end of the device's stream, which the reader treats as a
  // detached device.
  rig.receiver->push(base::Bytes{});
  // The slot takes the failure first and the handle's text follows it on
  // the reader's thread: wait for both.
  ASSERT_TRUE(
      testing::eventually([&] { return rig.slot->failure() != nullptr && handle->failure_message().has_value(); }));
  const auto failure = rig.slot->failure();
  EXPECT_EQ(failure->component, "tun-system-reader");
  EXPECT_EQ(failure->kind, base::IoErrorKind::UnexpectedEof);
  EXPECT_EQ(failure->message, "tun reader EOF (device detached)");
  EXPECT_EQ(handle->failure_message(), "[TUN-SYSTEM] reader EOF: tun reader EOF (device detached)");
  auto closed = backend->handle.closer->close();
  // The failure has already been reported through the slot, so the close that follows still
  // succeeds with nothing left.
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->empty());
  // Exactly one line, though the other tasks stop too; errno is none because the end of the stream
  // carries no system error.
  EXPECT_EQ(
      log_lines(rx, "[TUN] TUN runtime failure"),
      std::vector<std::string>{"[TUN] TUN runtime failure component=tun-system-reader kind=UnexpectedEof errno=none"});
}

TEST(Assembly, AStopThatClosesTheDeviceRecordsNothing) {
  AssemblyRig rig;
  auto backend = assemble_system_backend(loopback_settings(), rig.parts());
  ASSERT_TRUE(backend);
  // Once the close has begun, a device error is an expected result of stopping, so the EBADFD
  // pushed next must not be recorded.
  backend->handle.closer->begin_close();
  rig.receiver->push(std::unexpected(base::IoError::from_errno(EBADFD)));
  EXPECT_TRUE(backend->handle.closer->close());
  EXPECT_FALSE(rig.slot->failure());
}

TEST(Assembly, ATaskThatDoesNotStopMakesTheCloseFailWithWhatIsLeft) {
  auto slot = std::make_shared<tun::FailureSlot>();
  // The handle is built without a backend, so its plan holds just the entries added below. The
  // short times keep the wait for the stuck task brief.
  SystemBackendHandle handle(std::make_shared<BackendRecord>(slot), CloseTimes{.timeout = 100ms, .grace = 20ms});
  std::vector<std::string> ran;
  // Never notified, so this task appears to run for ever; done is notified up front and needs no
  // wait.
  auto stuck = std::make_shared<tun::CompletionSignal>();
  auto done = std::make_shared<tun::CompletionSignal>();
  done->notify();
  // The plan runs in the order of adding, and releases states what an entry gives back once it has
  // finished.
  handle.add({.step = [&] { ran.push_back("routes"); }, .releases = {}});
  handle.add({.step = ClosePlanEntry::Task{.task = {.done = stuck, .handle = {}, .name = "tun-system-reader"},
                                           .stop = std::make_shared<StopSignal>()},
              .releases = {.tasks = 1}});
  handle.add({.step = [&] { ran.push_back("nat"); }, .releases = {.nat_sessions = 1}});
  handle.add({.step = ClosePlanEntry::Task{.task = {.done = done, .handle = {}, .name = "tun-system-writer"},
                                           .stop = std::make_shared<StopSignal>()},
              .releases = {.tasks = 1, .device_handles = 1}});
  auto closed = handle.close();
  ASSERT_FALSE(closed);
  // The text carries the configured timeout, not the time measured.
  EXPECT_EQ(closed.error().message, "close wait timeout after 100ms");
  // The plan covers two tasks, a NAT session and a device handle. The entries after the stuck one
  // still ran and were deducted, which leaves one task.
  EXPECT_EQ(closed.error().snapshot, (tun::TunOwnerSnapshot{.tasks = 1}));
  EXPECT_EQ(ran, (std::vector<std::string>{"routes", "nat"}));
  // A failed close is remembered as well: the second call repeats its message without running the
  // steps again.
  auto again = handle.close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, closed.error().message);
  EXPECT_EQ(ran.size(), 2u);
}

}  // namespace vexa::tun_system::assemble
