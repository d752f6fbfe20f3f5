/*
 * Plays the server side of a session for the connections it accepts, and relays their streams to
 * loopback targets. serve checks the prologue, adds a log entry and hands the carrier to a
 * Session, whose run loop takes turns between frames from the client and bytes from the targets.
 * Client payload gathers in a stream's `in` until an address can be read off its front, then goes
 * to the socket opened for it; answers return as kPush frames. The logs are shared with the test's
 * thread under mutex_, while streams belong to their session. The tap below relays raw bytes and
 * measures records on a copy.
 */
#include "support/anytls_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "base/wire.hpp"
#include "crypto/digest.hpp"
#include "crypto/hash.hpp"
#include "support/blocking_carrier.hpp"
#include "support/socks_target.hpp"

namespace vexa::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;

enum Command : std::uint8_t {
  kWaste = 0,
  kSyn = 1,
  kPush = 2,
  kFin = 3,
  kSettings = 4,
  kAlert = 5,
  kUpdatePaddingScheme = 6,
  kSynAck = 7,
  kHeartRequest = 8,
  kHeartResponse = 9,
  kServerSettings = 10,
};

// One command byte, four of stream id and two of length: 1 + 4 + 2 = 7.
constexpr std::size_t kFrameHeader = 7;
constexpr std::size_t kMaxPayload = 0xFFFF;
constexpr std::string_view kUotMarker = "sp.v2.udp-over-tcp.arpa";

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The payload of a compact address's type: its SOCKS5 type and how many
// bytes follow the type before the port (0 for a name: its length byte
// says).
std::optional<std::uint8_t> socks_type_of_compact(std::uint8_t compact) {
  // Indexed by the compact type: 0 gives 1 (IPv4), 1 gives 4 (IPv6), 2 gives 3 (a name).
  static constexpr std::array<std::uint8_t, 3> kTypes{1, 4, 3};
  if (compact >= kTypes.size()) return std::nullopt;
  return kTypes[compact];
}

}  // namespace

// Lives on serve's stack for one connection. Its own fields need no lock; the server's logs do.
struct AnyTlsServer::Session {
  struct Stream {
    // Client bytes not passed on yet; an address or packet cut short waits here for the next
    // kPush.
    Bytes in;
    bool named = false;
    bool udp = false;
    bool udp_request = false;
    // Stays -1 until the target is named; run and the closing code skip it until then.
    int fd = -1;
  };

  AnyTlsServer& server;
  BlockingCarrier& c;
  // A position rather than a reference, since sessions_ may reallocate when another connection is
  // added.
  std::size_t index;
  std::map<std::uint32_t, Stream> streams;
  bool replied = false;
  bool alerted = false;

  // Closes the sockets of streams still open when the session ends. end_stream erases what it
  // closes, so no socket is closed twice.
  ~Session() {
    for (auto& [id, s] : streams) {
      if (s.fd >= 0) ::close(s.fd);
    }
  }

  // The loop body runs before the test, so an empty payload still sends one bare header. A longer
  // one is split: 70000 bytes go out as frames of 65535 and 4465.
  bool send(std::uint8_t command, std::uint32_t id, base::ConstByteSpan payload) {
    do {
      const std::size_t n = std::min(payload.size(), kMaxPayload);
      Bytes frame(kFrameHeader);
      frame[0] = command;
      base::wire::store_be32(base::ByteSpan(frame).subspan(1), id);
      base::wire::store_be16(base::ByteSpan(frame).subspan(5), static_cast<std::uint16_t>(n));
      frame.insert(frame.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
      if (!c.write(frame.data(), frame.size())) return false;
      payload = payload.subspan(n);
    } while (!payload.empty());
    return true;
  }

  // Erasing the entry invalidates references to the stream, so callers must return without
  // touching theirs. An unknown id is ignored.
  void end_stream(std::uint32_t id, bool tell_client) {
    const auto it = streams.find(id);
    if (it == streams.end()) return;
    if (it->second.fd >= 0) ::close(it->second.fd);
    streams.erase(it);
    if (tell_client) send(kFin, id, {});
  }

  // Takes the mutex itself, so it must not be called with the mutex held.
  void record_target(std::uint32_t id, const SocksTarget& t) {
    std::lock_guard lock(server.mutex_);
    server.targets_.push_back({index, id, t.atyp, t.host, t.port});
  }

  // Feeds a stream's bytes on: first its target, then its data.
  void take(std::uint32_t id) {
    Stream& s = streams[id];
    if (!s.named) {
      SocksTarget t;
      // No value means an unknown address type, 0 an address still incomplete, otherwise the
      // number of bytes it took.
      const auto n = socks_target(s.in, t);
      if (!n) return server.problem("stream " + std::to_string(id) + ": unknown address type"), end_stream(id, true);
      if (*n == 0) return;
      // Bytes behind the address in the same frame are already data and are handled further down
      // in this call.
      s.in.erase(s.in.begin(), s.in.begin() + static_cast<std::ptrdiff_t>(*n));
      s.named = true;
      record_target(id, t);
      if (t.host == kUotMarker) {
        s.udp = true;
        s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the kernel picks a free one.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
      } else {
        socklen_t len = 0;
        const auto sa = loopback_address(t, len);
        if (!sa) return server.problem("target not on loopback: " + t.host), end_stream(id, true);
        // Stored in the stream before connecting, so that end_stream closes it when the connect
        // fails.
        s.fd = ::socket(sa->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&*sa), len) != 0) {
          server.problem("target refused: " + t.host + ":" + std::to_string(t.port));
          return end_stream(id, true);
        }
      }
    }
    if (!s.udp) {
      if (!s.in.empty()) write_all(s.fd, text_of(s.in));
      s.in.clear();
      return;
    }
    take_packets(id, s);
  }

  void take_packets(std::uint32_t id, Stream& s) {
    if (!s.udp_request) {
      SocksTarget t;
      if (s.in.empty()) return;
      // The address starts after the one-byte connect flag, which is why an empty buffer has to
      // return first.
      const auto n = socks_target(base::ConstByteSpan(s.in).subspan(1), t);
      if (!n) return server.problem("uot request: unknown address type"), end_stream(id, true);
      if (*n == 0) return;
      // A nonzero flag is noted but does not end the stream; packets are still read with an
      // address in front.
      if (s.in[0] != 0) server.problem("uot request: connect flag " + std::to_string(s.in[0]));
      record_target(id, t);
      s.in.erase(s.in.begin(), s.in.begin() + 1 + static_cast<std::ptrdiff_t>(*n));
      s.udp_request = true;
    }
    // One frame may carry several packets or part of one, so whole packets are taken off and a
    // remainder is kept.
    while (!s.in.empty()) {
      const auto type = socks_type_of_compact(s.in[0]);
      if (!type) return server.problem("uot packet: unknown compact type"), end_stream(id, true);
      // The two address forms differ in the type byte alone, so a copy with that byte swapped
      // suits the SOCKS5 parser, and the length it gives holds for `in` as well.
      Bytes socks(s.in.begin(), s.in.end());
      socks[0] = *type;
      SocksTarget t;
      const auto n = socks_target(socks, t);
      if (!n || *n == 0 || s.in.size() < *n + 2) return;
      const std::size_t len = base::wire::load_be16(base::ConstByteSpan(s.in).subspan(*n));
      // An IPv4 address takes 1 + 4 + 2 = 7 bytes, so with a payload of 100 the packet is complete
      // at 7 + 2 + 100 = 109 bytes.
      if (s.in.size() < *n + 2 + len) return;
      {
        std::lock_guard lock(server.mutex_);
        // Logged before the destination is checked, so a packet refused below is listed too.
        server.udp_packets_.push_back({t.host, t.port, len});
      }
      socklen_t sa_len = 0;
      const auto sa = loopback_address(t, sa_len);
      if (!sa || sa->ss_family != AF_INET) {
        server.problem("uot destination not on IPv4 loopback: " + t.host);
      } else {
        ::sendto(s.fd, s.in.data() + *n + 2, len, 0, reinterpret_cast<const sockaddr*>(&*sa), sa_len);
      }
      // Taken off whether it was sent or refused, so the loop moves on to the next packet.
      s.in.erase(s.in.begin(), s.in.begin() + static_cast<std::ptrdiff_t>(*n + 2 + len));
    }
  }

  void answer_settings() {
    const auto& o = server.options_;
    if (o.server_version) send(kServerSettings, 0, base::text_bytes("v=" + std::to_string(*o.server_version)));
    if (!o.padding_update.empty()) send(kUpdatePaddingScheme, 0, base::text_bytes(o.padding_update));
    if (o.heart_request) send(kHeartRequest, 0, {});
  }

  // One frame from the client; false when the session ends.
  bool read_frame() {
    std::uint8_t h[kFrameHeader];
    // An end here counts as the session's normal end; an end inside a payload is reported as a
    // problem.
    if (!c.read_exact(h, sizeof h)) return false;
    const std::uint8_t command = h[0];
    const std::uint32_t id = base::wire::load_be32(base::ConstByteSpan(h).subspan(1));
    Bytes payload(base::wire::load_be16(base::ConstByteSpan(h).subspan(5)));
    if (!payload.empty() && !c.read_exact(payload.data(), payload.size())) {
      server.problem("frame cut in its payload");
      return false;
    }
    {
      // The lock must be released before the switch, whose handlers lock the same mutex again.
      // `log` is valid only while it is held.
      std::lock_guard lock(server.mutex_);
      auto& log = server.sessions_[index];
      log.frames.push_back({command, id, payload.size()});
      if (command == kSettings) log.settings = text_of(payload);
    }
    const auto& o = server.options_;
    switch (command) {
      case kSettings: answer_settings(); break;
      case kSyn:
        // Creates the entry, which kPush requires; a repeated id keeps the stream it has.
        streams[id];
        if (!o.refuse_text.empty()) {
          send(kSynAck, id, base::text_bytes(o.refuse_text));
        } else if (o.synack) {
          send(kSynAck, id, {});
        }
        if (!o.alert.empty() && !alerted) {
          alerted = true;
          send(kAlert, 0, base::text_bytes(o.alert));
          return false;
        }
        break;
      case kPush:
        // Data for a stream that was never opened or has already ended is dropped; without this
        // test the lookup would create a new stream.
        if (streams.contains(id)) {
          streams[id].in.insert(streams[id].in.end(), payload.begin(), payload.end());
          take(id);
        }
        break;
      // The client ended the stream itself, so no kFin goes back.
      case kFin: end_stream(id, false); break;
      default: break;
    }
    return true;
  }

  // Bytes from a stream's target; false when the session ends.
  bool from_target(std::uint32_t id) {
    Stream& s = streams[id];
    // Holds the largest IPv4 datagram (65507 bytes), which with its 9 header bytes still fits one
    // frame.
    std::uint8_t buf[65536];
    if (s.udp) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const auto n = ::recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) return true;
      // Type, address, port and length. The type byte stays 0, the compact form of IPv4.
      Bytes packet(1 + 4 + 2 + 2);
      // Already in network order, so it is copied as it is.
      std::memcpy(&packet[1], &from.sin_addr, 4);
      base::wire::store_be16(base::ByteSpan(packet).subspan(5), ntohs(from.sin_port));
      base::wire::store_be16(base::ByteSpan(packet).subspan(7), static_cast<std::uint16_t>(n));
      packet.insert(packet.end(), buf, buf + n);
      return send(kPush, id, packet);
    }
    const auto n = ::recv(s.fd, buf, sizeof buf, 0);
    // The end of a target, or an error on it, ends its stream but not the session.
    if (n <= 0) {
      end_stream(id, true);
      return true;
    }
    if (!send(kPush, id, base::ConstByteSpan(buf, static_cast<std::size_t>(n)))) return false;
    if (server.options_.close_after_first_reply && !replied) return replied = true, false;
    return true;
  }

  void run() {
    while (!server.stop_) {
      // Bytes the TLS layer has already decrypted do not show in a poll, so they are used up
      // before waiting on the sockets.
      if (c.buffered()) {
        if (!read_frame()) return;
        continue;
      }
      std::vector<pollfd> fds{{c.fd(), POLLIN, 0}};
      // Runs parallel to fds, shifted by one for the carrier: ids[i] belongs to fds[i + 1].
      std::vector<std::uint32_t> ids;
      for (const auto& [id, s] : streams) {
        if (s.fd < 0) continue;
        fds.push_back({s.fd, POLLIN, 0});
        ids.push_back(id);
      }
      // The wait is capped at 100 ms so that stop_ is looked at regularly.
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents != 0 && !read_frame()) return;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        // The frame just read may have ended this stream, and from_target would create it anew, so
        // its presence is checked again.
        if (fds[i + 1].revents != 0 && streams.contains(ids[i]) && !from_target(ids[i])) return;
      }
    }
  }
};

AnyTlsServer::AnyTlsServer(AnyTlsServerOptions options) : options_(std::move(options)) {
  if (!options_.cert.empty()) tls_ctx_ = tls_server_context(options_.cert, options_.key);
  // Made last, so that the options and TLS context are in place before a connection reaches serve.
  server_ = std::make_unique<Server>([this](int fd) { serve(fd); });
}

AnyTlsServer::~AnyTlsServer() {
  // Raised before the server is dropped, so that the session loops and carrier reads see it and
  // return.
  stop_ = true;
  server_.reset();
}

std::vector<AnyTlsSessionLog> AnyTlsServer::sessions() const {
  // Getters copy under the lock, as sessions may still be adding entries.
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::vector<AnyTlsTarget> AnyTlsServer::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

std::vector<AnyTlsUdpPacket> AnyTlsServer::udp_packets() const {
  std::lock_guard lock(mutex_);
  return udp_packets_;
}

std::vector<std::string> AnyTlsServer::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

void AnyTlsServer::problem(std::string text) {
  std::lock_guard lock(mutex_);
  problems_.push_back(std::move(text));
}

void AnyTlsServer::serve(int fd) {
  auto c = accept_carrier(fd, tls_ctx_, stop_);
  if (!c) return problem("tls handshake failed");
  // 32 bytes of digest and two of padding length.
  std::uint8_t head[34];
  if (!c->read_exact(head, sizeof head)) return problem("prologue cut");
  std::uint8_t digest[32];
  crypto::hash(crypto::Digest::Sha256, base::text_bytes(options_.password), digest);
  Bytes padding(base::wire::load_be16(base::ConstByteSpan(head).subspan(32)));
  if (!padding.empty() && !c->read_exact(padding.data(), padding.size())) return problem("prologue cut in its padding");
  AnyTlsSessionLog log;
  log.prologue_ok = std::equal(digest, digest + 32, head);
  log.prologue_padding = padding.size();
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    index = sessions_.size();
    // Added before the password verdict, so a refused connection is logged too, with prologue_ok
    // false.
    sessions_.push_back(log);
  }
  if (!log.prologue_ok) return problem("prologue: wrong password");
  if (std::any_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b != 0; }))
    problem("prologue: padding not zero");
  Session session{*this, *c, index, {}};
  session.run();
}

TlsRecordTap::TlsRecordTap(std::uint16_t upstream) : upstream_(upstream) {
  server_ = std::make_unique<Server>([this](int fd) { forward(fd); });
}

TlsRecordTap::~TlsRecordTap() {
  stop_ = true;
  server_.reset();
}

std::vector<std::vector<TlsRecordTap::Record>> TlsRecordTap::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// This thread carries client bytes upstream while `back` carries the answers, so neither direction
// holds up the other.
void TlsRecordTap::forward(int client) {
  const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(upstream_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return (void)::close(up);
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    index = connections_.size();
    connections_.emplace_back();
  }
  // The answers go straight back; the client's bytes are cut into records
  // on the way.
  std::thread back([&] {
    char buf[16384];
    for (;;) {
      const auto n = ::recv(up, buf, sizeof buf, 0);
      if (n <= 0) break;
      write_all(client, std::string(buf, static_cast<std::size_t>(n)));
    }
    ::shutdown(client, SHUT_RDWR);
  });
  // Makes recv return every 200 ms, so that the loop looks at stop_.
  timeval tv{0, 200 * 1000};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string pending;
  char buf[16384];
  while (!stop_) {
    const auto n = ::recv(client, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    write_all(up, std::string(buf, static_cast<std::size_t>(n)));
    // A record header is a type byte, two version bytes and a two-byte length. With a length of
    // 256, the record is logged and removed once 261 bytes are pending.
    while (pending.size() >= 5) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(pending.data());
      const std::size_t len = base::wire::load_be16(base::ConstByteSpan(p + 3, 2));
      if (pending.size() < 5 + len) break;
      {
        std::lock_guard lock(mutex_);
        connections_[index].push_back({p[0], len});
      }
      pending.erase(0, 5 + len);
    }
  }
  ::shutdown(up, SHUT_RDWR);
  // The shutdown above wakes the thread's recv. Closing `up` must wait for the join, or its number
  // could be reused while the thread still reads it.
  back.join();
  ::close(up);
}

}  // namespace vexa::testing
