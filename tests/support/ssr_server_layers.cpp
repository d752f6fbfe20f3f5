/*
 * Turns a ShadowsocksR connection's bytes into the relayed stream and back, as a stack of carriers
 * with an optional obfs layer at the bottom, the cipher above it and an optional protocol layer on
 * top. A read pulls bytes from the layer below into a buffer and decodes until some payload comes
 * out; a write encodes in one layer and hands the result down. The layers of a connection share
 * one session record, and the protocol's header check reads the client IV the cipher layer stored
 * there, so both need the same record. Datagrams skip the stack and are opened and sealed by two
 * stateless functions. The reply path can also be taken apart into steps that run as a pipeline
 * instead of through write.
 */
#include "support/ssr_server_layers.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/wire.hpp"
#include "crypto/aes_block.hpp"
#include "crypto/checksum.hpp"
#include "crypto/rc4.hpp"

namespace vexa::testing {

using ssr_peer::Bytes;
namespace wire = base::wire;

// The parameter's key takes the password key's place when the header names the parameter's user
// id. The auth_aes128 protocols use its MD5 or SHA-1 digest, 16 or 20 bytes; other protocols use
// its text bytes as they are.
ssr_peer::Bytes SsrServer::Config::user_key(std::uint32_t user_id) const {
  if (!param_user || *param_user != user_id) return key;
  const auto text = base::text_bytes(param_key);
  if (protocol == "auth_aes128_md5") return ssr_peer::md5(text);
  if (protocol == "auth_aes128_sha1") return ssr_peer::sha1(text);
  return Bytes(text.begin(), text.end());
}

namespace {

using Span = base::ConstByteSpan;

// A layer whose reads decode what arrived below into payload: `decode`
// takes what it can out of `in_` and appends payload to `plain_`; a
// failure ends the reads.
class SsrLayer : public BlockingCarrier {
 public:
  // `inner` is kept by reference, so the carrier below must outlive this layer; both report the
  // same descriptor.
  explicit SsrLayer(BlockingCarrier& inner) : BlockingCarrier(inner.fd()), inner_(inner) {}

  // Loops because a decode can succeed without giving payload, as when half a frame or just a
  // handshake message has arrived. Returning 0 there would look like the end of the stream, so 0
  // is left for the end below and for a failed decode.
  std::size_t read_some(std::uint8_t* out, std::size_t n) override {
    while (taken_ == plain_.size()) {
      if (!error_.empty()) return 0;
      plain_.clear();
      taken_ = 0;
      std::uint8_t buf[16384];
      const std::size_t r = inner_.read_some(buf, sizeof buf);
      if (r == 0) return 0;
      in_.insert(in_.end(), buf, buf + r);
      if (!decode()) return 0;
    }
    // Payload the caller has no room for stays in `plain_`, and `taken_` marks where the next read
    // goes on.
    const std::size_t k = std::min(n, plain_.size() - taken_);
    std::memcpy(out, plain_.data() + taken_, k);
    taken_ += k;
    return k;
  }

  // An encoding may come out empty, as a framed protocol's does for empty data; that counts as
  // success and nothing is sent.
  bool write(const std::uint8_t* data, std::size_t n) override {
    const Bytes out = encode(Span(data, n));
    return out.empty() || inner_.write(out.data(), out.size());
  }

  // Counts decoded payload and whatever lies below, but not the undecoded bytes in `in_`: those
  // are part of a frame and give nothing until more arrives.
  bool buffered() const override { return taken_ < plain_.size() || inner_.buffered(); }
  // This layer's own failure goes ahead of one from below, so the top of the stack reports the
  // highest layer that found something wrong.
  std::string error() const override { return error_.empty() ? inner_.error() : error_; }

  // What this layer hands the carrier below for `data` (the steps of its
  // write before the sending).
  virtual Bytes encode(Span data) = 0;
  BlockingCarrier& below() { return inner_; }

 protected:
  // True also means "not enough bytes yet", with `in_` left as it is for the next call; false
  // follows a fail(), whose text stays for error(). read_some empties `plain_` before each call.
  virtual bool decode() = 0;

  // Returns false so that a check can end in `return fail(...)` or `condition || fail(...)`.
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  // Erases from the front of `in_`, which invalidates spans into it. The frame loops therefore
  // advance an offset and consume once at the end, and anything still needed from a header is
  // copied out first.
  void consume(std::size_t n) { in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n)); }
  void pass_through() {
    plain_.insert(plain_.end(), in_.begin(), in_.end());
    in_.clear();
  }

  BlockingCarrier& inner_;
  Bytes in_;
  Bytes plain_;

 private:
  std::size_t taken_ = 0;
  std::string error_;
};

void ssr_append(Bytes& out, Span more) { out.insert(out.end(), more.begin(), more.end()); }

void ssr_append_le16(Bytes& out, std::uint16_t v) {
  std::uint8_t b[2];
  wire::store_le16(b, v);
  out.insert(out.end(), b, b + 2);
}

void ssr_append_le32(Bytes& out, std::uint32_t v) {
  std::uint8_t b[4];
  wire::store_le32(b, v);
  out.insert(out.end(), b, b + 4);
}

void ssr_append_be16(Bytes& out, std::uint16_t v) {
  std::uint8_t b[2];
  wire::store_be16(b, v);
  out.insert(out.end(), b, b + 2);
}

Bytes ssr_le32(std::uint32_t v) {
  Bytes b;
  ssr_append_le32(b, v);
  return b;
}

// The sizes are compared first because std::equal would read as many bytes of `b` as `a` has.
bool ssr_same(Span a, Span b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// `got` is `tag` cut to its length (a truncated MAC).
bool ssr_tag_ok(const Bytes& tag, Span got) {
  // An empty `got` would match any tag, so callers pass pieces of a fixed, non-zero length.
  return got.size() <= tag.size() && ssr_same(Span(tag).first(got.size()), got);
}

// ---- obfs ----

constexpr std::string_view kSsrHttpAnswer =
    "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\nContent-Type: text/html\r\n"
    "Server: nginx\r\nVary: Accept-Encoding\r\n\r\n";
// Bounds how much is collected while the empty line that ends the request head has not come.
constexpr std::size_t kSsrHeadLimit = 65536;

// Lower case only, as the client writes the path: an upper-case digit is
// a client fault the server reports.
int ssr_hex_digit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Takes the client's stream out of an HTTP request and puts an answer head in front of the
// replies. The read side uses `head_done_` and the write side `answered_`, so neither direction
// waits on the other's flag.
class SsrHttpObfs final : public SsrLayer {
 public:
  SsrHttpObfs(BlockingCarrier& inner, bool post, SsrFault fault, SsrTcpSession& seen)
      : SsrLayer(inner), post_(post), fault_(fault), seen_(seen) {}

 private:
  // Until the empty line has arrived this asks for more bytes; then the head is checked, its path
  // decoded and the rest passed on. After that the layer is transparent for reads.
  bool decode() override {
    if (head_done_) return pass_through(), true;
    static constexpr std::uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
    const auto end = std::search(in_.begin(), in_.end(), std::begin(kEnd), std::end(kEnd));
    if (end == in_.end()) return in_.size() < kSsrHeadLimit || fail("http obfs: no request head in 64 KiB");
    const std::string head(in_.begin(), end + 4);
    seen_.http_request = head;
    const std::string_view method = post_ ? "POST /" : "GET /";
    if (head.compare(0, method.size(), method) != 0) return fail("http obfs: request line not " + std::string(method));
    const std::size_t path_end = head.find(" HTTP/1.1\r\n");
    if (path_end == std::string::npos) return fail("http obfs: no HTTP/1.1 request line");
    // Each stream byte is three characters, so the path is walked in threes up to the blank before
    // HTTP/1.1. "%1f" gives 1 * 16 + 15 = 31. A group cut short by `path_end` or not starting with
    // '%' leaves `hi` at -1 and is refused; an empty path carries zero bytes.
    for (std::size_t i = method.size(); i < path_end; i += 3) {
      const int hi = i + 2 < path_end && head[i] == '%' ? ssr_hex_digit(static_cast<std::uint8_t>(head[i + 1])) : -1;
      const int lo = hi < 0 ? -1 : ssr_hex_digit(static_cast<std::uint8_t>(head[i + 2]));
      if (lo < 0) return fail("http obfs: path byte not %xx at " + std::to_string(i));
      plain_.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    // `plain_` was empty when this decode began, so its size here is the path's bytes alone; it
    // has to be taken before the body is appended.
    seen_.http_path_bytes = plain_.size();
    consume(head.size());
    head_done_ = true;
    // What follows the empty line continues the stream where the path bytes stopped, so it goes in
    // after them.
    pass_through();
    return true;
  }

  // The answer head goes out once, joined to the first reply. With HttpHeadSplit the first part is
  // sent from inside this call and the remainder returned, so the caller must send the returned
  // bytes after it.
  Bytes encode(Span data) override {
    Bytes out;
    if (!answered_ && fault_ == SsrFault::HttpHeadSplit) {
      // Apart in time, so that the client's first read ends inside the head.
      const std::string_view part = kSsrHttpAnswer.substr(0, 20);
      // These 20 bytes are the status line with its line end, 17 bytes, and "Con" of the next
      // header line.
      inner_.write(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ssr_append(out, base::text_bytes(kSsrHttpAnswer.substr(20)));
    } else if (!answered_) {
      ssr_append(out, base::text_bytes(kSsrHttpAnswer));
    }
    answered_ = true;
    ssr_append(out, data);
    return out;
  }

  bool post_;
  SsrFault fault_;
  SsrTcpSession& seen_;
  bool head_done_ = false;
  bool answered_ = false;
};

// n random bytes and 0xFFFFFFFF minus their CRC-32, little-endian.
Bytes ssr_random_head(std::size_t n) {
  Bytes out = ssr_peer::random_bytes(n);
  ssr_append_le32(out, 0xFFFFFFFFu - crypto::crc32(out));
  return out;
}

// Handles the one exchange of checksummed heads, after which bytes pass unchanged both ways.
class SsrRandomHead final : public SsrLayer {
 public:
  SsrRandomHead(BlockingCarrier& inner, SsrTcpSession& seen) : SsrLayer(inner), seen_(seen) {}

 private:
  // The head packet has no length field: its end is found by the last four bytes matching the
  // check value of all bytes before them. Everything received so far is tested as one packet, so
  // the client must not send stream bytes until it has the answer.
  bool decode() override {
    if (head_done_) return pass_through(), true;
    if (in_.size() < 8) return true;
    const Span body = Span(in_).first(in_.size() - 4);
    // A mismatch below 103 bytes may just be a packet still arriving, so more is awaited; from 103
    // bytes on it is a failure.
    if (wire::load_le32(Span(in_).last(4)) != 0xFFFFFFFFu - crypto::crc32(body))
      return in_.size() < 103 || fail("random_head: head packet check value wrong");
    if (in_.size() > 103) return fail("random_head: head packet of " + std::to_string(in_.size()) + " bytes");
    seen_.random_head_len = in_.size();
    in_.clear();
    head_done_ = true;
    // Sent from the read side, as the client's head brings no payload that would lead to a write.
    // The read loop then goes on to the first stream bytes.
    const Bytes answer = ssr_random_head(4 + ssr_peer::random_below(96));
    return inner_.write(answer.data(), answer.size()) || fail("random_head: answer not sent");
  }

  Bytes encode(Span data) override { return Bytes(data.begin(), data.end()); }

  SsrTcpSession& seen_;
  bool head_done_ = false;
};

constexpr std::array<std::uint8_t, 30> kSsrTlsSuites = {0x00, 0x1c, 0xc0, 0x2b, 0xc0, 0x2f, 0xcc, 0xa9, 0xcc, 0xa8,
                                                        0xcc, 0x14, 0xcc, 0x13, 0xc0, 0x0a, 0xc0, 0x14, 0xc0, 0x09,
                                                        0xc0, 0x13, 0x00, 0x9c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0x0a};
constexpr std::array<std::uint16_t, 10> kSsrTlsExtensions = {0xff01, 0x0000, 0x0017, 0x0023, 0x000d,
                                                             0x0005, 0x0012, 0x7550, 0x000b, 0x000a};
// The change-cipher-spec record of 6 bytes, the next record's head of 5 and its body of 32, 43 in
// all.
constexpr std::size_t kSsrTlsFinishLen = 6 + 5 + 32;

// Plays the server in a TLS-shaped handshake and then carries the stream in application-data
// records. No TLS encryption takes place: the handshake is checked through HMAC tags placed where
// random bytes would be, and record bodies hold the bytes of the layer above as they are.
class SsrTlsTicket final : public SsrLayer {
 public:
  SsrTlsTicket(BlockingCarrier& inner, const SsrServer::Config& config, SsrTcpSession& seen)
      : SsrLayer(inner), key_(config.key), fault_(config.fault), seen_(seen) {}

 private:
  enum class Stage { Hello, Finish, Records };

  // Usable once client_hello has set `auth_key_`; callers cut the 20-byte result to the 10 bytes
  // that travel.
  Bytes tag(Span message) const { return ssr_peer::hmac_sha1(auth_key_, message); }

  // The stages run on into each other within one call, so bytes that arrived together with a
  // handshake message are not left waiting for another read. The handshake methods return true for
  // an unfinished message too, which is why `stage_` is tested again after each.
  bool decode() override {
    if (stage_ == Stage::Hello && !client_hello()) return false;
    if (stage_ == Stage::Finish && !client_finish()) return false;
    if (stage_ != Stage::Records) return true;
    std::size_t at = 0;
    while (in_.size() - at >= 5) {
      const Span rec = Span(in_).subspan(at);
      if (rec[0] != 0x17 || rec[1] != 0x03 || rec[2] != 0x03) return fail("tls1.2: record head not 17 03 03");
      const std::size_t len = wire::load_be16(rec.subspan(3));
      // A record is taken whole or not at all: with a length of 5 in its head, nothing is passed
      // up until 10 bytes are there.
      if (rec.size() < 5 + len) break;
      ssr_append(plain_, rec.subspan(5, len));
      seen_.tls_max_record = std::max(seen_.tls_max_record, len);
      ++seen_.tls_records;
      at += 5 + len;
    }
    consume(at);
    return true;
  }

  // Offsets count from the record head: handshake type at 5, version at 9, 22 random bytes at 11,
  // their tag at 33, session id length at 43, the id at 44, suites at 76, compression at 106,
  // extensions length at 108 and extensions from 110.
  bool client_hello() {
    if (in_.size() < 5) return true;
    if (in_[0] != 0x16 || in_[1] != 0x03 || in_[2] != 0x01) return fail("tls1.2: first record not 16 03 01");
    const std::size_t len = wire::load_be16(Span(in_).subspan(3));
    if (in_.size() < 5 + len) return true;
    const Span h = Span(in_).first(5 + len);
    // The minimum of 105 makes the fixed part up to offset 109 readable, so it must stay the first
    // test. The 24-bit length plus its 4-byte head must equal the record length: one message fills
    // the record.
    if (len < 110 - 5 || h[5] != 0x01 || wire::load_be24(h.subspan(6)) + 4 != len || h[9] != 0x03 || h[10] != 0x03 ||
        h[43] != 0x20)
      return fail("tls1.2: ClientHello head malformed");
    // The tag key is the server's key followed by the client's 32-byte session id, so it differs
    // per session id. It must be set before the first call of tag().
    auth_key_ = ssr_peer::join(key_, h.subspan(44, 32));
    if (!ssr_tag_ok(tag(h.subspan(11, 22)), h.subspan(33, 10))) return fail("tls1.2: ClientHello tag wrong");
    if (!ssr_same(h.subspan(76, 30), kSsrTlsSuites) || h[106] != 0x01 || h[107] != 0x00)
      return fail("tls1.2: ClientHello suites or compression differ");
    if (!extensions(h.subspan(110), wire::load_be16(h.subspan(108)))) return false;
    // Copied before consume because `h` looks into `in_`; server_hello sends the id back.
    client_id_.assign(h.begin() + 44, h.begin() + 76);
    consume(h.size());
    stage_ = Stage::Finish;
    Bytes hello = server_hello();
    if (fault_ == SsrFault::TlsShortHello) hello.resize(75);
    // Offset 33 is the tag's first byte: 5 of record head, 4 of handshake head, 2 of version and
    // the 22 bytes the tag covers.
    if (fault_ == SsrFault::TlsHelloTag) hello[33] ^= 1;
    return inner_.write(hello.data(), hello.size()) || fail("tls1.2: ServerHello not sent");
  }

  // Walks the extensions beside the expected list: each type must stand at its place, none may be
  // added, and the last test catches missing ones. `total` must be exactly what is left of the
  // message.
  bool extensions(Span ext, std::size_t total) {
    if (ext.size() != total)
      return fail("tls1.2: extensions length " + std::to_string(total) + " of " + std::to_string(ext.size()));
    std::size_t i = 0;
    while (!ext.empty()) {
      if (ext.size() < 4 || ext.size() < 4u + wire::load_be16(ext.subspan(2))) return fail("tls1.2: extension cut");
      const std::uint16_t type = wire::load_be16(ext);
      const Span body = ext.subspan(4, wire::load_be16(ext.subspan(2)));
      if (i >= kSsrTlsExtensions.size() || kSsrTlsExtensions[i] != type)
        return fail("tls1.2: extension " + std::to_string(type) + " out of order");
      if (type == 0x0000) {
        // Holds one name: for an 11-byte name the body is 16 bytes, its list length 14 and its
        // name length 11. Both lengths are tested against the body, so the name is everything from
        // offset 5.
        if (body.size() < 5 || wire::load_be16(body) + 2u != body.size() || body[2] != 0 ||
            wire::load_be16(body.subspan(3)) + 5u != body.size())
          return fail("tls1.2: server_name extension malformed");
        seen_.tls_server_name.assign(body.begin() + 5, body.end());
      }
      if (type == 0x0023) seen_.tls_ticket_len = body.size();
      ext = ext.subspan(4 + body.size());
      ++i;
    }
    return i == kSsrTlsExtensions.size() || fail("tls1.2: extensions missing");
  }

  // Builds the whole answer flight with two tags: the first covers the time and 18 random bytes
  // inside the hello, the second everything before the flight's last 10 bytes, first tag included.
  // It must therefore be computed last.
  Bytes server_hello() {
    Bytes body = {0x03, 0x03};
    std::uint8_t now[4];
    wire::store_be32(now, static_cast<std::uint32_t>(std::time(nullptr)));
    body.insert(body.end(), now, now + 4);
    ssr_append(body, ssr_peer::random_bytes(18));
    const Bytes t = tag(Span(body).subspan(2, 22));
    ssr_append(body, Span(t).first(10));
    body.push_back(0x20);
    ssr_append(body, client_id_);
    ssr_append(body,
               std::array<std::uint8_t, 12>{0xc0, 0x2f, 0x00, 0x00, 0x09, 0xff, 0x01, 0x00, 0x01, 0x00, 0x00, 0x17});
    ssr_append(body, std::array<std::uint8_t, 2>{0x00, 0x00});
    Bytes out = {0x16, 0x03, 0x03};
    // The record also counts the 4-byte handshake head: the body here is 81 bytes, so the record
    // length is 85 and the handshake length 81.
    ssr_append_be16(out, static_cast<std::uint16_t>(body.size() + 4));
    out.push_back(0x02);
    out.push_back(0x00);
    ssr_append_be16(out, static_cast<std::uint16_t>(body.size()));
    ssr_append(out, body);
    ssr_append(out, std::array<std::uint8_t, 11>{0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
    ssr_append(out, ssr_peer::random_bytes(22));
    const Bytes last = tag(out);
    ssr_append(out, Span(last).first(10));
    return out;
  }

  // Waits for all 43 bytes: 11 fixed, 22 that the client chooses and a 10-byte tag over those 33.
  // Records are not looked at until this has passed.
  bool client_finish() {
    if (in_.size() < kSsrTlsFinishLen) return true;
    static constexpr std::uint8_t kHead[] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
    const Span f = Span(in_).first(kSsrTlsFinishLen);
    if (!ssr_same(f.first(11), kHead)) return fail("tls1.2: client finish head differs");
    if (!ssr_tag_ok(tag(f.first(33)), f.subspan(33))) return fail("tls1.2: client finish tag wrong");
    consume(f.size());
    stage_ = Stage::Records;
    return true;
  }

  Bytes encode(Span data) override {
    Bytes out;
    while (!data.empty()) {
      // More than 2048 bytes are cut into records of random size, so the client has to join
      // records that don't line up with its reads; what is left at 2048 or below goes out as one
      // record.
      const std::size_t n =
          data.size() > 2048 ? std::min<std::size_t>(100 + ssr_peer::random_below(4096), data.size()) : data.size();
      const bool broken = fault_ == SsrFault::TlsRecordHead && !record_sent_;
      // Set on the first record whatever the fault, so that TlsRecordHead damages that one and no
      // later record.
      record_sent_ = true;
      ssr_append(out, std::array<std::uint8_t, 3>{0x17, 0x03, static_cast<std::uint8_t>(broken ? 0x01 : 0x03)});
      ssr_append_be16(out, static_cast<std::uint16_t>(n));
      ssr_append(out, data.first(n));
      data = data.subspan(n);
    }
    return out;
  }

  // A reference into the configuration, which must outlive the layer.
  const Bytes& key_;
  SsrFault fault_;
  SsrTcpSession& seen_;
  Stage stage_ = Stage::Hello;
  Bytes auth_key_;
  Bytes client_id_;
  bool record_sent_ = false;
};

// ---- stream cipher ----

class SsrCipher final : public SsrLayer {
 public:
  SsrCipher(BlockingCarrier& inner, const SsrServer::Config& config, SsrTcpSession& seen)
      : SsrLayer(inner), config_(config), seen_(seen) {}

 private:
  // The client's IV is the first `iv_len` bytes and may arrive in pieces. It is stored in the
  // session before any plaintext goes up, because the protocol layer's header checks use it as
  // part of their key.
  bool decode() override {
    if (!decrypter_) {
      const std::size_t iv_len = config_.cipher->iv_len;
      if (in_.size() < iv_len) return true;
      seen_.client_iv.assign(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(iv_len));
      decrypter_ = ssr_peer::make_cipher(*config_.cipher, config_.key, seen_.client_iv, true);
      consume(iv_len);
    }
    // Deciphers in place and then empties `in_`, so each byte meets the keystream once; leaving a
    // deciphered byte in `in_` would decipher it again at the next read.
    decrypter_->apply(in_);
    pass_through();
    return true;
  }

  // The first call puts a fresh IV in front. `at` is the IV's length then and 0 later, so the
  // cipher runs over the data and leaves the IV readable.
  Bytes encode(Span data) override {
    Bytes out;
    if (!encrypter_) {
      out = ssr_peer::random_bytes(config_.cipher->iv_len);
      encrypter_ = ssr_peer::make_cipher(*config_.cipher, config_.key, out, false);
    }
    const std::size_t at = out.size();
    ssr_append(out, data);
    encrypter_->apply(base::ByteSpan(out).subspan(at));
    return out;
  }

  const SsrServer::Config& config_;
  SsrTcpSession& seen_;
  std::unique_ptr<ssr_peer::StreamCipher> encrypter_;
  std::unique_ptr<ssr_peer::StreamCipher> decrypter_;
};

// ---- protocols ----

// Head of a padding block: n + 1 in a byte, or 0xFF and a 16-bit count of
// header and padding together; `be` picks the byte order of that count.
std::size_t ssr_padding_block(Span frame, bool be) {
  if (frame[0] != 0xFF) return frame[0];
  return be ? wire::load_be16(frame.subspan(1)) : wire::load_le16(frame.subspan(1));
}

// A protocol's server half: the client's authentication header once,
// then its frames.
class SsrProtocolLayer : public SsrLayer {
 public:
  SsrProtocolLayer(BlockingCarrier& inner, const SsrServer::Config& config, SsrTcpSession& seen)
      : SsrLayer(inner), config_(config), seen_(seen) {}

  // A write's encoding split into steps, each depending only on the steps
  // before it and on this direction's own state, so that every step may run
  // on a thread of its own, pieces passing in order.
  virtual std::size_t down_steps() const { return 1; }
  virtual void down_step(std::size_t, Bytes& data) { data = frame(data); }

  // Running the steps one after the other here gives what a pipeline of them gives for the same
  // pieces in the same order.
  Bytes encode(Span data) final {
    Bytes out(data.begin(), data.end());
    for (std::size_t i = 0; i < down_steps(); ++i) down_step(i, out);
    return out;
  }

 protected:
  // The whole encoding, for a protocol of one step.
  virtual Bytes frame(Span) { return {}; }

  // Header bytes may still be missing after header() returns true, hence the second look at
  // `header_done_`. Once it is set, frames that came along with the header are decoded in the same
  // call.
  bool decode() final {
    if (!header_done_ && !header()) return false;
    return !header_done_ || frames();
  }
  virtual bool header() = 0;
  virtual bool frames() = 0;

  // The header's time, client id and connection id (little-endian, at the
  // front of `ids`) and the data it carried; its `len` bytes are done.
  void header_taken(Span ids, Span data, std::size_t len) {
    seen_.timestamp = wire::load_le32(ids);
    std::copy_n(ids.begin() + 4, 4, seen_.client_id.begin());
    seen_.connection_id = wire::load_le32(ids.subspan(8));
    ssr_append(plain_, data);
    seen_.header_payload = data.size();
    consume(len);
    header_done_ = true;
  }

  // The last byte of the first reply frame, which ends at `frame_end`,
  // flipped when the fault asks for it.
  void frame_written(Bytes& out, std::size_t frame_end) {
    if (config_.fault == SsrFault::FrameCheck && !frame_faulted_) out[frame_end - 1] ^= 1;
    frame_faulted_ = true;
  }

  const SsrServer::Config& config_;
  SsrTcpSession& seen_;

 private:
  bool header_done_ = false;
  bool frame_faulted_ = false;
};

// Frames are a big-endian length of the whole frame, the low 16 bits of the CRC-32 of those two
// bytes, a padding block, the data and an Adler-32 of all before it.
class SsrAuthSha1V4 final : public SsrProtocolLayer {
 public:
  SsrAuthSha1V4(BlockingCarrier& inner, const SsrServer::Config& config, SsrTcpSession& seen)
      : SsrProtocolLayer(inner, config, seen) {}

 private:
  bool frames() override {
    std::size_t at = 0;
    while (in_.size() - at >= 4) {
      const Span f = Span(in_).subspan(at);
      // The length has its own check, so a broken one is found before the server waits for bytes
      // that would never come.
      if (wire::load_le16(f.subspan(2)) != (crypto::crc32(f.first(2)) & 0xFFFF))
        return fail("auth_sha1_v4: frame length crc wrong");
      const std::size_t len = wire::load_be16(f);
      if (len < 7 || len >= 8192) return fail("auth_sha1_v4: frame length " + std::to_string(len));
      if (f.size() < len) break;
      if (wire::load_le32(f.subspan(len - 4)) != crypto::adler32(f.first(len - 4)))
        return fail("auth_sha1_v4: frame adler32 wrong");
      const std::size_t start = ssr_padding_block(f.subspan(4), true) + 4;
      // Keeps the subtraction below from wrapping. For a frame of 20 bytes whose padding byte is
      // 5, `start` is 9 and 20 - 4 - 9 = 7 data bytes remain.
      if (start > len - 4) return fail("auth_sha1_v4: padding past the frame");
      ssr_append(plain_, f.subspan(start, len - 4 - start));
      at += len;
    }
    consume(at);
    return true;
  }

  // The shortest header is 29 bytes: length 2, CRC-32 4, a padding byte, 12 bytes of time and ids,
  // and a 10-byte tag. Nothing is judged beyond the length until the whole header is in.
  bool header() override {
    if (in_.size() < 2) return true;
    const std::size_t len = wire::load_be16(in_);
    if (len < 29 || len >= 8192) return fail("auth_sha1_v4: header length " + std::to_string(len));
    if (in_.size() < len) return true;
    const Span f = Span(in_).first(len);
    // The CRC runs over the two length bytes, the protocol's name and the key, in that order, so a
    // client with another password already fails here.
    Bytes crc_in(f.begin(), f.begin() + 2);
    ssr_append(crc_in, base::text_bytes("auth_sha1_v4"));
    ssr_append(crc_in, config_.key);
    if (wire::load_le32(f.subspan(2)) != crypto::crc32(crc_in)) return fail("auth_sha1_v4: header crc32 wrong");
    const std::size_t d = 6 + ssr_padding_block(f.subspan(6), true);
    if (d + 12 > len - 10) return fail("auth_sha1_v4: header padding past the frame");
    // The HMAC key is the client's IV followed by the cipher key, which ties the header to this
    // connection's IV.
    if (!ssr_tag_ok(ssr_peer::hmac_sha1(ssr_peer::join(seen_.client_iv, config_.key), f.first(len - 10)),
                    f.subspan(len - 10)))
      return fail("auth_sha1_v4: header tag wrong");
    header_taken(f.subspan(d), f.subspan(d + 12, len - 10 - d - 12), len);
    return true;
  }

  Bytes frame(Span data) override {
    Bytes out;
    while (!data.empty()) {
      // 8100 data bytes get no padding and make a frame of 8109, under the 8192 that the reading
      // side accepts.
      const std::size_t p = std::min<std::size_t>(data.size(), 8100);
      const Bytes pad = ssr_peer::random_bytes(p < 1200 ? ssr_peer::random_below(256) : 0);
      // The fixed part is 9 bytes, or 11 when the padding head takes 3 bytes instead of 1: 100
      // data bytes with 50 of padding make 159. push_rand_len has to write the head in the
      // matching form.
      const std::size_t len = p + pad.size() + (pad.size() < 128 ? 9 : 11);
      const std::size_t at = out.size();
      ssr_append_be16(out, static_cast<std::uint16_t>(len));
      ssr_append_le16(out, static_cast<std::uint16_t>(crypto::crc32(Span(out).subspan(at, 2)) & 0xFFFF));
      ssr_peer::push_rand_len(out, pad);
      ssr_append(out, data.first(p));
      ssr_append_le32(out, crypto::adler32(Span(out).subspan(at)));
      frame_written(out, out.size());
      data = data.subspan(p);
    }
    return out;
  }
};

// Like auth_sha1_v4 in outline, but with little-endian lengths and MACs in place of checksums.
// Packet MACs are keyed with the user's key and a per-direction packet number.
class SsrAuthAes128 final : public SsrProtocolLayer {
 public:
  SsrAuthAes128(BlockingCarrier& inner, const SsrServer::Config& config, SsrTcpSession& seen)
      : SsrProtocolLayer(inner, config, seen), md5_(config.protocol == "auth_aes128_md5") {}

 private:
  Bytes mac(Span key, Span message) const {
    return md5_ ? ssr_peer::hmac_md5(key, message) : ssr_peer::hmac_sha1(key, message);
  }

  bool frames() override {
    std::size_t at = 0;
    while (in_.size() - at >= 4) {
      const Span f = Span(in_).subspan(at);
      // The packet number is part of the MAC key, so a lost, repeated or reordered packet fails
      // its check. It goes up once a packet has passed whole; an unfinished one is checked again
      // under the same number.
      const Bytes k = ssr_peer::join(user_key_, ssr_le32(recv_id_));
      if (!ssr_tag_ok(mac(k, f.first(2)), f.subspan(2, 2))) return fail("auth_aes128: packet length mac wrong");
      const std::size_t len = wire::load_le16(f);
      if (len < 7 || len >= 8192) return fail("auth_aes128: packet length " + std::to_string(len));
      if (f.size() < len) break;
      if (!ssr_tag_ok(mac(k, f.first(len - 4)), f.subspan(len - 4, 4))) return fail("auth_aes128: packet mac wrong");
      const std::size_t start = 4 + ssr_padding_block(f.subspan(4), false);
      if (start > len - 4) return fail("auth_aes128: padding past the packet");
      ssr_append(plain_, f.subspan(start, len - 4 - start));
      ++recv_id_;
      at += len;
    }
    consume(at);
    return true;
  }

  // The first 31 bytes are a byte and its 6-byte MAC, the user id at 7, an AES block at 11 and a
  // 4-byte MAC over those 20 bytes at 27. Those two MACs use IV and password key, as the user is
  // not known yet; the packet's last MAC uses the user's key.
  bool header() override {
    if (in_.size() < 31) return true;
    const Span h(in_);
    const Bytes head_key = ssr_peer::join(seen_.client_iv, config_.key);
    if (!ssr_tag_ok(mac(head_key, h.first(1)), h.subspan(1, 6))) return fail("auth_aes128: header check mac wrong");
    if (!ssr_tag_ok(mac(head_key, h.subspan(7, 20)), h.subspan(27, 4)))
      return fail("auth_aes128: header block mac wrong");
    seen_.user_id = wire::load_le32(h.subspan(7));
    user_key_ = config_.user_key(seen_.user_id);
    // The block's key comes from the user key in base64 followed by the protocol name, so the same
    // password gives another key under another protocol.
    auto aes = crypto::AesBlock::create(
        ssr_peer::password_key(ssr_peer::b64(user_key_) + config_.protocol, crypto::kAesBlockLen));
    std::array<std::uint8_t, 16> block{};
    aes->decrypt(std::span<const std::uint8_t, 16>(h.subspan(11, 16)), block);
    const std::size_t total = wire::load_le16(Span(block).subspan(12));
    const std::size_t pad = wire::load_le16(Span(block).subspan(14));
    // 35 is the 31-byte head and the 4-byte MAC at the end. The test keeps the data length from
    // wrapping: a total of 200 with 65 bytes of padding leaves 100 data bytes, starting at 96.
    if (total < 35 + pad)
      return fail("auth_aes128: header lengths " + std::to_string(total) + "/" + std::to_string(pad));
    if (in_.size() < total) return true;
    if (!ssr_tag_ok(mac(user_key_, h.first(total - 4)), h.subspan(total - 4, 4)))
      return fail("auth_aes128: header packet mac wrong");
    header_taken(block, h.subspan(31 + pad, total - 35 - pad), total);
    return true;
  }

  Bytes frame(Span data) override {
    Bytes out;
    out.reserve(data.size() + (data.size() / 8100 + 1) * 300);
    while (!data.empty()) {
      const std::size_t p = std::min<std::size_t>(data.size(), 8100);
      const Bytes pad = ssr_peer::random_bytes(p < 1000 ? ssr_peer::random_below(256) : ssr_peer::random_below(32));
      const std::size_t len = p + pad.size() + (pad.size() < 128 ? 9 : 11);
      // The number is used up per packet, not per write, so a write cut into three packets
      // advances it by three.
      const Bytes k = ssr_peer::join(user_key_, ssr_le32(pack_id_++));
      const std::size_t at = out.size();
      ssr_append_le16(out, static_cast<std::uint16_t>(len));
      ssr_append(out, Span(mac(k, Span(out).subspan(at, 2))).first(2));
      // A one-byte head stops at 127 bytes of padding, value 128, as 0xFF marks the long form.
      // There the count includes the head: 200 bytes give 203, sent as CB 00.
      if (pad.size() < 128) {
        out.push_back(static_cast<std::uint8_t>(pad.size() + 1));
      } else {
        out.push_back(0xFF);
        ssr_append_le16(out, static_cast<std::uint16_t>(pad.size() + 3));
      }
      ssr_append(out, pad);
      ssr_append(out, data.first(p));
      ssr_append(out, Span(mac(k, Span(out).subspan(at))).first(4));
      frame_written(out, out.size());
      data = data.subspan(p);
    }
    return out;
  }

  bool md5_;
  Bytes user_key_;
  // Each direction counts its own packets from 1; the header packet does not count.
  std::uint32_t recv_id_ = 1;
  std::uint32_t pack_id_ = 1;
};

// Binds the keystream to both the user and a hash taken from the connection or datagram.
Bytes ssr_rc4_key(const Bytes& user_key, Span hash) {
  return ssr_peer::password_key(ssr_peer::b64(user_key) + ssr_peer::b64(hash), 16);
}

// Chains its packets: the full MAC of one packet masks the length of the next and feeds its
// padding size. A packet can therefore be read only after all before it in that direction.
class SsrAuthChain final : public SsrProtocolLayer {
 public:
  SsrAuthChain(BlockingCarrier& inner, const SsrServer::Config& config, SsrTcpSession& seen)
      : SsrProtocolLayer(inner, config, seen),
        variant_(config.protocol == "auth_chain_b" ? ssr_peer::ChainVariant::B : ssr_peer::ChainVariant::A) {
    // The size table comes from the password key, not the user's key, and is needed by variant B
    // alone.
    if (variant_ == ssr_peer::ChainVariant::B) sizes_ = ssr_peer::ChainSizes::from_key(config.key);
  }

 private:
  bool frames() override {
    std::size_t at = 0;
    while (in_.size() - at >= 4) {
      const Span f = Span(in_).subspan(at);
      // The length is little-endian under bytes 14 and 15 of the previous hash. With 5A received,
      // 4A in the hash and equal second bytes, the length is 0x10, 16 data bytes. The padding is
      // not announced; it is worked out from the length and the same hash.
      const std::size_t len = std::size_t(f[0] ^ client_hash_[14]) | std::size_t(f[1] ^ client_hash_[15]) << 8;
      const std::size_t pad =
          ssr_peer::chain_padding(variant_, len, client_hash_, client_random_, sizes_, seen_.overhead);
      if (pad + len > 4095) return fail("auth_chain: packet length " + std::to_string(len));
      if (f.size() < pad + len + 4) break;
      const Bytes m = ssr_peer::hmac_md5(ssr_peer::join(user_key_, ssr_le32(recv_id_)), f.first(2 + pad + len));
      if (!ssr_tag_ok(m, f.subspan(2 + pad + len, 2))) return fail("auth_chain: packet mac wrong");
      // The padding is split in two around the payload, and this gives the part in front. The
      // generator used for the padding size is used again here, so the two calls must keep their
      // order.
      const std::size_t start = 2 + (len > 0 && pad > 0 ? ssr_peer::chain_split(client_random_, pad) : 0);
      Bytes payload(f.begin() + static_cast<std::ptrdiff_t>(start),
                    f.begin() + static_cast<std::ptrdiff_t>(start + len));
      // One keystream runs through all packets, so a payload may be applied once, in order, and
      // not before its packet is complete and its MAC has matched.
      decrypter_->apply(payload);
      ssr_append(plain_, payload);
      // All 16 bytes are kept although 2 travelled; the next packet's length is unreadable without
      // them.
      client_hash_ = m;
      ++recv_id_;
      at += pad + len + 4;
    }
    consume(at);
    return true;
  }

  // The 36 bytes are 4 chosen by the client, 8 of their MAC, the masked user id, an AES block and
  // a 4-byte MAC.
  bool header() override {
    if (in_.size() < 36) return true;
    const Span h = Span(in_).first(36);
    const Bytes check = ssr_peer::hmac_md5(ssr_peer::join(seen_.client_iv, config_.key), h.first(4));
    if (!ssr_tag_ok(check, h.subspan(4, 8))) return fail("auth_chain: header check hash wrong");
    std::uint8_t uid[4];
    // Bytes 8 to 11 of the check hash are not sent; they mask the user id, so the password key is
    // needed to learn which user key applies.
    for (int i = 0; i < 4; ++i) uid[i] = h[12 + i] ^ check[8 + i];
    seen_.user_id = wire::load_le32(uid);
    user_key_ = config_.user_key(seen_.user_id);
    const Bytes server_hash = ssr_peer::hmac_md5(user_key_, h.subspan(12, 20));
    if (!ssr_tag_ok(server_hash, h.subspan(32, 4))) return fail("auth_chain: header mac wrong (user key?)");
    auto aes = crypto::AesBlock::create(
        ssr_peer::password_key(ssr_peer::b64(user_key_) + config_.protocol, crypto::kAesBlockLen));
    std::array<std::uint8_t, 16> block{};
    aes->decrypt(std::span<const std::uint8_t, 16>(h.subspan(16, 16)), block);
    seen_.overhead = wire::load_le16(Span(block).subspan(12));
    if (block[14] != 0 || block[15] != 0) return fail("auth_chain: header block tail not zero");
    // The two header hashes start the two chains: the check hash for the client's packets, the MAC
    // under the user key for the replies.
    client_hash_ = check;
    server_hash_ = server_hash;
    const Bytes rc4 = ssr_rc4_key(user_key_, check);
    // Both directions start from the same RC4 key but keep their own state. Replies need
    // `encrypter_`, so none can be encoded before the header has been accepted.
    decrypter_.emplace(rc4);
    encrypter_.emplace(rc4);
    header_taken(block, {}, 36);
    return true;
  }

  // The RC4 keystream runs over the payload bytes in order, whatever the
  // packets (the first packet's two bytes, which the client throws away,
  // included), so it is a step of its own ahead of the packets' MACs.
  std::size_t down_steps() const override { return 2; }
  // Step 0 touches `keyed_` and `encrypter_`, step 1 the hash, generator and packet number of the
  // replies. Keeping these apart is what lets two threads run the steps; a field used by both
  // would be a race.
  void down_step(std::size_t step, Bytes& data) override {
    if (step == 0) {
      if (!keyed_) {
        const Bytes two = ssr_peer::random_bytes(2);
        data.insert(data.begin(), two.begin(), two.end());
      }
      keyed_ = true;
      encrypter_->apply(data);
      return;
    }
    Bytes out;
    out.reserve(data.size() + data.size() / 8 + 64);
    for (Span rest(data); !rest.empty();) {
      const std::size_t n = std::min<std::size_t>(rest.size(), 2800);
      pack(out, rest.first(n));
      rest = rest.subspan(n);
    }
    data = std::move(out);
  }

  // `payload` is under the keystream already.
  void pack(Bytes& out, Span payload) {
    const std::size_t len = payload.size();
    const std::size_t at = out.size();
    out.push_back(static_cast<std::uint8_t>((len & 0xFF) ^ server_hash_[14]));
    out.push_back(static_cast<std::uint8_t>(((len >> 8) & 0xFF) ^ server_hash_[15]));
    const std::size_t pad =
        ssr_peer::chain_padding(variant_, len, server_hash_, server_random_, sizes_, seen_.overhead);
    const Bytes padding = ssr_peer::random_bytes(pad);
    const std::size_t before = len > 0 && pad > 0 ? ssr_peer::chain_split(server_random_, pad) : pad;
    ssr_append(out, Span(padding).first(before));
    ssr_append(out, payload);
    ssr_append(out, Span(padding).subspan(before));
    const Bytes m = ssr_peer::hmac_md5(ssr_peer::join(user_key_, ssr_le32(pack_id_++)), Span(out).subspan(at));
    ssr_append(out, Span(m).first(2));
    // Taken from `m` and not from the written bytes, so a flipped check byte does not change the
    // chain the server goes on with.
    server_hash_ = m;
    frame_written(out, out.size());
  }

  ssr_peer::ChainVariant variant_;
  ssr_peer::ChainSizes sizes_;
  Bytes user_key_;
  Bytes client_hash_;
  Bytes server_hash_;
  std::optional<crypto::Rc4> decrypter_;
  std::optional<crypto::Rc4> encrypter_;
  ssr_peer::XorShift128Plus client_random_;
  ssr_peer::XorShift128Plus server_random_;
  std::uint32_t recv_id_ = 1;
  std::uint32_t pack_id_ = 1;
  bool keyed_ = false;  // the two bytes in front are out
};

bool ssr_is_aes128(const std::string& p) { return p == "auth_aes128_md5" || p == "auth_aes128_sha1"; }
bool ssr_is_chain(const std::string& p) { return p == "auth_chain_a" || p == "auth_chain_b"; }

// The MAC choice for datagrams, which have no layer object to remember it.
Bytes ssr_aes128_mac(const SsrServer::Config& config, Span key, Span message) {
  return config.protocol == "auth_aes128_md5" ? ssr_peer::hmac_md5(key, message) : ssr_peer::hmac_sha1(key, message);
}

}  // namespace

// Null means that the stack goes without this layer and the next one sits on `inner` directly.
// Both tls1.2 names get the same server half; an unknown name throws.
std::unique_ptr<BlockingCarrier> ssr_obfs_layer(const SsrServer::Config& config, BlockingCarrier& inner,
                                                SsrTcpSession& seen) {
  const std::string& o = config.obfs;
  if (o == "plain") return nullptr;
  if (o == "http_simple" || o == "http_post")
    return std::make_unique<SsrHttpObfs>(inner, o == "http_post", config.fault, seen);
  if (o == "random_head") return std::make_unique<SsrRandomHead>(inner, seen);
  if (o == "tls1.2_ticket_auth" || o == "tls1.2_ticket_fastauth")
    return std::make_unique<SsrTlsTicket>(inner, config, seen);
  throw std::invalid_argument("test ssr server: obfs " + o);
}

std::unique_ptr<BlockingCarrier> ssr_cipher_layer(const SsrServer::Config& config, BlockingCarrier& inner,
                                                  SsrTcpSession& seen) {
  return std::make_unique<SsrCipher>(inner, config, seen);
}

// `seen` must be the record given to the cipher layer below, because the headers are checked with
// the client IV stored there. As with obfs, null stands for no layer.
std::unique_ptr<BlockingCarrier> ssr_protocol_layer(const SsrServer::Config& config, BlockingCarrier& inner,
                                                    SsrTcpSession& seen) {
  const std::string& p = config.protocol;
  if (p == "origin") return nullptr;
  if (p == "auth_sha1_v4") return std::make_unique<SsrAuthSha1V4>(inner, config, seen);
  if (ssr_is_aes128(p)) return std::make_unique<SsrAuthAes128>(inner, config, seen);
  if (ssr_is_chain(p)) return std::make_unique<SsrAuthChain>(inner, config, seen);
  throw std::invalid_argument("test ssr server: protocol " + p);
}

// Gives the content without the protocol's trailer, or nothing with the reason in `error`.
// `seen.user_id` is set before the MAC is checked, so it may hold a value from a refused datagram.
std::optional<Bytes> ssr_open_datagram(const SsrServer::Config& config, Span packet, SsrDatagram& seen,
                                       std::string& error) {
  const std::size_t n = packet.size();
  if (ssr_is_aes128(config.protocol)) {
    if (n < 8) return error = "auth_aes128 datagram of " + std::to_string(n) + " bytes", std::nullopt;
    seen.user_id = wire::load_le32(packet.subspan(n - 8));
    const Bytes user_key = config.user_key(seen.user_id);
    // The MAC covers the user id in front of it, so naming another user fails even when the
    // content is intact.
    if (!ssr_tag_ok(ssr_aes128_mac(config, user_key, packet.first(n - 4)), packet.subspan(n - 4)))
      return error = "auth_aes128 datagram mac wrong", std::nullopt;
    return Bytes(packet.begin(), packet.end() - 8);
  }
  if (ssr_is_chain(config.protocol)) {
    if (n < 9) return error = "auth_chain datagram of " + std::to_string(n) + " bytes", std::nullopt;
    // The last 8 bytes are 3 chosen by the client, the masked user id and a check byte. The hash
    // of those 3 unmasks the id, sizes the padding and goes into the RC4 key.
    const Bytes d = ssr_peer::hmac_md5(config.key, packet.subspan(n - 8, 3));
    std::uint8_t uid[4];
    for (int i = 0; i < 4; ++i) uid[i] = packet[n - 5 + i] ^ d[i];
    seen.user_id = wire::load_le32(uid);
    const Bytes user_key = config.user_key(seen.user_id);
    if (ssr_peer::hmac_md5(user_key, packet.first(n - 1))[0] != packet[n - 1])
      return error = "auth_chain datagram check byte wrong", std::nullopt;
    ssr_peer::XorShift128Plus g;
    const std::size_t pad = ssr_peer::chain_udp_padding(g, d);
    // Keeps the length below from wrapping: 50 bytes with 10 of padding leave 50 - 8 - 10 = 32 of
    // content.
    if (pad > n - 8) return error = "auth_chain datagram padding past its start", std::nullopt;
    Bytes plain(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n - 8 - pad));
    crypto::Rc4(ssr_rc4_key(user_key, d)).apply(plain);
    return plain;
  }
  // The other protocols add nothing to a datagram, so it is the content already.
  return Bytes(packet.begin(), packet.end());
}

// Replies are not the mirror of requests. auth_aes128 adds just 4 MAC bytes under the password
// key, with no user id; auth_chain sends 7 random bytes where the client sends 3 and its masked
// id, so the trailer is 8 bytes either way.
Bytes ssr_seal_datagram(const SsrServer::Config& config, Span packet, std::uint32_t user_id) {
  Bytes out(packet.begin(), packet.end());
  if (ssr_is_aes128(config.protocol)) {
    ssr_append(out, Span(ssr_aes128_mac(config, config.key, out)).first(4));
  } else if (ssr_is_chain(config.protocol)) {
    const Bytes user_key = config.user_key(user_id);
    const Bytes tag = ssr_peer::random_bytes(7);
    const Bytes d = ssr_peer::hmac_md5(config.key, tag);
    ssr_peer::XorShift128Plus g;
    crypto::Rc4(ssr_rc4_key(user_key, d)).apply(out);
    ssr_append(out, ssr_peer::random_bytes(ssr_peer::chain_udp_padding(g, d)));
    ssr_append(out, tag);
    // The hash is computed before the byte is appended, so it covers content, padding and the 7
    // bytes but not itself.
    out.push_back(ssr_peer::hmac_md5(user_key, out)[0]);
  }
  // The size test leaves datagrams alone when the protocol added no check, since the flip would
  // then damage content instead.
  if (config.fault == SsrFault::DatagramCheck && out.size() > packet.size()) out.back() ^= 1;
  return out;
}

// Takes the stack apart from the top: the protocol's steps first, then one step for the layers
// below it, then the carrier to send on. The steps hold plain pointers, so the stack must outlive
// them, and pieces must pass each step in order, as the layers keep state between calls.
SsrDownSteps ssr_down_steps(BlockingCarrier& top) {
  SsrDownSteps out;
  BlockingCarrier* layer = &top;
  if (auto* protocol = dynamic_cast<SsrProtocolLayer*>(layer)) {
    for (std::size_t i = 0; i < protocol->down_steps(); ++i)
      out.steps.push_back([protocol, i](Bytes& data) { protocol->down_step(i, data); });
    layer = &protocol->below();
  }
  std::vector<SsrLayer*> seal;
  // Walks down until a carrier that is not one of these layers, which is the one that gets the
  // finished bytes.
  for (auto* below = dynamic_cast<SsrLayer*>(layer); below != nullptr; below = dynamic_cast<SsrLayer*>(layer)) {
    seal.push_back(below);
    layer = &below->below();
  }
  if (!seal.empty()) {
    out.steps.push_back([seal](Bytes& data) {
      // Goes from the upper layer to the lower, so the cipher comes before obfs and its IV ends up
      // inside the obfs framing, where the client looks for it.
      for (SsrLayer* l : seal) data = l->encode(data);
    });
  }
  out.socket = layer;
  return out;
}

}  // namespace vexa::testing
