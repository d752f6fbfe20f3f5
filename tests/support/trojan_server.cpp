/*
 * Plays a Trojan server with blocking sockets. The constructor turns the options into a TLS
 * context and a cipher key, then starts the loopback server, whose handler is serve. That method
 * stacks the carriers, has read_request parse and judge the request, and hands the connection to a
 * TCP or a UDP relay loop. Connections share the record vectors under mutex_, and the loops poll
 * in steps of 100 ms so that they notice stop_.
 */
#include "support/trojan_server.hpp"

#include "support/aead_carrier.hpp"
#include "support/blocking_carrier.hpp"
#include "support/socks_target.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "base/base64.hpp"
#include "base/md5.hpp"
#include "base/wire.hpp"
#include "crypto/aead.hpp"
#include "crypto/blake3.hpp"
#include "crypto/hkdf.hpp"

namespace vexa::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;

// SHA-224 gives 28 bytes, written as two hex digits each: 56 characters.
constexpr std::size_t kFieldLen = 56;
// Applies both ways: a longer client frame is refused, and a longer answer is cut into several
// frames.
constexpr std::size_t kMaxUdpPayload = 8192;

// The 2022 names keep the chunk format of the classic ones; only their key
// (base64 of the key itself) and subkeys (BLAKE3) differ.
struct SsMethod {
  std::string_view name;
  crypto::AeadAlgorithm aead;
  bool psk;
};
constexpr std::array<SsMethod, 6> kSsMethods{{
    {"aes-128-gcm", crypto::AeadAlgorithm::Aes128Gcm, false},
    {"aes-256-gcm", crypto::AeadAlgorithm::Aes256Gcm, false},
    {"chacha20-ietf-poly1305", crypto::AeadAlgorithm::ChaCha20Poly1305, false},
    {"2022-blake3-aes-128-gcm", crypto::AeadAlgorithm::Aes128Gcm, true},
    {"2022-blake3-aes-256-gcm", crypto::AeadAlgorithm::Aes256Gcm, true},
    {"2022-blake3-chacha20-poly1305", crypto::AeadAlgorithm::ChaCha20Poly1305, true},
}};

}  // namespace

std::string trojan_password_field(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first, so the byte 0xA7 becomes "a7".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

namespace {

// The password's key of the classic methods: MD5 chained over the
// password until the key's length is reached.
Bytes password_key(std::string_view password, std::size_t len) {
  Bytes key;
  while (key.size() < len) {
    // The previous digest goes in front of the password; in the first round the key is empty and
    // min(0, 16) adds nothing. A 32-byte key is MD5(password) followed by MD5(first digest +
    // password).
    Bytes round(key.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(key.size(), 16)), key.end());
    round.insert(round.end(), password.begin(), password.end());
    const auto d = base::md5_digest(round);
    key.insert(key.end(), d.begin(), d.end());
  }
  key.resize(len);
  return key;
}

// The direction's cipher of a Shadowsocks method for a salt: the subkey
// by BLAKE3 over key and salt for the 2022 names, HKDF-SHA1 salted with the
// salt for the classic ones.
AeadSchedule ss_schedule(const SsMethod& method, const Bytes& key) {
  // Both captures are references: the method lives in the static table and the key in the server's
  // ss_key_. A temporary passed for either would dangle once the carrier calls this.
  return [&method, &key](base::ConstByteSpan salt) {
    Bytes subkey(key.size());
    if (method.psk) {
      Bytes material = key;
      material.insert(material.end(), salt.begin(), salt.end());
      crypto::Blake3KeyDerivation(base::text_bytes("shadowsocks 2022 session subkey")).derive(material, subkey);
    } else {
      crypto::hkdf(crypto::Digest::Sha1, salt, key, base::text_bytes("ss-subkey"), subkey);
    }
    return crypto::AeadContext::create(method.aead, subkey);
  };
}

Bytes frame_of(const sockaddr_in& from, const std::uint8_t* data, std::size_t n) {
  // Type 1, IPv4 address, port, payload length and CR LF: an 11-byte head before the payload. Only
  // IPv4 sources fit, which matches the AF_INET socket in relay_udp.
  Bytes out(1 + 4 + 2 + 2 + 2);
  out[0] = 1;
  // The address is already in network order and is copied as it is; the port goes through ntohs
  // because store_be16 does the swapping itself.
  std::memcpy(&out[1], &from.sin_addr, 4);
  base::wire::store_be16(base::ByteSpan(out).subspan(5), ntohs(from.sin_port));
  base::wire::store_be16(base::ByteSpan(out).subspan(7), static_cast<std::uint16_t>(n));
  out[9] = 0x0D;
  out[10] = 0x0A;
  out.insert(out.end(), data, data + n);
  return out;
}

}  // namespace

TrojanServer::TrojanServer(TrojanServerOptions options)
    : options_(std::move(options)), expected_field_(trojan_password_field(options_.password)) {
  if (!options_.ss_method.empty()) {
    const auto m = std::find_if(kSsMethods.begin(), kSsMethods.end(),
                                [&](const SsMethod& s) { return s.name == options_.ss_method; });
    if (m == kSsMethods.end()) throw std::invalid_argument("test trojan server: unknown method " + options_.ss_method);
    const std::size_t len = crypto::aead_key_len(m->aead);
    if (m->psk) {
      // A 2022 key is not stretched or cut: its decoded length must be exactly what the cipher
      // takes, or construction fails.
      auto psk = base::base64_decode_lenient(options_.ss_password, base::Base64Mode::Standard);
      if (!psk || psk->size() != len)
        throw std::invalid_argument("test trojan server: the key is not base64 of its length");
      ss_key_ = std::move(*psk);
    } else {
      ss_key_ = password_key(options_.ss_password, len);
    }
  }
  if (!options_.cert.empty()) tls_ctx_ = tls_server_context(options_.cert, options_.key);
  // Comes last: a connection may reach serve at once, and serve reads the key and the TLS context
  // without a lock.
  server_ = std::make_unique<Server>([this](int fd) { serve(fd); });
}

TrojanServer::~TrojanServer() {
  // Set before the server goes, so relay loops can leave at their next check while the members
  // they use still exist.
  stop_ = true;
  server_.reset();
}

std::vector<TrojanRequest> TrojanServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<TrojanUdpFrame> TrojanServer::udp_frames() const {
  std::lock_guard lock(mutex_);
  return udp_frames_;
}

std::vector<std::string> TrojanServer::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

// Takes the mutex itself, so a caller must not hold it. Bool functions use it as "return
// problem(...), false", which records the text and yields false.
void TrojanServer::problem(std::string text) {
  std::lock_guard lock(mutex_);
  problems_.push_back(std::move(text));
}

void TrojanServer::serve(int fd) {
  auto outer = accept_carrier(fd, tls_ctx_, stop_);
  if (!outer) return problem("tls handshake failed");
  // Wraps the outer carrier, so it is declared after it and destroyed before it.
  std::unique_ptr<BlockingCarrier> ss;
  if (!ss_key_.empty()) {
    // The lookup cannot miss: ss_key_ is filled only after the constructor found this same name.
    const auto m = std::find_if(kSsMethods.begin(), kSsMethods.end(),
                                [&](const SsMethod& s) { return s.name == options_.ss_method; });
    ss = std::make_unique<AeadCarrier>(*outer, ss_key_.size(), ss_schedule(*m, ss_key_));
  }
  BlockingCarrier& c = ss ? *ss : *outer;
  TrojanRequest req;
  if (read_request(c, req)) {
    if (req.command == 1) relay_tcp(c, req);
    if (req.command == 3) relay_udp(c);
  }
  // A carrier's own error is added after the relay or the refusal, whichever way the request went.
  if (const auto e = c.error(); !e.empty()) problem(e);
}

bool TrojanServer::read_request(BlockingCarrier& c, TrojanRequest& req) {
  // The part whose length does not depend on the address: 56 + 2 + 1 + 1 = 60 bytes, ending with
  // the address type.
  Bytes head(kFieldLen + 2 + 1 + 1);
  if (!c.read_exact(head.data(), head.size())) {
    problem("request cut in its first " + std::to_string(head.size()) + " bytes");
    return false;
  }
  // What can be read next: address and port for IPv4 (6 bytes) and IPv6 (18), but for a name just
  // its length byte. Zero marks an unknown type.
  const std::size_t rest = head.back() == 1 ? 4 + 2 : head.back() == 4 ? 16 + 2 : head.back() == 3 ? 1 : 0;
  if (rest == 0) {
    problem("unknown address type " + std::to_string(head.back()));
    return false;
  }
  head.resize(head.size() + rest);
  if (!c.read_exact(head.data() + head.size() - rest, rest)) return problem("request cut in its address"), false;
  if (head[kFieldLen + 3] == 3) {
    // The last byte read is the name's length. For "localhost" 9 + 2 more bytes follow, so the
    // header is 60 + 1 + 11 = 72 bytes, or 74 with the final CR LF.
    const std::size_t name = head.back();
    head.resize(head.size() + name + 2);
    if (!c.read_exact(head.data() + head.size() - name - 2, name + 2))
      return problem("request cut in its address"), false;
  }
  head.resize(head.size() + 2);
  if (!c.read_exact(head.data() + head.size() - 2, 2)) return problem("request cut before its CR LF"), false;
  req.header.assign(head.begin(), head.end());
  req.password_ok = req.header.compare(0, kFieldLen, expected_field_) == 0;
  req.command = head[kFieldLen + 2];
  SocksTarget t;
  socks_target(base::ConstByteSpan(head).subspan(kFieldLen + 3), t);
  req.atyp = t.atyp;
  req.host = t.host;
  req.port = t.port;
  {
    // A request of full length is recorded before it is judged, so tests can see rejected ones; a
    // cut request leaves only a problem.
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
  }
  // The checks stop at the first failure, format before password, so a refused request adds one
  // problem here.
  if (head[kFieldLen] != 0x0D || head[kFieldLen + 1] != 0x0A)
    return problem("no CR LF after the password field"), false;
  if (head[head.size() - 2] != 0x0D || head.back() != 0x0A) return problem("no CR LF after the address"), false;
  if (!req.password_ok) return problem("wrong password"), false;
  if (req.command != 1 && req.command != 3) return problem("unknown command " + std::to_string(req.command)), false;
  return true;
}

void TrojanServer::relay_tcp(BlockingCarrier& c, const TrojanRequest& req) {
  socklen_t len = 0;
  const auto sa = loopback_address({req.atyp, req.host, req.port}, len);
  if (!sa) return problem("target not on loopback: " + req.host);
  const int target = ::socket(sa->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(target, reinterpret_cast<const sockaddr*>(&*sa), len) != 0) {
    ::close(target);
    return problem("target refused: " + req.host + ":" + std::to_string(req.port));
  }
  std::uint8_t buf[16384];
  bool client_open = true;
  auto from_client = [&] {
    const std::size_t n = c.read_some(buf, sizeof buf);
    if (n == 0) {
      // The client's end closes only the sending side toward the target; the loop goes on to bring
      // back the rest of the answer.
      client_open = false;
      ::shutdown(target, SHUT_WR);
    } else {
      write_all(target, std::string(reinterpret_cast<char*>(buf), n));
    }
  };
  while (!stop_) {
    // Bytes the carrier already holds do not make its descriptor readable, so they are drained
    // before polling. Otherwise they could wait until the client sent more.
    if (client_open && c.buffered()) {
      from_client();
      continue;
    }
    // poll ignores a descriptor of -1, which keeps a finished client from waking the loop again
    // and again.
    pollfd p[2] = {{target, POLLIN, 0}, {client_open ? c.fd() : -1, POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    if (p[0].revents != 0) {
      const auto n = ::recv(target, buf, sizeof buf, 0);
      if (n <= 0 || !c.write(buf, static_cast<std::size_t>(n))) break;
    }
    if (p[1].revents != 0) from_client();
  }
  ::close(target);
}

void TrojanServer::relay_udp(BlockingCarrier& c) {
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local);
  // Stream bytes that do not yet form a whole frame; one read may bring part of a frame or
  // several.
  Bytes in;
  std::uint8_t buf[65536];
  // Handles each complete frame at the front of the buffer. True means more bytes are needed,
  // false that the stream can no longer be read as frames.
  auto take_frames = [&]() -> bool {
    for (;;) {
      SocksTarget t;
      const auto addr = socks_target(in, t);
      if (!addr) return problem("udp frame: unknown address type " + std::to_string(in[0])), false;
      // Four bytes follow the address: length and CR LF. With a 7-byte IPv4 address and 100 bytes
      // of payload the frame is 7 + 4 + 100 = 111 bytes.
      if (*addr == 0 || in.size() < *addr + 4) return true;
      const std::size_t n = base::wire::load_be16(base::ConstByteSpan(in).subspan(*addr));
      // Tested before the body is waited for, so an oversized length ends the relay at once.
      if (n > kMaxUdpPayload) {
        return problem("udp frame length " + std::to_string(n) + " over 8192"), false;
      }
      if (in[*addr + 2] != 0x0D || in[*addr + 3] != 0x0A) problem("udp frame without CR LF");
      if (in.size() < *addr + 4 + n) return true;
      {
        std::lock_guard lock(mutex_);
        udp_frames_.push_back({t.host, t.port, n});
      }
      socklen_t len = 0;
      const auto sa = loopback_address(t, len);
      if (!sa || sa->ss_family != AF_INET) {
        problem("udp destination not on IPv4 loopback: " + t.host);
      } else {
        ::sendto(udp, in.data() + *addr + 4, n, 0, reinterpret_cast<const sockaddr*>(&*sa), len);
      }
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(*addr + 4 + n));
    }
  };
  while (!stop_) {
    if (c.buffered()) {
      const std::size_t n = c.read_some(buf, sizeof buf);
      if (n == 0) break;
      in.insert(in.end(), buf, buf + n);
      if (!take_frames()) break;
      continue;
    }
    pollfd p[2] = {{udp, POLLIN, 0}, {c.fd(), POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    if (p[0].revents != 0) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const auto n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      // Answers longer than a frame holds go back in several frames.
      for (std::size_t at = 0; n > 0 && at < static_cast<std::size_t>(n); at += kMaxUdpPayload) {
        // An answer of 20000 bytes goes back as 8192, 8192 and 3616, each frame with the same
        // source.
        const auto frame = frame_of(from, buf + at, std::min(kMaxUdpPayload, static_cast<std::size_t>(n) - at));
        if (!c.write(frame.data(), frame.size())) break;
      }
    }
    if (p[1].revents != 0) {
      const std::size_t n = c.read_some(buf, sizeof buf);
      if (n == 0) break;
      in.insert(in.end(), buf, buf + n);
      if (!take_frames()) break;
    }
  }
  ::close(udp);
}

}  // namespace vexa::testing
