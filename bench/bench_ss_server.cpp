// bench-ss-server: a Shadowsocks TCP server for the client benchmarks, on
// the product's own method keys and chunk ciphers, classic AEAD and 2022.
// Each connection gets a thread per direction, and a bulk download a second
// thread of its own (one reads and seals while the other sends), so the
// server spreads over every core and stays out of the way of the client
// under measurement;
// threads are kept for the next connections once theirs ends, so that a
// run of short connections costs no thread start each. It
// checks no 2022 timestamp (a benchmark replays nothing), and sends 2022
// chunks of up to 32734 bytes, the most a client's pooled 32 KiB read
// buffer holds. The classic methods are served over UDP on the same port
// number too (bench-ss-udp).
//
//   bench-ss-server METHOD PASSWORD PORT
//
// On SIGTERM or SIGINT it prints the payload bytes it relayed and its CPU
// seconds per GiB of them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/wire.hpp"
#include "proto/shadowsocks/session_keys.hpp"
#include "srv_bulk.hpp"
#include "srv_sockets.hpp"
#include "ss_udp_relay.hpp"

namespace {

namespace ss = vexa::proto::shadowsocks;
using Bytes = std::vector<std::uint8_t>;
using vexa::bench::srv_connect_target;
using vexa::bench::srv_random;
using vexa::bench::srv_read_exact;
using vexa::bench::srv_send_all;

constexpr std::size_t kClassicChunk = 0x3FFF;
constexpr std::size_t kChunk2022 = 32734;
// What one read from the target takes and one send to the client carries
// once a download is under way, whatever the method: the two families then
// differ only in their framing, and the server wakes its client once per
// large send. A connection starts with a small buffer, so short exchanges
// (the set-up rows) pay for no large allocation each.
constexpr std::size_t kFirstRead = 16 * 1024;
constexpr std::size_t kDownstreamRead = 256 * 1024;
constexpr std::size_t kBulkBuffers = 4;

struct Shared {
  ss::MethodKeysPtr keys;
  std::atomic<std::uint64_t> relayed{0};
  vexa::bench::SrvThreads threads;
};

// Reads `n` sealed bytes and their tag into `buf` and opens them.
bool srv_read_sealed(int fd, ss::ChunkCipher& c, Bytes& buf, std::size_t n) {
  buf.resize(n + ss::kTagLen);
  return srv_read_exact(fd, buf.data(), buf.size()) && c.open(buf) && (buf.resize(n), true);
}

// Seals `plain` onto the end of `out`.
void srv_seal_append(ss::ChunkCipher& c, Bytes& out, const std::uint8_t* plain, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n + ss::kTagLen);
  if (n > 0) std::memcpy(out.data() + at, plain, n);
  c.seal(std::span(out.data() + at, n), std::span<std::uint8_t, ss::kTagLen>(out.data() + at + n, ss::kTagLen));
}

// A chunk: its sealed length, then its sealed payload.
void srv_append_chunk(ss::ChunkCipher& c, Bytes& out, const std::uint8_t* plain, std::size_t n) {
  std::uint8_t len[2];
  vexa::base::wire::store_be16(vexa::base::ByteSpan(len), static_cast<std::uint16_t>(n));
  srv_seal_append(c, out, len, 2);
  srv_seal_append(c, out, plain, n);
}

// The next chunk's payload; none at the end of the stream or on a bad tag.
bool srv_read_chunk(int fd, ss::ChunkCipher& c, Bytes& buf, std::uint16_t length_mask) {
  if (!srv_read_sealed(fd, c, buf, 2)) return false;
  const std::size_t n = vexa::base::wire::load_be16(vexa::base::ConstByteSpan(buf)) & length_mask;
  return srv_read_sealed(fd, c, buf, n);
}

// The target's bytes back to the client: the salt, for 2022 the response
// header and the first chunk, then chunks; a bulk download from three
// threads (srv_bulk_send).
void srv_downstream(Shared& shared, int client, int target, Bytes request_salt) {
  const ss::MethodKeys& keys = *shared.keys;
  const bool is_2022 = keys.is_2022();
  const std::size_t max_chunk = is_2022 ? kChunk2022 : kClassicChunk;
  Bytes salt = srv_random(keys.key_len());
  auto writer = ss::session_cipher(keys, salt);
  if (!writer) return;
  Bytes data(kFirstRead);
  bool first = true;
  // The first `n` bytes of `data`, sealed onto the end of `out`.
  auto seal_onto = [&](Bytes& out, std::size_t n) {
    std::size_t at = 0;
    if (first && is_2022) {
      const std::size_t piece = std::min(n, max_chunk);
      Bytes head(1 + 8);
      head[0] = 1;
      vexa::base::wire::store_be64(vexa::base::ByteSpan(head).subspan(1), static_cast<std::uint64_t>(::time(nullptr)));
      head.insert(head.end(), request_salt.begin(), request_salt.end());
      head.resize(head.size() + 2);
      vexa::base::wire::store_be16(vexa::base::ByteSpan(head).last(2), static_cast<std::uint16_t>(piece));
      srv_seal_append(*writer, out, head.data(), head.size());
      srv_seal_append(*writer, out, data.data(), piece);
      at = piece;
    }
    first = false;
    while (at < n) {
      const std::size_t piece = std::min(n - at, max_chunk);
      srv_append_chunk(*writer, out, data.data() + at, piece);
      at += piece;
    }
  };
  // One read of the target, sealed onto the end of `out`; the payload
  // bytes it took, 0 at the end.
  auto read_sealed = [&](Bytes& out) -> std::size_t {
    const auto r = ::recv(target, data.data(), data.size(), 0);
    if (r <= 0) return 0;
    const auto n = static_cast<std::size_t>(r);
    const bool filled = n == data.size();
    seal_onto(out, n);
    if (filled && data.size() < kDownstreamRead) data.resize(kDownstreamRead);
    return n;
  };
  Bytes out = salt;
  for (std::uint64_t sent = 0;;) {
    if (sent >= vexa::bench::kSrvBulkAfter) {
      // Three threads: the target's reads ahead of the sealing, which
      // alone keeps a thread busy, ahead of the sends.
      data = Bytes();
      vexa::bench::SrvAhead reads(kBulkBuffers, vexa::bench::srv_reads_of(target, kDownstreamRead));
      auto fill = [&](Bytes& buf) -> std::size_t {
        buf.clear();
        std::size_t n = 0;
        if (!reads.take(data, n)) return 0;
        seal_onto(buf, n);
        return n;
      };
      vexa::bench::srv_bulk_send(client, target, kBulkBuffers, fill, shared.relayed);
      break;
    }
    const std::size_t n = read_sealed(out);
    if (n == 0 || !srv_send_all(client, out.data(), out.size())) break;
    shared.relayed.fetch_add(n, std::memory_order_relaxed);
    sent += n;
    out.clear();
  }
  ::shutdown(client, SHUT_WR);
}

void srv_serve(Shared& shared, int client) {
  const ss::MethodKeys& keys = *shared.keys;
  const bool is_2022 = keys.is_2022();
  Bytes salt(keys.key_len());
  if (!srv_read_exact(client, salt.data(), salt.size())) return void(::close(client));
  auto reader = ss::session_cipher(keys, salt);
  if (!reader) return void(::close(client));
  const std::uint16_t mask = is_2022 ? 0xFFFF : 0x3FFF;
  Bytes head;
  if (is_2022) {
    // The fixed header (type 0, timestamp, the variable header's length),
    // then the variable one: address, padding length, padding, payload.
    if (!srv_read_sealed(client, *reader, head, 11) || head[0] != 0) return void(::close(client));
    const std::size_t var_len = vexa::base::wire::load_be16(vexa::base::ConstByteSpan(head).subspan(9));
    if (!srv_read_sealed(client, *reader, head, var_len)) return void(::close(client));
  } else if (!srv_read_chunk(client, *reader, head, mask)) {
    return void(::close(client));
  }
  std::size_t taken = 0;
  const int target = srv_connect_target(head, taken);
  if (target < 0) return void(::close(client));
  if (is_2022) {
    if (head.size() < taken + 2) return ::close(target), void(::close(client));
    taken += 2 + vexa::base::wire::load_be16(vexa::base::ConstByteSpan(head).subspan(taken));
    if (head.size() < taken) return ::close(target), void(::close(client));
  }
  vexa::bench::srv_relay(
      shared.threads, client, target, head.data() + taken, head.size() - taken,
      [&](Bytes& chunk) { return srv_read_chunk(client, *reader, chunk, mask); },
      [&shared, client, target, salt] { srv_downstream(shared, client, target, salt); }, shared.relayed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench-ss-server METHOD PASSWORD PORT\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  vexa::bench::srv_block_stop_signals();
  auto keys = ss::method_keys(argv[1], argv[2]);
  if (!keys || !(*keys)->master) {
    std::fprintf(stderr, "bench-ss-server: method %s and its password give no key\n", argv[1]);
    return 2;
  }
  Shared shared;
  shared.keys = *keys;

  sockaddr_in addr = vexa::bench::srv_loopback(argv[3]);
  const int lfd = vexa::bench::srv_listen(addr, "bench-ss-server");
  if (lfd < 0) return 1;
  std::atomic<bool> udp_stop{false};
  std::atomic<std::uint64_t> udp_datagrams{0};
  if (!shared.keys->is_2022() && !vexa::bench::start_udp_relays(
                                     addr, 4, [&shared] { return vexa::bench::SsUdpCodec{&*shared.keys}; }, udp_stop,
                                     udp_datagrams, "bench-ss-server: udp bind"))
    return 1;
  vexa::bench::srv_serve_until_stopped(lfd, shared.threads, [&shared](int fd) { srv_serve(shared, fd); });
  vexa::bench::srv_print_relayed("bench-ss-server", shared.relayed.load());
  if (udp_datagrams.load() > 0)
    std::printf("bench-ss-server: %llu UDP replies\n", static_cast<unsigned long long>(udp_datagrams.load()));
  udp_stop = true;
  std::fflush(stdout);
  // Connection threads may still run: leave without destroying what they use.
  std::_Exit(0);
}
