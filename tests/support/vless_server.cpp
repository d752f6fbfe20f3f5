/*
 * Listens on a loopback port that the kernel picks, serves accepted connections as VLESS requests
 * and records what it saw for a test to read back. serve() drives a connection: it sets up a plain
 * or TLS channel, parses the request header, chooses a source and a sink (framed when the flow is
 * Vision) and relays to a TCP target or over a UDP socket. One thread carries the client's bytes
 * out while a second carries replies back, so the TLS engine, the filter and the session records
 * are guarded by mutexes. Sockets in use are listed in open_fds_, which lets the destructor shut
 * them down and wake blocked workers before it joins them.
 */
#include "support/vless_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string_view>

#include "base/wire.hpp"
#include "support/vision_rules.hpp"
#include "tls/handshake/server_config.hpp"
#include "tls/handshake/server_connection.hpp"
#include "tls/keys/provider.hpp"
#include "tls/record/transport.hpp"
#include "tls/verify/pem.hpp"
#include "tls/verify/verifier.hpp"

namespace vexa::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;
using UserIdBytes = std::array<std::uint8_t, 16>;

constexpr std::string_view kVisionFlow = "xtls-rprx-vision";
// The command of a Vision frame tells what follows it: another frame, unframed bytes still inside
// TLS, or bytes straight on the socket.
constexpr std::uint8_t kContinue = 0;
constexpr std::uint8_t kEnd = 1;
constexpr std::uint8_t kDirect = 2;
// One byte of type, two of version and two of body length.
constexpr std::size_t kRecordHeader = 5;

// Loops because recv may return fewer bytes than asked for. An orderly end and an error both give
// false, and `out` may then be partly filled.
bool fd_read_exact(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const auto r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool fd_send_all(int fd, base::ConstByteSpan data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the whole test process.
    const auto r = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (r <= 0) return false;
    off += static_cast<std::size_t>(r);
  }
  return true;
}

// A file that cannot be opened yields an empty string, so the failure shows only when the caller
// parses the text.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Something to read the client's stream from; 0 is its end (or a failure
// already reported).
class Source {
 public:
  virtual ~Source() = default;
  virtual std::size_t read(base::ByteSpan into) = 0;
  // The socket to copy from as it is, once nothing of the stream is left
  // above it (Vision after the client's Direct); else -1.
  virtual int raw_fd() { return -1; }

  // Fills `into` whole or returns false, in which case the bytes read so far are lost to the
  // caller. An empty span succeeds without a read, so fields of length zero can go through here
  // too.
  bool read_exact(base::ByteSpan into) {
    for (std::size_t got = 0; got < into.size();) {
      const std::size_t n = read(into.subspan(got));
      if (n == 0) return false;
      got += n;
    }
    return true;
  }
};

// Something to write the client's stream to.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool write(base::ConstByteSpan data) = 0;
  virtual void close_write() = 0;
  // The socket to copy to as it is, everything written before it sent
  // (Vision after the server's Direct); else -1.
  virtual int raw_fd() { return -1; }
};

// Copies `from` to `to` through a pipe, never through this process, until
// `from` ends or either side fails; `copied` hears each count.
void splice_until_end(int from, int to, const std::function<void(std::size_t)>& copied) {
  // splice needs a pipe at one end, so two sockets can be joined only by way of one.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  for (;;) {
    const auto in = ::splice(from, nullptr, pipe_fds[1], nullptr, 1 << 16, SPLICE_F_MOVE);
    if (in <= 0) break;
    // The pipe is emptied before it is filled again. A batch that reaches `to` only in part ends
    // the copy and is not counted.
    auto left = in;
    while (left > 0) {
      const auto out = ::splice(pipe_fds[0], nullptr, to, nullptr, static_cast<std::size_t>(left), SPLICE_F_MOVE);
      if (out <= 0) break;
      left -= out;
    }
    if (left > 0) break;
    copied(static_cast<std::size_t>(in));
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// The byte stream under VLESS: TCP, or TLS over it.
class Channel : public Source, public Sink {
 public:
  // Bytes already taken from the socket and not read yet.
  virtual std::size_t buffered() const = 0;
  // Reads only what is buffered, never the socket.
  virtual std::size_t read_buffered(base::ByteSpan into) = 0;
  // The socket itself, below any TLS: the raw copy of Vision.
  virtual int fd() const = 0;
  virtual bool write_raw(base::ConstByteSpan data) = 0;
};

// No layer sits above the socket, so nothing is buffered here and a raw write equals a write.
// raw_fd() keeps its -1, which sends a relay over plain TCP through the buffer loop and not
// through splice.
class TcpChannel final : public Channel {
 public:
  explicit TcpChannel(int fd) : fd_(fd) {}
  std::size_t read(base::ByteSpan into) override {
    const auto r = ::recv(fd_, into.data(), into.size(), 0);
    return r > 0 ? static_cast<std::size_t>(r) : 0;
  }
  bool write(base::ConstByteSpan data) override { return fd_send_all(fd_, data); }
  void close_write() override { ::shutdown(fd_, SHUT_WR); }
  std::size_t buffered() const override { return 0; }
  std::size_t read_buffered(base::ByteSpan) override { return 0; }
  int fd() const override { return fd_; }
  bool write_raw(base::ConstByteSpan data) override { return fd_send_all(fd_, data); }

 private:
  int fd_;
};

// Collects what the engine has to send.
class CollectWriter final : public tls::record::TransportWriter {
 public:
  // Takes the slices in full and in order, so the engine sees no short write. Gathering them in
  // memory lets the callers release the engine mutex before they block on the socket.
  tls::record::IoResult write_vectored(std::span<const base::ConstByteSpan> slices) override {
    std::size_t n = 0;
    for (const auto& s : slices) {
      out.insert(out.end(), s.begin(), s.end());
      n += s.size();
    }
    return n;
  }
  Bytes out;
};

// The own TLS server engine over a blocking socket. Records are read from
// the socket one at a time, so what follows the last record the engine was
// given is still on the socket. Lock order: send, then engine.
class TlsChannel final : public Channel {
 public:
  TlsChannel(int fd, tls::handshake::ServerConnection conn) : fd_(fd), conn_(std::move(conn)) {}

  // The handshake through to traffic keys; the failure's text, or empty.
  std::string handshake() {
    // Sends what the engine has queued before waiting for the client's next record; the other way
    // round, both ends could wait for each other.
    while (true) {
      if (!flush()) return "handshake: send failed";
      {
        std::lock_guard lock(engine_mutex_);
        if (!conn_.is_handshaking()) break;
      }
      if (!pull_record()) return error_.empty() ? "handshake: client ended the stream" : error_;
    }
    return flush() ? std::string() : "handshake: send failed";
  }

  std::size_t read(base::ByteSpan into) override {
    // Callers take 0 for the end of the stream, so an empty span must not go on to wait for a
    // record.
    if (into.empty()) return 0;
    // A record can carry no application data, a key update for one, so records are pulled until
    // some plaintext is queued or the stream ends.
    while (plain_.size() == plain_at_) {
      if (!pull_record()) return 0;
    }
    return read_buffered(into);
  }
  std::size_t read_buffered(base::ByteSpan into) override {
    const std::size_t n = std::min(into.size(), plain_.size() - plain_at_);
    std::memcpy(into.data(), plain_.data() + plain_at_, n);
    plain_at_ += n;
    // Once the queue is read out it starts again at zero, which keeps the consumed front from
    // growing for the life of the connection.
    if (plain_at_ == plain_.size()) {
      plain_.clear();
      plain_at_ = 0;
    }
    return n;
  }
  std::size_t buffered() const override { return plain_.size() - plain_at_; }

  bool write(base::ConstByteSpan data) override {
    // Held over the whole loop, so that records of another sender cannot land between the parts of
    // one write.
    std::lock_guard send(send_mutex_);
    do {
      CollectWriter wire;
      {
        std::lock_guard lock(engine_mutex_);
        // The engine may take only part of `data`. The rest goes round again after the queued
        // records have been sent.
        const std::size_t n = conn_.write(data);
        data = data.subspan(n);
        drain(wire);
      }
      // An engine that takes nothing and has nothing to send is done.
      if (wire.out.empty() && !data.empty()) return false;
      if (!fd_send_all(fd_, wire.out)) return false;
    } while (!data.empty());
    return true;
  }
  // After the engine's queued records, the bytes as they are.
  bool write_raw(base::ConstByteSpan data) override {
    // With empty `data` this is a plain flush, which VisionSink::raw_fd() needs before it hands
    // out the socket.
    std::lock_guard send(send_mutex_);
    CollectWriter wire;
    {
      std::lock_guard lock(engine_mutex_);
      drain(wire);
    }
    return fd_send_all(fd_, wire.out) && fd_send_all(fd_, data);
  }
  void close_write() override {
    {
      std::lock_guard send(send_mutex_);
      CollectWriter wire;
      {
        std::lock_guard lock(engine_mutex_);
        // The close_notify has to be on the wire before the shutdown below, since nothing can be
        // sent after that.
        conn_.send_close_notify();
        drain(wire);
      }
      fd_send_all(fd_, wire.out);
    }
    ::shutdown(fd_, SHUT_WR);
  }
  int fd() const override { return fd_; }
  const std::string& error() const { return error_; }

 private:
  // Moves the engine's queued records into `wire`. The caller must hold the engine mutex, and the
  // send mutex too, so that the records reach the socket in the order they were taken.
  void drain(CollectWriter& wire) {
    while (conn_.wants_write()) {
      if (!conn_.write_tls(wire)) break;
    }
  }
  bool flush() {
    std::lock_guard send(send_mutex_);
    CollectWriter wire;
    {
      std::lock_guard lock(engine_mutex_);
      drain(wire);
    }
    return fd_send_all(fd_, wire.out);
  }

  // One record from the socket into the engine, its plaintext queued.
  bool pull_record() {
    Bytes record(kRecordHeader);
    if (!fd_read_exact(fd_, record.data(), kRecordHeader)) return false;
    // The length is in bytes 3 and 4 of the header: 17 03 03 00 20 announces a body of 32 bytes.
    // Reading exactly that much leaves later bytes on the socket, where the raw copy of Vision
    // will look for them.
    const std::size_t body = base::wire::load_be16(base::ConstByteSpan(record).subspan(3));
    record.resize(kRecordHeader + body);
    if (!fd_read_exact(fd_, record.data() + kRecordHeader, body)) {
      error_ = "stream ended inside a TLS record";
      return false;
    }
    bool peer_closed = false;
    bool answer = false;
    {
      std::lock_guard lock(engine_mutex_);
      // The engine may offer less space than a record needs, so the record is fed in pieces and
      // processed after each of them.
      for (std::size_t at = 0; at < record.size();) {
        auto space = conn_.read_space();
        if (!space || space->empty()) return false;  // after close_notify
        const std::size_t n = std::min(space->size(), record.size() - at);
        std::memcpy(space->data(), record.data() + at, n);
        conn_.commit_read(n);
        at += n;
        auto status = conn_.process_new_packets();
        if (!status) {
          error_ = "TLS: " + status.error().message();
          // Leaves the loop but not the function, so that an alert queued by the engine can still
          // be sent below.
          break;
        }
        peer_closed = status->peer_closed;
      }
      auto reader = conn_.reader();
      for (auto fill = reader.fill(); !fill.empty(); fill = reader.fill()) {
        plain_.insert(plain_.end(), fill.begin(), fill.end());
        reader.consume(fill.size());
      }
      // Asked under the engine mutex but acted on after its release: flush() takes the send mutex
      // first, and calling it from inside this block would reverse the lock order.
      answer = conn_.wants_write();
    }
    // An alert or a key update answer goes out now.
    if (answer) flush();
    // Plaintext that arrived ahead of the peer's close is still handed on: while bytes wait in the
    // queue the result is true even with peer_closed set.
    return error_.empty() && (!peer_closed || buffered() > 0);
  }

  int fd_;
  tls::handshake::ServerConnection conn_;
  // Covers the step from taking records out of the engine to putting them on the socket. Without
  // it two threads could send their records in the wrong order.
  std::mutex send_mutex_;
  std::mutex engine_mutex_;
  // Decrypted bytes, of which those before plain_at_ have been read. Both belong to the thread
  // that reads from the client; the sending side must leave them alone, as reads of them take no
  // lock.
  Bytes plain_;
  std::size_t plain_at_ = 0;
  std::string error_;
};

std::string hex_of(base::ConstByteSpan b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t v : b) {
    out += kDigits[v >> 4];
    out += kDigits[v & 15];
  }
  return out;
}

// Looks at the text alone. target_address() then accepts only numeric addresses, so a name that
// merely starts with "127." gets no further than that.
bool loopback_target(const std::string& host) {
  return host.starts_with("127.") || host == "::1" || host == "localhost";
}

// A loopback socket address for `host`:`port`.
bool target_address(const std::string& host, std::uint16_t port, sockaddr_storage& sa, socklen_t& len) {
  std::memset(&sa, 0, sizeof sa);
  // inet_pton does not resolve names, so the one name that is served is replaced by its address.
  const std::string h = host == "localhost" ? "127.0.0.1" : host;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
  if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
    return true;
  }
  return false;
}

struct Address {
  std::string host;
  std::uint16_t port = 0;
};

// The address after port and type: 1 IPv4, 2 a name, 3 IPv6.
std::optional<std::string> read_host(base::WireReader& r, std::uint8_t type) {
  // INET6_ADDRSTRLEN is large enough for the text of both address families, terminator included.
  char text[INET6_ADDRSTRLEN] = {};
  switch (type) {
    case 1: {
      auto a = r.take(4);
      if (!a) return std::nullopt;
      ::inet_ntop(AF_INET, a->data(), text, sizeof text);
      return std::string(text);
    }
    case 2: {
      auto name = r.u8_prefixed();
      if (!name) return std::nullopt;
      return std::string(name->begin(), name->end());
    }
    case 3: {
      auto a = r.take(16);
      if (!a) return std::nullopt;
      ::inet_ntop(AF_INET6, a->data(), text, sizeof text);
      return std::string(text);
    }
    default: return std::nullopt;
  }
}

void write_port_first(base::WireWriter& w, const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&sa);
    // The port is turned to host order because be16() writes it big-endian again; the address is
    // already in network order and is copied as it stands.
    w.be16(ntohs(v4->sin_port))
        .u8(1)
        .bytes(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(&v4->sin_addr), 4));
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    w.be16(ntohs(v6->sin6_port))
        .u8(3)
        .bytes(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(&v6->sin6_addr), 16));
  }
}

// The request's port, address type and address; the failure's text, or
// empty.
std::string read_target(Source& ch, std::string& host, std::uint16_t& port) {
  // Two bytes of port and one of type: 01 BB 01 means port 443 and an IPv4 address of 4 bytes to
  // follow.
  std::uint8_t head[3] = {0, 0, 0};
  if (!ch.read_exact(head)) return "request: stream ended inside the address";
  port = base::wire::load_be16(head);
  Bytes addr;
  std::size_t addr_len = head[2] == 1 ? 4 : head[2] == 3 ? 16 : 0;
  if (head[2] == 2) {
    std::uint8_t n = 0;
    if (!ch.read_exact(base::ByteSpan(&n, 1))) return "request: stream ended inside the address";
    // The length byte is kept in front of the name because read_host() expects a length-prefixed
    // field.
    addr.push_back(n);
    addr_len = n;
  } else if (addr_len == 0) {
    return "request: address type " + std::to_string(head[2]);
  }
  const std::size_t at = addr.size();
  addr.resize(at + addr_len);
  if (!ch.read_exact(base::ByteSpan(addr).subspan(at))) return "request: stream ended inside the address";
  base::WireReader r(addr);
  // The dereference relies on the checks above: the type is 1, 2 or 3, and `addr` holds exactly
  // the bytes that type needs.
  host = *read_host(r, head[2]);
  return {};
}

enum class UdpFraming : std::uint8_t { Plain, PacketAddr, Xudp };

// A datagram from the client. The target stays from one XUDP frame to the
// next that names none; the statuses are every frame's so far.
struct ClientDatagram {
  // Stays empty under plain framing, where the request itself names the target.
  std::optional<Address> target;
  Bytes payload;
  std::vector<std::uint8_t> statuses;
  std::optional<std::uint64_t> global_id;
  std::string fault;
};

std::optional<Address> read_port_first(base::WireReader& r) {
  auto port = r.be16();
  auto type = r.u8();
  if (!port || !type) return std::nullopt;
  auto host = read_host(r, *type);
  if (!host) return std::nullopt;
  return Address{*host, *port};
}

// The next datagram into `d`; false at the stream's end, or on a fault
// (its text in `d.fault`).
bool read_datagram(UdpFraming framing, Source& src, ClientDatagram& d) {
  std::uint8_t two[2];
  // Plain and PacketAddr share one layout, a two-byte length and the packet. With PacketAddr the
  // packet starts with port, type and address, and the length covers those as well.
  if (framing != UdpFraming::Xudp) {
    // An end here falls between datagrams and is no fault, so `d.fault` stays empty.
    if (!src.read_exact(two)) return false;
    Bytes packet(base::wire::load_be16(two));
    if (!src.read_exact(packet)) {
      d.fault = "udp: stream ended inside a datagram";
      return false;
    }
    base::WireReader r(packet);
    if (framing == UdpFraming::PacketAddr) {
      d.target = read_port_first(r);
      if (!d.target) {
        d.fault = "udp: bad packet address";
        return false;
      }
    }
    const auto rest = r.rest();
    d.payload.assign(rest.begin(), rest.end());
    return true;
  }
  // Frames without data are taken in and passed over here, so that the caller sees only datagrams.
  for (;;) {
    if (!src.read_exact(two)) return false;
    Bytes header(base::wire::load_be16(two));
    if (!src.read_exact(header)) {
      d.fault = "xudp: stream ended inside a frame header";
      return false;
    }
    base::WireReader r(header);
    auto session = r.be16();
    auto status = r.u8();
    auto option = r.u8();
    if (!session || !status || !option) {
      d.fault = "xudp: frame header of " + std::to_string(header.size()) + " bytes";
      return false;
    }
    // Recorded before the range check, so a status that gets refused still shows in the session.
    d.statuses.push_back(*status);
    if (*status < 1 || *status > 4) {
      d.fault = "xudp: frame status " + std::to_string(*status);
      return false;
    }
    // Status 3 ends the stream of datagrams in good order: false, with no fault set.
    if (*status == 3) return false;
    // Status 1 must name a target. Status 2 may leave it out: a header of just 4 bytes (session,
    // status, option) keeps the target of an earlier frame.
    if (*status == 1 || (*status == 2 && header.size() > 4)) {
      auto network = r.u8();
      auto target = read_port_first(r);
      if (!network || !target) {
        d.fault = "xudp: bad frame address";
        return false;
      }
      d.target = target;
      // The id is optional and is taken only when 8 bytes are left after the address; otherwise
      // the header is accepted without it.
      if (*status == 1 && r.remaining() >= 8) d.global_id = *r.be64();
    }
    // Bit 0 of the option says that a length and a payload follow the header. With the bit clear
    // the next two bytes already belong to another frame.
    if ((*option & 1) == 0) continue;
    if (!src.read_exact(two)) {
      d.fault = "xudp: stream ended inside a frame";
      return false;
    }
    d.payload.resize(base::wire::load_be16(two));
    if (!src.read_exact(d.payload)) {
      d.fault = "xudp: stream ended inside a frame";
      return false;
    }
    return true;
  }
}

// A reply datagram from `from` as the client reads it back.
Bytes encode_reply(UdpFraming framing, const sockaddr_storage& from, base::ConstByteSpan payload,
                   std::optional<std::uint8_t> xudp_status) {
  Bytes out;
  base::WireWriter w(out);
  // Holds the place of the length, which is known only once the fields behind it are written.
  w.be16(0);
  if (framing == UdpFraming::Xudp) {
    // Session 0, then the status a test may override (2 by default), and option 1 to announce a
    // payload, as read_datagram() would read it.
    w.be16(0).u8(xudp_status.value_or(2)).u8(1).u8(2);
    write_port_first(w, from);
    // Set before the payload is appended, so it counts the header alone. For an IPv4 sender that
    // is 2 + 1 + 1 + 1 + 2 + 1 + 4 = 12.
    base::wire::store_be16(w.at(0, 2), static_cast<std::uint16_t>(out.size() - 2));
    w.be16(static_cast<std::uint16_t>(payload.size())).bytes(payload);
    return out;
  }
  if (framing == UdpFraming::PacketAddr) write_port_first(w, from);
  w.bytes(payload);
  // Here the length counts address and payload together: 10 bytes from an IPv4 sender give 7 + 10
  // = 17 with PacketAddr and 10 with plain framing.
  base::wire::store_be16(w.at(0, 2), static_cast<std::uint16_t>(out.size() - 2));
  return out;
}

std::optional<std::uint64_t> read_varint(base::WireReader& r) {
  std::uint64_t v = 0;
  // Each byte adds seven bits, lowest group first, and its top bit says that more follow: AC 02 is
  // 44 + (2 << 7) = 300. After ten bytes without an end the value is rejected.
  for (int shift = 0; shift < 64; shift += 7) {
    auto b = r.u8();
    if (!b) return std::nullopt;
    v |= std::uint64_t{*b & 0x7Fu} << shift;
    if ((*b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

}  // namespace

struct VlessServer::Engine {
  tls::handshake::ServerConfigPtr config;
};

// One accepted connection.
struct VlessServer::Conn {
  Conn(VlessServer& s, std::shared_ptr<VlessSession> session) : server(s), session(std::move(session)) {}

  VlessServer& server;
  std::shared_ptr<VlessSession> session;
  std::unique_ptr<Channel> channel;
  bool vision = false;
  // Both relay directions feed the one filter, so its packet count and verdict cover the
  // connection and not a single direction.
  std::mutex filter_mutex;
  VisionFilterState filter;
  std::mt19937 rng{std::random_device{}()};
  std::mutex rng_mutex;

  // Runs `change` with the server's mutex held, the same one sessions() and problem() take. The
  // callback must therefore call neither of them, nor note() again, or it would lock the mutex
  // twice.
  void note(const std::function<void(VlessSession&)>& change) {
    std::lock_guard lock(server.mutex_);
    change(*session);
  }
  void problem(std::string text) { server.problem(std::move(text)); }
  void show_filter(base::ConstByteSpan data) {
    std::lock_guard lock(filter_mutex);
    vision_filter(filter, data);
    // Copies the verdict while the filter is locked. The server's mutex is then taken inside the
    // filter's, an order that other code has to keep.
    const VisionFilterState st = filter;
    note([&](VlessSession& s) {
      s.filter_tls = st.is_tls;
      s.filter_tls12_plus = st.is_tls12_plus;
      s.filter_direct_ok = st.direct_ok;
      s.filter_cipher = st.cipher;
    });
  }
  VisionFilterState filter_now() {
    std::lock_guard lock(filter_mutex);
    return filter;
  }
  // A number from 0 to n - 1. `n` must not be 0, since n - 1 would wrap to the largest value.
  std::size_t draw(std::size_t n) {
    std::lock_guard lock(rng_mutex);
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  }
  Bytes random_bytes(std::size_t n) {
    std::lock_guard lock(rng_mutex);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  }
};

namespace {

// The server's first bytes back carry the response header in front.
class ResponseSink final : public Sink {
 public:
  ResponseSink(Channel& channel, Bytes response) : channel_(channel), pending_(std::move(response)) {}
  bool write(base::ConstByteSpan data) override {
    if (pending_.empty()) return channel_.write(data);
    // A moved-from vector has no promised content, so the clear() that follows is what makes later
    // writes take the short path above.
    Bytes first = std::move(pending_);
    pending_.clear();
    first.insert(first.end(), data.begin(), data.end());
    return channel_.write(first);
  }
  void close_write() override { channel_.close_write(); }

 private:
  Channel& channel_;
  Bytes pending_;
};

// The client's Vision frames taken off, their content shown to the filter.
class VisionSource final : public Source {
 public:
  VisionSource(VlessServer::Conn& conn, const UserIdBytes& user_id) : conn_(conn), user_id_(user_id) {}

  // Turns valid only after read() has emptied the engine's plaintext and set direct_; a raw copy
  // started earlier would overtake bytes the client sent before its switch.
  int raw_fd() override { return direct_ ? conn_.channel->fd() : -1; }

  std::size_t read(base::ByteSpan into) override {
    if (into.empty()) return 0;
    Channel& ch = *conn_.channel;
    for (;;) {
      // The read that finds the switch also lands here and returns the first raw bytes itself. The
      // relay sees raw_fd() on its next turn and goes over to splice.
      if (direct_) {
        const auto r = ::recv(ch.fd(), into.data(), into.size(), 0);
        if (r <= 0) return 0;
        conn_.note([&](VlessSession& s) { s.raw_from_client += static_cast<std::size_t>(r); });
        return static_cast<std::size_t>(r);
      }
      // After an End the stream is unframed but still comes through TLS.
      if (!padding_) return ch.read(into);
      if (content_left_ > 0) {
        // Limited to the current frame, so that padding is not handed out as content. A frame
        // larger than `into` is passed on over several calls.
        const auto part = into.first(std::min<std::size_t>(content_left_, into.size()));
        const std::size_t n = ch.read(part);
        if (n == 0) {
          conn_.problem("vision: stream ended inside a frame's content");
          return 0;
        }
        content_left_ -= n;
        conn_.show_filter(part.first(n));
        // next_header() has already counted this frame, so 1 means that the content is that of the
        // first one.
        if (frames_ == 1) {
          conn_.note([&](VlessSession& s) {
            s.first_client_content.insert(s.first_client_content.end(), part.begin(),
                                          part.begin() + static_cast<std::ptrdiff_t>(n));
          });
        }
        return n;
      }
      // Padding is read in full and dropped without being shown to the filter, whose verdict has
      // to rest on content alone.
      if (padding_left_ > 0) {
        Bytes scrap(padding_left_);
        if (!ch.read_exact(scrap)) {
          conn_.problem("vision: stream ended inside a frame's padding");
          return 0;
        }
        padding_left_ = 0;
      }
      // The command takes effect only here, with the content and padding of its own frame used up.
      switch (command_) {
        case kContinue:
          if (!next_header()) return 0;
          break;
        case kEnd:
          padding_ = false;
          conn_.note([](VlessSession& s) { s.client_switch = "end"; });
          break;
        case kDirect:
          // What the engine still holds came before the switch.
          if (ch.buffered() > 0) return ch.read_buffered(into);
          padding_ = false;
          direct_ = true;
          conn_.note([](VlessSession& s) { s.client_switch = "direct"; });
          break;
        default: conn_.problem("vision: unknown command " + std::to_string(command_)); return 0;
      }
    }
  }

 private:
  bool next_header() {
    Channel& ch = *conn_.channel;
    std::uint8_t head[21];
    // The first frame starts with the 16-byte user id; later ones have only the command and two
    // lengths, 5 bytes.
    const std::size_t len = expect_user_id_ ? 21 : 5;
    // The first byte is read alone to tell an end between frames, which is in order, from an end
    // inside a header, which is reported.
    const std::size_t first = ch.read(base::ByteSpan(head, 1));
    if (first == 0) return false;  // the stream ended between frames
    if (!ch.read_exact(base::ByteSpan(head + 1, len - 1))) {
      conn_.problem("vision: stream ended inside a frame header");
      return false;
    }
    base::WireReader r(base::ConstByteSpan(head, len));
    VisionFrameSeen seen;
    if (expect_user_id_) {
      const auto id = *r.take(16);
      expect_user_id_ = false;
      seen.user_id = true;
      if (!std::equal(id.begin(), id.end(), user_id_.begin())) {
        conn_.problem("vision: first frame carries user id " + hex_of(id));
        return false;
      }
    }
    command_ = *r.u8();
    content_left_ = *r.be16();
    padding_left_ = *r.be16();
    seen.command = command_;
    seen.content = content_left_;
    seen.padding = padding_left_;
    ++frames_;
    conn_.note([&](VlessSession& s) { s.client_frames.push_back(seen); });
    return true;
  }

  VlessServer::Conn& conn_;
  UserIdBytes user_id_;
  bool padding_ = true;
  bool direct_ = false;
  bool expect_user_id_ = true;
  // Together with the zero lengths below this looks like a finished frame with more to come, so
  // the first read() goes straight to next_header().
  std::uint8_t command_ = kContinue;
  std::size_t content_left_ = 0;
  std::size_t padding_left_ = 0;
  std::size_t frames_ = 0;
};

// The server's bytes back in Vision frames, by the sender's rules, until a
// chunk ends the framing; the response header leads the first frame.
class VisionSink final : public Sink {
 public:
  VisionSink(VlessServer::Conn& conn, const UserIdBytes& frame_id, Bytes response,
             std::optional<std::uint8_t> first_command)
      : conn_(conn), frame_id_(frame_id), pending_(std::move(response)), first_command_(first_command) {}

  bool write(base::ConstByteSpan data) override {
    std::lock_guard lock(mutex_);
    Channel& ch = *conn_.channel;
    if (!padding_) return send_plain(data);
    // Shown whole and before the cut, so the packet count depends on writes and not on how many
    // chunks they become.
    conn_.show_filter(data);
    for (const auto chunk : vision_cut(data)) {
      // An earlier chunk of this same write may have ended the framing; the rest then goes out
      // without frames.
      if (!padding_) {
        if (!send_plain(chunk)) return false;
        continue;
      }
      const VisionFilterState st = conn_.filter_now();
      std::uint8_t command = kContinue;
      // A chunk that starts with a TLS application-data record ends the framing: by Direct when
      // the filter allows it, otherwise by End, which leaves the outer TLS in place.
      if (chunk.size() >= 7 && st.is_tls && chunk[0] == 0x17 && chunk[1] == 0x03 && chunk[2] == 0x03) {
        command = st.direct_ok ? kDirect : kEnd;
      } else if (st.packets_left < 2 && !st.is_tls12_plus) {
        // With packets_left down to 1 or 0 and no sign of TLS 1.2 or later, the framing ends here.
        command = kEnd;
      }
      // A command set by the test replaces the computed one once; the exchange empties the option,
      // so later frames follow the rules again.
      if (first_command_) command = *std::exchange(first_command_, std::nullopt);
      std::size_t pad = 0;
      // Short chunks are padded to hide their size. For TLS, content and padding add up to 900 to
      // 1399 bytes: a chunk of 100 gets 800 to 1299. Other traffic gets 0 to 255 bytes, and chunks
      // of 900 or more get none.
      if (chunk.size() < 900) pad = st.is_tls ? 900 - chunk.size() + conn_.draw(500) : conn_.draw(256);
      const Bytes padding = conn_.random_bytes(pad);
      // The response header goes into the same write as the first frame, ahead of the user id.
      Bytes plain = std::move(pending_);
      pending_.clear();
      const Bytes frame = vision_frame(command, chunk, id_sent_ ? nullptr : &frame_id_, padding);
      plain.insert(plain.end(), frame.begin(), frame.end());
      const VisionFrameSeen seen{command, chunk.size(), pad, !id_sent_};
      id_sent_ = true;
      if (!ch.write(plain)) return false;
      conn_.note([&](VlessSession& s) { s.server_frames.push_back(seen); });
      if (command == kEnd || command == kDirect) {
        // Changed only after the write, because the frame that carries the command must itself
        // still travel through the channel.
        padding_ = false;
        direct_ = command == kDirect;
        conn_.note([&](VlessSession& s) { s.server_switch = direct_ ? "direct" : "end"; });
      }
    }
    return true;
  }
  int raw_fd() override {
    std::lock_guard lock(mutex_);
    // The engine's queued records go first.
    if (!direct_ || !conn_.channel->write_raw({})) return -1;
    return conn_.channel->fd();
  }
  void close_write() override {
    std::lock_guard lock(mutex_);
    // After Direct the client reads the socket as it is, so a close_notify record would appear to
    // it as stray data; only the socket is shut down.
    if (direct_) {
      ::shutdown(conn_.channel->fd(), SHUT_WR);
    } else {
      conn_.channel->close_write();
    }
  }

 private:
  // The caller must hold mutex_ and have seen padding_ false. direct_ then decides between the TLS
  // channel and the bare socket.
  bool send_plain(base::ConstByteSpan data) {
    if (!direct_) return conn_.channel->write(data);
    conn_.note([&](VlessSession& s) { s.raw_to_client += data.size(); });
    return conn_.channel->write_raw(data);
  }

  std::mutex mutex_;
  VlessServer::Conn& conn_;
  UserIdBytes frame_id_;
  Bytes pending_;
  std::optional<std::uint8_t> first_command_;
  bool padding_ = true;
  bool direct_ = false;
  bool id_sent_ = false;
};

// A connected socket that the caller has to close, or -1 when the host is no numeric address or
// the connect fails.
int connect_target(const std::string& host, std::uint16_t port) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  if (!target_address(host, port, sa, len)) return -1;
  const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

VlessServer::VlessServer(VlessServerOptions options)
    : options_(std::move(options)), engine_(std::make_shared<Engine>()) {
  if (options_.tls) {
    auto chain = tls::verify::parse_certificate_pem(read_file(options_.cert_file));
    auto key = tls::verify::parse_private_key_pem(read_file(options_.key_file));
    // Without a usable certificate, key or config the constructor stops here, with no listening
    // socket and no accept thread.
    if (!chain || !key) return;
    auto config = tls::handshake::ServerConfig::with_single_cert(
        tls::keys::aws_lc_provider(), std::make_shared<tls::verify::NoClientAuth>(), std::move(*chain), *key);
    if (!config) return;
    // Has to be set now, since the config is const once it is moved into the shared pointer.
    config->tls12 = false;
    engine_->config = std::make_shared<const tls::handshake::ServerConfig>(std::move(*config));
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  // The port is left at 0, so the kernel picks a free one on bind and getsockname() reads it back;
  // tests running side by side do not collide.
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  ::listen(listen_fd_, 128);
  // Started last, because the loop uses the listening socket as soon as it runs.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

VlessServer::~VlessServer() {
  stop_ = true;
  // Wakes the blocked accept. The accept thread is joined before the sockets are walked, so no
  // connection can join the list afterwards.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard lock(mutex_);
    // Shutdown makes blocked reads return but leaves closing to the workers, who still use the
    // numbers. The lock is dropped before join_all() because a worker needs it to finish.
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  workers_.join_all();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::vector<VlessSession> VlessServer::sessions() const {
  std::lock_guard lock(mutex_);
  // Copies the sessions under the lock, so the caller keeps a snapshot while connections go on
  // changing their own.
  std::vector<VlessSession> out;
  for (const auto& s : sessions_) out.push_back(*s);
  return out;
}

std::vector<std::string> VlessServer::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

void VlessServer::problem(std::string text) {
  std::lock_guard lock(mutex_);
  problems_.push_back(std::move(text));
}

void VlessServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lock(mutex_);
      // A connection can be accepted while the server is stopping; it is closed here and gets no
      // worker.
      if (stop_) {
        ::close(fd);
        return;
      }
      open_fds_.push_back(fd);
    }
    workers_.start([this, fd] {
      serve(fd);
      std::lock_guard lock(mutex_);
      // Off the list before the close and under the same lock. Otherwise the destructor could shut
      // down a number the system had already given to another socket.
      std::erase(open_fds_, fd);
      ::close(fd);
    });
  }
}

namespace {

// The tracked sockets of a connection end with it (and with the server).
class FdGuard {
 public:
  // Takes over `fd` and lists it with the accepted sockets, so that stopping the server also wakes
  // a relay blocked on its target.
  FdGuard(std::mutex& mutex, std::vector<int>& fds, int fd) : mutex_(mutex), fds_(fds), fd_(fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd_);
  }
  ~FdGuard() {
    std::lock_guard lock(mutex_);
    std::erase(fds_, fd_);
    ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;

 private:
  std::mutex& mutex_;
  std::vector<int>& fds_;
  int fd_;
};

}  // namespace

void VlessServer::serve(int fd) {
  auto session = std::make_shared<VlessSession>();
  {
    std::lock_guard lock(mutex_);
    // Listed before anything is read, so a connection that fails in the handshake still has a
    // session.
    sessions_.push_back(session);
  }
  Conn conn(*this, session);
  // However it ends, the session is over when this returns.
  struct Finish {
    Conn& conn;
    // Runs on the early returns too. `finish` is declared after `conn` and so is destroyed before
    // it, while the reference still holds.
    ~Finish() {
      conn.note([](VlessSession& s) { s.finished = true; });
    }
  } finish{conn};
  if (options_.tls) {
    auto engine = tls::handshake::ServerConnection::create(engine_->config);
    if (!engine) return problem("tls: " + engine.error().message());
    auto tls = std::make_unique<TlsChannel>(fd, std::move(*engine));
    if (auto failed = tls->handshake(); !failed.empty()) return problem(failed);
    conn.channel = std::move(tls);
  } else {
    conn.channel = std::make_unique<TcpChannel>(fd);
  }
  Channel& ch = *conn.channel;

  // The request header.
  std::uint8_t fixed[18];
  // One byte of version, 16 of user id and one for the length of the addons, which may be 0.
  if (!ch.read_exact(fixed)) return problem("request: stream ended inside the header");
  if (fixed[0] != 0) return problem("request: version " + std::to_string(fixed[0]));
  if (!std::equal(options_.user_id.begin(), options_.user_id.end(), fixed + 1)) {
    return problem("request: unknown user id " + hex_of(base::ConstByteSpan(fixed + 1, 16)));
  }
  Bytes addons(fixed[17]);
  if (!ch.read_exact(addons)) return problem("request: stream ended inside the addons");
  base::WireReader ar(addons);
  // The addons are protobuf fields: the low three bits of a key are the wire type, the rest is the
  // field number. Key 0A is type 2, field 1, and its bytes become the flow; key 12 is field 2, the
  // seed.
  while (!ar.at_end()) {
    auto key = read_varint(ar);
    if (!key) return problem("addons: truncated");
    if ((*key & 7) == 0) {
      // A varint field is read only to get past it; stopping at its key would make the next key
      // start in the wrong place.
      if (!read_varint(ar)) return problem("addons: truncated");
      continue;
    }
    if ((*key & 7) != 2) return problem("addons: wire type " + std::to_string(*key & 7));
    auto len = read_varint(ar);
    if (!len) return problem("addons: truncated");
    // The cap keeps a 64-bit length from shrinking in the cast where size_t is narrower; a length
    // beyond the addons then fails in take().
    auto body = ar.take(static_cast<std::size_t>(std::min<std::uint64_t>(*len, SIZE_MAX)));
    if (!body) return problem("addons: truncated");
    // A field that occurs twice keeps its last value, as assign() replaces the earlier one.
    if (*key >> 3 == 1) conn.note([&](VlessSession& s) { s.flow.assign(body->begin(), body->end()); });
    if (*key >> 3 == 2) conn.note([&](VlessSession& s) { s.seed.assign(body->begin(), body->end()); });
  }
  std::uint8_t command = 0;
  if (!ch.read_exact(base::ByteSpan(&command, 1))) return problem("request: stream ended before the command");
  conn.note([&](VlessSession& s) { s.command = command; });
  if (command < 1 || command > 3) return problem("request: command " + std::to_string(command) + " not served");
  std::uint16_t port = 0;
  std::string host;
  // Command 3 carries no address in the request; its targets come with the XUDP frames.
  if (command != 3) {
    if (auto failed = read_target(ch, host, port); !failed.empty()) return problem(failed);
  }
  // Plaintext that shared a TLS record with the end of the header. Over plain TCP it is 0.
  const std::size_t with_header = ch.buffered();
  // Recorded before the checks below, so a refused request still shows its host and port.
  conn.note([&](VlessSession& s) {
    s.host = host;
    s.port = port;
    s.bytes_with_header = with_header;
  });
  std::string flow;
  {
    std::lock_guard lock(mutex_);
    flow = session->flow;
  }
  if (!flow.empty() && flow != kVisionFlow) return problem("request: flow " + flow);
  conn.vision = flow == kVisionFlow;
  if (conn.vision && !options_.tls) return problem("request: vision without TLS");
  if (command != 3 && !loopback_target(host)) return problem("request: target " + host + " refused (not loopback)");

  // Version, length of the addons, addons. The length is one byte, so the options can hold at most
  // 255 bytes of addons.
  Bytes response{options_.response_version, static_cast<std::uint8_t>(options_.response_addons.size())};
  response.insert(response.end(), options_.response_addons.begin(), options_.response_addons.end());
  std::unique_ptr<Source> vision_source;
  std::unique_ptr<Sink> sink;
  // Without Vision the client's stream is read from the channel directly; `vision_source` only
  // owns the framed reader when there is one.
  Source* source = &ch;
  if (conn.vision) {
    vision_source = std::make_unique<VisionSource>(conn, options_.user_id);
    source = vision_source.get();
    sink = std::make_unique<VisionSink>(conn, options_.reply_user_id.value_or(options_.user_id), std::move(response),
                                        options_.reply_first_command);
  } else {
    sink = std::make_unique<ResponseSink>(ch, std::move(response));
  }

  if (command == 1) {
    const int target = connect_target(host, port);
    if (target < 0) return problem("relay: connect to " + host + ":" + std::to_string(port) + " failed");
    // Declared before the thread that uses the socket. The join at the end of this branch comes
    // before the guard closes it.
    FdGuard guard(mutex_, open_fds_, target);
    std::thread back([&] {
      std::vector<std::uint8_t> buf(32768);
      for (;;) {
        // Asked before each read, because the last write may have sent the Direct frame. From then
        // on splice carries the rest until the target ends.
        if (const int raw = sink->raw_fd(); raw >= 0) {
          splice_until_end(target, raw, [&](std::size_t n) {
            conn.note([&](VlessSession& s) {
              s.from_target += n;
              s.raw_to_client += n;
            });
          });
          break;
        }
        const auto r = ::recv(target, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        conn.note([&](VlessSession& s) { s.from_target += static_cast<std::size_t>(r); });
        if (!sink->write(base::ConstByteSpan(buf).first(static_cast<std::size_t>(r)))) break;
      }
      // Passes on only the end of the target's stream; the client may go on sending.
      sink->close_write();
    });
    std::vector<std::uint8_t> buf(32768);
    for (;;) {
      // Checked at the top of the loop, so bytes already in `buf` have gone to the target before
      // the raw copy starts behind them.
      if (const int raw = source->raw_fd(); raw >= 0) {
        splice_until_end(raw, target, [&](std::size_t n) {
          conn.note([&](VlessSession& s) {
            s.to_target += n;
            s.raw_from_client += n;
          });
        });
        break;
      }
      const std::size_t n = source->read(buf);
      if (n == 0) break;
      conn.note([&](VlessSession& s) { s.to_target += n; });
      if (!fd_send_all(target, base::ConstByteSpan(buf).first(n))) break;
    }
    ::shutdown(target, SHUT_WR);
    // The half-close above tells the target that the client is done, and its remaining reply is
    // still relayed. The thread uses locals by reference, so it has to end before this scope does.
    back.join();
  } else {
    sockaddr_storage dest{};
    socklen_t dest_len = 0;
    if (command == 2 && !target_address(host, port, dest, dest_len)) return problem("relay: no address for " + host);
    // For command 2 the socket must match the address family of its fixed target.
    const int udp = ::socket(command == 2 ? dest.ss_family : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    FdGuard guard(mutex_, open_fds_, udp);
    UdpFraming framing = UdpFraming::Plain;
    // Command 3 is always XUDP. The PacketAddr option counts only without Vision; a Vision
    // connection with command 2 uses plain framing.
    if (command == 3) {
      framing = UdpFraming::Xudp;
    } else if (!conn.vision && options_.udp == VlessUdpEncoding::PacketAddr) {
      framing = UdpFraming::PacketAddr;
    }
    std::atomic<bool> done{false};
    std::thread back([&] {
      std::vector<std::uint8_t> buf(65536);
      while (!done) {
        pollfd p{udp, POLLIN, 0};
        // The 100 ms limit lets the thread notice `done`, since a UDP socket has no end of stream
        // to wake it.
        if (::poll(&p, 1, 100) <= 0) continue;
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const auto r = ::recvfrom(udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        // Only an error ends the loop; 0 is an empty datagram and goes back to the client like
        // others.
        if (r < 0) break;
        conn.note([&](VlessSession& s) { s.from_target += static_cast<std::size_t>(r); });
        const Bytes reply = encode_reply(framing, from, base::ConstByteSpan(buf).first(static_cast<std::size_t>(r)),
                                         options_.xudp_reply_status);
        if (!sink->write(reply)) break;
      }
    });
    // One object serves the whole loop: it carries the last XUDP target and the growing list of
    // statuses from call to call.
    ClientDatagram d;
    while (read_datagram(framing, *source, d)) {
      sockaddr_storage to = dest;
      socklen_t to_len = dest_len;
      // Starts from the request's address, which stands when the datagram names no target of its
      // own.
      VlessDatagramSeen seen{host, port, d.payload.size()};
      if (d.target) {
        seen.host = d.target->host;
        seen.port = d.target->port;
        if (!loopback_target(seen.host) || !target_address(seen.host, seen.port, to, to_len)) {
          problem("udp: target " + seen.host + " refused (not loopback)");
          // A refused datagram is dropped but the connection goes on, so later ones can still be
          // relayed.
          continue;
        }
      }
      conn.note([&](VlessSession& s) {
        s.datagrams.push_back(seen);
        s.to_target += seen.payload;
        s.xudp_statuses = d.statuses;
        if (d.global_id) s.xudp_global_id = d.global_id;
      });
      ::sendto(udp, d.payload.data(), d.payload.size(), 0, reinterpret_cast<sockaddr*>(&to), to_len);
    }
    // Once more after the loop, because the last frames, such as the one with status 3, produce no
    // datagram and were not recorded above.
    conn.note([&](VlessSession& s) { s.xudp_statuses = d.statuses; });
    if (!d.fault.empty()) problem(d.fault);
    // Set before the join, or the reply thread would keep polling. The sink is closed after it, so
    // no reply can follow the end of the stream.
    done = true;
    back.join();
    sink->close_write();
  }
}

}  // namespace vexa::testing
