// KCP against kernel TCP on one path: two network namespaces of the
// bench's own joined by a veth pair with its offloads off, and nftables in
// the receiver's input hook dropping N % at random (numgen).
//
//   throughput: the volume (256 MiB; a first argument gives MiB) one way
//               over KCP with the packet key, with FEC 10/3 and without,
//               against TCP, at 0, 1 and 5 % loss, timed from connect to
//               the receiver's one-byte answer after the last byte, with
//               each end's CPU time per GB (and the sender's resends, by
//               cause);
//   stalled:    the heap a receiver that never reads holds while the sender
//               pushes, against a receive window of segments and 64 KiB:
//               the packet cipher is used once before the baseline sample
//               (the library's one-time set-up is the process's, not the
//               session's) and buffers resting in the shared pool are left
//               out (free for any connection);
//   idle:       the heap of idle sessions on loopback, per session.
//
// The namespaces need root, ip, ethtool and nft, else the bench prints a
// skip line and measures the idle sessions alone. The ends run as children
// of the bench (`--serve`, `--send`) inside the namespaces.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "counting_malloc.hpp"
#include "cpu_time.hpp"
#include "kcp/kcp_peers.hpp"
#include "kcp/stream.hpp"
#include "net/tcp_conn.hpp"
#include "proto/kcp/protection.hpp"
#include "stream/stream_io.hpp"
#include "stream_transfer.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"
#include "verdicts.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using vexa::base::Bytes;
using vexa::io::Task;
using vexa::testing::ChildProcess;
using vexa::testing::TempDir;

constexpr const char* kServerAddr = "10.77.0.2";
constexpr const char* kClientAddr = "10.77.0.1";
constexpr std::uint16_t kPort = 7000;  // inside the bench's own namespace
constexpr auto kStallHold = 4s;
constexpr int kIdleSessions = 100;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench-kcp: %s\n", why.c_str());
  std::exit(1);
}

// The block: mtu 1350, interval 10, nodelay, resend 2, no
// congestion window, windows of 1,024, the packet key on.
vexa::kcp::KcpOptions kcp_options(bool fec) {
  vexa::kcp::KcpOptions o;
  o.key = "k";
  o.mtu = 1350;
  o.interval = 10;
  o.nodelay = true;
  o.resend = 2;
  o.nc = true;
  o.snd_wnd = 1024;
  o.rcv_wnd = 1024;
  o.fec_data = fec ? 10 : 0;
  o.fec_parity = fec ? 3 : 0;
  return o;
}

Task<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Heap in use less the buffers resting in the pool's class lists.
std::int64_t heap_held() {
  std::int64_t pooled = 0;
  for (std::size_t i = 0; i < vexa::base::buf::kClassCount; ++i)
    pooled += static_cast<std::int64_t>(vexa::base::buf::class_depth(i) * (vexa::base::buf::kMinClassSize << i));
  return vexa::bench::g_in_use.load() - pooled;
}

// The library's first keyed use in the process (its one-time set-up).
void warm_packet_cipher() {
  auto warm = vexa::proto::kcp::PacketProtection::keyed("warm");
  const Bytes plain(64, 1);
  if (auto sealed = warm ? warm->seal(plain) : std::nullopt) (void)warm->open(*sealed);
}

// ---- the two ends, each a child in its namespace ----
// Reads the volume, answers one byte, and stays a moment so that the
// answer is delivered.
Task<void> serve(const std::string& kind, std::uint64_t volume) {
  auto ex = co_await asio::this_coro::executor;
  const auto addr = asio::ip::make_address(kServerAddr);
  vexa::io::StreamConnPtr conn;
  if (kind == "tcp") {
    asio::ip::tcp::acceptor acceptor(ex, {addr, kPort});
    std::printf("READY\n");
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    conn = vexa::net::RuntimeTcpConn::create(std::move(socket), false);
  } else {
    vexa::testing::KcpTestServer server(ex, {addr, kPort});
    warm_packet_cipher();
    std::printf("READY\n");
    const std::int64_t before = heap_held();
    auto stream = co_await server.accept(kcp_options(kind == "kcp-fec"));
    if (kind == "stall") {
      co_await pause_for(std::chrono::duration_cast<std::chrono::milliseconds>(kStallHold));
      std::printf("HELD %lld\n", static_cast<long long>(heap_held() - before));
      co_return;
    }
    conn = std::move(stream);
  }
  const bool received = co_await vexa::bench::receive_volume(*conn, volume);
  if (!received) die("server: stream ended early");
  std::printf("CPU %.3f\n", vexa::bench::process_cpu_seconds());
  const Bytes done{0x01};
  (void)co_await vexa::stream::write_all(*conn, done);
  co_await pause_for(3s);
}

// Sends the volume and waits for the answer: MB/s from connect to it.
Task<void> send(const std::string& kind, std::uint64_t volume) {
  auto ex = co_await asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  vexa::io::StreamConnPtr conn;
  if (kind == "tcp") {
    asio::ip::tcp::socket socket(ex);
    co_await socket.async_connect({asio::ip::make_address(kServerAddr), kPort}, asio::use_awaitable);
    conn = vexa::net::RuntimeTcpConn::create(std::move(socket), false);
  } else {
    const vexa::base::SocketAddr peer{vexa::base::IpAddr::v4(10, 77, 0, 2), kPort};
    auto stream = vexa::kcp::KcpStream::connect(ex, peer, kcp_options(kind == "kcp-fec"), {});
    if (!stream) die("connect: " + stream.error().message());
    conn = std::move(*stream);
  }
  Bytes answer(1);
  auto [sent, answered] = co_await (vexa::bench::send_volume(*conn, volume) && vexa::stream::read_full(*conn, answer));
  if (!sent || !answered) die("client: transfer failed");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("MBPS %.2f\n", static_cast<double>(volume) / 1e6 / took.count());
  std::printf("CPU %.3f\n", vexa::bench::process_cpu_seconds());
  if (auto* k = dynamic_cast<vexa::kcp::KcpStream*>(conn.get())) {
    auto lock = k->session()->lock();
    const auto& control = k->session()->control();
    std::printf("FAST %llu\n", static_cast<unsigned long long>(control.fast_resends()));
    std::printf("TIMEOUT %llu\n", static_cast<unsigned long long>(control.timeout_resends()));
  }
}

// ---- the path ----

bool sh(const std::string& command) {
  auto ran = vexa::testing::run_command({"/bin/sh", "-c", command}, std::chrono::seconds(30));
  if (ran.status != 0) std::printf("  (%s: %d %s)\n", command.c_str(), ran.status, ran.err.c_str());
  return ran.status == 0;
}

// What a signal that ends the bench runs before it ends it: `ip netns del`
// of the bench's two namespaces (fork and exec only, which a handler may).
struct NamespaceCleanup {
  std::string ip, a, b;
};
NamespaceCleanup g_cleanup;

void delete_namespaces_and_die(int sig) {
  for (const std::string* ns : {&g_cleanup.a, &g_cleanup.b}) {
    const pid_t child = ::fork();
    if (child == 0) {
      const char* argv[] = {g_cleanup.ip.c_str(), "netns", "del", ns->c_str(), nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    if (child > 0) (void)::waitpid(child, nullptr, 0);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Namespaces left by a bench that was killed outright (its pid is gone).
void remove_stale_namespaces() {
  auto listed = vexa::testing::run_command({"/bin/sh", "-c", "ip netns list"}, std::chrono::seconds(30));
  std::istringstream in(listed.out);
  std::string name;
  while (in >> name) {
    for (const std::string prefix : {"vxkcp-a-", "vxkcp-b-"}) {
      if (name.rfind(prefix, 0) != 0) continue;
      const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) (void)sh("ip netns del " + name);
    }
  }
}

// Two namespaces on a veth pair, removed again when this goes, also when a
// signal ends the bench; a killed bench's are removed by the next one.
class Path {
 public:
  Path() : a_("vxkcp-a-" + std::to_string(::getpid())), b_("vxkcp-b-" + std::to_string(::getpid())) {}
  ~Path() {
    (void)sh("ip netns del " + a_);
    (void)sh("ip netns del " + b_);
  }
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;

  bool build() {
    remove_stale_namespaces();
    g_cleanup = {vexa::testing::find_program("ip").value_or("/usr/sbin/ip"), a_, b_};
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, delete_namespaces_and_die);
    const std::string off = " tso off gso off gro off tx off rx off";
    return sh("ip netns add " + a_) && sh("ip netns add " + b_) &&
           sh("ip link add va netns " + a_ + " type veth peer name vb netns " + b_) &&
           sh("ip -n " + a_ + " addr add " + kClientAddr + "/24 dev va") &&
           sh("ip -n " + b_ + " addr add " + kServerAddr + "/24 dev vb") && sh("ip -n " + a_ + " link set va up") &&
           sh("ip -n " + b_ + " link set vb up") && sh("ip -n " + a_ + " link set lo up") &&
           sh("ip -n " + b_ + " link set lo up") && sh("ip netns exec " + a_ + " ethtool -K va" + off) &&
           sh("ip netns exec " + b_ + " ethtool -K vb" + off);
  }

  // What the receiver's input hook drops, in percent.
  bool set_loss(int percent) {
    (void)sh("ip netns exec " + b_ + " nft delete table inet vexa_bench 2>/dev/null || true");
    if (percent == 0) return true;
    return sh("ip netns exec " + b_ + " nft add table inet vexa_bench") &&
           sh("ip netns exec " + b_ +
              " nft \"add chain inet vexa_bench input { type filter hook input priority 0; policy accept; }\"") &&
           sh("ip netns exec " + b_ + " nft add rule inet vexa_bench input iifname vb numgen random mod 100 \\< " +
              std::to_string(percent) + " drop");
  }

  std::vector<std::string> in_a(std::vector<std::string> argv) const { return in(a_, std::move(argv)); }
  std::vector<std::string> in_b(std::vector<std::string> argv) const { return in(b_, std::move(argv)); }

 private:
  static std::vector<std::string> in(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {vexa::testing::find_program("ip").value_or("/usr/sbin/ip"), "netns", "exec", ns});
    return argv;
  }
  std::string a_, b_;
};

bool wait_for_word(const std::string& file, const std::string& word, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    std::string got;
    while (in >> got)
      if (got == word) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The number after `word` in `text`, or -1.
double figure(const std::string& text, const std::string& word) {
  std::istringstream in(text);
  std::string got;
  double value = -1;
  while (in >> got)
    if (got == word && in >> value) return value;
  return -1;
}

// One run of `kind`: MB/s (-1 when it failed), each end's CPU seconds per
// GB, the sender's segments resent on fast resend and on timeout.
struct Run {
  double mbps = -1, send_cpu = -1, receive_cpu = -1, fast = -1, timeout = -1;
};

std::string text_of(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Run run_once(const Path& path, const std::string& self, const std::string& kind, std::uint64_t mib) {
  const TempDir dir;
  ChildProcess server(path.in_b({self, "--serve", kind, std::to_string(mib)}), dir.file("out"), dir.file("err"));
  if (!wait_for_word(dir.file("out"), "READY", 10s)) return {};
  auto client =
      vexa::testing::run_command(path.in_a({self, "--send", kind, std::to_string(mib)}), std::chrono::minutes(10));
  (void)wait_for_word(dir.file("out"), "CPU", 10s);
  server.stop();
  if (client.status != 0) std::printf("  %s failed: %s\n", kind.c_str(), client.err.c_str());
  const double gb = static_cast<double>(mib << 20) / 1e9;
  Run r;
  r.mbps = figure(client.out, "MBPS");
  r.send_cpu = figure(client.out, "CPU") / gb;
  r.receive_cpu = figure(text_of(dir.file("out")), "CPU") / gb;
  r.fast = figure(client.out, "FAST");
  r.timeout = figure(client.out, "TIMEOUT");
  return r;
}

// Bytes held by a receiver that never reads, or -1.
double stalled_reader(const Path& path, const std::string& self) {
  const TempDir dir;
  ChildProcess server(path.in_b({self, "--serve", "stall", "0"}), dir.file("out"), dir.file("err"));
  if (!wait_for_word(dir.file("out"), "READY", 10s)) return -1;
  ChildProcess client(path.in_a({self, "--send", "kcp", "1024"}), dir.file("cout"), dir.file("cerr"));
  (void)server.wait(kStallHold + 10s);
  client.stop();
  return figure(text_of(dir.file("out")), "HELD");
}

// Heap per session of idle client and server sessions on loopback.
Task<double> idle_session_heap(vexa::testing::TestRuntime& t) {
  auto ex = co_await asio::this_coro::executor;
  const auto options = kcp_options(true);
  const std::int64_t before = vexa::bench::g_in_use.load();
  std::vector<std::unique_ptr<vexa::testing::KcpTestServer>> servers;
  std::vector<vexa::io::StreamConnPtr> ends;
  for (int i = 0; i < kIdleSessions; ++i) {
    servers.push_back(std::make_unique<vexa::testing::KcpTestServer>(t.strand()));
    auto client = vexa::kcp::KcpStream::connect(ex, servers.back()->address(), options, {});
    if (!client) die("idle connect: " + client.error().message());
    const Bytes one{0x31};
    (void)co_await vexa::stream::write_all(**client, one);
    auto served = co_await servers.back()->accept(options);
    Bytes got(1);
    (void)co_await vexa::stream::read_full(*served, got);
    ends.push_back(std::move(*client));
    ends.push_back(std::move(served));
  }
  co_await pause_for(500ms);
  co_return static_cast<double>(vexa::bench::g_in_use.load() - before) / (2.0 * kIdleSessions);
}

bool have(const char* program) { return vexa::testing::find_program(program).has_value(); }

void run(std::uint64_t mib, const std::string& self) {
  vexa::bench::Verdicts verdicts;
  {
    vexa::testing::TestRuntime t(2);
    const double per = t.run(idle_session_heap(t), std::chrono::minutes(2));
    std::printf("idle sessions on loopback: %.0f B heap per session\n", per);
    verdicts.check("heap per idle session, B", per, 24 * 1024, false);
  }
  if (::geteuid() != 0 || !have("ip") || !have("nft") || !have("ethtool")) {
    std::printf("skipped: the namespaces need root, ip, ethtool and nft\n");
    verdicts.print_worst();
    return;
  }
  Path path;
  if (!path.build()) {
    std::printf("skipped: the namespaces could not be built\n");
    return;
  }
  {
    const auto o = kcp_options(false);
    const double bound = static_cast<double>(o.rcv_wnd) * (o.mtu - 24) + 64 * 1024;
    const double held = stalled_reader(path, self);
    std::printf("stalled reader holds %.0f B\n", held);
    verdicts.check("stalled reader heap / (rcv_wnd x mss + 64 KiB)", held < 0 ? -1 : held / bound, 1.0, false);
  }
  std::printf("%llu MiB one way, key on\n", static_cast<unsigned long long>(mib));
  double fec_at_zero = -1;
  for (int loss : {0, 1, 5}) {
    if (!path.set_loss(loss)) die("nft rule");
    const Run tcp_run = run_once(path, self, "tcp", mib);
    const Run plain_run = run_once(path, self, "kcp", mib);
    const Run fec_run = run_once(path, self, "kcp-fec", mib);
    const double tcp = tcp_run.mbps, plain = plain_run.mbps, fec = fec_run.mbps;
    std::printf("loss %d %%: tcp %8.1f MB/s   kcp %8.1f MB/s   kcp fec 10/3 %8.1f MB/s\n", loss, tcp, plain, fec);
    std::printf("  CPU s/GB sender, receiver: tcp %.2f %.2f   kcp %.2f %.2f   kcp fec %.2f %.2f\n", tcp_run.send_cpu,
                tcp_run.receive_cpu, plain_run.send_cpu, plain_run.receive_cpu, fec_run.send_cpu, fec_run.receive_cpu);
    std::printf("  segments resent (fast + timeout): kcp %.0f + %.0f   kcp fec %.0f + %.0f\n", plain_run.fast,
                plain_run.timeout, fec_run.fast, fec_run.timeout);
    const double bound = loss == 0 ? 0.3 : loss == 1 ? 0.7 : 2.0;
    const std::string at = " at " + std::to_string(loss) + " %";
    verdicts.check("kcp / tcp" + at, tcp > 0 && plain >= 0 ? plain / tcp : -1, bound, true);
    verdicts.check("kcp fec / tcp" + at, tcp > 0 && fec >= 0 ? fec / tcp : -1, bound, true);
    if (loss == 0) fec_at_zero = fec;
    if (loss == 5)
      verdicts.check("kcp fec at 5 % / at 0 %", fec_at_zero > 0 && fec >= 0 ? fec / fec_at_zero : -1, 0.6, true);
  }
  (void)path.set_loss(0);
  verdicts.print_worst();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 4 && (std::string(argv[1]) == "--serve" || std::string(argv[1]) == "--send")) {
    // An end outlives no bench that was killed.
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string kind = argv[2];
    const std::uint64_t volume = std::strtoull(argv[3], nullptr, 10) << 20;
    vexa::testing::TestRuntime t(2);
    if (std::string(argv[1]) == "--serve") {
      t.run(serve(kind, volume), std::chrono::minutes(10));
    } else {
      t.run(send(kind, volume), std::chrono::minutes(10));
    }
    return 0;
  }
  run(argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256, std::filesystem::read_symlink("/proc/self/exe").string());
  return 0;
}
