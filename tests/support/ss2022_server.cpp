/*
 * Runs a Shadowsocks 2022 server on one loopback port for both TCP and UDP, and logs what clients
 * sent and which protocol rules they broke. The constructor checks method and key, binds both
 * sockets and starts an accept thread and a UDP thread; workers serve the connections and the
 * replies of each UDP session. Client bytes are decrypted, checked, recorded and relayed to
 * loopback destinations, and answers return sealed, with a fault built in when the options ask for
 * one. mutex_ guards the logs, tracked descriptors and session map; stop_ and socket shutdowns end
 * the threads.
 */
#include "support/ss2022_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cstring>
#include <ctime>
#include <random>
#include <string_view>

#include "base/base64.hpp"
#include "base/wire.hpp"
#include "crypto/aead.hpp"
#include "crypto/aes_block.hpp"
#include "crypto/blake3.hpp"
#include "crypto/chacha.hpp"
#include "crypto/sodium.hpp"
#include "support/ports.hpp"

namespace vexa::testing {

// One row of the method table. key_len is also the length of the stream salt and of each derived
// subkey, and xchacha_rounds picks which of the two datagram layouts is parsed and built.
struct Ss2022Server::Method {
  std::string_view name;
  std::size_t key_len;
  bool stream;                 // false: datagrams only
  crypto::AeadAlgorithm aead;  // of the stream and of AES datagrams
  unsigned xchacha_rounds;     // 0: AES datagrams behind a separate header
};

// Shared by udp_loop, which creates it and sends through fd, and the udp_replies worker that reads
// fd. The mutex guards only client, which udp_loop rewrites on each relayed datagram; fd and
// server_session are set before the worker starts.
struct Ss2022Server::UdpSession {
  int fd = -1;  // toward the destinations of one client session
  std::uint64_t server_session = 0;
  std::atomic<std::uint64_t> next_packet{0};
  std::mutex mutex;
  sockaddr_in client{};
};

namespace {

using Bytes = std::vector<std::uint8_t>;
using Nonce = std::array<std::uint8_t, crypto::kAeadNonceLen>;

constexpr std::array<Ss2022Server::Method, 4> kSs2022Methods{{
    {"2022-blake3-aes-128-gcm", 16, true, crypto::AeadAlgorithm::Aes128Gcm, 0},
    {"2022-blake3-aes-256-gcm", 32, true, crypto::AeadAlgorithm::Aes256Gcm, 0},
    {"2022-blake3-chacha20-poly1305", 32, true, crypto::AeadAlgorithm::ChaCha20Poly1305, 20},
    {"2022-blake3-chacha8-poly1305", 32, false, crypto::AeadAlgorithm::ChaCha20Poly1305, 8},
}};

constexpr std::string_view kSubkeyContext = "shadowsocks 2022 session subkey";
constexpr std::size_t kMaxRequestChunk = 32734;
constexpr std::size_t kHeadBudget = 32768;
// Seconds either way, both ends included: an offset of 30 or -30 passes, 31 is refused.
constexpr std::int64_t kTimestampSlack = 30;
// Destination names that ask for UDP over TCP, with the framing version each selects. They count
// only together with port 0.
constexpr std::array<std::pair<std::string_view, int>, 2> kUotMarkers{{
    {"sp.udp-over-tcp.arpa", 1},
    {"sp.v2.udp-over-tcp.arpa", 2},
}};

Bytes ss2022_random(std::size_t n) {
  std::random_device rd;
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rd());
  return out;
}

std::uint64_t ss2022_random_u64() {
  std::random_device rd;
  return (std::uint64_t{rd()} << 32) | rd();
}

// Counts the nonce up as a little-endian number: the carry moves on only when a byte wraps to
// zero, so ff 00 becomes 00 01. Both ends must step once per sealed piece or the next tag will not
// verify.
void ss2022_bump(Nonce& nonce) {
  for (auto& b : nonce) {
    if (++b != 0) break;
  }
}

// Loops because recv may return less than asked. End of stream and errors both give false, so
// callers cannot tell a clean close from a cut; a length of zero succeeds without touching the
// socket.
bool ss2022_read_exact(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const auto r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool ss2022_send_all(int fd, const std::uint8_t* data, std::size_t n) {
  std::size_t off = 0;
  while (off < n) {
    // MSG_NOSIGNAL turns a write to a closed peer into a failed call instead of a SIGPIPE that
    // would kill the test process.
    const auto r = ::send(fd, data + off, n - off, MSG_NOSIGNAL);
    if (r <= 0) return false;
    off += static_cast<std::size_t>(r);
  }
  return true;
}

// The direction's cipher: the subkey of the pre-shared key and a salt (or a
// datagram session id), as long as the key.
crypto::AeadContext ss2022_session(const Ss2022Server::Method& m, const Bytes& psk, base::ConstByteSpan salt) {
  // Key first, salt second: the derivation runs over the joined bytes, so a new salt gives a new
  // key and the nonce can start again from zero.
  Bytes material = psk;
  material.insert(material.end(), salt.begin(), salt.end());
  Bytes subkey(m.key_len);
  crypto::Blake3KeyDerivation(base::text_bytes(kSubkeyContext)).derive(material, subkey);
  return *crypto::AeadContext::create(m.aead, subkey);
}

// Appends the plaintext plus room for the tag, then seals just that tail in place, leaving what
// `out` already held untouched. The nonce is advanced here, so callers must not bump it again.
void ss2022_seal_append(crypto::AeadContext& ctx, Nonce& nonce, Bytes& out, base::ConstByteSpan plain) {
  const std::size_t at = out.size();
  out.insert(out.end(), plain.begin(), plain.end());
  out.resize(out.size() + crypto::kAeadTagLen);
  ctx.seal_in_place(nonce, base::ByteSpan(out).subspan(at));
  ss2022_bump(nonce);
}

// A chunk is two sealed pieces, the big-endian length and the payload, and so uses two nonces. The
// length field has 16 bits, which limits a payload to 65535 bytes.
void ss2022_append_chunk(crypto::AeadContext& ctx, Nonce& nonce, Bytes& out, base::ConstByteSpan payload) {
  std::uint8_t len[2];
  base::wire::store_be16(len, static_cast<std::uint16_t>(payload.size()));
  ss2022_seal_append(ctx, nonce, out, len);
  ss2022_seal_append(ctx, nonce, out, payload);
}

// A parsed destination. Callers must test loopback before using sa, because sa is also filled in
// for hosts that are refused.
struct Ss2022Address {
  std::string host;
  std::uint16_t port = 0;
  std::size_t len = 0;  // bytes taken
  bool loopback = false;
  sockaddr_storage sa{};
  socklen_t sa_len = 0;
};

// A SOCKS5 address (type, address, big-endian port) at the start of `in`.
std::optional<Ss2022Address> ss2022_address(base::ConstByteSpan in) {
  if (in.empty()) return std::nullopt;
  Ss2022Address a;
  std::size_t at = 1;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.sa);
  switch (in[0]) {
    case 1: {
      // One type byte, four address bytes and two port bytes make 7; the IPv6 case needs 1 + 16 +
      // 2 = 19 in the same way.
      if (in.size() < 7) return std::nullopt;
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, in.data() + 1, text, sizeof text);
      a.host = text;
      a.loopback = in[1] == 127;
      v4->sin_family = AF_INET;
      std::memcpy(&v4->sin_addr, in.data() + 1, 4);
      a.sa_len = sizeof *v4;
      at = 5;
      break;
    }
    case 3: {
      // The first test must come before the second, which reads the length byte in[1]. A 9-byte
      // name needs 2 + 9 + 2 = 13 bytes.
      if (in.size() < 2 || in.size() < 2u + in[1] + 2u) return std::nullopt;
      a.host.assign(reinterpret_cast<const char*>(in.data()) + 2, in[1]);
      a.loopback = a.host == "localhost";
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sa_len = sizeof *v4;
      at = 2u + in[1];
      break;
    }
    case 4: {
      if (in.size() < 19) return std::nullopt;
      char text[INET6_ADDRSTRLEN];
      ::inet_ntop(AF_INET6, in.data() + 1, text, sizeof text);
      a.host = text;
      v6->sin6_family = AF_INET6;
      std::memcpy(&v6->sin6_addr, in.data() + 1, 16);
      a.loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
      a.sa_len = sizeof *v6;
      at = 17;
      break;
    }
    default: return std::nullopt;
  }
  a.port = base::wire::load_be16(in.subspan(at));
  v4->sin_port = htons(a.port);  // the same place in both forms
  a.len = at + 2;
  return a;
}

// True for an empty span, so a request without padding passes.
bool ss2022_all_zero(base::ConstByteSpan bytes) {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

// A bad method, key or port leaves a line in problems() and no running threads, rather than
// throwing. The threads start last because they read method_, psk_ and the descriptors without a
// lock.
Ss2022Server::Ss2022Server(Ss2022ServerOptions options) : options_(std::move(options)) {
  for (const Method& m : kSs2022Methods) {
    // Points into the constant table, so the pointer stays valid for the server's whole life.
    if (m.name == options_.method) method_ = &m;
  }
  auto psk = base::base64_decode_lenient(options_.password, base::Base64Mode::Standard);
  if (method_ == nullptr || !psk || psk->size() != method_->key_len) {
    problem("server: method or pre-shared key not usable");
    return;
  }
  psk_ = std::move(*psk);
  // A port found free may be taken before it is bound, or be free for only one protocol, so up to
  // 20 ports are tried. udp_fd_ is bound second, which makes it the sign that both binds worked.
  for (int attempt = 0; attempt < 20 && udp_fd_ < 0; ++attempt) {
    port_ = free_dual_loopback_port();
    listen_fd_ = bind_reusable(SOCK_STREAM, "127.0.0.1", port_);
    if (listen_fd_ < 0) continue;
    udp_fd_ = bind_reusable(SOCK_DGRAM, "127.0.0.1", port_);
    if (udp_fd_ < 0) {
      ::close(listen_fd_);
      // Forgets the closed descriptor, so the destructor cannot shut down or close a number that
      // may belong to something else by then.
      listen_fd_ = -1;
    }
  }
  if (udp_fd_ < 0) {
    problem("server: no port for both TCP and UDP");
    return;
  }
  ::listen(listen_fd_, 128);
  accept_thread_ = std::thread([this] { accept_loop(); });
  udp_thread_ = std::thread([this] { udp_loop(); });
}

// The order matters. Accepting ends first, then the tracked sockets are shut down to wake blocked
// workers. udp_thread_ is joined before the workers because it can still start new ones, and the
// session and UDP sockets are closed last since the reply workers use them until they are joined.
Ss2022Server::~Ss2022Server() {
  stop_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (udp_thread_.joinable()) udp_thread_.join();
  workers_.join_all();
  for (auto& [id, session] : udp_sessions_) ::close(session->fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (udp_fd_ >= 0) ::close(udp_fd_);
}

// Like the three getters below, returns a copy made under the lock, so a test can look while the
// workers are still appending.
std::vector<Ss2022TcpRequest> Ss2022Server::tcp_requests() const {
  std::lock_guard lock(mutex_);
  return tcp_requests_;
}

std::vector<Ss2022UdpRequest> Ss2022Server::udp_requests() const {
  std::lock_guard lock(mutex_);
  return udp_requests_;
}

std::vector<Ss2022UotPacket> Ss2022Server::uot_packets() const {
  std::lock_guard lock(mutex_);
  return uot_packets_;
}

std::vector<std::string> Ss2022Server::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

void Ss2022Server::problem(std::string text) {
  std::lock_guard lock(mutex_);
  problems_.push_back(std::move(text));
}

// The clock shifted by clock_offset seconds. It serves both for judging client timestamps and for
// stamping replies, so an offset makes the server look skewed in both directions.
std::uint64_t Ss2022Server::now() const {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(std::time(nullptr)) + options_.clock_offset);
}

void Ss2022Server::track(int fd) {
  std::lock_guard lock(mutex_);
  open_fds_.insert(fd);
  // Covers a descriptor added after the destructor has swept open_fds_: stop_ was set before that
  // sweep, so a late arrival is shut down here and its worker does not block the join.
  if (stop_) ::shutdown(fd, SHUT_RDWR);
}

void Ss2022Server::untrack(int fd) {
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
}

void Ss2022Server::accept_loop() {
  for (;;) {
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The destructor's shutdown of the listening socket makes accept4 fail, and that ends the
    // loop.
    if (c < 0) return;
    track(c);
    workers_.start([this, c] {
      serve_tcp(c);
      // Untracked before it is closed: once closed, the number can be reused, and the destructor
      // would shut down a stranger's socket.
      untrack(c);
      ::close(c);
    });
  }
}

// Serves one connection: salt, fixed header, variable header, then chunks. This thread carries
// client to target while a second one carries target to client, each with its own cipher and
// nonce. Header faults that prevent parsing end the connection; mere rule breaches are logged and
// the relay goes on.
void Ss2022Server::serve_tcp(int fd) {
  const Method& m = *method_;
  if (!m.stream) {
    problem("request: " + std::string(m.name) + " has no stream form");
    return;
  }
  Bytes salt(m.key_len);
  // A connection closed before a full salt ends without a logged problem.
  if (!ss2022_read_exact(fd, salt.data(), salt.size())) return;
  crypto::AeadContext reader = ss2022_session(m, psk_, salt);
  Nonce rn{};

  // 11 bytes of plaintext: type at 0, timestamp at 1 to 8, and the length of the variable header
  // at 9 and 10.
  Bytes fixed(11 + crypto::kAeadTagLen);
  if (!ss2022_read_exact(fd, fixed.data(), fixed.size())) return problem("request: cut inside the fixed header");
  if (!reader.open_in_place(rn, fixed)) return problem("request: fixed header fails authentication");
  ss2022_bump(rn);
  const std::uint64_t ts = base::wire::load_be64(base::ConstByteSpan(fixed).subspan(1));
  const std::size_t var_len = base::wire::load_be16(base::ConstByteSpan(fixed).subspan(9));
  if (fixed[0] != 0) return problem("request: type " + std::to_string(fixed[0]));
  // The unsigned difference wraps and the cast turns it into a signed offset: 100 against a clock
  // of 105 gives -5.
  const std::int64_t off = static_cast<std::int64_t>(ts - now());
  if (off > kTimestampSlack || off < -kTimestampSlack) {
    return problem("request: timestamp " + std::to_string(off) + " s off");
  }

  Bytes var(var_len + crypto::kAeadTagLen);
  if (!ss2022_read_exact(fd, var.data(), var.size())) return problem("request: cut inside the variable header");
  if (!reader.open_in_place(rn, var)) return problem("request: variable header fails authentication");
  ss2022_bump(rn);
  // Drops the tag so that var.size() counts plaintext alone; the address, padding and payload sums
  // below depend on it.
  var.resize(var_len);
  const auto address = ss2022_address(var);
  if (!address || address->len + 2 > var.size()) return problem("request: no destination address");
  const std::size_t padding = base::wire::load_be16(base::ConstByteSpan(var).subspan(address->len));
  const std::size_t padding_at = address->len + 2;
  if (padding_at + padding > var.size()) return problem("request: padding past the variable header");
  // Whatever follows the padding is the first payload. With a 7-byte IPv4 address, 100 bytes of
  // padding and a 209-byte header, 209 - 9 - 100 leaves 100 bytes.
  const std::size_t initial = var.size() - padding_at - padding;
  if (!ss2022_all_zero(base::ConstByteSpan(var).subspan(padding_at, padding))) {
    problem("request: padding bytes not zero");
  }
  // Padding is expected exactly when the first payload is under 900 bytes, and may not exceed 900
  // itself. A breach is only logged.
  if (padding > 900 || (padding == 0 && initial < 900) || (padding > 0 && initial >= 900)) {
    problem("request: padding of " + std::to_string(padding) + " before " + std::to_string(initial) + " bytes");
  }
  // With a 16-byte salt and 16-byte tags, the fixed part is 27 bytes, so the variable header may
  // hold 32768 - 16 - 27 - 16 = 32709 bytes before this is logged.
  if (salt.size() + fixed.size() + var_len + crypto::kAeadTagLen > kHeadBudget) {
    problem("request: salt and headers over " + std::to_string(kHeadBudget) + " bytes");
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before the destination is judged, so requests refused as not loopback show up here
    // too.
    tcp_requests_.push_back({ts, address->host, address->port, padding, initial});
  }
  // The destination is a socket; a UDP-over-TCP stream gets one end of a
  // pair whose other end turns its bytes into datagrams and back.
  int target = -1;
  const auto marker =
      std::find_if(kUotMarkers.begin(), kUotMarkers.end(), [&](const auto& row) { return row.first == address->host; });
  // A marker name with any other port falls to the branch below and is refused, as it is not
  // loopback.
  if (marker != kUotMarkers.end() && address->port == 0) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    // This end plays the part of the target socket, so the relay below is the same for both cases.
    // The other end belongs to the worker, which closes it.
    target = pair[0];
    track(pair[1]);
    workers_.start([this, stream = pair[1], version = marker->second] {
      serve_uot(stream, version);
      untrack(stream);
      ::close(stream);
    });
  } else {
    if (!address->loopback) return problem("request: destination " + address->host + " is not loopback");
    target = ::socket(address->sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(target, reinterpret_cast<const sockaddr*>(&address->sa), address->sa_len) != 0) {
      ::close(target);
      return;
    }
  }
  // Tracked so that the destructor can wake the response thread when it is blocked reading the
  // target.
  track(target);
  // Sent before the chunk loop starts, which keeps the first payload ahead of later chunks.
  ss2022_send_all(target, var.data() + var.size() - initial, initial);

  // Uses salt and m by reference; the join at the end of serve_tcp keeps them alive long enough.
  std::thread down([this, fd, target, &m, &salt] {
    const Bytes response_salt = ss2022_random(m.key_len);
    crypto::AeadContext writer = ss2022_session(m, psk_, response_salt);
    Nonce wn{};
    const bool full = options_.tcp_fault == Ss2022TcpFault::FullChunks;
    const std::size_t chunk = full ? 65535 : 16384;
    Bytes data(chunk);
    auto next = [&]() -> std::size_t {
      // MSG_WAITALL holds the read until all 65535 bytes are there or the stream ends, giving the
      // largest chunk the length field can express. Otherwise whatever has arrived is sent on.
      const auto r = ::recv(target, data.data(), data.size(), full ? MSG_WAITALL : 0);
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    };
    // Read before the header is built, because the header carries the length of the first chunk.
    // The client therefore gets nothing until the target answers or closes; on a close, n is 0 and
    // an empty first chunk goes out.
    std::size_t n = next();
    const auto fault = options_.tcp_fault;

    // The response salt travels in the clear, since the client needs it to derive this direction's
    // key.
    Bytes out = response_salt;
    Bytes head;
    head.push_back(fault == Ss2022TcpFault::ResponseTypeZero ? 0 : 1);
    head.resize(9);
    base::wire::store_be64(base::ByteSpan(head).subspan(1), now());
    // Echoes the request salt, tying the response to its request. With a 16-byte salt the header
    // is 1 + 8 + 16 + 2 = 27 bytes.
    head.insert(head.end(), salt.begin(), salt.end());
    if (fault == Ss2022TcpFault::SaltEchoChanged) head.back() ^= 1;
    const bool empty_first = fault == Ss2022TcpFault::FirstChunkEmpty;
    head.resize(head.size() + 2);
    base::wire::store_be16(base::ByteSpan(head).last(2), static_cast<std::uint16_t>(empty_first ? 0 : n));
    ss2022_seal_append(writer, wn, out, head);
    ss2022_seal_append(writer, wn, out, base::ConstByteSpan(data).first(empty_first ? 0 : n));
    // Flips one bit in the last tag byte of the first payload; the header before it still
    // verifies.
    if (fault == Ss2022TcpFault::BrokenTag) out.back() ^= 0x01;
    // The bytes already read must not be lost, so they follow as an ordinary chunk after the empty
    // first one.
    if (empty_first && n > 0) ss2022_append_chunk(writer, wn, out, base::ConstByteSpan(data).first(n));
    // Leaves the full salt and 10 bytes of the sealed header; the line below then keeps the relay
    // from going on.
    if (fault == Ss2022TcpFault::CutInHeader) out.resize(response_salt.size() + 10);
    bool ok = ss2022_send_all(fd, out.data(), out.size()) && fault != Ss2022TcpFault::CutInHeader;
    while (ok && (n = next()) > 0) {
      out.clear();
      if (fault == Ss2022TcpFault::EmptyChunks) ss2022_append_chunk(writer, wn, out, {});
      ss2022_append_chunk(writer, wn, out, base::ConstByteSpan(data).first(n));
      ok = ss2022_send_all(fd, out.data(), out.size());
    }
    ::shutdown(fd, SHUT_WR);
  });

  Bytes chunk;
  for (;;) {
    std::uint8_t sealed_len[2 + crypto::kAeadTagLen];
    // An end of stream here, between chunks, is the normal finish and is not logged, unlike one
    // inside a payload.
    if (!ss2022_read_exact(fd, sealed_len, sizeof sealed_len)) break;
    if (!reader.open_in_place(rn, sealed_len)) {
      problem("request: chunk length fails authentication");
      break;
    }
    ss2022_bump(rn);
    const std::size_t len = base::wire::load_be16(sealed_len);
    // Only logged: the oversized chunk is still read and relayed.
    if (len > kMaxRequestChunk) problem("request: chunk of " + std::to_string(len) + " bytes");
    chunk.resize(len + crypto::kAeadTagLen);
    if (!ss2022_read_exact(fd, chunk.data(), chunk.size())) {
      problem("request: cut inside a chunk");
      break;
    }
    if (!reader.open_in_place(rn, chunk)) {
      problem("request: chunk fails authentication");
      break;
    }
    ss2022_bump(rn);
    // Passes on len bytes, leaving the tag behind.
    if (!ss2022_send_all(target, chunk.data(), len)) break;
  }
  ::shutdown(target, SHUT_WR);
  // The target was only half-closed above, so it can still finish its answer. The join waits for
  // that, and must come before the socket is closed.
  down.join();
  untrack(target);
  ::close(target);
}

namespace {

// The rest of a SOCKS address of type `atyp` read off a stream, the type in
// front; none at the stream's end or for another type.
std::optional<Bytes> ss2022_read_socks(int fd, std::uint8_t atyp) {
  Bytes socks{atyp};
  // Address plus port: 4 + 2 for IPv4 and 16 + 2 for IPv6. Zero marks an unknown type; a name,
  // even an empty one, gets at least 2 below.
  std::size_t rest = atyp == 1 ? 6 : atyp == 4 ? 18 : 0;
  if (atyp == 3) {
    std::uint8_t n = 0;
    if (!ss2022_read_exact(fd, &n, 1)) return std::nullopt;
    socks.push_back(n);
    rest = n + 2u;
  }
  if (rest == 0) return std::nullopt;
  socks.resize(socks.size() + rest);
  if (!ss2022_read_exact(fd, socks.data() + socks.size() - rest, rest)) return std::nullopt;
  return socks;
}

}  // namespace

// Turns the framed stream into datagrams while a helper thread frames the replies. Version 2 opens
// with a connect flag and a destination; version 1 has no such head and puts an address in each
// packet.
void Ss2022Server::serve_uot(int stream, int version) {
  bool connect = false;
  Bytes fixed_dest;
  if (version == 2) {
    std::uint8_t head[2];
    if (!ss2022_read_exact(stream, head, 2)) return;
    auto dest = ss2022_read_socks(stream, head[1]);
    if (!dest) return problem("uot: request without a destination");
    // When set, frames carry no address in either direction and all go to fixed_dest. When clear,
    // that destination is read but each packet's own replaces it.
    connect = head[0] != 0;
    fixed_dest = std::move(*dest);
  }
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::atomic<bool> done{false};
  std::thread replies([&] {
    Bytes buf(65536);
    // The 50 ms poll lets the thread notice done or stop_ even when no datagram arrives.
    while (!done && !stop_) {
      pollfd p{udp, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in source{};
      socklen_t len = sizeof source;
      const auto r = ::recvfrom(udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&source), &len);
      // Zero is not an error here: an empty datagram is framed with length 0.
      if (r < 0) continue;
      Bytes frame;
      if (!connect) {
        frame.push_back(0);  // compact IPv4
        const auto* ip = reinterpret_cast<const std::uint8_t*>(&source.sin_addr);
        frame.insert(frame.end(), ip, ip + 4);
        frame.resize(frame.size() + 2);
        base::wire::store_be16(base::ByteSpan(frame).last(2), ntohs(source.sin_port));
      }
      frame.resize(frame.size() + 2);
      base::wire::store_be16(base::ByteSpan(frame).last(2), static_cast<std::uint16_t>(r));
      frame.insert(frame.end(), buf.begin(), buf.begin() + r);
      if (!ss2022_send_all(stream, frame.data(), frame.size())) break;
    }
  });
  Bytes payload;
  for (;;) {
    Bytes dest = fixed_dest;
    if (!connect) {
      // Compact types 0, 1 and 2 stand for the SOCKS types 1, 4 and 3.
      static constexpr std::array<std::uint8_t, 3> kAtyp{1, 4, 3};
      std::uint8_t type = 0;
      if (!ss2022_read_exact(stream, &type, 1)) break;
      if (type >= kAtyp.size()) {
        problem("uot: unknown compact atyp " + std::to_string(type));
        break;
      }
      auto socks = ss2022_read_socks(stream, kAtyp[type]);
      if (!socks) break;
      dest = std::move(*socks);
    }
    std::uint8_t len[2];
    if (!ss2022_read_exact(stream, len, 2)) break;
    payload.resize(base::wire::load_be16(len));
    if (!ss2022_read_exact(stream, payload.data(), payload.size())) break;
    const auto address = ss2022_address(dest);
    if (!address) {
      problem("uot: no destination address");
      break;
    }
    {
      std::lock_guard lock(mutex_);
      uot_packets_.push_back({version, connect, address->host, address->port, payload.size()});
    }
    if (!address->loopback || address->sa.ss_family != AF_INET) {
      problem("uot: destination " + address->host + " is not loopback IPv4");
      // The payload has already been read, so the stream stands at the next frame and can go on.
      continue;
    }
    ::sendto(udp, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&address->sa), address->sa_len);
  }
  // Set before the join, which needs it to end, and the socket is closed only after the helper has
  // stopped polling it.
  done = true;
  replies.join();
  ::close(udp);
}

// Opens each datagram into one layout, session id, packet id and body, whichever form the method
// uses, then checks, records and relays it. A datagram that cannot be parsed is logged and dropped
// without ending the loop.
void Ss2022Server::udp_loop() {
  const Method& m = *method_;
  const crypto::ChaChaKey chacha_key(psk_.data(), crypto::kChaChaKeyLen);
  Bytes buf(65536);
  while (!stop_) {
    pollfd p{udp_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const auto r = ::recvfrom(udp_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (r <= 0) continue;
    Bytes dgram(buf.begin(), buf.begin() + r);
    Bytes plain;  // session id, packet id, body
    if (m.xchacha_rounds == 0) {
      if (dgram.size() < 16 + crypto::kAeadTagLen) {
        problem("datagram of " + std::to_string(dgram.size()) + " bytes");
        continue;
      }
      std::array<std::uint8_t, 16> header;
      std::copy_n(dgram.begin(), 16, header.begin());
      // The header is a single AES block under the pre-shared key itself. It must be decrypted
      // first, since the body's subkey comes from the session id inside it.
      crypto::AesBlock::create(psk_)->decrypt(header, header);
      crypto::AeadContext ctx = ss2022_session(m, psk_, base::ConstByteSpan(header).first(8));
      Nonce nonce;
      // Header bytes 4 to 15 are the nonce: the last 4 of the session id and all 8 of the packet
      // id.
      std::copy(header.begin() + 4, header.end(), nonce.begin());
      base::ByteSpan sealed = base::ByteSpan(dgram).subspan(16);
      if (!ctx.open_in_place(nonce, sealed)) {
        problem("datagram fails authentication");
        continue;
      }
      plain.assign(header.begin(), header.end());
      plain.insert(plain.end(), sealed.begin(), sealed.end() - crypto::kAeadTagLen);
    } else {
      // Here the ids are sealed together with the body, behind a nonce in the clear, and the
      // pre-shared key is used directly with no subkey.
      if (dgram.size() < crypto::kXNonceLen + 16 + crypto::kAeadTagLen) {
        problem("datagram of " + std::to_string(dgram.size()) + " bytes");
        continue;
      }
      std::array<std::uint8_t, crypto::kXNonceLen> nonce;
      std::copy_n(dgram.begin(), nonce.size(), nonce.begin());
      plain.assign(dgram.begin() + crypto::kXNonceLen, dgram.end() - crypto::kAeadTagLen);
      std::array<std::uint8_t, crypto::kAeadTagLen> tag;
      std::copy(dgram.end() - crypto::kAeadTagLen, dgram.end(), tag.begin());
      const bool ok = m.xchacha_rounds == 20
                          ? crypto::xchacha20_poly1305_open(chacha_key, nonce, plain, tag)
                          : crypto::xchacha_poly1305_open(m.xchacha_rounds, chacha_key, nonce, plain, tag);
      if (!ok) {
        problem("datagram fails authentication");
        continue;
      }
    }
    const base::ConstByteSpan body = base::ConstByteSpan(plain).subspan(16);
    Ss2022UdpRequest req;
    req.client_session = base::wire::load_be64(plain);
    req.packet_id = base::wire::load_be64(base::ConstByteSpan(plain).subspan(8));
    // The smallest body has 11 bytes before its padding: type, 8 of timestamp and 2 of padding
    // length.
    if (body.size() < 11 || body[0] != 0) {
      problem("datagram: body too short or of type " + std::to_string(body.empty() ? -1 : body[0]));
      continue;
    }
    req.timestamp = base::wire::load_be64(body.subspan(1));
    const std::int64_t off = static_cast<std::int64_t>(req.timestamp - now());
    if (off > kTimestampSlack || off < -kTimestampSlack) {
      problem("datagram: timestamp " + std::to_string(off) + " s off");
      continue;
    }
    req.padding = base::wire::load_be16(body.subspan(9));
    if (11 + req.padding > body.size()) {
      problem("datagram: padding past the body");
      continue;
    }
    if (!ss2022_all_zero(body.subspan(11, req.padding))) problem("datagram: padding bytes not zero");
    const auto address = ss2022_address(body.subspan(11 + req.padding));
    if (!address) {
      problem("datagram: no destination address");
      continue;
    }
    req.host = address->host;
    req.port = address->port;
    const base::ConstByteSpan payload = body.subspan(11 + req.padding + address->len);
    req.payload = payload.size();
    // Only short payloads to port 53 are to be padded. A 40-byte query must have 1 to 860 bytes of
    // padding; anything else must have none.
    const bool dns_pad = req.port == 53 && req.payload < 900;
    if (dns_pad ? (req.padding < 1 || req.padding > 900 - req.payload) : req.padding != 0) {
      problem("datagram: padding of " + std::to_string(req.padding) + " before " + std::to_string(req.payload) +
              " bytes to port " + std::to_string(req.port));
    }
    {
      std::lock_guard lock(mutex_);
      udp_requests_.push_back(req);
    }
    if (!address->loopback) {
      problem("datagram: destination " + address->host + " is not loopback");
      continue;
    }
    std::shared_ptr<UdpSession> session;
    {
      std::lock_guard lock(mutex_);
      // The first datagram of a client session creates the slot and its reply worker; later ones
      // reuse both, so the destination keeps seeing one source port.
      auto& slot = udp_sessions_[req.client_session];
      if (!slot) {
        slot = std::make_shared<UdpSession>();
        slot->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The low bit is forced on, so the id is never zero.
        slot->server_session = ss2022_random_u64() | 1;
        session = slot;
        workers_.start([this, id = req.client_session, session] { udp_replies(id, session); });
      }
      session = slot;
    }
    {
      std::lock_guard lock(session->mutex);
      // Stored before the payload is sent, so a reply finds the newest client address even if the
      // client has moved to another port.
      session->client = from;
    }
    ::sendto(session->fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&address->sa),
             address->sa_len);
  }
}

// Reads what destinations send back to one session, wraps it in the same layout that udp_loop
// opens, and sends it from the server's port to the client's latest address.
void Ss2022Server::udp_replies(std::uint64_t client_session, std::shared_ptr<UdpSession> session) {
  const Method& m = *method_;
  const crypto::ChaChaKey chacha_key(psk_.data(), crypto::kChaChaKeyLen);
  const auto fault = options_.udp_fault;
  Bytes buf(65536);
  while (!stop_) {
    pollfd p{session->fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_in source{};
    socklen_t source_len = sizeof source;
    const auto r =
        ::recvfrom(session->fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&source), &source_len);
    if (r < 0) continue;

    std::array<std::uint8_t, 16> header;
    const std::uint64_t server_session =
        fault == Ss2022UdpFault::NewServerSessions ? ss2022_random_u64() | 1 : session->server_session;
    base::wire::store_be64(base::ByteSpan(header).first(8), server_session);
    // Counts from 0 for each session and keeps counting even when the fault gives every reply a
    // new session id.
    base::wire::store_be64(base::ByteSpan(header).subspan(8), session->next_packet++);
    // 19 zeroed bytes: type, timestamp, client session id and a padding length that stays 0, so
    // the source address follows directly.
    Bytes body(1 + 8 + 8 + 2);
    body[0] = 1;
    base::wire::store_be64(base::ByteSpan(body).subspan(1),
                           now() - (fault == Ss2022UdpFault::ReplyTimestampOff ? 31 : 0));
    base::wire::store_be64(base::ByteSpan(body).subspan(9),
                           client_session + (fault == Ss2022UdpFault::OtherClientSession ? 1 : 0));
    body.push_back(1);  // the source, IPv4
    const auto* ip = reinterpret_cast<const std::uint8_t*>(&source.sin_addr);
    body.insert(body.end(), ip, ip + 4);
    body.resize(body.size() + 2);
    base::wire::store_be16(base::ByteSpan(body).last(2), ntohs(source.sin_port));
    body.insert(body.end(), buf.begin(), buf.begin() + r);

    Bytes dgram;
    if (m.xchacha_rounds == 0) {
      crypto::AeadContext ctx = ss2022_session(m, psk_, base::ConstByteSpan(header).first(8));
      Nonce nonce;
      std::copy(header.begin() + 4, header.end(), nonce.begin());
      // Sealing advances the nonce it is given; a datagram has just one sealed piece, so the
      // advanced copy is dropped.
      Nonce unused = nonce;
      Bytes sealed;
      ss2022_seal_append(ctx, unused, sealed, body);
      // Encrypted last, because it overwrites the plain ids from which the subkey and nonce were
      // taken.
      crypto::AesBlock::create(psk_)->encrypt(header, header);
      dgram.assign(header.begin(), header.end());
      dgram.insert(dgram.end(), sealed.begin(), sealed.end());
    } else {
      const Bytes nonce_bytes = ss2022_random(crypto::kXNonceLen);
      std::array<std::uint8_t, crypto::kXNonceLen> nonce;
      std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
      Bytes plain(header.begin(), header.end());
      plain.insert(plain.end(), body.begin(), body.end());
      std::array<std::uint8_t, crypto::kAeadTagLen> tag;
      if (m.xchacha_rounds == 20) {
        crypto::xchacha20_poly1305_seal(chacha_key, nonce, plain, tag);
      } else {
        crypto::xchacha_poly1305_seal(m.xchacha_rounds, chacha_key, nonce, plain, tag);
      }
      dgram = nonce_bytes;
      dgram.insert(dgram.end(), plain.begin(), plain.end());
      dgram.insert(dgram.end(), tag.begin(), tag.end());
    }
    sockaddr_in client;
    {
      std::lock_guard lock(session->mutex);
      client = session->client;
    }
    // The repeat is the same bytes with the same packet id, which a client's replay check can
    // recognise.
    for (int copy = 0; copy < (fault == Ss2022UdpFault::RepeatReplies ? 2 : 1); ++copy) {
      ::sendto(udp_fd_, dgram.data(), dgram.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
    }
  }
}

}  // namespace vexa::testing
