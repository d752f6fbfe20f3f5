// bench-ssr-server: a ShadowsocksR server for the client benchmarks, origin
// over plain (the classic stream-cipher protocol), on the product's own
// stream ciphers and key derivation. Each connection gets a thread per
// direction, kept for later connections, and a bulk download a second
// thread of its own, so the server spreads over every core and stays out
// of the way of the client under measurement. The UDP
// port of the same number serves origin datagrams (each under an IV of its
// own) on four relay threads (bench-ssr-udp).
//
//   bench-ssr-server CIPHER PASSWORD PORT
//
// On SIGTERM or SIGINT it prints the payload bytes it relayed and its CPU
// seconds per GiB of them.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "proto/shadowsocks/cipher_kind.hpp"
#include "proto/shadowsocks/evp_bytes_to_key.hpp"
#include "proto/shadowsocks/stream_cipher.hpp"
#include "proto/ssr/udp_cipher.hpp"
#include "srv_bulk.hpp"
#include "srv_sockets.hpp"
#include "udp_relay.hpp"

namespace {

namespace ss = vexa::proto::shadowsocks;
using vexa::bench::SrvBytes;

constexpr std::size_t kReadSize = 64 * 1024;

struct Shared {
  ss::StreamCipherKind kind = ss::StreamCipherKind::Dummy;
  SrvBytes key;
  std::atomic<std::uint64_t> relayed{0};
  vexa::bench::SrvThreads threads;
};

// The length of the SOCKS5 address at the start of `in`, or none while
// `in` is too short to tell; 0 for an address type that is none.
std::optional<std::size_t> address_len(const SrvBytes& in) {
  if (in.empty()) return std::nullopt;
  switch (in[0]) {
    case 1: return 7;
    case 4: return 19;
    case 3:
      if (in.size() < 2) return std::nullopt;
      return 2u + in[1] + 2u;
    default: return 0;
  }
}

ss::StreamCipherPtr srv_cipher(const Shared& shared, const SrvBytes& iv, bool decrypt) {
  auto c = ss::new_stream_cipher(shared.kind, shared.key, iv, decrypt);
  return c ? std::move(*c) : nullptr;
}

// A read takes what nginx has sent meanwhile, up to this much: each piece
// costs a hand-off between the two threads, and a 256 KiB read cost four
// wake-ups per MiB where this costs one.
constexpr std::size_t kBulkRead = 1024 * 1024;
constexpr std::size_t kBulkBuffers = 4;

// The target's bytes back to the client: an IV, then the keystream.
void srv_downstream(Shared& shared, int client, int target) {
  const SrvBytes iv = vexa::bench::srv_random(ss::stream_cipher_iv_len(shared.kind));
  auto writer = srv_cipher(shared, iv, false);
  if (!writer || !vexa::bench::srv_send_all(client, iv.data(), iv.size())) return void(::shutdown(client, SHUT_WR));
  SrvBytes data(kReadSize);
  for (std::uint64_t sent = 0;;) {
    if (sent >= vexa::bench::kSrvBulkAfter) {
      auto fill = [&writer, target](SrvBytes& buf) -> std::size_t {
        buf.resize(kBulkRead);
        const auto r = ::recv(target, buf.data(), buf.size(), 0);
        if (r <= 0) return 0;
        buf.resize(static_cast<std::size_t>(r));
        return writer->apply(vexa::base::ByteSpan(buf)) ? buf.size() : 0;
      };
      vexa::bench::srv_bulk_send(client, target, kBulkBuffers, fill, shared.relayed);
      break;
    }
    const auto r = ::recv(target, data.data(), data.size(), 0);
    if (r <= 0) break;
    const auto n = static_cast<std::size_t>(r);
    if (!writer->apply(vexa::base::ByteSpan(data.data(), n)) || !vexa::bench::srv_send_all(client, data.data(), n))
      break;
    shared.relayed.fetch_add(n, std::memory_order_relaxed);
    sent += n;
  }
  ::shutdown(client, SHUT_WR);
}

// Origin datagrams for UdpRelay: IV ‖ the packet under a keystream from it.
struct SrvUdpCodec {
  std::size_t iv_len;
  vexa::proto::ssr::UdpDatagramCipher opener;
  vexa::proto::ssr::UdpDatagramCipher sealer;

  std::optional<vexa::base::ByteSpan> open(vexa::base::ByteSpan datagram) {
    auto packet = opener.open(datagram);
    return packet ? std::optional(*packet) : std::nullopt;
  }
  std::optional<vexa::base::Bytes> seal(vexa::base::ConstByteSpan address, vexa::base::ConstByteSpan payload) {
    SrvBytes packet(address.begin(), address.end());
    packet.insert(packet.end(), payload.begin(), payload.end());
    auto sealed = sealer.seal(vexa::bench::srv_random(iv_len), packet);
    return sealed ? std::optional(std::move(*sealed)) : std::nullopt;
  }
};

void srv_serve(Shared& shared, int client) {
  SrvBytes iv(ss::stream_cipher_iv_len(shared.kind));
  if (!vexa::bench::srv_read_exact(client, iv.data(), iv.size())) return void(::close(client));
  auto reader = srv_cipher(shared, iv, true);
  if (!reader) return void(::close(client));
  // The destination address, which may come in pieces.
  SrvBytes head;
  SrvBytes data(kReadSize);
  std::optional<std::size_t> need;
  while (!(need = address_len(head)) || (*need > 0 && head.size() < *need)) {
    const auto r = ::recv(client, data.data(), data.size(), 0);
    if (r <= 0) return void(::close(client));
    const auto n = static_cast<std::size_t>(r);
    if (!reader->apply(vexa::base::ByteSpan(data.data(), n))) return void(::close(client));
    head.insert(head.end(), data.begin(), data.begin() + r);
  }
  std::size_t taken = 0;
  const int target = *need == 0 ? -1 : vexa::bench::srv_connect_target(head, taken);
  if (target < 0) return void(::close(client));
  vexa::bench::srv_relay(
      shared.threads, client, target, head.data() + taken, head.size() - taken,
      [&](SrvBytes& piece) {
        piece.resize(kReadSize);
        const auto r = ::recv(client, piece.data(), piece.size(), 0);
        if (r <= 0) return false;
        piece.resize(static_cast<std::size_t>(r));
        return reader->apply(vexa::base::ByteSpan(piece));
      },
      [&shared, client, target] { srv_downstream(shared, client, target); }, shared.relayed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench-ssr-server CIPHER PASSWORD PORT\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  vexa::bench::srv_block_stop_signals();
  const std::string_view name = argv[1];
  const auto kind = name == "none" ? std::optional(ss::StreamCipherKind::Dummy) : ss::stream_cipher_from_name(name);
  if (!kind) {
    std::fprintf(stderr, "bench-ssr-server: unknown cipher %s\n", argv[1]);
    return 2;
  }
  const std::string_view password = argv[2];
  Shared shared;
  shared.kind = *kind;
  shared.key = ss::evp_bytes_to_key(
      vexa::base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()),
      ss::stream_cipher_key_len(*kind));

  const sockaddr_in addr = vexa::bench::srv_loopback(argv[3]);
  const int lfd = vexa::bench::srv_listen(addr, "bench-ssr-server");
  if (lfd < 0) return 1;
  std::atomic<bool> udp_stop{false};
  std::atomic<std::uint64_t> udp_datagrams{0};
  auto udp_codec = [&shared] {
    return SrvUdpCodec{
        ss::stream_cipher_iv_len(shared.kind), {shared.kind, shared.key, true}, {shared.kind, shared.key, false}};
  };
  if (!vexa::bench::start_udp_relays(addr, 4, udp_codec, udp_stop, udp_datagrams, "bench-ssr-server: udp bind"))
    return 1;
  vexa::bench::srv_serve_until_stopped(lfd, shared.threads, [&shared](int fd) { srv_serve(shared, fd); });
  vexa::bench::srv_print_relayed("bench-ssr-server", shared.relayed.load());
  if (udp_datagrams.load() > 0)
    std::printf("bench-ssr-server: %llu UDP replies\n", static_cast<unsigned long long>(udp_datagrams.load()));
  udp_stop = true;
  std::fflush(stdout);
  // Connection threads may still run: leave without destroying what they use.
  std::_Exit(0);
}
