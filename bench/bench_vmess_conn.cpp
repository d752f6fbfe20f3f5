// bench-vmess-conn: the VMess chunk stream in one process. A client
// `VmessConn` writes to a server one over an in-memory pair as the relay
// does (a 32736-byte buffer of two full chunks per write, each read into a
// 32 KiB buffer), against OpenSSL's EVP used bare on the same chunks (seal
// and open of 16368 bytes under a nonce each; both sides fill their buffers
// from the payload once):
//
//   aes-128-gcm, chacha20-poly1305: ours / bare throughput >= 0.9
//
// Each figure is the best of many short batches, the two sides taken in
// turn so a change of clock speed or load hits both. The last line names
// the worst ratio. A third figure, taken in the same turns, is the memory
// pair alone under the same writes and reads: the transport's share of the
// first, which a socket's copies would take instead.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bare_aead.hpp"
#include "io/duplex_conn.hpp"
#include "outbound/vmess/client.hpp"
#include "outbound/vmess/server.hpp"
#include "proto/vmess/auth_id.hpp"
#include "proto/vmess/cmd_key.hpp"
#include "rt/rand.hpp"
#include "verdicts.hpp"
#include "support/manual_clock.hpp"
#include "support/test_runtime.hpp"

namespace {

using namespace vexa;
namespace vm = proto::vmess;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = vm::kMaxAeadPiece;
constexpr std::size_t kWrite = 2 * kChunk;
// Writes per batch, half a MiB in all.
constexpr int kWritesPerBatch = 16;
constexpr int kBatches = 1000;

struct Cipher {
  vm::Security security;
  const char* name;
  const char* evp_name;
  std::size_t key_len;
};

constexpr std::array<Cipher, 2> kCiphers{{
    {vm::Security::Aes128Gcm, "aes-128-gcm", "AES-128-GCM", 16},
    {vm::Security::Chacha20Poly1305, "chacha20-poly1305", "ChaCha20-Poly1305", 32},
}};

struct Figures {
  double ours_ns = -1;  // per batch, the best
  double bare_ns = -1;
  double pair_ns = -1;
  std::string failure;
};

double since(Clock::time_point t0) { return std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); }

// One batch through the pair: each write read back out at the far end
// before the next, as the relay's rounds go.
io::Task<bool> pass_batch(io::StreamConn& client, io::StreamConn& server, const base::Bytes& payload) {
  for (int i = 0; i < kWritesPerBatch; ++i) {
    base::Buffer buf = base::Buffer::with_size(32768);
    std::copy(payload.begin(), payload.end(), buf.free_bytes().begin());
    buf.extend(payload.size());
    if (!co_await client.write_buffer(std::move(buf))) co_return false;
    for (std::size_t left = payload.size(); left > 0;) {
      base::Buffer in = base::Buffer::with_size(32768);
      if (!co_await server.read_buffer(in) || in.empty()) co_return false;
      left -= std::min(left, in.len());
    }
  }
  co_return true;
}

// The same chunks sealed and opened by bare EVP, each first filled from the
// payload as the other side fills its buffers.
bool bare_batch(vexa::bench::BareAead& bare, base::Bytes& wire, const base::Bytes& payload,
                std::array<std::uint8_t, 12>& nonce) {
  for (int i = 0; i < kWritesPerBatch * 2; ++i) {
    std::copy_n(payload.begin(), kChunk, wire.begin());
    nonce[1] = static_cast<std::uint8_t>(i);
    if (!bare.seal(nonce.data(), wire.data(), static_cast<int>(kChunk))) return false;
    if (!bare.open(nonce.data(), wire.data(), static_cast<int>(kChunk))) return false;
  }
  return true;
}

outbound::vmess::ClientRequest request_to(const vm::CommandKey& key, vm::Security security) {
  return {.key = key,
          .security = security,
          .command = vm::Command::Tcp,
          .target = {{127, 0, 0, 1}, 80, vm::AddressType::Ipv4}};
}

io::Task<Figures> measure(const Cipher& c) {
  Figures f;
  auto [a, b] = io::DuplexConn::pair();
  rt::SystemRand rand;
  testing::ManualWallClock clock;
  const vm::CommandKey key = vm::cmd_key("b831381d-6324-4d53-ad4f-8cda48b30811");
  auto client = co_await outbound::vmess::open_client(std::move(a), request_to(key, c.security), rand, clock);
  if (!client) {
    f.failure = "open: " + client.error().message();
    co_return f;
  }
  const std::vector<vm::CommandKey> keys{key};
  vm::AuthIdChecker checker(keys);
  auto accepted = co_await outbound::vmess::accept_request(std::move(b), checker, keys, 1'700'000'000);
  if (!accepted) {
    f.failure = "accept: " + accepted.error().message();
    co_return f;
  }
  base::Bytes payload(kWrite);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 7);

  const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c.evp_name, nullptr);
  std::vector<std::uint8_t> bare_key(c.key_len, 0x42);
  vexa::bench::BareAead bare(cipher, bare_key.data());
  base::Bytes wire(kChunk + 16);
  std::array<std::uint8_t, 12> nonce{};

  auto [plain_a, plain_b] = io::DuplexConn::pair();
  double best_ours = 1e300, best_bare = 1e300, best_pair = 1e300;
  for (int i = 0; i < kBatches; ++i) {
    auto t0 = Clock::now();
    if (!co_await pass_batch(**client, *accepted->conn, payload)) {
      f.failure = "the chunk stream failed";
      break;
    }
    if (i > 0) best_ours = std::min(best_ours, since(t0));
    t0 = Clock::now();
    if (!bare_batch(bare, wire, payload, nonce)) {
      f.failure = "bare EVP failed";
      break;
    }
    if (i > 0) best_bare = std::min(best_bare, since(t0));
    t0 = Clock::now();
    if (!co_await pass_batch(*plain_a, *plain_b, payload)) {
      f.failure = "the bare memory pair failed";
      break;
    }
    if (i > 0) best_pair = std::min(best_pair, since(t0));
  }
  EVP_CIPHER_free(const_cast<EVP_CIPHER*>(cipher));
  if (f.failure.empty()) {
    f.ours_ns = best_ours;
    f.bare_ns = best_bare;
    f.pair_ns = best_pair;
  }
  co_return f;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  testing::TestRuntime t(1);
  vexa::bench::Verdicts verdicts;
  const double batch_bytes = static_cast<double>(kWrite) * kWritesPerBatch;
  for (const Cipher& c : kCiphers) {
    const Figures f = t.run(measure(c), std::chrono::minutes(5));
    if (!f.failure.empty()) std::printf("%s: %s\n", c.name, f.failure.c_str());
    const double ours = f.ours_ns > 0 ? batch_bytes / f.ours_ns : -1;  // bytes per ns = GB/s
    const double bare = f.bare_ns > 0 ? batch_bytes / f.bare_ns : -1;
    std::printf("%s: VmessConn over a memory pair %.2f GB/s, bare EVP on the same chunks %.2f GB/s\n", c.name, ours,
                bare);
    if (f.pair_ns > 0 && f.ours_ns > 0)
      std::printf(
          "%s: the memory pair alone (the same buffers filled, written and read) %.2f GB/s, %.0f%% of the VmessConn figure's time\n",
          c.name, batch_bytes / f.pair_ns, 100.0 * f.pair_ns / f.ours_ns);
    verdicts.check(std::string("VmessConn / bare EVP, ") + c.name, ours > 0 && bare > 0 ? ours / bare : -1, 0.9, true);
  }
  verdicts.print_worst();
  return 0;
}
