/*
 * Runs a loopback Shadowsocks server for tests: it decrypts and checks what a client sends, relays
 * it to a loopback destination and seals the answers, bent by a configured fault. The constructor
 * turns method and password into a key, binds TCP and UDP to one port and starts an accept thread
 * and a datagram thread. Each accepted stream gets a worker for the way in and a thread for the
 * way back; each datagram session gets its own socket and reply worker. Requests and broken rules
 * collect in vectors under one mutex, and the accessors return copies. Shutdown sets the stop
 * flag, wakes and joins the threads, then closes the sockets.
 */
#include "support/shadowsocks_server.hpp"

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
#include "base/md5.hpp"
#include "crypto/aes_block.hpp"
#include "crypto/blake3.hpp"
#include "crypto/chacha.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/sodium.hpp"
#include "support/ports.hpp"

namespace vexa::testing {

struct ShadowsocksServer::Method {
  std::string_view name;
  // Also the length of the random salt that opens a stream or a classic datagram: 16 for the
  // AES-128 rows, 32 for the rest.
  std::size_t key_len;
  bool classic;                // the password's key, HKDF-SHA1 subkeys, no headers
  bool stream;                 // false: datagrams only
  crypto::AeadAlgorithm aead;  // of the stream and of AES or classic datagrams
  unsigned xchacha_rounds;     // 2022 datagrams: 0 for AES behind a separate header
};

// Shared by udp_loop, which sends through fd and updates client, and one udp_replies worker, which
// reads fd and answers. The mutex guards client alone; the destructor closes fd once the workers
// have joined.
struct ShadowsocksServer::UdpSession {
  int fd = -1;  // toward the destinations of one client session
  // Forced odd when drawn, so it cannot be zero.
  std::uint64_t server_session = 0;
  std::atomic<std::uint64_t> next_packet{0};
  std::mutex mutex;
  // The source of the session's latest datagram, so a 2022 client that moves to another port under
  // the same session id gets its replies there.
  sockaddr_in client{};
};

namespace {

using Bytes = std::vector<std::uint8_t>;
using Nonce = std::array<std::uint8_t, crypto::kAeadNonceLen>;

// The chacha8 row has no stream form, and its datagrams are opened and sealed by xchacha_rounds,
// so its aead entry plays no part.
constexpr std::array<ShadowsocksServer::Method, 7> kSsServerMethods{{
    {"2022-blake3-aes-128-gcm", 16, false, true, crypto::AeadAlgorithm::Aes128Gcm, 0},
    {"2022-blake3-aes-256-gcm", 32, false, true, crypto::AeadAlgorithm::Aes256Gcm, 0},
    {"2022-blake3-chacha20-poly1305", 32, false, true, crypto::AeadAlgorithm::ChaCha20Poly1305, 20},
    {"2022-blake3-chacha8-poly1305", 32, false, false, crypto::AeadAlgorithm::ChaCha20Poly1305, 8},
    {"aes-128-gcm", 16, true, true, crypto::AeadAlgorithm::Aes128Gcm, 0},
    {"aes-256-gcm", 32, true, true, crypto::AeadAlgorithm::Aes256Gcm, 0},
    {"chacha20-ietf-poly1305", 32, true, true, crypto::AeadAlgorithm::ChaCha20Poly1305, 0},
}};

// Goes into the key derivation, so a client that uses another string ends up with other subkeys
// and fails authentication here.
constexpr std::string_view kSubkeyContext = "shadowsocks 2022 session subkey";
// A longer 2022 request chunk is noted as a problem but still read and relayed.
constexpr std::size_t kMaxRequestChunk = 32734;
// The low 14 bits, 16383: the size limit for chunks written and the mask for lengths read, so the
// top two bits of a received length are dropped.
constexpr std::size_t kClassicMaxChunk = 0x3FFF;
// Covers the salt and both sealed headers of a 2022 request, without the payload chunks that
// follow them.
constexpr std::size_t kHeadBudget = 32768;
// Seconds in either direction: a difference of exactly 30 passes, 31 does not.
constexpr std::int64_t kTimestampSlack = 30;
// A stream to one of these hosts with port 0 carries UDP datagrams; the number is the version that
// serve_uot is told to speak.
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

// Counts little-endian: a byte that wraps to 0 carries into the next, so FF 00 becomes 00 01. On a
// stream each sealed piece takes one step, and a missed or doubled step makes the next piece fail
// authentication.
void ss2022_bump(Nonce& nonce) {
  for (auto& b : nonce) {
    if (++b != 0) break;
  }
}

// A single recv may bring less than asked, hence the loop. False covers the peer's end, an error
// and a shutdown from the destructor alike; for n of 0 it is true without reading.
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
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would by default
    // end the whole test process.
    const auto r = ::send(fd, data + off, n - off, MSG_NOSIGNAL);
    if (r <= 0) return false;
    off += static_cast<std::size_t>(r);
  }
  return true;
}

// The direction's cipher: the subkey of the key and a salt (or a 2022
// datagram session id), as long as the key. BLAKE3 over key and salt for
// the 2022 methods, HKDF-SHA1 salted with the salt for the classic ones.
crypto::AeadContext ss2022_session(const ShadowsocksServer::Method& m, const Bytes& key, base::ConstByteSpan salt) {
  Bytes subkey(m.key_len);
  if (m.classic) {
    crypto::hkdf(crypto::Digest::Sha1, salt, key, base::text_bytes("ss-subkey"), subkey);
  } else {
    // Key first, then salt: the same bytes in the other order give a different subkey.
    Bytes material = key;
    material.insert(material.end(), salt.begin(), salt.end());
    crypto::Blake3KeyDerivation(base::text_bytes(kSubkeyContext)).derive(material, subkey);
  }
  return *crypto::AeadContext::create(m.aead, subkey);
}

// The classic methods' key: MD5 of the password, then MD5 of the previous
// digest and the password, joined and cut to the key's length.
Bytes ss2022_password_key(std::string_view password, std::size_t len) {
  Bytes key;
  Bytes block;
  // A 32-byte key takes two rounds: the first hashes the password alone because block is still
  // empty, the second hashes the 16-byte digest and the password. A 16-byte key is done after one.
  while (key.size() < len) {
    Bytes input = block;
    input.insert(input.end(), password.begin(), password.end());
    const base::Md5Digest d = base::md5_digest(input);
    block.assign(d.begin(), d.end());
    key.insert(key.end(), d.begin(), d.end());
  }
  key.resize(len);
  return key;
}

// Only the tail added here is sealed, so what out already holds, such as a salt, stays as it is.
// plain must not point into out, whose storage may move as it grows. The nonce comes back ready
// for the next piece.
void ss2022_seal_append(crypto::AeadContext& ctx, Nonce& nonce, Bytes& out, base::ConstByteSpan plain) {
  const std::size_t at = out.size();
  out.insert(out.end(), plain.begin(), plain.end());
  out.resize(out.size() + crypto::kAeadTagLen);
  ctx.seal_in_place(nonce, base::ByteSpan(out).subspan(at));
  ss2022_bump(nonce);
}

// A sealed length and its sealed payload; a classic empty chunk is the bare
// length, as a classic writer sends one.
void ss2022_append_chunk(const ShadowsocksServer::Method& m, crypto::AeadContext& ctx, Nonce& nonce, Bytes& out,
                         base::ConstByteSpan payload) {
  std::uint8_t len[2];
  // The cast loses nothing as long as payload is at most 65535 bytes, which the splitting in
  // ss2022_append_chunks ensures.
  base::wire::store_be16(len, static_cast<std::uint16_t>(payload.size()));
  ss2022_seal_append(ctx, nonce, out, len);
  // An empty 2022 chunk still gets a sealed empty payload, a bare tag, and so uses two nonces; an
  // empty classic chunk uses one.
  if (!m.classic || !payload.empty()) ss2022_seal_append(ctx, nonce, out, payload);
}

// Cuts data to the method's chunk size: 16384 bytes become classic chunks of 16383 and 1, but a
// single 2022 chunk. Empty data adds nothing to out.
void ss2022_append_chunks(const ShadowsocksServer::Method& m, crypto::AeadContext& ctx, Nonce& nonce, Bytes& out,
                          base::ConstByteSpan data) {
  const std::size_t piece = m.classic ? kClassicMaxChunk : 0xFFFF;
  while (!data.empty()) {
    const std::size_t n = std::min(piece, data.size());
    ss2022_append_chunk(m, ctx, nonce, out, data.first(n));
    data = data.subspan(n);
  }
}

// host is the text for records and notes, sa goes to connect and sendto, and len tells the caller
// where the bytes behind the address begin.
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
  // Becomes the offset of the port: 5 for IPv4, 17 for IPv6, 2 plus the name's length for a
  // domain. For localhost that is 11, which makes len 13.
  std::size_t at = 1;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.sa);
  switch (in[0]) {
    case 1: {
      // One type byte, four of address and two of port; the IPv6 form needs 1 + 16 + 2 = 19 in the
      // same way.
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
      // The size test has to come first, since in[1], the name's length, exists only from two
      // bytes on.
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

bool ss2022_all_zero(base::ConstByteSpan bytes) {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

// A bad method, key or port leaves a note in problems() and returns before a thread starts, which
// is why the destructor tests descriptors and joinable before it acts.
ShadowsocksServer::ShadowsocksServer(ShadowsocksServerOptions options) : options_(std::move(options)) {
  for (const Method& m : kSsServerMethods) {
    if (m.name == options_.method) method_ = &m;
  }
  // Decoded for every method, but a classic password is used as plain text and the result is then
  // ignored.
  auto psk = base::base64_decode_lenient(options_.password, base::Base64Mode::Standard);
  if (method_ != nullptr && method_->classic) {
    psk_ = ss2022_password_key(options_.password, method_->key_len);
  } else if (method_ == nullptr || !psk || psk->size() != method_->key_len) {
    problem("server: method or pre-shared key not usable");
    return;
  } else {
    psk_ = std::move(*psk);
  }
  // Both protocols must share one port number. If the UDP bind fails, the TCP socket is given up
  // too and another port is tried, so udp_fd_ turns valid only when both are bound.
  for (int attempt = 0; attempt < 20 && udp_fd_ < 0; ++attempt) {
    port_ = free_dual_loopback_port();
    listen_fd_ = bind_reusable(SOCK_STREAM, "127.0.0.1", port_);
    if (listen_fd_ < 0) continue;
    udp_fd_ = bind_reusable(SOCK_DGRAM, "127.0.0.1", port_);
    if (udp_fd_ < 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
  }
  if (udp_fd_ < 0) {
    problem("server: no port for both TCP and UDP");
    return;
  }
  ::listen(listen_fd_, 128);
  // Started last, because both threads read the method, the key and the descriptors without a
  // lock.
  accept_thread_ = std::thread([this] { accept_loop(); });
  udp_thread_ = std::thread([this] { udp_loop(); });
}

ShadowsocksServer::~ShadowsocksServer() {
  stop_ = true;
  // Shutting the listener down makes accept4 fail, which ends accept_loop. Once that thread is
  // joined no further connection can come in while the open sockets are walked.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard lock(mutex_);
    // Wakes workers blocked in recv or send. A descriptor added after this walk is shut down by
    // track itself, since stop_ is already set.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // udp_loop starts workers for new sessions, so it has to end before they are joined.
  if (udp_thread_.joinable()) udp_thread_.join();
  workers_.join_all();
  // The reply workers poll these sockets until they are joined; closed earlier, a descriptor
  // number could be reused under them.
  for (auto& [id, session] : udp_sessions_) ::close(session->fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (udp_fd_ >= 0) ::close(udp_fd_);
}

// Returns a copy made under the lock, so a test can look at it while the server threads go on
// appending.
std::vector<SsTcpRequest> ShadowsocksServer::tcp_requests() const {
  std::lock_guard lock(mutex_);
  return tcp_requests_;
}

std::vector<SsUdpRequest> ShadowsocksServer::udp_requests() const {
  std::lock_guard lock(mutex_);
  return udp_requests_;
}

std::vector<SsUotPacket> ShadowsocksServer::uot_packets() const {
  std::lock_guard lock(mutex_);
  return uot_packets_;
}

std::vector<std::string> ShadowsocksServer::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

// Locks mutex_ itself, so it is called only where the caller does not hold that lock.
void ShadowsocksServer::problem(std::string text) {
  std::lock_guard lock(mutex_);
  problems_.push_back(std::move(text));
}

// The offset moves the server's clock for both directions: the check of request timestamps and the
// stamp on 2022 replies.
std::uint64_t ShadowsocksServer::now() const {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(std::time(nullptr)) + options_.clock_offset);
}

// The insert and the look at stop_ share the lock with the destructor's walk over open_fds_, so a
// socket is shut down either there or here, whichever comes first.
void ShadowsocksServer::track(int fd) {
  std::lock_guard lock(mutex_);
  open_fds_.insert(fd);
  if (stop_) ::shutdown(fd, SHUT_RDWR);
}

// Has to run before the descriptor is closed: the number may be reused at once, and the destructor
// would then shut down a socket that belongs to something else.
void ShadowsocksServer::untrack(int fd) {
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
}

void ShadowsocksServer::accept_loop() {
  for (;;) {
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // Tracked before its worker starts, so the destructor can wake that worker from its first read
    // on. The worker owns the descriptor from here and closes it.
    track(c);
    workers_.start([this, c] {
      serve_tcp(c);
      untrack(c);
      ::close(c);
    });
  }
}

// The 2022 request's fixed and variable headers, checked; `head` is left
// holding the variable header's plaintext.
bool ShadowsocksServer::read_2022_head(int fd, crypto::AeadContext& reader, Nonce& rn, const Bytes& salt, Bytes& head,
                                       std::size_t& initial) {
  // Type in byte 0, timestamp in bytes 1 to 8, length of the variable header in bytes 9 and 10,
  // then the tag.
  Bytes fixed(11 + crypto::kAeadTagLen);
  if (!ss2022_read_exact(fd, fixed.data(), fixed.size())) return problem("request: cut inside the fixed header"), false;
  if (!reader.open_in_place(rn, fixed)) return problem("request: fixed header fails authentication"), false;
  ss2022_bump(rn);
  const std::uint64_t ts = base::wire::load_be64(base::ConstByteSpan(fixed).subspan(1));
  const std::size_t var_len = base::wire::load_be16(base::ConstByteSpan(fixed).subspan(9));
  if (fixed[0] != 0) return problem("request: type " + std::to_string(fixed[0])), false;
  // The unsigned difference wraps and is read as signed, so a request stamped 5 seconds behind the
  // server's clock gives -5.
  const std::int64_t off = static_cast<std::int64_t>(ts - now());
  if (off > kTimestampSlack || off < -kTimestampSlack) {
    return problem("request: timestamp " + std::to_string(off) + " s off"), false;
  }
  head.resize(var_len + crypto::kAeadTagLen);
  if (!ss2022_read_exact(fd, head.data(), head.size()))
    return problem("request: cut inside the variable header"), false;
  if (!reader.open_in_place(rn, head)) return problem("request: variable header fails authentication"), false;
  ss2022_bump(rn);
  head.resize(var_len);
  const auto address = ss2022_address(head);
  // Two more bytes must follow the address, as they hold the padding length read next.
  if (!address || address->len + 2 > head.size()) return problem("request: no destination address"), false;
  const std::size_t padding = base::wire::load_be16(base::ConstByteSpan(head).subspan(address->len));
  const std::size_t padding_at = address->len + 2;
  if (padding_at + padding > head.size()) return problem("request: padding past the variable header"), false;
  // What remains behind the padding is the first payload. With an IPv4 address of 7 bytes, no
  // padding and a header of 1000 bytes, it starts at 9 and is 991 long. serve_tcp takes it from
  // the end of head, so head must keep its full length.
  initial = head.size() - padding_at - padding;
  if (!ss2022_all_zero(base::ConstByteSpan(head).subspan(padding_at, padding))) {
    problem("request: padding bytes not zero");
  }
  // Padding has to be present exactly when fewer than 900 payload bytes come along, and may not
  // exceed 900. No padding before 899 bytes is noted, as is 1 byte before 900; neither ends the
  // request.
  if (padding > 900 || (padding == 0 && initial < 900) || (padding > 0 && initial >= 900)) {
    problem("request: padding of " + std::to_string(padding) + " before " + std::to_string(initial) + " bytes");
  }
  if (salt.size() + fixed.size() + var_len + crypto::kAeadTagLen > kHeadBudget) {
    problem("request: salt and headers over " + std::to_string(kHeadBudget) + " bytes");
  }
  // Taken only after the last call to problem(), which locks the same mutex.
  std::lock_guard lock(mutex_);
  tcp_requests_.push_back({ts, address->host, address->port, padding, initial});
  return true;
}

// Runs on the connection's worker. This thread carries bytes from the client to the target, the
// down thread carries them back; on an early return the worker in accept_loop still closes fd.
void ShadowsocksServer::serve_tcp(int fd) {
  const Method& m = *method_;
  if (!m.stream) return problem("request: " + std::string(m.name) + " has no stream form");
  Bytes salt(m.key_len);
  // A connection that ends before a whole salt has come is dropped without a note.
  if (!ss2022_read_exact(fd, salt.data(), salt.size())) return;
  crypto::AeadContext reader = ss2022_session(m, psk_, salt);
  Nonce rn{};

  // One chunk of the request into `chunk`: false at the stream's end or a
  // fault, which is noted.
  auto read_chunk = [&](Bytes& chunk) {
    std::uint8_t sealed_len[2 + crypto::kAeadTagLen];
    // The client's regular end shows up here, between two chunks, so it is not noted; an end
    // inside the payload further down is.
    if (!ss2022_read_exact(fd, sealed_len, sizeof sealed_len)) return false;
    if (!reader.open_in_place(rn, sealed_len)) return problem("request: chunk length fails authentication"), false;
    ss2022_bump(rn);
    std::size_t len = base::wire::load_be16(sealed_len);
    if (m.classic) {
      len &= kClassicMaxChunk;
      // An empty classic chunk counts as a fault and ends the stream. An empty 2022 chunk passes
      // and relays nothing.
      if (len == 0) return problem("request: empty chunk"), false;
    } else if (len > kMaxRequestChunk) {
      problem("request: chunk of " + std::to_string(len) + " bytes");
    }
    chunk.resize(len + crypto::kAeadTagLen);
    if (!ss2022_read_exact(fd, chunk.data(), chunk.size())) return problem("request: cut inside a chunk"), false;
    if (!reader.open_in_place(rn, chunk)) return problem("request: chunk fails authentication"), false;
    ss2022_bump(rn);
    chunk.resize(len);
    return true;
  };

  // The destination and the payload that came with it: the 2022 variable
  // header, or a classic first chunk that starts with the address.
  Bytes head;
  std::size_t initial = 0;
  // read_2022_head sets initial and records the request itself; the classic branch does both
  // below. A classic address must lie whole within the first chunk.
  if (m.classic ? !read_chunk(head) : !read_2022_head(fd, reader, rn, salt, head, initial)) return;
  const auto address = ss2022_address(head);
  if (!address) return problem("request: no destination address");
  if (m.classic) {
    initial = head.size() - address->len;
    std::lock_guard lock(mutex_);
    // Classic requests carry neither timestamp nor padding, hence the zeros.
    tcp_requests_.push_back({0, address->host, address->port, 0, initial});
  }

  // The destination is a socket; a UDP-over-TCP stream gets one end of a
  // pair whose other end turns its bytes into datagrams and back.
  int target = -1;
  const auto marker =
      std::find_if(kUotMarkers.begin(), kUotMarkers.end(), [&](const auto& row) { return row.first == address->host; });
  if (marker != kUotMarkers.end() && address->port == 0) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    // This end stands in as the target for the rest of the function, so both kinds of stream share
    // the code below. The other end belongs to the new worker, which closes it.
    target = pair[0];
    track(pair[1]);
    workers_.start([this, stream = pair[1], version = marker->second] {
      serve_uot(stream, version);
      untrack(stream);
      ::close(stream);
    });
  } else {
    // Keeps test traffic on the machine: another destination is noted and never connected to.
    if (!address->loopback) return problem("request: destination " + address->host + " is not loopback");
    target = ::socket(address->sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A refused connection leaves no note; the client just sees its stream close.
    if (::connect(target, reinterpret_cast<const sockaddr*>(&address->sa), address->sa_len) != 0) {
      ::close(target);
      return;
    }
  }
  track(target);
  // The payload that came with the address is the last initial bytes of head. It goes out ahead of
  // the chunks read below, which keeps the stream in order.
  ss2022_send_all(target, head.data() + head.size() - initial, initial);

  // salt may be captured by reference because down is joined before this function returns.
  std::thread down([this, fd, target, &salt] { send_responses(fd, target, salt); });
  // Ends when the client is done, when a chunk is faulty or when the target takes no more bytes.
  for (Bytes chunk; read_chunk(chunk) && ss2022_send_all(target, chunk.data(), chunk.size());) {
  }
  ::shutdown(target, SHUT_WR);
  // The half-close tells the target that the request is over while its answer may still be
  // running. target may be closed only after the join, as the other thread reads from it.
  down.join();
  untrack(target);
  ::close(target);
}

// The destination's bytes back to the client: the response salt, for the
// 2022 methods the response header and the first chunk, then chunks, with
// the configured fault.
void ShadowsocksServer::send_responses(int fd, int target, const Bytes& request_salt) {
  const Method& m = *method_;
  const auto fault = options_.tcp_fault;
  const Bytes response_salt = ss2022_random(m.key_len);
  crypto::AeadContext writer = ss2022_session(m, psk_, response_salt);
  Nonce wn{};
  const bool full = !m.classic && fault == SsTcpFault::FullChunks;
  // FullChunks waits for 65535 bytes, the most a two-byte length can state, so each read fills one
  // largest chunk; the read at the stream's end may be shorter.
  Bytes data(full ? 65535 : 16384);
  auto next = [&]() -> std::size_t {
    const auto r = ::recv(target, data.data(), data.size(), full ? MSG_WAITALL : 0);
    return r > 0 ? static_cast<std::size_t>(r) : 0;
  };
  // Nothing is sent, not even the salt, until the target answers or closes, because the 2022
  // header states the length of the first chunk. With n of 0 a 2022 client still gets a header and
  // an empty chunk, a classic one just the salt.
  std::size_t n = next();

  Bytes out = response_salt;
  std::size_t cut = 0;  // where CutInHeader ends the stream
  if (m.classic) {
    // Half of the salt: 16 of 32 bytes.
    cut = response_salt.size() / 2;
    if (fault == SsTcpFault::EmptyChunks) ss2022_append_chunk(m, writer, wn, out, {});
    ss2022_append_chunks(m, writer, wn, out, base::ConstByteSpan(data).first(n));
  } else {
    // Type, timestamp, echo of the request's salt and length of the first chunk: 1 + 8 + 32 + 2 =
    // 43 bytes for a 32-byte key.
    Bytes head;
    head.push_back(fault == SsTcpFault::ResponseTypeZero ? 0 : 1);
    head.resize(9);
    base::wire::store_be64(base::ByteSpan(head).subspan(1), now());
    head.insert(head.end(), request_salt.begin(), request_salt.end());
    // Has to happen before the length is appended, while the last byte still belongs to the echoed
    // salt.
    if (fault == SsTcpFault::SaltEchoChanged) head.back() ^= 1;
    const bool empty_first = fault == SsTcpFault::FirstChunkEmpty;
    head.resize(head.size() + 2);
    // With FirstChunkEmpty the header states 0 and the bytes read follow in ordinary chunks, so no
    // data is lost. Otherwise n fits in two bytes, as the buffer holds at most 65535.
    base::wire::store_be16(base::ByteSpan(head).last(2), static_cast<std::uint16_t>(empty_first ? 0 : n));
    ss2022_seal_append(writer, wn, out, head);
    // The first payload has no sealed length of its own; the one in the header stands for it.
    ss2022_seal_append(writer, wn, out, base::ConstByteSpan(data).first(empty_first ? 0 : n));
    if (empty_first) ss2022_append_chunks(m, writer, wn, out, base::ConstByteSpan(data).first(n));
    // The salt arrives whole, followed by the first 10 bytes of the sealed header.
    cut = response_salt.size() + 10;
  }
  // Flips a bit in the last byte of the first write, which is a tag byte whenever something was
  // sealed; later writes are left alone.
  if (fault == SsTcpFault::BrokenTag) out.back() ^= 0x01;
  if (fault == SsTcpFault::CutInHeader) out.resize(cut);
  bool ok = ss2022_send_all(fd, out.data(), out.size()) && fault != SsTcpFault::CutInHeader;
  while (ok && (n = next()) > 0) {
    out.clear();
    // For the 2022 methods empty chunks begin here, with the second read, since the first payload
    // is bound to the header.
    if (fault == SsTcpFault::EmptyChunks) ss2022_append_chunk(m, writer, wn, out, {});
    ss2022_append_chunks(m, writer, wn, out, base::ConstByteSpan(data).first(n));
    ok = ss2022_send_all(fd, out.data(), out.size());
  }
  ::shutdown(fd, SHUT_WR);
}

namespace {

// The rest of a SOCKS address of type `atyp` read off a stream, the type in
// front; none at the stream's end or for another type.
std::optional<Bytes> ss2022_read_socks(int fd, std::uint8_t atyp) {
  Bytes socks{atyp};
  // What follows the type: 4 or 16 bytes of address and 2 of port. For a domain the count is known
  // only after its length byte, which stays in the result so that ss2022_address can parse it.
  std::size_t rest = atyp == 1 ? 6 : atyp == 4 ? 18 : 0;
  if (atyp == 3) {
    std::uint8_t n = 0;
    if (!ss2022_read_exact(fd, &n, 1)) return std::nullopt;
    socks.push_back(n);
    rest = n + 2u;
  }
  // Stays 0 only for an unknown type: even a domain of length 0 still has its two port bytes to
  // read.
  if (rest == 0) return std::nullopt;
  socks.resize(socks.size() + rest);
  if (!ss2022_read_exact(fd, socks.data() + socks.size() - rest, rest)) return std::nullopt;
  return socks;
}

}  // namespace

// Works on the far end of the socket pair set up by serve_tcp. Version 1 starts straight with
// frames that each name their destination. Version 2 first sends a flag and a destination; with a
// nonzero flag that destination holds for all frames, which then are just a length and a payload.
void ShadowsocksServer::serve_uot(int stream, int version) {
  bool connect = false;
  Bytes fixed_dest;
  if (version == 2) {
    std::uint8_t head[2];
    if (!ss2022_read_exact(stream, head, 2)) return;
    // The type here is the SOCKS one, while the frames below use the compact numbering.
    auto dest = ss2022_read_socks(stream, head[1]);
    if (!dest) return problem("uot: request without a destination");
    connect = head[0] != 0;
    fixed_dest = std::move(*dest);
  }
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::atomic<bool> done{false};
  std::thread replies([&] {
    Bytes buf(65536);
    // The poll gives up after 50 ms, so the thread notices done or stop_ even when no datagram
    // comes.
    while (!done && !stop_) {
      pollfd p{udp, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in source{};
      socklen_t len = sizeof source;
      const auto r = ::recvfrom(udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&source), &len);
      if (r < 0) continue;
      Bytes frame;
      // Without a fixed destination each reply names its source: type, 4 address bytes and 2 of
      // port, then the length, 9 bytes before the payload. With one, the length alone comes first.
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
      // Checked before type is used as an index into kAtyp.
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
    // A length of 0 is valid and is passed on as an empty datagram.
    payload.resize(base::wire::load_be16(len));
    if (!ss2022_read_exact(stream, payload.data(), payload.size())) break;
    const auto address = ss2022_address(dest);
    if (!address) {
      problem("uot: no destination address");
      break;
    }
    {
      // Recorded before the loopback test, so packets that are not relayed show up in
      // uot_packets() too.
      std::lock_guard lock(mutex_);
      uot_packets_.push_back({version, connect, address->host, address->port, payload.size()});
    }
    if (!address->loopback || address->sa.ss_family != AF_INET) {
      problem("uot: destination " + address->host + " is not loopback IPv4");
      // The frame has been read to its end, so the stream is still in step and the next one can
      // follow.
      continue;
    }
    ::sendto(udp, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&address->sa), address->sa_len);
  }
  // The thread uses udp and locals of this function by reference, so it has to be joined before
  // the socket closes. The worker closes stream afterwards, which lets send_responses see the end.
  done = true;
  replies.join();
  ::close(udp);
}

// One thread receives the datagrams of all clients. A datagram that cannot be opened or relayed is
// noted and skipped, and the loop goes on.
void ShadowsocksServer::udp_loop() {
  const Method& m = *method_;
  Bytes buf(65536);
  while (!stop_) {
    pollfd p{udp_fd_, POLLIN, 0};
    // The destructor does not shut this socket down, so the 100 ms limit is what lets the loop see
    // stop_.
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const auto r = ::recvfrom(udp_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (r <= 0) continue;
    Bytes plain;  // the address and the payload
    SsUdpRequest req;
    // The openers get a copy, since they decrypt in place and buf is reused.
    if (m.classic ? !open_classic_datagram(Bytes(buf.begin(), buf.begin() + r), plain)
                  : !open_2022_datagram(Bytes(buf.begin(), buf.begin() + r), plain, req)) {
      continue;
    }
    const auto address = ss2022_address(plain);
    if (!address) {
      problem("datagram: no destination address");
      continue;
    }
    req.host = address->host;
    req.port = address->port;
    const base::ConstByteSpan payload = base::ConstByteSpan(plain).subspan(address->len);
    req.payload = payload.size();
    // Padding belongs only to datagrams for port 53 with fewer than 900 payload bytes, and then
    // runs from 1 up to what fills them to 900: a 40-byte query may carry 1 to 860. Elsewhere it
    // must be 0. A deviation is noted and the datagram still relayed.
    const bool dns_pad = req.port == 53 && req.payload < 900;
    if (!m.classic && (dns_pad ? (req.padding < 1 || req.padding > 900 - req.payload) : req.padding != 0)) {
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
    // A classic client has no session id: its address stands for one.
    const std::uint64_t id =
        m.classic ? (std::uint64_t{ntohl(from.sin_addr.s_addr)} << 16) | ntohs(from.sin_port) : req.client_session;
    std::shared_ptr<UdpSession> session;
    {
      std::lock_guard lock(mutex_);
      // The first datagram of an id creates the session, its socket and its reply worker; later
      // ones reuse them until the destructor runs.
      auto& slot = udp_sessions_[id];
      if (!slot) {
        slot = std::make_shared<UdpSession>();
        slot->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        slot->server_session = ss2022_random_u64() | 1;
        workers_.start([this, id, session = slot] { udp_replies(id, session); });
      }
      session = slot;
    }
    {
      // Set before the payload goes out, so even an immediate answer finds the client's address.
      std::lock_guard lock(session->mutex);
      session->client = from;
    }
    ::sendto(session->fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&address->sa),
             address->sa_len);
  }
}

// salt, then address and payload sealed under the salt's subkey with the
// zero nonce.
bool ShadowsocksServer::open_classic_datagram(Bytes dgram, Bytes& plain) {
  const Method& m = *method_;
  // The least possible is a salt and a tag. That much with nothing sealed passes here and then
  // fails in udp_loop for want of an address.
  if (dgram.size() < m.key_len + crypto::kAeadTagLen) {
    return problem("datagram of " + std::to_string(dgram.size()) + " bytes"), false;
  }
  // Each datagram brings its own salt and so its own subkey, which is why a constant zero nonce
  // will do.
  crypto::AeadContext ctx = ss2022_session(m, psk_, base::ConstByteSpan(dgram).first(m.key_len));
  base::ByteSpan sealed = base::ByteSpan(dgram).subspan(m.key_len);
  if (!ctx.open_in_place(Nonce{}, sealed)) return problem("datagram fails authentication"), false;
  plain.assign(sealed.begin(), sealed.end() - crypto::kAeadTagLen);
  return true;
}

// AES: the separate header (session and packet id as one AES block), then
// the body sealed under the session's subkey; ChaCha: a 24-byte nonce and
// ids and body sealed with the key. The body's fields are checked; `plain`
// is left holding its address and payload.
bool ShadowsocksServer::open_2022_datagram(Bytes dgram, Bytes& plain, SsUdpRequest& req) {
  const Method& m = *method_;
  const crypto::ChaChaKey chacha_key(psk_.data(), crypto::kChaChaKeyLen);
  // Both branches fill this with 16 bytes of ids followed by the body, so the checks after them
  // serve both forms.
  Bytes ids_body;
  if (m.xchacha_rounds == 0) {
    if (dgram.size() < 16 + crypto::kAeadTagLen) {
      return problem("datagram of " + std::to_string(dgram.size()) + " bytes"), false;
    }
    std::array<std::uint8_t, 16> header;
    std::copy_n(dgram.begin(), 16, header.begin());
    // Decrypted with the pre-shared key itself, because the session id inside is needed to derive
    // the subkey for the body.
    crypto::AesBlock::create(psk_)->decrypt(header, header);
    // The first 8 header bytes, the session id, take the place of a salt, so all datagrams of a
    // session share one subkey.
    crypto::AeadContext ctx = ss2022_session(m, psk_, base::ConstByteSpan(header).first(8));
    Nonce nonce;
    // Bytes 4 to 15 of the decrypted header: the second half of the session id and the whole
    // packet id, so the nonce changes with each packet.
    std::copy(header.begin() + 4, header.end(), nonce.begin());
    base::ByteSpan sealed = base::ByteSpan(dgram).subspan(16);
    if (!ctx.open_in_place(nonce, sealed)) return problem("datagram fails authentication"), false;
    ids_body.assign(header.begin(), header.end());
    ids_body.insert(ids_body.end(), sealed.begin(), sealed.end() - crypto::kAeadTagLen);
  } else {
    if (dgram.size() < crypto::kXNonceLen + 16 + crypto::kAeadTagLen) {
      return problem("datagram of " + std::to_string(dgram.size()) + " bytes"), false;
    }
    // This form derives no subkey: the pre-shared key seals directly, and the long nonce travels
    // in front.
    std::array<std::uint8_t, crypto::kXNonceLen> nonce;
    std::copy_n(dgram.begin(), nonce.size(), nonce.begin());
    ids_body.assign(dgram.begin() + crypto::kXNonceLen, dgram.end() - crypto::kAeadTagLen);
    std::array<std::uint8_t, crypto::kAeadTagLen> tag;
    std::copy(dgram.end() - crypto::kAeadTagLen, dgram.end(), tag.begin());
    const bool ok = m.xchacha_rounds == 20
                        ? crypto::xchacha20_poly1305_open(chacha_key, nonce, ids_body, tag)
                        : crypto::xchacha_poly1305_open(m.xchacha_rounds, chacha_key, nonce, ids_body, tag);
    if (!ok) return problem("datagram fails authentication"), false;
  }
  const base::ConstByteSpan body = base::ConstByteSpan(ids_body).subspan(16);
  // udp_loop finds the session by this id, and replies echo it.
  req.client_session = base::wire::load_be64(ids_body);
  req.packet_id = base::wire::load_be64(base::ConstByteSpan(ids_body).subspan(8));
  // 11 bytes hold the type, the timestamp and the padding length. Type 0 marks a client's
  // datagram; replies use 1.
  if (body.size() < 11 || body[0] != 0) {
    return problem("datagram: body too short or of type " + std::to_string(body.empty() ? -1 : body[0])), false;
  }
  req.timestamp = base::wire::load_be64(body.subspan(1));
  const std::int64_t off = static_cast<std::int64_t>(req.timestamp - now());
  if (off > kTimestampSlack || off < -kTimestampSlack) {
    return problem("datagram: timestamp " + std::to_string(off) + " s off"), false;
  }
  req.padding = base::wire::load_be16(body.subspan(9));
  // Has to come before the padding is looked at, as the subspan below relies on it.
  if (11 + req.padding > body.size()) return problem("datagram: padding past the body"), false;
  if (!ss2022_all_zero(body.subspan(11, req.padding))) problem("datagram: padding bytes not zero");
  // With 5 bytes of padding the address starts at 16.
  plain.assign(body.begin() + 11 + static_cast<std::ptrdiff_t>(req.padding), body.end());
  return true;
}

// Runs as one worker per session until stop_ is set, turning each datagram from a destination into
// a sealed one for the client. Its own shared pointer keeps the session alive meanwhile.
void ShadowsocksServer::udp_replies(std::uint64_t client_session, std::shared_ptr<UdpSession> session) {
  const Method& m = *method_;
  Bytes buf(65536);
  while (!stop_) {
    pollfd p{session->fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_in source{};
    socklen_t source_len = sizeof source;
    const auto r =
        ::recvfrom(session->fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&source), &source_len);
    if (r < 0) continue;
    Bytes addressed{1};  // the source, IPv4, then the payload
    const auto* ip = reinterpret_cast<const std::uint8_t*>(&source.sin_addr);
    addressed.insert(addressed.end(), ip, ip + 4);
    addressed.resize(addressed.size() + 2);
    base::wire::store_be16(base::ByteSpan(addressed).last(2), ntohs(source.sin_port));
    addressed.insert(addressed.end(), buf.begin(), buf.begin() + r);

    Bytes dgram;
    if (m.classic) {
      dgram = ss2022_random(m.key_len);
      // At this point dgram is the bare salt, so the subkey must be derived before the sealed
      // bytes are appended.
      crypto::AeadContext ctx = ss2022_session(m, psk_, dgram);
      Nonce zero{};
      ss2022_seal_append(ctx, zero, dgram, addressed);
    } else {
      dgram = seal_2022_reply(*session, client_session, addressed);
    }
    if (options_.udp_fault == SsUdpFault::TruncatedReplies) {
      // salt and tag; 2022: the separate header or the nonce and ids, and the tag
      const std::size_t least = m.classic
                                    ? m.key_len + crypto::kAeadTagLen
                                    : (m.xchacha_rounds == 0 ? 16 : crypto::kXNonceLen + 16) + crypto::kAeadTagLen;
      // One byte less than the smallest datagram that could be valid, so a client has to reject it
      // by length: with a 32-byte classic key 32 + 16 - 1 = 47.
      dgram.resize(least - 1);
    }
    // Copied under the lock, so that no lock is held while sending.
    sockaddr_in client;
    {
      std::lock_guard lock(session->mutex);
      client = session->client;
    }
    // The repeat is the same bytes with the same packet id or salt, which a client's replay check
    // should drop.
    for (int copy = 0; copy < (options_.udp_fault == SsUdpFault::RepeatReplies ? 2 : 1); ++copy) {
      ::sendto(udp_fd_, dgram.data(), dgram.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
    }
  }
}

// The server's body (type 1, timestamp, the client's session, no padding,
// address and payload) behind the ids of its session, sealed as requests are.
Bytes ShadowsocksServer::seal_2022_reply(UdpSession& session, std::uint64_t client_session, const Bytes& addressed) {
  const Method& m = *method_;
  const auto fault = options_.udp_fault;
  std::array<std::uint8_t, 16> header;
  // With NewServerSessions each reply claims a fresh session, while the packet ids go on counting
  // from the stored one.
  const std::uint64_t server_session =
      fault == SsUdpFault::NewServerSessions ? ss2022_random_u64() | 1 : session.server_session;
  base::wire::store_be64(base::ByteSpan(header).first(8), server_session);
  base::wire::store_be64(base::ByteSpan(header).subspan(8), session.next_packet++);
  // Type, timestamp, client session and padding length. The last two bytes stay 0 from the
  // initialisation, which states that there is no padding.
  Bytes body(1 + 8 + 8 + 2);
  body[0] = 1;
  // 31 seconds back is one more than the slack this server itself grants.
  base::wire::store_be64(base::ByteSpan(body).subspan(1), now() - (fault == SsUdpFault::ReplyTimestampOff ? 31 : 0));
  base::wire::store_be64(base::ByteSpan(body).subspan(9),
                         client_session + (fault == SsUdpFault::OtherClientSession ? 1 : 0));
  body.insert(body.end(), addressed.begin(), addressed.end());

  Bytes dgram;
  if (m.xchacha_rounds == 0) {
    crypto::AeadContext ctx = ss2022_session(m, psk_, base::ConstByteSpan(header).first(8));
    Nonce nonce;
    std::copy(header.begin() + 4, header.end(), nonce.begin());
    Bytes sealed;
    ss2022_seal_append(ctx, nonce, sealed, body);
    // Comes after the body is sealed: it overwrites header, whose plain bytes supply both the
    // subkey's session id and the nonce.
    crypto::AesBlock::create(psk_)->encrypt(header, header);
    dgram.assign(header.begin(), header.end());
    dgram.insert(dgram.end(), sealed.begin(), sealed.end());
    return dgram;
  }
  const crypto::ChaChaKey chacha_key(psk_.data(), crypto::kChaChaKeyLen);
  dgram = ss2022_random(crypto::kXNonceLen);
  std::array<std::uint8_t, crypto::kXNonceLen> nonce;
  std::copy(dgram.begin(), dgram.end(), nonce.begin());
  // Here the ids are sealed together with the body instead of standing in a header of their own.
  Bytes plain(header.begin(), header.end());
  plain.insert(plain.end(), body.begin(), body.end());
  std::array<std::uint8_t, crypto::kAeadTagLen> tag;
  if (m.xchacha_rounds == 20) {
    crypto::xchacha20_poly1305_seal(chacha_key, nonce, plain, tag);
  } else {
    crypto::xchacha_poly1305_seal(m.xchacha_rounds, chacha_key, nonce, plain, tag);
  }
  // The nonce is already in dgram, so the result is nonce, ciphertext, tag, the layout that
  // open_2022_datagram takes apart.
  dgram.insert(dgram.end(), plain.begin(), plain.end());
  dgram.insert(dgram.end(), tag.begin(), tag.end());
  return dgram;
}

}  // namespace vexa::testing
