/*
 * Drives TunStart with a scripted device opener and a stub System stack, so that no real device is
 * needed. StartBench wires the two into TunStartDeps; a start then goes through the opener to the
 * stack, which records the resolved profile it was given. The tests check the fallback from
 * offload to plain packet I/O, what is logged once, which stage a refusal names, and the order of
 * a rollback. The opener and the stack point back into the bench, so the bench must outlive the
 * TunStart made from it.
 */
#include "tun/start.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace vexa::tun {
namespace {

using log::LogLevel;

// Stands in for the system's device opening: it notes each request in seen, then answers by the
// flags, which a test may change between starts.
struct ScriptedOpens {
  std::vector<TunDeviceConfig> seen;
  bool refuse_offload = false;
  bool refuse_all = false;
  bool vnet_hdr = true;

  // The lambda holds this, so the object must stay in place while the opener is in use.
  TunDeviceOpen opener() {
    return [this](const TunDeviceConfig& c) -> std::expected<OpenedTunDevice, base::ErrorPtr> {
      seen.push_back(c);
      // refuse_offload turns down just the requests with offload set, which lets a plain retry
      // succeed.
      if (refuse_all || (refuse_offload && c.offload)) return std::unexpected(text_error("EINVAL"));
      // The last member reports the header only if offload was asked for and vnet_hdr is on, so
      // clearing vnet_hdr gives a device that opens but lacks the header.
      return OpenedTunDevice{nullptr, c.name.empty() ? "tun0" : c.name, c.offload && vnet_hdr};
    };
  }
};

// Only the System stack is registered, so a start with another stack finds none in deps.stacks.
struct StartBench {
  ScriptedOpens opens;
  std::optional<ResolvedTunProfile> built_with;
  // The lookup finds no variable, which keeps the environment of the test run out of the resolved
  // profile. Starters of one bench share this memo.
  std::shared_ptr<TunStartMemo> memo =
      std::make_shared<TunStartMemo>([](const char*) -> std::optional<std::string> { return std::nullopt; });

  TunStart starter(bool multi_thread = true, unsigned parallelism = 8) {
    TunStartDeps deps;
    deps.open_device = opens.opener();
    deps.stacks[config::TunStack::System] =
        [this](const TunSettings& s, OpenedTunDevice,
               const ResolvedTunProfile& p) -> std::expected<TunHandle, base::ErrorPtr> {
      // Reached only when the device was opened and handed on, so built_with shows the profile
      // after any fallback.
      built_with = p;
      TunHandle h;
      h.stack = s.stack;
      return h;
    };
    deps.memo = memo;
    deps.multi_thread_runtime = multi_thread;
    deps.parallelism = parallelism;
    return TunStart(std::move(deps));
  }
};

TunSettings system_settings() {
  TunSettings s;
  s.stack = config::TunStack::System;
  return s;
}

TEST(TunStart, OffloadFallsBackToPlainWithOneWarningPerProcess) {
  testing::LogCapture logs;
  StartBench bench;
  bench.opens.refuse_offload = true;
  auto settings = system_settings();
  settings.gso = true;
  auto start = bench.starter();
  ASSERT_TRUE(start.start(settings));
  // Two requests: the refused one with offload, then the plain one that the stack receives.
  ASSERT_EQ(bench.opens.seen.size(), 2u);
  EXPECT_TRUE(bench.opens.seen[0].offload);
  EXPECT_FALSE(bench.opens.seen[1].offload);
  EXPECT_EQ(bench.opens.seen[1].mtu, 9000u);
  EXPECT_FALSE(bench.built_with->packet_io.linux_offload);
  EXPECT_EQ(logs.take(LogLevel::Warning),
            std::vector<std::string>{"[TUN] Linux GSO offload unavailable; falling back to plain packet I/O: EINVAL"});
  // take() drained the first warning, so an empty result shows that the second start fell back
  // silently.
  ASSERT_TRUE(start.start(settings));
  EXPECT_TRUE(logs.take(LogLevel::Warning).empty());

  // A new bench brings a new memo and a new TunStart, so the warning may appear again. This time
  // the open succeeds and the missing header causes the fallback.
  StartBench no_header;
  no_header.opens.vnet_hdr = false;
  ASSERT_TRUE(no_header.starter().start(settings));
  EXPECT_EQ(logs.take(LogLevel::Warning),
            std::vector<std::string>{
                "[TUN] Linux GSO offload unavailable; falling back to plain packet I/O: device lacks IFF_VNET_HDR"});
  EXPECT_FALSE(no_header.built_with->packet_io.linux_offload);

  // An adopted descriptor is opened once, as asked, without a warning.
  StartBench adopted;
  adopted.opens.vnet_hdr = false;
  settings.file_descriptor = 5;
  ASSERT_TRUE(adopted.starter().start(settings));
  EXPECT_EQ(adopted.opens.seen.size(), 1u);
  EXPECT_TRUE(logs.take(LogLevel::Warning).empty());
}

TEST(TunStart, ResolvedProfileIsLoggedOnce) {
  testing::LogCapture logs;
  StartBench bench;
  auto settings = system_settings();
  settings.gso = true;
  // Parallelism 1 still resolves to 2 shards, as the expected line shows.
  auto start = bench.starter(true, 1);
  ASSERT_TRUE(start.start(settings));
  const std::string line =
      "[TUN] resolved profile: ResolvedTunProfile { tcp_recv_window_bytes: 32768, tcp_send_window_bytes: 32768, "
      "max_live_flows: Some(192), tcp_shards: 2, packet_io: LinuxOffload { gso_max_size: 65536, batch_size: 128 }, "
      "linux_table: 2022, linux_rule_priority: 9000 }";
  EXPECT_EQ(logs.take(LogLevel::Info), std::vector<std::string>{line});
  ASSERT_TRUE(start.start(settings));
  EXPECT_TRUE(logs.take(LogLevel::Info).empty());
}

TEST(TunStart, ProfileDefaultsAndOverrides) {
  TunSettings s;
  s.iproute2_table_index = 100;
  // Without an override the shard count follows the parallelism up to 4: 3 gives 3 and 64 gives 4,
  // while 0 also gives 4.
  EXPECT_EQ(resolve_tun_profile({}, 0, false, s).tcp_shards, 4u);
  EXPECT_EQ(resolve_tun_profile({}, 3, false, s).tcp_shards, 3u);
  EXPECT_EQ(resolve_tun_profile({}, 64, false, s).tcp_shards, 4u);
  EXPECT_EQ(resolve_tun_profile({}, 0, false, s).linux_table, 100u);
  TunTuningOverrides o;
  o.tcp_recv_window_bytes = 65536;
  // The true marks an unlimited override, which resolves to an empty max_live_flows instead of the
  // default of 192.
  o.max_live_flows = FlowLimitOverride{true, 0};
  // An override is not held to the cap of 4 that applies to the derived count.
  o.tcp_shards = 16;
  auto p = resolve_tun_profile(o, 2, false, s);
  EXPECT_EQ(p.tcp_recv_window_bytes, 65536u);
  EXPECT_EQ(p.tcp_send_window_bytes, 32768u);
  EXPECT_FALSE(p.max_live_flows);
  EXPECT_EQ(p.tcp_shards, 16u);
  EXPECT_EQ(p.packet_io, PacketIo{});
}

TEST(TunStart, RefusalsNameTheirStage) {
  StartBench bench;
  auto gvisor = system_settings();
  gvisor.stack = config::TunStack::Gvisor;
  auto refused = bench.starter().start(gvisor);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()->message(), "TUN Netstack startup failed: user-space stack not built yet");
  gvisor.stack = config::TunStack::Mixed;
  EXPECT_EQ(bench.starter().start(gvisor).error()->message(),
            "TUN Netstack startup failed: user-space stack not built yet");
  // The stack is refused before the opener is called, so there is no device to undo.
  EXPECT_TRUE(bench.opens.seen.empty());

  auto single = bench.starter(false).start(system_settings());
  ASSERT_FALSE(single);
  // The reference cast throws if the error is not a TunStartError, which fails the test as well.
  EXPECT_EQ(dynamic_cast<const TunStartError&>(*single.error()).stage(), TunStartStage::Backend);
  EXPECT_TRUE(bench.opens.seen.empty());

  // Now the plain attempt fails too, so the fallback cannot rescue the start. The message gains
  // the stage, and source() keeps the opener's error.
  bench.opens.refuse_all = true;
  auto settings = system_settings();
  settings.gso = true;
  auto no_device = bench.starter().start(settings);
  ASSERT_FALSE(no_device);
  EXPECT_EQ(no_device.error()->message(), "TUN Device startup failed: EINVAL");
  EXPECT_EQ(no_device.error()->source()->message(), "EINVAL");
}

TEST(TunStart, RollbackRunsNewestFirstAndKeepsTheError) {
  testing::LogCapture logs;
  std::vector<std::string> order;
  TunRollback rollback;
  // A step without an undo action is allowed; it adds nothing to the order or to the log.
  rollback.push("device");
  rollback.push("route", [&]() -> std::expected<void, base::ErrorPtr> {
    order.push_back("route");
    return std::unexpected(text_error("EBUSY"));
  });
  rollback.push("netstack", [&]() -> std::expected<void, base::ErrorPtr> {
    order.push_back("netstack");
    return std::unexpected(text_error("stuck"));
  });
  auto error = text_error("the step's own error");
  // Failures of undo steps are logged as secondary and do not stop the older steps; the caller
  // gets back the error it passed in.
  EXPECT_EQ(rollback.run(error), error);
  EXPECT_EQ(order, (std::vector<std::string>{"netstack", "route"}));
  EXPECT_EQ(logs.take(LogLevel::Error), (std::vector<std::string>{"[TUN] rollback netstack failed (secondary): stuck",
                                                                  "[TUN] rollback route failed (secondary): EBUSY"}));
}

}  // namespace
}  // namespace vexa::tun
