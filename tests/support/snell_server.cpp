/*
 * Plays the far end of a Snell tunnel for each accepted TCP connection and keeps a record of what
 * the client sent. The connection is wrapped in a chunk carrier that derives its keys from the
 * salts. A loop then parses a request header, logs it, and refuses it, relays it to a loopback TCP
 * target or turns the stream into a UDP conversation. Only a cleanly finished command 05 leads
 * back to another header. Tests read the request, frame and problem logs while connections may
 * still be running, and one stop flag shared by the connections ends their loops.
 */
#include "support/snell_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>

#if VEXA_TEST_SNELL_SODIUM_ARGON2
#include <sodium.h>
#else
#include <argon2.h>
#endif

#include "base/wire.hpp"
#include "crypto/aead.hpp"
#include "support/aead_carrier.hpp"
#include "support/blocking_carrier.hpp"
#include "support/loopback_server.hpp"
#include "support/socks_target.hpp"

namespace vexa::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kTagLen = 32;
// The largest value 14 bits hold, 16383; less the 7 bytes in front of a UDP answer's payload, that
// leaves 16376.
constexpr std::size_t kMaxChunk = 0x3FFF;
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kConnectReuse = 0x05;
constexpr std::uint8_t kUdp = 0x06;
constexpr std::uint8_t kReplyOk = 0x00;
constexpr std::uint8_t kReplyError = 0x02;
constexpr std::uint8_t kReplyUnknown = 0x01;
// An answer chunk's room for payload behind its version, address and port.
constexpr std::size_t kUdpAnswerRoom = kMaxChunk - 1 - 4 - 2;

// The commands a version carries; the others are still served when the
// server knows them, but noted.
struct SnellVersion {
  int version;
  crypto::AeadAlgorithm aead;
  std::array<std::uint8_t, 2> commands;  // 0 for none
};
constexpr std::array<SnellVersion, 3> kSnellVersions{{
    {1, crypto::AeadAlgorithm::ChaCha20Poly1305, {kConnect, 0}},
    {2, crypto::AeadAlgorithm::Aes128Gcm, {kConnectReuse, 0}},
    {3, crypto::AeadAlgorithm::Aes128Gcm, {kConnect, kUdp}},
}};

// Points into the constant table, so the result stays valid for the whole run; null for a version
// the table lacks.
const SnellVersion* find_version(int version) {
  const auto v = std::find_if(kSnellVersions.begin(), kSnellVersions.end(),
                              [&](const SnellVersion& s) { return s.version == version; });
  return v == kSnellVersions.end() ? nullptr : &*v;
}

bool carries(const SnellVersion& v, std::uint8_t command) {
  return std::find(v.commands.begin(), v.commands.end(), command) != v.commands.end();
}

// The family decides how many bytes are read from addr, 4 for AF_INET and 16 for AF_INET6, so the
// caller must have checked that many are there.
std::string ip_text(int family, const std::uint8_t* addr) {
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(family, addr, text, sizeof text);
  return text;
}

}  // namespace

std::vector<std::uint8_t> snell_key(std::string_view psk, base::ConstByteSpan salt, int version) {
  Bytes tag(kTagLen);
#if VEXA_TEST_SNELL_SODIUM_ARGON2
  // libsodium's Argon2id runs one lane, as Snell's does; its salt length is
  // fixed at Snell's. The memory limit is in bytes here (8 KiB).
  if (salt.size() != crypto_pwhash_SALTBYTES || ::sodium_init() < 0 ||
      crypto_pwhash(tag.data(), tag.size(), psk.data(), psk.size(), salt.data(), 3, 8192,
                    crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("test snell server: Argon2id failed");
#else
  // Three passes over 8 KiB in one lane; the memory argument counts KiB here, unlike the byte
  // count in the other branch. Both branches must give the same tag.
  if (argon2id_hash_raw(3, 8, 1, psk.data(), psk.size(), salt.data(), salt.size(), tag.data(), tag.size()) != ARGON2_OK)
    throw std::runtime_error("test snell server: Argon2id failed");
#endif
  // Argon2id mixes the requested output length into its result, so the full 32 bytes are derived
  // and then cut; asking for 16 directly would give a different key.
  if (version != 1) tag.resize(16);
  return tag;
}

SnellServer::SnellServer(SnellServerOptions options) : options_(std::move(options)) {
  // Checked before the server exists, because serve() dereferences the table lookup without a test
  // of its own.
  if (find_version(options_.version) == nullptr) throw std::invalid_argument("test snell server: unknown version");
  // The error reply states the message's length in a single byte.
  if (options_.error_message.size() > 255) throw std::invalid_argument("test snell server: error message too long");
  // Made last: a connection may call serve() as soon as the server runs, and by then the options
  // must have been accepted.
  server_ = std::make_unique<Server>([this](int fd) { serve(fd); });
}

SnellServer::~SnellServer() {
  // Raised before the server is torn down, so that relay loops still running see it and finish.
  stop_ = true;
  server_.reset();
}

std::uint16_t SnellServer::port() const { return server_->port(); }

// Counts in a copy of the log, so it includes refused requests but not headers that failed to
// parse, which are never logged.
std::size_t SnellServer::requests_on(std::size_t connection) const {
  const auto all = requests();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const SnellRequest& r) { return r.connection == connection; }));
}

void SnellServer::serve(int fd) {
  // The value before the increment is the connection's number, so the first is 0; the counter is
  // atomic, which keeps numbers distinct between connections served at once.
  const std::size_t connection = connections_++;
  const SnellVersion& v = *find_version(options_.version);
  // A response's last chunk and the end mark behind it are two writes: with
  // Nagle's rule the mark would wait for the client's delayed ACK, tens of
  // milliseconds on every reused stream.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto outer = accept_carrier(fd, nullptr, stop_);
  AeadCarrier c(
      *outer, kSaltLen,
      [this, &v](base::ConstByteSpan salt) {
        // Runs once the salt is known, since the key depends on it; the version entry captured by
        // reference lives in the constant table.
        return crypto::AeadContext::create(v.aead, snell_key(options_.psk, salt, v.version));
      },
      AeadCarrier::EmptyChunks::Marks);
  for (std::size_t index = 0; !stop_; ++index) {
    SnellRequest req;
    Bytes early;
    if (!read_request(c, connection, index, req, early)) break;
    const bool known = req.command == kConnect || req.command == kConnectReuse || req.command == kUdp;
    if (!carries(v, req.command)) {
      problem("request: command " + std::to_string(req.command) + " on version " + std::to_string(v.version));
    }
    // Logged before it is served, so a test can see a request still in progress; the slot lets the
    // final counts replace this entry later.
    const std::size_t slot = requests_.add(req);
    // A TCP command of another version is noted yet still relayed, while UDP outside version 3 is
    // refused: on version 2, command 01 is served and command 06 gets the byte 01.
    const bool unsupported = !known || (req.command == kUdp && !carries(v, kUdp));
    if (unsupported || options_.answer != SnellAnswer::Ok || req.command == kUdp) {
      if (unsupported || options_.answer != SnellAnswer::Ok) {
        answer_refusal(c, unsupported);
      } else {
        relay_udp(c, connection);
      }
      req.done = true;
      requests_.replace(slot, req);
      break;
    }
    // Another header is read only after a command 05 whose both ends finished with their marks;
    // anything else ends the connection.
    if (!relay_tcp(c, slot, req, std::move(early)) || req.command != kConnectReuse) break;
  }
  // Carrier faults surface here, after the loop, because read_request() and the relays see them
  // merely as the end of the stream. A wrong pre-shared key is reported this way.
  if (const auto e = c.error(); !e.empty()) problem(e);
}

bool SnellServer::read_request(AeadCarrier& c, std::size_t connection, std::size_t index, SnellRequest& req,
                               Bytes& early) {
  const auto chunk = c.read_chunk();
  if (!chunk) return false;  // the connection's end (or a fault the carrier names)
  if (chunk->empty()) return problem("request: an empty chunk where a header belongs"), false;
  const Bytes& h = *chunk;
  req.connection = connection;
  req.index = index;
  // The comma expression notes the problem and yields false, so a caller can record and leave in
  // one statement.
  auto cut = [&] { return problem("request: header cut at " + std::to_string(h.size()) + " bytes"), false; };
  if (h.size() < 3) return cut();
  if (h[0] != 0x01) return problem("request: first byte " + std::to_string(h[0])), false;
  req.command = h[1];
  std::size_t at = 3;
  if (h.size() < at + h[2]) return cut();
  req.client_id.assign(h.begin() + 3, h.begin() + 3 + h[2]);
  at += h[2];
  if (req.command == kConnect || req.command == kConnectReuse) {
    // The first test must come first, as the second reads the host length at h[at]. For 01 05 00
    // 09 6c 6f, at is 3 and the length 9, so 3 + 1 + 9 + 2 = 15 bytes are needed and 6 are there:
    // cut.
    if (h.size() < at + 1 || h.size() < at + 1 + h[at] + 2) return cut();
    const std::size_t host_len = h[at];
    req.host.assign(h.begin() + static_cast<std::ptrdiff_t>(at + 1),
                    h.begin() + static_cast<std::ptrdiff_t>(at + 1 + host_len));
    at += 1 + host_len;
    req.port = base::wire::load_be16(base::ConstByteSpan(h).subspan(at));
    at += 2;
  }
  req.header.assign(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(at));
  // Whatever follows the port in the same chunk is already request data; relay_tcp() sends it to
  // the target ahead of later chunks.
  early.assign(h.begin() + static_cast<std::ptrdiff_t>(at), h.end());
  req.header_alone = early.empty();
  return true;
}

void SnellServer::answer_refusal(AeadCarrier& c, bool unsupported) {
  Bytes out;
  // A command that cannot be served gets the unsupported reply even when an error is configured.
  // Otherwise code 7 with "abc" goes out as 02 07 03 61 62 63.
  if (unsupported || options_.answer == SnellAnswer::Unsupported) {
    out = {kReplyUnknown};
  } else {
    out = {kReplyError, options_.error_code, static_cast<std::uint8_t>(options_.error_message.size())};
    out.insert(out.end(), options_.error_message.begin(), options_.error_message.end());
  }
  if (!c.write(out.data(), out.size())) return;
  // Closing with the client's bytes unread would reset the connection and
  // could lose the answer: wait for the client to go first.
  ::shutdown(c.fd(), SHUT_WR);
  std::uint8_t buf[4096];
  // A read of 0 can be an empty chunk as well as the end, so the wait goes on while there is data
  // or a mark to take; the bytes are dropped.
  while (c.read_some(buf, sizeof buf) > 0 || c.take_empty_mark()) {
  }
}

// Takes the request by value and fills in the counts locally; the log entry is replaced once,
// after both directions have ended.
bool SnellServer::relay_tcp(AeadCarrier& c, std::size_t slot, SnellRequest req, Bytes early) {
  socklen_t len = 0;
  const auto sa = loopback_address({3, req.host, req.port}, len);
  if (!sa) return problem("target not on loopback: " + req.host), false;
  const int target = ::socket(sa->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(target, reinterpret_cast<const sockaddr*>(&*sa), len) != 0) {
    ::close(target);
    return problem("target refused: " + req.host + ":" + std::to_string(req.port)), false;
  }
  bool reply_due = true;
  // Puts the 00 reply in front of whatever is sent first: with the reply due, "hello" leaves as
  // six bytes, and a call with no data sends the 00 alone.
  auto to_client = [&](const std::uint8_t* data, std::size_t n) {
    if (!reply_due) return c.write(data, n);
    reply_due = false;
    Bytes out{kReplyOk};
    out.insert(out.end(), data, data + n);
    return c.write(out.data(), out.size());
  };
  // With reply_with_data nothing is sent yet and the reply stays due; otherwise the bare 00 goes
  // out before any target data is read.
  bool ok = options_.reply_with_data || to_client(nullptr, 0);
  write_all(target, std::string(early.begin(), early.end()));
  req.bytes_in += early.size();

  bool client_open = true;
  bool target_open = true;
  bool client_left = false;  // ended without the end-of-request mark
  std::uint8_t buf[16384];
  auto from_client = [&] {
    const std::size_t n = c.read_some(buf, sizeof buf);
    if (n > 0) {
      write_all(target, std::string(reinterpret_cast<char*>(buf), n));
      req.bytes_in += n;
      return;
    }
    // Distinguishes the two meanings of a 0-byte read. After a mark the connection stays usable
    // for another header; without one the client has gone. Either way the target is told there is
    // no more data.
    if (c.take_empty_mark()) {
      req.client_end_mark = true;
      if (req.command != kConnectReuse) problem("request: an empty chunk under command " + std::to_string(req.command));
    } else {
      client_left = true;
    }
    client_open = false;
    ::shutdown(target, SHUT_WR);
  };
  // What the target sends goes back in reads of up to four chunks, sealed
  // into one write: with TCP_NODELAY (for the end mark) a write per chunk
  // would reach the client as a segment per chunk.
  std::vector<std::uint8_t> down(4 * kMaxChunk);
  while (ok && !stop_ && (client_open || target_open)) {
    // A side that has ended is left out of the wait: its socket would stay readable and the loop
    // would spin.
    const Readable ready = wait_readable(client_open ? &c : nullptr, target_open ? target : -1);
    if (ready.other) {
      const auto n = ::recv(target, down.data(), down.size(), 0);
      if (n > 0) {
        ok = to_client(down.data(), static_cast<std::size_t>(n));
        req.bytes_out += static_cast<std::size_t>(n);
      } else {
        target_open = false;
        // A target that closes without sending anything would otherwise leave the client with no
        // reply at all when reply_with_data is set.
        if (reply_due) ok = to_client(nullptr, 0);
        if (req.command == kConnectReuse) {
          // The mark ends this response while keeping the connection open, so it goes out only
          // after the writes before it succeeded.
          ok = ok && c.write_empty_chunk();
        } else {
          ::shutdown(c.fd(), SHUT_WR);
        }
      }
    }
    if (ready.carrier) from_client();
  }
  ::close(target);
  req.done = true;
  requests_.replace(slot, req);
  // Both ends must have closed in order; a failed write, a departed client or a stop in mid-relay
  // leaves the stream unfit for a next header.
  return ok && !client_left && !client_open && !target_open;
}

void SnellServer::relay_udp(AeadCarrier& c, std::size_t connection) {
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local);
  bool reply_due = options_.reply_with_data;
  bool ok = reply_due || c.write(&kReplyOk, 1);

  // Returns false only when the stream gives no further chunk. A malformed or undeliverable frame
  // is noted and skipped with true, so the conversation goes on.
  auto take_frame = [&] {
    const auto chunk = c.read_chunk();
    if (!chunk) return false;
    const Bytes& f = *chunk;
    if (f.empty()) return problem("udp: an empty chunk"), true;
    auto cut = [&] { return problem("udp frame cut at " + std::to_string(f.size()) + " bytes"), true; };
    if (f[0] != 0x01) return problem("udp frame: command " + std::to_string(f[0])), true;
    if (f.size() < 2) return cut();
    SnellUdpFrame frame{connection, 3, {}, 0, 0};
    std::size_t at = 2;
    // A zero name length announces an address: the next byte is its kind and the address starts at
    // offset 3. Otherwise the name starts at offset 2.
    if (f[1] == 0) {
      if (f.size() < 3) return cut();
      frame.host_kind = f[2];
      const std::size_t n = f[2] == 4 ? 4 : f[2] == 6 ? 16 : 0;
      if (n == 0) return problem("udp frame: address kind " + std::to_string(f[2])), true;
      if (f.size() < 3 + n) return cut();
      frame.host = ip_text(n == 4 ? AF_INET : AF_INET6, f.data() + 3);
      at = 3 + n;
    } else {
      if (f.size() < at + f[1]) return cut();
      frame.host.assign(f.begin() + 2, f.begin() + 2 + f[1]);
      at += f[1];
    }
    if (f.size() < at + 2) return cut();
    frame.port = base::wire::load_be16(base::ConstByteSpan(f).subspan(at));
    at += 2;
    frame.payload = f.size() - at;
    // Logged before the destination is checked, so a frame for ::1 appears in the log even though
    // it is not sent.
    udp_frames_.add(frame);
    socklen_t len = 0;
    const auto sa = loopback_address({3, frame.host, frame.port}, len);
    // The conversation's socket is IPv4, so an IPv6 loopback destination is refused as well.
    if (!sa || sa->ss_family != AF_INET) return problem("udp destination not on IPv4 loopback: " + frame.host), true;
    ::sendto(udp, f.data() + at, f.size() - at, 0, reinterpret_cast<const sockaddr*>(&*sa), len);
    return true;
  };

  // Larger than any UDP payload over IPv4 (65507 bytes), so no answer is truncated on receipt.
  std::vector<std::uint8_t> buf(65536);
  while (ok && !stop_) {
    const Readable ready = wait_readable(&c, udp);
    if (ready.other) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const auto r = ::recvfrom(udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      const std::size_t n = r > 0 ? static_cast<std::size_t>(r) : 0;
      // Each answer is one chunk, so one that does not fit goes as several.
      std::size_t at = 0;
      // The body runs at least once, so an empty datagram still produces an answer. One of 20000
      // bytes becomes pieces of 16376 and 3624, or 16375 and 3625 when the reply byte takes room
      // in the first.
      do {
        const std::size_t lead = reply_due ? 1 : 0;
        const std::size_t piece = std::min(n - at, kUdpAnswerRoom - lead);
        Bytes out(lead + 7 + piece);
        if (lead != 0) out[0] = kReplyOk;
        out[lead] = 4;
        // The address is already in network order and is copied as it stands; the port is brought
        // to host order because store_be16 does the swap itself.
        std::memcpy(&out[lead + 1], &from.sin_addr, 4);
        base::wire::store_be16(base::ByteSpan(out).subspan(lead + 5), ntohs(from.sin_port));
        std::copy_n(buf.begin() + static_cast<std::ptrdiff_t>(at), piece,
                    out.begin() + static_cast<std::ptrdiff_t>(lead + 7));
        ok = c.write(out.data(), out.size());
        reply_due = false;
        at += piece;
      } while (ok && at < n);
    }
    if (ready.carrier && !take_frame()) break;
  }
  ::close(udp);
}

}  // namespace vexa::testing
