// Fuzz target of the controller's cleartext HTTP/2 server: any frames after
// the preface, read in pieces of any size, through the real connection code
// and router (credential check, CORS, 404/405, HEAD) over a small route
// table: a document, a body echo and a short stream. Whatever the client
// sends, the server ends once the input does, and what it wrote is a whole
// sequence of frames that starts with its SETTINGS; every response head
// decodes, opens with a valid ":status" and carries no header HTTP/2
// forbids; no stream carries more DATA than its content-length announces.
#include <nghttp2/nghttp2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "bytes_conn.hpp"
#include "controller/h2_server.hpp"
#include "controller/render.hpp"
#include "controller/router.hpp"

namespace {

using namespace vexa::controller;
using vexa::fuzz::check;

vexa::io::Task<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Three documents, each after a turn of the executor so that the client's
// frames (window updates, resets) interleave with the writes.
vexa::io::Task<void> short_stream(Handoff h) {
  for (int i = 0; i < 3; ++i) {
    const std::string doc = "{\"n\":" + std::to_string(i) + "}\n";
    auto w = co_await h.conn.write({reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()});
    if (!w) co_return;
    co_await yield();
  }
}

std::shared_ptr<const Router> make_router(bool with_secret) {
  RouteTable t;
  t.add("GET", "/version", [](const Request&, const Params&) -> vexa::io::Task<Response> {
    co_return json_text_response(R"({"nuvo":true,"version":"1.10.0"})");
  });
  t.add("POST", "/echo", [](const Request& req, const Params&) -> vexa::io::Task<Response> {
    if (req.body_error) co_return body_rejection(*req.body_error);
    Response r;
    r.body = req.body;
    co_return r;
  });
  t.add("GET", "/stream", [](const Request&, const Params&) -> vexa::io::Task<Response> {
    Response r;
    r.set("content-type", "application/json");
    r.set("transfer-encoding", "chunked");  // left out over HTTP/2
    r.takeover = short_stream;
    co_return r;
  });
  return std::make_shared<const Router>(std::move(t), with_secret ? "s3cr3t" : "", make_cors_settings({}, true));
}

std::uint32_t be(const std::uint8_t* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

bool forbidden(std::string_view name) {
  for (std::string_view h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"})
    if (name == h) return true;
  return false;
}

// Decodes one response head; its content-length, or -1.
long long check_head(nghttp2_hd_inflater* inflater, const std::string& block) {
  auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  bool first = true;
  long long length = -1;
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    const auto n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    check(n >= 0);
    in += n;
    left -= static_cast<std::size_t>(n);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      const std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      if (first) {
        check(name == ":status" && value.size() == 3 && value[0] >= '1' && value[0] <= '5');
      } else {
        check(!name.starts_with(':') && !forbidden(name));
        for (char c : name) check(!(c >= 'A' && c <= 'Z'));
        if (name == "content-length") length = std::stoll(std::string(value));
      }
      first = false;
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
    check(n > 0 || left > 0);
  }
  nghttp2_hd_inflate_end_headers(inflater);
  check(!first);
  return length;
}

// Walks what the server wrote, frame by frame.
void check_output(const std::string& out) {
  auto* p = reinterpret_cast<const std::uint8_t*>(out.data());
  const std::size_t size = out.size();
  nghttp2_hd_inflater* inflater = nullptr;
  check(nghttp2_hd_inflate_new(&inflater) == 0);
  struct Sent {
    long long length = -1;
    long long data = 0;
  };
  std::map<std::uint32_t, Sent> streams;
  std::string block;
  std::uint32_t block_stream = 0;
  std::size_t at = 0;
  bool first = true;
  while (at < size) {
    check(size - at >= 9);
    const std::uint32_t length = be(p + at, 3);
    const std::uint8_t type = p[at + 3], flags = p[at + 4];
    const std::uint32_t stream = be(p + at + 5, 4) & 0x7fffffff;
    at += 9;
    check(size - at >= length);
    // The client never raised the frame size beyond what it may, and
    // nghttp2 answers within the peer's limit; the default is enough here.
    check(length <= (1u << 24) - 1);
    if (first) check(type == NGHTTP2_SETTINGS && stream == 0 && (flags & NGHTTP2_FLAG_ACK) == 0);
    first = false;
    const std::uint8_t* payload = p + at;
    at += length;
    if (type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION) {
      check(stream != 0 && stream % 2 == 1);
      if (type == NGHTTP2_HEADERS) {
        check(block.empty());
        block_stream = stream;
      } else {
        check(stream == block_stream);
      }
      block.append(reinterpret_cast<const char*>(payload), length);
      if (flags & NGHTTP2_FLAG_END_HEADERS) {
        const long long announced = check_head(inflater, block);
        // Trailers would come after DATA; the server sends none.
        check(!streams.contains(stream));
        streams[stream].length = announced;
        block.clear();
      }
    } else {
      check(block.empty());  // nothing between HEADERS and its CONTINUATION
      if (type == NGHTTP2_DATA) {
        check(streams.contains(stream));
        Sent& s = streams[stream];
        s.data += length;
        if (s.length >= 0) check(s.data <= s.length);
      }
    }
  }
  nghttp2_hd_inflate_del(inflater);
}

vexa::io::Task<void> serve(const std::uint8_t* data, std::size_t size, std::uint8_t options, std::string* written,
                           std::shared_ptr<int> busy) {
  const std::size_t chunk = vexa::fuzz::chunk_for(options >> 1);
  // The bytes read while the preface was told apart, as the HTTP/1.1
  // server hands them over: the preface and what came with it.
  const std::size_t first = std::min(size, chunk);
  std::string already(kH2Preface);
  already.append(reinterpret_cast<const char*>(data), first);
  vexa::fuzz::BytesConn conn(data + first, size - first, chunk, written);
  // Answers still under way when the connection ends finish later, as
  // they do in the daemon: the notice owns what it counts.
  co_await serve_h2(conn, std::move(already), make_router(options & 1), [busy](bool b) { *busy += b ? 1 : -1; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the secret and the read size.
  std::string written;
  auto busy = std::make_shared<int>(0);
  vexa::fuzz::run(serve(data + 1, size - 1, data[0], &written, busy));
  // Every request that went busy came back idle.
  check(*busy == 0);
  check_output(written);
  return 0;
}
