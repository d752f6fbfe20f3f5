/*
 * Runs a ShadowsocksR server on loopback that carries streams and datagrams to loopback
 * destinations and records what it saw. A TCP connection gets a stack of layers over its socket;
 * serve_stack reads the destination through the topmost one, then relay moves both directions at
 * once, the way down through a DownLine of queues with a thread per stage. Datagrams are handled
 * by one thread, which uses the peer map without a lock. The records and the set of open sockets
 * are guarded by mutex_. Shutdown sets stop_ and shuts the open sockets down, so that blocked
 * threads come back.
 */
#include "support/ssr_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "base/wire.hpp"
#include "support/loopback_server.hpp"
#include "support/socks_target.hpp"
#include "support/ssr_server_layers.hpp"

namespace vexa::testing {

using ssr_peer::Bytes;

// One per client address, so a reply arriving on `fd` tells by itself which client it is for.
// `user_id` is that of the client's latest datagram and is used to seal the replies. The peer owns
// its socket.
struct SsrServer::UdpPeer {
  int fd = -1;  // toward the destinations of one client address
  sockaddr_in client{};
  std::uint32_t user_id = 0;
  ~UdpPeer() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

constexpr std::array<std::string_view, 6> kSsrObfsNames = {
    "plain", "http_simple", "http_post", "random_head", "tls1.2_ticket_auth", "tls1.2_ticket_fastauth"};
constexpr std::array<std::string_view, 6> kSsrProtocolNames = {"origin",           "auth_sha1_v4", "auth_aes128_md5",
                                                               "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};

// An exact match, unlike the cipher's name, which may come in any letter case.
bool ssr_known(std::span<const std::string_view> names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A loopback datagram socket on `port` (0: any); -1 when it is taken.
int ssr_udp_socket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Serves as the key of the peer map. The port is part of it, since clients on loopback often
// differ in nothing else.
std::string ssr_endpoint_text(const sockaddr_in& sa) {
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
}

// The SOCKS5 form of a datagram's source.
Bytes ssr_socks_source(const sockaddr_storage& from) {
  Bytes out;
  std::uint8_t port[2];
  // Type 4 gives 19 bytes in all, type 1 gives 7. The address bytes are already in network order
  // and are copied as they are; the port is brought to host order first because store_be16 swaps
  // it itself.
  if (from.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
    out.push_back(4);
    out.insert(out.end(), v6.sin6_addr.s6_addr, v6.sin6_addr.s6_addr + 16);
    base::wire::store_be16(port, ntohs(v6.sin6_port));
  } else {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
    const auto* a = reinterpret_cast<const std::uint8_t*>(&v4.sin_addr);
    out.push_back(1);
    out.insert(out.end(), a, a + 4);
    base::wire::store_be16(port, ntohs(v4.sin_port));
  }
  out.insert(out.end(), port, port + 2);
  return out;
}

}  // namespace

SsrServer::SsrServer(SsrServerOptions options) {
  auto config = std::make_shared<Config>();
  // The three names are checked before a socket or thread exists, so a throw here leaves nothing
  // running.
  config->cipher = ssr_peer::find_cipher(options.cipher);
  if (config->cipher == nullptr) throw std::invalid_argument("test ssr server: cipher " + options.cipher);
  if (!ssr_known(kSsrObfsNames, options.obfs)) throw std::invalid_argument("test ssr server: obfs " + options.obfs);
  if (!ssr_known(kSsrProtocolNames, options.protocol))
    throw std::invalid_argument("test ssr server: protocol " + options.protocol);
  config->key = ssr_peer::password_key(options.password, config->cipher->key_len);
  config->obfs = options.obfs;
  config->protocol = options.protocol;
  config->fault = options.fault;
  const std::string& param = options.protocol_param;
  const std::size_t colon = param.find(':');
  // "1001:secret:x" gives user 1001 and key "secret"; "abc:secret" sets neither. At most ten
  // digits pass, which keeps stoull from overflowing.
  if (colon != std::string::npos && colon > 0 && colon <= 10 &&
      std::all_of(param.begin(), param.begin() + static_cast<std::ptrdiff_t>(colon),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    const unsigned long long uid = std::stoull(param.substr(0, colon));
    // Ten digits can still exceed 32 bits, as 4294967296 does: the user is then left unset, while
    // the key is taken all the same.
    if (uid <= 0xFFFFFFFFull) config->param_user = static_cast<std::uint32_t>(uid);
    const std::size_t end = param.find(':', colon + 1);
    config->param_key = param.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
  }
  key_ = config->key;
  // Must be in place before the Server below starts, because a connection thread reads it at once.
  config_ = std::move(config);
  // TCP and UDP on one port number: a TCP port of the system's choosing
  // whose UDP twin is free.
  while (udp_fd_ < 0) {
    server_ = std::make_unique<Server>([this](int fd) { serve(fd); });
    udp_fd_ = ssr_udp_socket(server_->port());
    if (udp_fd_ < 0) server_.reset();
  }
  port_ = server_->port();
  udp_thread_ = std::thread([this] { udp_loop(); });
}

SsrServer::~SsrServer() {
  // Set before the lock is taken. A connection thread in serve then either sees the flag or
  // already has its socket in the set, and is shut down here.
  stop_ = true;
  {
    // A connection thread may be stuck sending to a client that no longer
    // reads.
    std::lock_guard lock(mutex_);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  server_.reset();
  // The thread polls udp_fd_, so it has to be gone before that number is closed. It notices the
  // flag within one poll timeout, 100 ms.
  udp_thread_.join();
  ::close(udp_fd_);
}

std::vector<SsrTcpSession> SsrServer::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::vector<SsrDatagram> SsrServer::datagrams() const {
  std::lock_guard lock(mutex_);
  return datagrams_;
}

std::vector<std::string> SsrServer::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

void SsrServer::problem(std::string text) {
  std::lock_guard lock(mutex_);
  problems_.push_back(std::move(text));
}

// An index past the end, such as SIZE_MAX, adds an entry; a valid one replaces it. Entries are not
// removed, so an index stays good for the connection's life.
std::size_t SsrServer::publish(const SsrTcpSession& seen, std::size_t index) {
  std::lock_guard lock(mutex_);
  if (index < sessions_.size()) {
    sessions_[index] = seen;
    return index;
  }
  sessions_.push_back(seen);
  return sessions_.size() - 1;
}

void SsrServer::serve(int fd) {
  {
    std::lock_guard lock(mutex_);
    // Tested under the same lock as the insert: otherwise a socket could join the set after the
    // destructor had gone through it.
    if (stop_) return;
    open_fds_.insert(fd);
  }
  serve_stack(fd);
  std::lock_guard lock(mutex_);
  // Taken out when the connection is over, so that the destructor doesn't shut down a number that
  // may belong to something else by then.
  open_fds_.erase(fd);
}

void SsrServer::serve_stack(int fd) {
  const auto socket = accept_carrier(fd, nullptr, stop_);
  SsrTcpSession seen;
  // From the socket upwards: obfs, cipher, protocol. A null obfs or protocol layer means the one
  // beneath is used directly. The layers refer to each other, and as locals they are destroyed
  // from the top down.
  const auto obfs = ssr_obfs_layer(*config_, *socket, seen);
  const auto cipher = ssr_cipher_layer(*config_, obfs ? *obfs : *socket, seen);
  const auto protocol = ssr_protocol_layer(*config_, *cipher, seen);
  BlockingCarrier& c = protocol ? *protocol : *cipher;
  Bytes head;
  SocksTarget target;
  std::size_t address_len = 0;
  // socks_target gives a length once the address is complete, 0 while bytes are lacking, and
  // nothing for an unknown type. An IPv4 address takes 7 bytes, so a first read of 5 leads to
  // another round.
  while (address_len == 0) {
    const auto got = socks_target(head, target);
    if (!got) return problem("unknown address type " + std::to_string(head[0]));
    address_len = *got;
    if (address_len > 0) break;
    std::uint8_t buf[4096];
    const std::size_t n = c.read_some(buf, sizeof buf);
    // Zero stands for both a plain end and a failed layer; the error text tells them apart.
    if (n == 0) {
      const std::string why = c.error();
      return problem(why.empty() ? "stream ended before the destination address" : why);
    }
    head.insert(head.end(), buf, buf + n);
  }
  seen.host = target.host;
  seen.port = target.port;
  // Published as soon as the destination is known, so a test can see a session still under way;
  // the entry is replaced with the final counts after the relay.
  const std::size_t index = publish(seen, SIZE_MAX);
  // What followed the address in the same reads is payload already, and relay has to send it
  // first.
  head.erase(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(address_len));
  relay(c, head, seen);
  seen.ended = true;
  publish(seen, index);
  if (const auto e = c.error(); !e.empty()) problem(e);
}

void SsrServer::relay(BlockingCarrier& c, const std::vector<std::uint8_t>& early, SsrTcpSession& seen) {
  socklen_t len = 0;
  const auto sa = loopback_address({0, seen.host, seen.port}, len);
  if (!sa) return problem("target not on loopback: " + seen.host);
  const int target = ::socket(sa->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(target, reinterpret_cast<const sockaddr*>(&*sa), len) != 0) {
    ::close(target);
    return problem("target refused: " + seen.host + ":" + std::to_string(seen.port));
  }
  write_all(target, std::string(early.begin(), early.end()));
  seen.upstream = early.size();
  // A direction each: a client that writes much before it reads (to an
  // echo) would otherwise wait on a server that waits on it. The layers
  // keep the two directions' states apart. The way down is a line of
  // threads: one reads the target, one runs each step of the encoding (a
  // protocol's keystream, its framing and MACs, the stream cipher and obfs
  // together), one sends. So a bulk download is held to what the client
  // takes, not to what one thread of this server does: no thread here
  // carries both a socket's kernel work and a cipher, and every protocol,
  // origin too, gets a thread per step it has.
  const SsrDownSteps down = ssr_down_steps(c);
  const std::size_t steps = down.steps.size();
  // One queue more than there are steps: the reader fills queue 0, step i takes from i and puts
  // into i + 1, and the sender empties the last. Two steps make queues 0, 1 and 2.
  DownLine line(steps + 1);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    ::pthread_setname_np(::pthread_self(), "ssr-down-read");
    read_down(target, line);
  });
  for (std::size_t i = 0; i < steps; ++i) {
    threads.emplace_back([&, i] {
      ::pthread_setname_np(::pthread_self(), "ssr-down-step");
      for (DownLine::Piece piece; line.take(i, piece);) {
        // The step rewrites the bytes in piece.first; piece.second keeps the count read from the
        // target.
        down.steps[i](piece.first);
        line.put(i + 1, std::move(piece));
      }
      // Reached once the queue before is drained, or on failure, and so passes the end down the
      // line behind the last piece.
      line.done(i + 1);
    });
  }
  threads.emplace_back([&] {
    ::pthread_setname_np(::pthread_self(), "ssr-down-send");
    for (DownLine::Piece piece; line.take(steps, piece);) {
      // A step may leave a piece empty; it is not written, but it is still counted and its buffer
      // handed back. A failed write stops the whole line, the waiting reader included.
      if (!piece.first.empty() && !down.socket->write(piece.first.data(), piece.first.size())) {
        line.fail();
        break;
      }
      // Counts the target's own bytes, not the longer encoded ones.
      seen.downstream += piece.second;
      line.sent(std::move(piece.first));
    }
    // The target is done: so is the client's connection.
    ::shutdown(c.fd(), SHUT_RDWR);
  });
  std::uint8_t buf[16384];
  // Ends when the client stops sending, or when the sending thread shuts the client's socket down.
  // The target then sees the end of input but can still finish its answer.
  for (;;) {
    const std::size_t n = c.read_some(buf, sizeof buf);
    if (n == 0) break;
    seen.upstream += n;
    write_all(target, std::string(reinterpret_cast<char*>(buf), n));
  }
  ::shutdown(target, SHUT_WR);
  // The threads hold references to `line`, `down` and `seen`, so they must end before this
  // returns. Upstream is counted here and downstream by the sender alone; after the join the
  // caller may read both.
  for (auto& t : threads) t.join();
  ::close(target);
}

std::optional<std::vector<std::uint8_t>> SsrServer::DownLine::room() {
  std::unique_lock lock(mutex_);
  // This is what holds the download back: at most kPieces buffers are between the reader and the
  // sender, so a slow client stops the reads from the target. sent() gives the place back along
  // with the buffer.
  room_changed_.wait(lock, [&] { return on_the_way_ < kPieces || failed_; });
  if (failed_) return std::nullopt;
  ++on_the_way_;
  std::vector<std::uint8_t> buffer;
  if (!spare_.empty()) {
    buffer = std::move(spare_.back());
    spare_.pop_back();
  }
  return buffer;
}

// Does not wait, as room() has already limited the pieces. One wake-up is enough because a queue
// has one taker.
void SsrServer::DownLine::put(std::size_t queue, Piece piece) {
  std::lock_guard lock(mutex_);
  queues_[queue].pieces.push_back(std::move(piece));
  queues_[queue].changed.notify_one();
}

bool SsrServer::DownLine::take(std::size_t queue, Piece& piece) {
  std::unique_lock lock(mutex_);
  Queue& q = queues_[queue];
  // After done() the pieces still queued are handed out first; after fail() they are dropped. With
  // one thread per queue, first in first out keeps the stream in order.
  q.changed.wait(lock, [&] { return !q.pieces.empty() || q.done || failed_; });
  if (q.pieces.empty() || failed_) return false;
  piece = std::move(q.pieces.front());
  q.pieces.pop_front();
  return true;
}

void SsrServer::DownLine::done(std::size_t queue) {
  std::lock_guard lock(mutex_);
  queues_[queue].done = true;
  queues_[queue].changed.notify_one();
}

void SsrServer::DownLine::sent(std::vector<std::uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  --on_the_way_;
  spare_.push_back(std::move(buffer));
  room_changed_.notify_one();
}

bool SsrServer::DownLine::failed() {
  std::lock_guard lock(mutex_);
  return failed_;
}

void SsrServer::DownLine::fail() {
  std::lock_guard lock(mutex_);
  failed_ = true;
  // Each thread sleeps on its own queue's condition and the reader on room_changed_, so all of
  // them have to be woken.
  for (Queue& q : queues_) q.changed.notify_one();
  room_changed_.notify_one();
}

void SsrServer::read_down(int target, DownLine& line) {
  // Reads give up now and then, so that the stop flag is looked at.
  timeval tv{0, 100 * 1000};
  ::setsockopt(target, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (auto buffer = line.room()) {
    // A buffer that comes back is what was sent, about as long as a read
    // or longer: only what it lacks is zeroed here.
    buffer->resize(DownLine::kRead);
    // Stays -1 if the flag is already set before the first read, so that the test below takes it
    // as the end.
    ssize_t n = -1;
    // The body is empty on purpose: a timeout or a signal leads to another look at both flags and
    // another read.
    while (!stop_ && !line.failed() && (n = ::recv(target, buffer->data(), buffer->size(), 0)) < 0 &&
           (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    }
    if (n <= 0) break;
    buffer->resize(static_cast<std::size_t>(n));
    line.put(0, {std::move(*buffer), static_cast<std::size_t>(n)});
  }
  // Reached on any way out of the loop, so the threads down the line are told to end as well.
  line.done(0);
}

void SsrServer::udp_loop() {
  while (!stop_) {
    // Built anew each round, since a datagram from a new client adds a socket. The 100 ms timeout
    // bounds how long stop_ goes unseen.
    std::vector<pollfd> p{{udp_fd_, POLLIN, 0}};
    std::vector<UdpPeer*> peers;
    for (auto& [name, peer] : udp_peers_) {
      p.push_back({peer->fd, POLLIN, 0});
      peers.push_back(peer.get());
    }
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    if (p[0].revents != 0) udp_from_client();
    // Entry i + 1 of the poll list belongs to peer i. The snapshot is used rather than the map
    // because udp_from_client may just have added a peer that was not polled.
    for (std::size_t i = 0; i < peers.size(); ++i)
      if (p[i + 1].revents != 0) udp_from_target(*peers[i]);
  }
}

void SsrServer::udp_from_client() {
  std::vector<std::uint8_t> dgram(65536);
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const auto r = ::recvfrom(udp_fd_, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (r < 0) return;
  dgram.resize(static_cast<std::size_t>(r));
  const std::size_t iv_len = config_->cipher->iv_len;
  if (dgram.size() < iv_len) return problem("datagram of " + std::to_string(dgram.size()) + " bytes, no IV");
  // The IV travels in front of the ciphertext. With a cipher whose IV is empty the whole datagram
  // is the text.
  const Bytes iv(dgram.begin(), dgram.begin() + static_cast<std::ptrdiff_t>(iv_len));
  Bytes plain(dgram.begin() + static_cast<std::ptrdiff_t>(iv_len), dgram.end());
  ssr_peer::make_cipher(*config_->cipher, config_->key, iv, true)->apply(plain);
  SsrDatagram seen;
  std::string error;
  const auto packet = ssr_open_datagram(*config_, plain, seen, error);
  if (!packet) return problem(error);
  SocksTarget target;
  const auto address_len = socks_target(*packet, target);
  if (!address_len || *address_len == 0) return problem("datagram without a destination address");
  seen.host = target.host;
  seen.port = target.port;
  seen.payload = packet->size() - *address_len;
  socklen_t len = 0;
  const auto sa = loopback_address(target, len);
  if (!sa) return problem("datagram target not on loopback: " + target.host);
  // A new client gets an empty entry, filled with a socket on a free port. This comes after the
  // checks, so a refused datagram opens no socket.
  auto& peer = udp_peers_[ssr_endpoint_text(from)];
  if (!peer) {
    peer = std::make_unique<UdpPeer>();
    peer->fd = ssr_udp_socket(0);
    peer->client = from;
  }
  peer->user_id = seen.user_id;
  {
    // Recorded before the datagram is sent on, so a test that already holds the reply finds it in
    // datagrams().
    std::lock_guard lock(mutex_);
    datagrams_.push_back(seen);
  }
  ::sendto(peer->fd, packet->data() + *address_len, seen.payload, 0, reinterpret_cast<const sockaddr*>(&*sa), len);
}

void SsrServer::udp_from_target(UdpPeer& peer) {
  std::vector<std::uint8_t> buf(65536);
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  const auto r = ::recvfrom(peer.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (r < 0) return;
  // The reply begins with the address it came from, the same form in which a request names its
  // destination.
  Bytes packet = ssr_socks_source(from);
  packet.insert(packet.end(), buf.begin(), buf.begin() + r);
  Bytes sealed = ssr_seal_datagram(*config_, packet, peer.user_id);
  // Starts out as the fresh IV alone, serves as the cipher's IV on the next line, and then has the
  // ciphertext added behind it.
  Bytes dgram = ssr_peer::random_bytes(config_->cipher->iv_len);
  ssr_peer::make_cipher(*config_->cipher, config_->key, dgram, false)->apply(sealed);
  dgram.insert(dgram.end(), sealed.begin(), sealed.end());
  ::sendto(udp_fd_, dgram.data(), dgram.size(), 0, reinterpret_cast<const sockaddr*>(&peer.client), sizeof peer.client);
}

}  // namespace vexa::testing
