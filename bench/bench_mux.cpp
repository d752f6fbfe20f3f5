// The multiplexers with both ends in this process over one loopback TCP
// connection, against plain TCP in the same run:
//
//   throughput: the volume (1 GiB; a first argument gives MiB) client to
//               server and back, on 1 stream and on 16 (the volume split
//               among them), in 64 KiB writes; smux, yamux and h2mux as
//               sing-mux sessions (smux also padded, against plain smux),
//               Mux.Cool from a bare framing client into our server;
//   Go pair:    the Go libraries' smux and yamux timed the same way in a
//               program of their own (built from Debian's packages when Go
//               is there), their throughput and peak RSS against ours
//               (bench-mux-pair, a program of its own too);
//   opens:      open, echo one byte, close, one after the other, over
//               100,000 cycles, against TCP connect, echo, close; the heap
//               after the cycles against before;
//   memory:     the heap of idle streams on one session and of idle
//               sessions (above as many TCP pairs), per end.
//
// Each comparison runs its two sides in turn, pair after pair, and checks
// the median of the per-pair ratios (their spread printed beside it). Both
// ends of both sides run on one thread; for the throughput and the opens
// that thread is pinned to one CPU, so that neither side meets a migration
// or a core the other did not (the Go pair runs unpinned, ours alike).
//
// A second argument runs one of them alone: throughput, go, opens or
// memory; after throughput, a third runs one row (smux, yamux, h2mux,
// mux.cool, padded) and a fourth its streams alone (1 or 16), after opens
// one of smux, yamux, h2mux. Each figure
// is checked against its bound and the worst named last.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/wire.hpp"
#include "build_paths.hpp"
#include "counting_malloc.hpp"
#include "cpu_pin.hpp"
#include "loopback_sockets.hpp"
#include "tcp_pair.hpp"
#include "mux/muxcool/session.hpp"
#include "mux/singmux/session.hpp"
#include "mux/singmux_stream.hpp"
#include "net/tcp_conn.hpp"
#include "paired_cpu.hpp"
#include "paired_runs.hpp"
#include "proc_status.hpp"
#include "proto/muxcool/frame.hpp"
#include "proto/singmux/codec.hpp"
#include "rt/rand.hpp"
#include "stream/stream_io.hpp"
#include "support/process.hpp"
#include "stream_transfer.hpp"
#include "support/test_runtime.hpp"
#include "verdicts.hpp"

namespace {

namespace asio = boost::asio;
namespace wire = vexa::base::wire;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Tcp = asio::ip::tcp;
using vexa::base::Bytes;
using vexa::io::StreamConn;
using vexa::io::StreamConnPtr;
using vexa::io::Task;
using vexa::mux::singmux::Protocol;

constexpr std::size_t kWrite = vexa::bench::kTransferWrite;
// Pairs of runs per comparison.
constexpr int kPairs = 7;
constexpr int kOpenCycles = 100000;
// TCP cycles per multiplexer, split over its pairs: each leaves a socket
// in TIME_WAIT, and the three together stay well inside the ephemeral ports.
constexpr int kTcpCycles = 3000;
constexpr int kIdleSessions = 1000;
// 127.0.0.1:80, the destination every stream names.
const Bytes kDest = {0x01, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x50};

using Pair = vexa::bench::ConnPair;
using vexa::bench::tcp_pair;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench-mux: %s\n", why.c_str());
  std::exit(1);
}

// Runs every task at once and waits for all of them.
Task<void> all(std::vector<Task<void>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<decltype(asio::co_spawn(ex, std::declval<Task<void>>(), asio::deferred))> ops;
  ops.reserve(tasks.size());
  for (auto& task : tasks) ops.push_back(asio::co_spawn(ex, std::move(task), asio::deferred));
  co_await asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

Task<void> send(StreamConn& out, std::uint64_t volume) {
  const bool sent = co_await vexa::bench::send_volume(out, volume);
  if (!sent) die("write failed");
  co_return;
}

Task<void> receive(StreamConn& in, std::uint64_t volume) {
  const bool received = co_await vexa::bench::receive_volume(in, volume);
  if (!received) die("read ended early");
  co_return;
}

double mb_per_s(std::uint64_t bytes, std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(bytes) / 1e6 / took.count();
}

// MB/s of `volume` split over the streams, each `from[i]` to `to[i]`.
Task<double> transfer(std::vector<StreamConn*> from, std::vector<StreamConn*> to, std::uint64_t volume) {
  const std::uint64_t per = volume / from.size();
  std::vector<Task<void>> tasks;
  for (std::size_t i = 0; i < from.size(); ++i) {
    tasks.push_back(send(*from[i], per));
    tasks.push_back(receive(*to[i], per));
  }
  const auto start = std::chrono::steady_clock::now();
  co_await all(std::move(tasks));
  co_return mb_per_s(per * from.size(), start);
}

// ---- sing-mux sessions ----

struct MuxPair {
  std::shared_ptr<vexa::mux::MuxClientSession> client;
  std::shared_ptr<vexa::mux::MuxServerSession> server;
};

struct Context {
  Tcp::acceptor& acceptor;
  vexa::io::RuntimePtr runtime;
  vexa::rt::RuntimeRandPtr rand;
};

// What the listener's dispatch reads before it calls the factory.
Task<std::optional<vexa::proto::singmux::SessionRequest>> read_session_request(StreamConn& in) {
  Bytes got;
  for (;;) {
    auto req = vexa::proto::singmux::decode_session_request(got);
    if (!req) co_return std::nullopt;
    if (*req) co_return **req;
    Bytes one(1);
    auto ok = co_await vexa::stream::read_full(in, one);
    if (!ok) co_return std::nullopt;
    got.push_back(one[0]);
  }
}

Task<MuxPair> mux_pair(Context& ctx, Protocol protocol, bool padding) {
  auto ex = co_await asio::this_coro::executor;
  Pair raw = co_await tcp_pair(ctx.acceptor);
  auto conn = co_await vexa::mux::singmux::start_client_session(std::move(raw.client), protocol, padding, ctx.rand);
  if (!conn) die("session request: " + conn.error().message());
  auto client = co_await vexa::mux::singmux::client_session(std::move(*conn), protocol, ex, ctx.runtime);
  if (!client) die("client session: " + client.error().message());
  auto req = co_await read_session_request(*raw.server);
  if (!req) die("no session request");
  const vexa::mux::singmux::SingMuxServerFactory factory(ctx.runtime, ctx.rand);
  auto server = co_await factory.start_session(std::move(raw.server), req->protocol, req->padding, ex);
  if (!server) die("server session: " + server.error().message());
  co_return MuxPair{std::move(*client), std::move(*server)};
}

// One stream, opened and answered: a byte each way, so that both ends are
// past the stream request and its response.
Task<Pair> stream_pair(MuxPair& mux) {
  auto opened = co_await mux.client->open_stream(kDest, false, false);
  if (!opened) die("open: " + opened.error().message());
  StreamConnPtr client = std::move(*opened);
  const Bytes one{0x31};
  auto wrote = co_await vexa::stream::write_all(*client, one);
  if (!wrote) die("first write: " + wrote.error().message());
  auto accepted = co_await mux.server->accept();
  if (!accepted) die("accept ended");
  Bytes request(vexa::proto::singmux::encode_stream_request(kDest, false, false).size() + 1);
  auto read = co_await vexa::stream::read_full(**accepted, request);
  if (!read) die("stream request: " + read.error().message());
  StreamConnPtr server = std::make_unique<vexa::mux::SingMuxResponseWriter>(std::move(*accepted));
  auto answered = co_await vexa::stream::write_all(*server, one);
  if (!answered) die("answer: " + answered.error().message());
  Bytes back(1);
  auto got = co_await vexa::stream::read_full(*client, back);
  if (!got) die("response: " + got.error().message());
  co_return Pair{std::move(client), std::move(server)};
}

struct Directions {
  double up = 0;
  double down = 0;
};

// A row's streams, moving the volume one way a run at a time, in MB/s.
class Lanes {
 public:
  virtual ~Lanes() = default;
  virtual Task<double> up(std::uint64_t volume) = 0;
  virtual Task<double> down(std::uint64_t volume) = 0;
};

// Stream pairs, over TCP or over a session that closes with them.
class StreamLanes final : public Lanes {
 public:
  StreamLanes(std::optional<MuxPair> mux, std::vector<Pair> pairs) : mux_(std::move(mux)), pairs_(std::move(pairs)) {}
  ~StreamLanes() override {
    pairs_.clear();
    if (!mux_) return;
    mux_->client->close();
    mux_->server->close();
  }
  Task<double> up(std::uint64_t volume) override { return transfer(ends(true), ends(false), volume); }
  Task<double> down(std::uint64_t volume) override { return transfer(ends(false), ends(true), volume); }

 private:
  std::vector<StreamConn*> ends(bool client) const {
    std::vector<StreamConn*> out;
    for (const auto& p : pairs_) out.push_back(client ? p.client.get() : p.server.get());
    return out;
  }
  std::optional<MuxPair> mux_;
  std::vector<Pair> pairs_;
};

Task<std::unique_ptr<Lanes>> tcp_lanes(Context& ctx, int streams) {
  std::vector<Pair> pairs;
  for (int i = 0; i < streams; ++i) pairs.push_back(co_await tcp_pair(ctx.acceptor));
  co_return std::make_unique<StreamLanes>(std::nullopt, std::move(pairs));
}

Task<std::unique_ptr<Lanes>> mux_lanes(Context& ctx, Protocol protocol, bool padding, int streams) {
  MuxPair mux = co_await mux_pair(ctx, protocol, padding);
  std::vector<Pair> pairs;
  for (int i = 0; i < streams; ++i) pairs.push_back(co_await stream_pair(mux));
  co_return std::make_unique<StreamLanes>(std::move(mux), std::move(pairs));
}

// ---- Mux.Cool: a bare client that frames by hand ----

namespace muxcool = vexa::proto::muxcool;

// New for TCP to 127.0.0.1:80 on `id`, then a Keep with one byte.
Bytes new_frames(std::uint16_t id) {
  Bytes out(2 + 12 + muxcool::kKeepHeaderLen + 1);
  wire::store_be16(out, 12);
  wire::store_be16(std::span(out).subspan(2), id);
  const std::uint8_t rest[] = {0x01, 0x00, 0x01, 0x00, 0x50, 0x01, 0x7F, 0x00, 0x00, 0x01};
  std::memcpy(out.data() + 4, rest, sizeof rest);
  muxcool::encode_keep_header(std::span(out).subspan(14), id, 1);
  out.back() = 0x31;
  return out;
}

// Keep frames of at most kMaxData over the ids in turn, `per` bytes each.
Task<void> send_frames(StreamConn& out, std::uint16_t ids, std::uint64_t per) {
  Bytes frame(muxcool::kKeepHeaderLen + muxcool::kMaxData, 0x5A);
  std::vector<std::uint64_t> left(ids, per);
  for (bool more = true; more;) {
    more = false;
    for (std::uint16_t i = 0; i < ids; ++i) {
      if (left[i] == 0) continue;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(muxcool::kMaxData, left[i]));
      muxcool::encode_keep_header(frame, static_cast<std::uint16_t>(i + 1), n);
      auto wrote =
          co_await vexa::stream::write_all(out, vexa::base::ConstByteSpan(frame).first(muxcool::kKeepHeaderLen + n));
      if (!wrote) die("mux.cool write: " + wrote.error().message());
      left[i] -= n;
      more = more || left[i] > 0;
    }
  }
}

// Reads frames until `want` data bytes came, whatever their ids.
Task<void> receive_frames(StreamConn& in, std::uint64_t want) {
  std::vector<std::uint8_t> buf(4 * kWrite);
  std::size_t have = 0;
  std::uint64_t got = 0, data_left = 0;
  while (got < want) {
    auto n = co_await in.read(std::span(buf).subspan(have));
    if (!n || *n == 0) die("mux.cool carrier ended early");
    have += *n;
    std::size_t pos = 0;
    for (;;) {
      if (data_left > 0) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(data_left, have - pos));
        data_left -= take;
        got += take;
        pos += take;
        if (data_left > 0) break;
        continue;
      }
      if (have - pos < 2) break;
      const std::size_t block = wire::load_be16(std::span(buf).subspan(pos));
      if (block < muxcool::kMinHeaderBlock || have - pos < 2 + block) break;
      const bool has_data = (buf[pos + 5] & 0x01) != 0;
      std::size_t next = pos + 2 + block;
      if (has_data) {
        if (have - next < 2) break;
        data_left = wire::load_be16(std::span(buf).subspan(next));
        next += 2;
      }
      pos = next;
    }
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
  }
}

class MuxCoolLanes final : public Lanes {
 public:
  MuxCoolLanes(Pair raw, std::shared_ptr<vexa::mux::muxcool::MuxCoolSessionHandle> session,
               std::vector<StreamConnPtr> subs)
      : raw_(std::move(raw)), session_(std::move(session)), subs_(std::move(subs)) {}
  ~MuxCoolLanes() override {
    subs_.clear();
    session_->close();
  }
  Task<double> up(std::uint64_t volume) override {
    const std::uint64_t per = volume / subs_.size();
    std::vector<Task<void>> tasks;
    tasks.push_back(send_frames(*raw_.client, static_cast<std::uint16_t>(subs_.size()), per));
    for (auto& s : subs_) tasks.push_back(receive(*s, per));
    const auto start = std::chrono::steady_clock::now();
    co_await all(std::move(tasks));
    co_return mb_per_s(per * subs_.size(), start);
  }
  Task<double> down(std::uint64_t volume) override {
    const std::uint64_t per = volume / subs_.size();
    std::vector<Task<void>> tasks;
    tasks.push_back(receive_frames(*raw_.client, per * subs_.size()));
    for (auto& s : subs_) tasks.push_back(send(*s, per));
    const auto start = std::chrono::steady_clock::now();
    co_await all(std::move(tasks));
    co_return mb_per_s(per * subs_.size(), start);
  }

 private:
  Pair raw_;
  std::shared_ptr<vexa::mux::muxcool::MuxCoolSessionHandle> session_;
  std::vector<StreamConnPtr> subs_;
};

Task<std::unique_ptr<Lanes>> muxcool_lanes(Context& ctx, int streams) {
  auto ex = co_await asio::this_coro::executor;
  Pair raw = co_await tcp_pair(ctx.acceptor);
  auto session = vexa::mux::muxcool::MuxCoolServerFactory().start_session(std::move(raw.server), ex);
  std::vector<StreamConnPtr> subs;
  for (int i = 0; i < streams; ++i) {
    auto wrote = co_await vexa::stream::write_all(*raw.client, new_frames(static_cast<std::uint16_t>(i + 1)));
    if (!wrote) die("mux.cool new: " + wrote.error().message());
    auto accepted = co_await session->accept();
    if (!accepted || !accepted->stream) die("mux.cool accept");
    Bytes one(1);
    auto got = co_await vexa::stream::read_full(*accepted->stream, one);
    if (!got) die("mux.cool first byte");
    subs.push_back(std::move(accepted->stream));
  }
  co_return std::make_unique<MuxCoolLanes>(std::move(raw), std::move(session), std::move(subs));
}

// ---- the Go pair ----

struct GoFigures {
  Directions rate;
  long hwm_kib = -1;
  long file_kib = -1;  // of the resident size at the end, mapped files
};

// The Go program built in `dir`, or empty without Go or the libraries.
std::string build_go_pair(const vexa::testing::TempDir& dir) {
  auto go = vexa::testing::find_program("go");
  if (!go) return {};
  const std::string gopath = "/usr/share/gocode";
  const std::string bin = dir.file("muxpair");
  auto built =
      vexa::testing::run_command({"/usr/bin/env", "GO111MODULE=off", "GOPATH=" + gopath, "GOPROXY=off",
                                  "GOFLAGS=", "GOCACHE=" + dir.file("gocache"), "HOME=" + dir.path(), *go, "build",
                                  "-o", bin, std::string(vexa::build_paths::source_dir) + "/bench/go/muxpair/main.go"},
                                 std::chrono::seconds(180));
  if (built.status != 0) {
    std::printf("Go pair not built: %s\n", built.err.c_str());
    return {};
  }
  return bin;
}

// `program <proto> <MiB> <streams>` in a process of its own, which prints
// "UP <MB/s> DOWN <MB/s> HWM <KiB> FILE <KiB>".
std::optional<GoFigures> run_pair(std::vector<std::string> program, const char* proto, std::uint64_t volume,
                                  int streams) {
  program.insert(program.end(), {proto, std::to_string(volume >> 20), std::to_string(streams)});
  auto ran = vexa::testing::run_command(std::move(program), std::chrono::minutes(10));
  if (ran.status != 0) return std::nullopt;
  GoFigures f;
  std::istringstream out(ran.out);
  std::string tag;
  double value = 0;
  while (out >> tag >> value) {
    if (tag == "UP") f.rate.up = value;
    if (tag == "DOWN") f.rate.down = value;
    if (tag == "HWM") f.hwm_kib = static_cast<long>(value);
    if (tag == "FILE") f.file_kib = static_cast<long>(value);
  }
  if (f.rate.up <= 0 || f.rate.down <= 0 || f.hwm_kib < 0 || f.file_kib < 0) return std::nullopt;
  return f;
}

// ---- opens and memory ----

// Cycles per second of open, one byte each way, close.
Task<double> mux_open_rate(MuxPair& mux, int cycles) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < cycles; ++i) {
    Pair p = co_await stream_pair(mux);
    (void)p.client->close();
    (void)p.server->close();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  co_return cycles / took.count();
}

Task<double> tcp_open_rate(Context& ctx, int cycles) {
  const Bytes one{0x31};
  Bytes back(1);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < cycles; ++i) {
    Pair p = co_await tcp_pair(ctx.acceptor);
    (void)co_await vexa::stream::write_all(*p.client, one);
    (void)co_await vexa::stream::read_full(*p.server, back);
    (void)co_await vexa::stream::write_all(*p.server, one);
    (void)co_await vexa::stream::read_full(*p.client, back);
    (void)p.client->close();
    (void)p.server->close();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  co_return cycles / took.count();
}

// What one cycle costs, run by run: CPU (both ends) and allocations.
struct Costs {
  std::vector<double> cpu_us;
  std::vector<double> allocs;
};

// The rate `run` gives, its cost per cycle added to `into`.
Task<double> costed(Task<double> run, int cycles, Costs& into) {
  const double cpu = vexa::bench::process_cpu_seconds();
  const std::uint64_t allocs = vexa::bench::g_allocs.load();
  const double rate = co_await std::move(run);
  into.cpu_us.push_back((vexa::bench::process_cpu_seconds() - cpu) * 1e6 / cycles);
  into.allocs.push_back(static_cast<double>(vexa::bench::g_allocs.load() - allocs) / cycles);
  co_return rate;
}

// The heap in use once the session's tasks have settled.
Task<std::int64_t> settled_heap() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, 200ms);
  co_await timer.async_wait(asio::use_awaitable);
  co_return vexa::bench::g_in_use.load();
}

struct Kind {
  const char* name;
  Protocol protocol;
  double throughput_bound;
  double stream_bound;   // heap bytes per idle stream
  double session_bound;  // heap bytes per idle session
  int idle_streams;      // what one session lets a peer hold open
};

// yamux lets a peer hold 1,000 streams, h2mux 1,024; smux no fixed number.
constexpr Kind kKinds[] = {
    {"smux", Protocol::Smux, 0.9, 2048, 16384, 10000},
    {"yamux", Protocol::Yamux, 0.85, 2048, 16384, 1000},
    {"h2mux", Protocol::H2mux, 0.7, 4096, 32768, 1000},
};

// Makes a row's streams afresh.
using LanesMaker = std::function<Task<std::unique_ptr<Lanes>>()>;

// `ours` against `base` in pairs of runs each way, the median ratios
// checked against `bound`. Each pair has streams of its own on both sides,
// made afresh and taken past their start by a short run each way: what a
// connection's history leaves behind (the kernel's buffer sizes, where the
// buffers landed) is drawn anew for every pair instead of once per row.
Task<void> compare_lanes(vexa::bench::Verdicts& verdicts, const std::string& what, const LanesMaker& make_ours,
                         const LanesMaker& make_base, const char* base_name, double bound, std::uint64_t volume) {
  vexa::bench::PairedFigures up, down;
  vexa::bench::CpuPerGib up_cpu, down_cpu;
  const double gib = static_cast<double>(volume) / (1 << 30);
  for (int i = 0; i < kPairs; ++i) {
    auto ours = co_await make_ours();
    auto base = co_await make_base();
    for (Lanes* l : {ours.get(), base.get()}) {
      (void)co_await l->up(volume / 16);
      (void)co_await l->down(volume / 16);
    }
    auto ours_up = [&] { return ours->up(volume); };
    auto base_up = [&] { return base->up(volume); };
    auto ours_down = [&] { return ours->down(volume); };
    auto base_down = [&] { return base->down(volume); };
    auto ours_up_cpu = vexa::bench::cpu_counted(ours_up, up_cpu.ours, gib);
    auto base_up_cpu = vexa::bench::cpu_counted(base_up, up_cpu.theirs, gib);
    auto ours_down_cpu = vexa::bench::cpu_counted(ours_down, down_cpu.ours, gib);
    auto base_down_cpu = vexa::bench::cpu_counted(base_down, down_cpu.theirs, gib);
    co_await vexa::bench::run_pair(up, i % 2 == 0, ours_up_cpu, base_up_cpu);
    co_await vexa::bench::run_pair(down, i % 2 == 0, ours_down_cpu, base_down_cpu);
  }
  vexa::bench::print_paired(what + " up", up, base_name, "MB/s");
  vexa::bench::print_paired(what + " down", down, base_name, "MB/s");
  vexa::bench::print_cpu_per_gib(what + " up", up_cpu, base_name);
  vexa::bench::print_cpu_per_gib(what + " down", down_cpu, base_name);
  verdicts.check(what + " up / " + base_name, up.ratio(), bound, true);
  verdicts.check(what + " down / " + base_name, down.ratio(), bound, true);
}

// `kind` (smux, yamux, h2mux, mux.cool or padded) runs that row alone;
// empty runs all.
Task<void> throughput_section(Context& ctx, vexa::bench::Verdicts& verdicts, std::uint64_t volume,
                              const std::string& kind_only, int streams_only) {
  const auto wanted = [&](const std::string& name) { return kind_only.empty() || kind_only == name; };
  const vexa::bench::CpuPin pin;
  std::printf("throughput, %llu MiB each way, %d pairs of runs, on CPU %d\n",
              static_cast<unsigned long long>(volume >> 20), kPairs, pin.cpu());
  for (int streams : {1, 16}) {
    if (streams_only != 0 && streams != streams_only) continue;
    const LanesMaker tcp = [&ctx, streams] { return tcp_lanes(ctx, streams); };
    const auto mux = [&ctx, streams](Protocol protocol, bool padding) -> LanesMaker {
      return [&ctx, streams, protocol, padding] { return mux_lanes(ctx, protocol, padding, streams); };
    };
    const std::string on = " on " + std::to_string(streams);
    for (const Kind& kind : kKinds) {
      if (!wanted(kind.name)) continue;
      co_await compare_lanes(verdicts, kind.name + on, mux(kind.protocol, false), tcp, "tcp", kind.throughput_bound,
                             volume);
    }
    if (wanted("mux.cool")) {
      const LanesMaker cool = [&ctx, streams] { return muxcool_lanes(ctx, streams); };
      co_await compare_lanes(verdicts, "mux.cool" + on, cool, tcp, "tcp", 0.9, volume);
    }
    if (!wanted("padded")) continue;
    // Padding touches the first 16 frames only; what it may cost is their
    // framing and the session request.
    co_await compare_lanes(verdicts, "smux padded" + on, mux(Protocol::Smux, true), mux(Protocol::Smux, false), "plain",
                           0.98, volume);
  }
}
Task<void> go_section(vexa::bench::Verdicts& verdicts, std::uint64_t volume) {
  std::printf("\nagainst the Go libraries, both ends in one process\n");
  {
    const vexa::testing::TempDir dir;
    const std::string go = build_go_pair(dir);
    if (go.empty()) {
      std::printf("skipped: no Go or no smux/yamux libraries\n");
    } else {
      for (const char* name : {"smux", "yamux"}) {
        for (int streams : {1, 16}) {
          const std::string what = std::string(name) + " on " + std::to_string(streams);
          // Ours in a process of its own too (bench-mux-pair: plain
          // streams as the Go program opens them, linked static with the
          // two multiplexers and little else, as the Go program links its
          // libraries), so that the peak RSS is the pair's alone; the two
          // programs in turn, the first swapping. The peak less the mapped
          // files (the binary) is about the memory the pair itself took.
          vexa::bench::PairedFigures up, down, rss, own;
          for (int i = 0; i < kPairs; ++i) {
            std::optional<GoFigures> theirs, ours;
            if (i % 2 == 0) theirs = run_pair({go}, name, volume, streams);
            ours = run_pair({vexa::build_paths::mux_pair_binary}, name, volume, streams);
            if (i % 2 != 0) theirs = run_pair({go}, name, volume, streams);
            if (!theirs || !ours) {
              std::printf("%s: %s pair failed\n", what.c_str(), theirs ? "our" : "the Go");
              continue;
            }
            up.add(ours->rate.up, theirs->rate.up);
            down.add(ours->rate.down, theirs->rate.down);
            rss.add(static_cast<double>(ours->hwm_kib), static_cast<double>(theirs->hwm_kib));
            own.add(static_cast<double>(ours->hwm_kib - ours->file_kib),
                    static_cast<double>(theirs->hwm_kib - theirs->file_kib));
          }
          if (up.ratios.empty()) continue;
          vexa::bench::print_paired(what + " up", up, "go", "MB/s");
          vexa::bench::print_paired(what + " down", down, "go", "MB/s");
          vexa::bench::print_paired(what + " peak RSS", rss, "go", "KiB ");
          vexa::bench::print_paired(what + " peak RSS less files", own, "go", "KiB ");
          verdicts.check(what + " up / go", up.ratio(), 1.0, true);
          verdicts.check(what + " down / go", down.ratio(), 1.0, true);
          verdicts.check(what + " peak RSS / go", rss.ratio(), 0.5, false);
          verdicts.check(what + " peak RSS less files / go", own.ratio(), 0.5, false);
        }
      }
    }
  }
  co_return;
}

// `kind_only` (smux, yamux or h2mux) runs that row alone; empty runs all.
Task<void> opens_section(Context& ctx, vexa::bench::Verdicts& verdicts, const std::string& kind_only) {
  const vexa::bench::CpuPin pin;
  std::printf("\nopens: open, 1 byte each way, close; %d pairs of runs, on CPU %d\n", kPairs, pin.cpu());
  (void)co_await tcp_open_rate(ctx, 200);
  for (const Kind& kind : kKinds) {
    if (!kind_only.empty() && kind_only != kind.name) continue;
    MuxPair mux = co_await mux_pair(ctx, kind.protocol, false);
    (void)co_await mux_open_rate(mux, 1000);
    const std::int64_t before = co_await settled_heap();
    Costs mux_costs, tcp_costs;
    const auto rates = co_await vexa::bench::paired(
        kPairs, [&] { return costed(mux_open_rate(mux, kOpenCycles / kPairs), kOpenCycles / kPairs, mux_costs); },
        [&] { return costed(tcp_open_rate(ctx, kTcpCycles / kPairs), kTcpCycles / kPairs, tcp_costs); });
    const std::int64_t after = co_await settled_heap();
    vexa::bench::print_paired(std::string(kind.name) + " opens", rates, "tcp", "/s  ");
    std::printf("%-34s cpu %6.1f us, %6.1f allocations   tcp %6.1f us, %6.1f allocations\n",
                (std::string(kind.name) + " per open, both ends").c_str(), vexa::bench::median_of(mux_costs.cpu_us),
                vexa::bench::median_of(mux_costs.allocs), vexa::bench::median_of(tcp_costs.cpu_us),
                vexa::bench::median_of(tcp_costs.allocs));
    std::printf("%-34s %+.1f KiB over %d cycles\n", (std::string(kind.name) + " heap growth").c_str(),
                static_cast<double>(after - before) / 1024, kOpenCycles);
    verdicts.check(std::string(kind.name) + " opens / tcp", rates.ratio(), 2.0, true);
    verdicts.check(std::string(kind.name) + " heap growth over cycles, KiB", static_cast<double>(after - before) / 1024,
                   64, false);
    mux.client->close();
    mux.server->close();
  }
}

Task<void> memory_section(Context& ctx, vexa::bench::Verdicts& verdicts) {
  // Both ends live in this process: each figure is half of what a pair
  // holds, what one end (one daemon) holds.
  std::printf("\nidle memory per end\n");
  for (const Kind& kind : kKinds) {
    MuxPair mux = co_await mux_pair(ctx, kind.protocol, false);
    std::vector<Pair> held;
    held.reserve(static_cast<std::size_t>(kind.idle_streams));
    const std::int64_t before = co_await settled_heap();
    for (int i = 0; i < kind.idle_streams; ++i) held.push_back(co_await stream_pair(mux));
    const std::int64_t after = co_await settled_heap();
    const double per = static_cast<double>(after - before) / (2.0 * kind.idle_streams);
    std::printf("%-34s %10.0f B per stream over %d\n", kind.name, per, kind.idle_streams);
    verdicts.check(std::string(kind.name) + " heap per idle stream, B", per, kind.stream_bound, false);
    held.clear();
    mux.client->close();
    mux.server->close();
  }
  {
    std::vector<Pair> tcp;
    const std::int64_t before = co_await settled_heap();
    for (int i = 0; i < kIdleSessions; ++i) tcp.push_back(co_await tcp_pair(ctx.acceptor));
    const std::int64_t per_tcp = (co_await settled_heap() - before) / kIdleSessions;
    tcp.clear();
    for (const Kind& kind : kKinds) {
      std::vector<MuxPair> held;
      const std::int64_t start = co_await settled_heap();
      for (int i = 0; i < kIdleSessions; ++i) held.push_back(co_await mux_pair(ctx, kind.protocol, false));
      const std::int64_t end = co_await settled_heap();
      const double per = (static_cast<double>(end - start) / kIdleSessions - static_cast<double>(per_tcp)) / 2;
      std::printf("%-34s %10.0f B per session above a TCP pair (%lld B)\n", kind.name, per,
                  static_cast<long long>(per_tcp));
      verdicts.check(std::string(kind.name) + " heap per idle session, B", per, kind.session_bound, false);
      for (auto& m : held) {
        m.client->close();
        m.server->close();
      }
    }
  }
}

// `only` names one section (throughput, go, opens, memory); empty runs all.
Task<void> run(vexa::testing::TestRuntime& t, std::uint64_t volume, std::string only, std::string kind,
               int streams) {
  auto ex = co_await asio::this_coro::executor;
  Tcp::acceptor acceptor(ex, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Context ctx{acceptor, t.runtime_ptr(), std::make_shared<vexa::rt::SystemRand>()};
  vexa::bench::Verdicts verdicts;
  const auto wanted = [&](const char* name) { return only.empty() || only == name; };
  if (wanted("throughput")) co_await throughput_section(ctx, verdicts, volume, kind, streams);
  if (wanted("go")) co_await go_section(verdicts, volume);
  if (wanted("opens")) co_await opens_section(ctx, verdicts, kind);
  if (wanted("memory")) co_await memory_section(ctx, verdicts);
  verdicts.print_worst();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::uint64_t volume = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
  // 1,000 idle sessions hold two descriptors each.
  vexa::bench::raise_fd_limit(16384);
  vexa::testing::TestRuntime t(2);
  const std::string only = argc > 2 ? argv[2] : "";
  const std::string kind = argc > 3 ? argv[3] : "";
  const int streams = argc > 4 ? std::atoi(argv[4]) : 0;
  t.run(run(t, volume, only, kind, streams), std::chrono::hours(2));
  return 0;
}
