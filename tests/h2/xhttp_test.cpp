// XHTTP request heads from their table of cases, and packet-up writes
// against a server end of the stream layer that records every POST.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <array>
#include <mutex>

#include "h2/xhttp/packet_up.hpp"
#include "h2/xhttp/request.hpp"
#include "h2/xhttp/stream_up.hpp"
#include "net/tcp_conn.hpp"
#include "support/co_assert.hpp"
#include "support/counting_rand.hpp"
#include "support/inert_stream_conn.hpp"
#include "support/test_runtime.hpp"

namespace vexa::h2::xhttp {
namespace {

namespace asio = boost::asio;
using io::Task;
using Tcp = asio::ip::tcp;

// A GET spec that builds as it stands. The default padding "0" draws none, so a head made from it
// has no Referer unless the case configures one.
RequestSpec get(std::string padding = "0") {
  // Static because the returned spec keeps only its address: a local would dangle as soon as get()
  // returned. Every spec made here therefore draws from one running sequence.
  static testing::CountingRand rand;
  return {.method = "GET",
          .host = "h.test",
          .base_path = "/p/",
          .session_id = "sid",
          .x_padding_bytes = std::move(padding),
          .rand = &rand};
}

// The first field of exactly this name, compared case-sensitively, so callers pass the lower-case
// form. The pointer goes into `fields` and is good only while that vector lives; null when the
// name is absent.
const std::string* field(const std::vector<Field>& fields, std::string_view name) {
  for (const auto& [n, v] : fields)
    if (n == name) return &v;
  return nullptr;
}

// The comparison is between whole vectors, so order counts as much as content: pseudo-headers,
// then the defaults from accept to user-agent by name, then the fields added for this request.
// With no seq set, :path stops at the session id, and padding "5" gives exactly five X.
TEST(XhttpRequest, HeadCarriesDefaultsInNameOrderThenTheAddedFields) {
  auto spec = get("5");
  spec.grpc_content_type = true;
  spec.content_length = 7;
  auto head = build_request(spec);
  ASSERT_TRUE(head) << head.error().message();
  const std::vector<Field> want = {{":method", "GET"},
                                   {":scheme", "https"},
                                   {":authority", "h.test"},
                                   {":path", "/p/sid"},
                                   {"accept", "*/*"},
                                   {"accept-language", "en-US,en;q=0.9"},
                                   {"cache-control", "no-cache"},
                                   {"pragma", "no-cache"},
                                   {"user-agent", "Mozilla/5.0"},
                                   {"referer", "https://h.test/p/?x_padding=XXXXX"},
                                   {"content-type", "application/grpc"},
                                   {"content-length", "7"},
                                   {"accept-encoding", "gzip"}};
  EXPECT_EQ(*head, want);
}

TEST(XhttpRequest, PaddingRanges) {
  // A row names either an error or the bounds of the padding length. An empty text stands for the
  // default 100 to 1000, while blanks alone are a parse error; spaces around the numbers are
  // accepted. 65536 is the largest bound allowed and 65537 the first refused.
  const struct {
    const char* text;
    std::size_t min, max;  // of the padding; max 0: no Referer
    const char* error;     // or this
  } cases[] = {
      {"", 100, 1000, nullptr},
      {"   ", 0, 0, "xhttp padding range: Parse"},
      {"0", 0, 0, nullptr},
      {"0-0", 0, 0, nullptr},
      {"5", 5, 5, nullptr},
      {" 3 - 7 ", 3, 7, nullptr},
      {"10-5", 0, 0, "xhttp padding range: Bounds"},
      {"a-b", 0, 0, "xhttp padding range: Parse"},
      {"1-2-3", 0, 0, "xhttp padding range: Parse"},
      {"-5", 0, 0, "xhttp padding range: Parse"},
      {"65536", 65536, 65536, nullptr},
      {"65537", 0, 0, "xhttp padding range: Bounds"},
      {"1-9223372036854775807", 0, 0, "xhttp padding range: Bounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto head = build_request(get(c.text));
    if (c.error) {
      // The assertion has to stop the test here, since error() is read on the next line and a head
      // that was built has none.
      ASSERT_FALSE(head);
      EXPECT_EQ(head.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(head) << head.error().message();
    const auto* referer = field(*head, "referer");
    if (c.max == 0) {
      EXPECT_EQ(referer, nullptr);
      continue;
    }
    ASSERT_NE(referer, nullptr);
    // What follows the 28 characters of the fixed prefix is the padding: for "5" the value is 33
    // long, leaving 5. A value shorter than the prefix would wrap round to a huge unsigned number
    // and fail the upper bound.
    const auto n = referer->size() - std::string("https://h.test/p/?x_padding=").size();
    EXPECT_GE(n, c.min);
    EXPECT_LE(n, c.max);
  }
}

TEST(XhttpRequest, PathsHeadersAndTheirRefusals) {
  // Takes the results apart unchecked, so it is only for specs that build. The string is returned
  // by value, copied out before the temporary head that holds it is destroyed at the end of the
  // statement.
  const auto path_of = [](std::string base, std::string session, std::string seq) {
    auto spec = get();
    spec.base_path = std::move(base);
    spec.session_id = std::move(session);
    spec.seq = std::move(seq);
    return *field(*build_request(spec), ":path");
  };
  EXPECT_EQ(path_of("/", "abc", "0"), "/abc/0");
  // An empty session id adds no segment and no slash of its own: the result is "/0", not "//0".
  EXPECT_EQ(path_of("/", "", "0"), "/0");
  // Normalizing supplies whichever of the leading and trailing slash is missing, and the empty
  // path becomes a single slash rather than two.
  EXPECT_EQ(normalize_path("abc"), "/abc/");
  EXPECT_EQ(normalize_path(""), "/");
  EXPECT_EQ(normalize_path("/a/b"), "/a/b/");

  auto spec = get("2");
  // This base path already has a query, so the padding must join it with & where the plain path
  // above used a question mark.
  spec.base_path = "/p?x=1/";
  EXPECT_EQ(*field(*build_request(spec), "referer"), "https://h.test/p?x=1/&x_padding=XX");

  // Configured fields against the built-in ones. Names match whatever their case and the later
  // duplicate wins; an empty User-Agent falls back to the default; Host is left out of the head. A
  // configured Referer stands only while there is no padding, and a configured accept-encoding
  // takes the place of gzip.
  const struct {
    std::vector<Field> configured;
    const char* padding;
    const char* name;
    const char* value;  // null: absent
  } cases[] = {
      {{{"user-agent", "a"}, {"User-Agent", "b"}}, "0", "user-agent", "b"},
      {{{"User-Agent", ""}}, "0", "user-agent", "Mozilla/5.0"},
      {{{"Host", "x"}}, "0", "host", nullptr},
      {{{"Referer", "r"}}, "0", "referer", "r"},
      {{{"Referer", "r"}}, "1", "referer", "https://h.test/p/?x_padding=X"},
      {{{"accept-encoding", "br"}}, "0", "accept-encoding", "br"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = get(c.padding);
    s.headers = c.configured;
    auto head = build_request(s);
    ASSERT_TRUE(head);
    const auto* v = field(*head, c.name);
    if (!c.value) {
      EXPECT_EQ(v, nullptr);
      continue;
    }
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, c.value);
    // Finding the right value first is not enough: a second field of the same name further down
    // would mean the configured one was added instead of merged.
    EXPECT_EQ(std::ranges::count_if(*head, [&](const Field& f) { return f.first == c.name; }), 1);
  }

  auto bad = get();
  bad.headers = {{"X-A", "a\nb"}};
  EXPECT_EQ(build_request(bad).error().message(), "xhttp header value a\nb: failed to parse header value");
  bad.headers = {{"X A", "v"}};
  EXPECT_EQ(build_request(bad).error().message(), "xhttp header name X A: invalid HTTP header name");
  // Start again from a good spec, or the bad header name left from above could be what fails
  // instead of the host.
  bad = get();
  bad.host = "h test";
  EXPECT_EQ(build_request(bad).error().message(), "xhttp build request: headers unavailable");
  EXPECT_EQ(canonical_header_key("x-FOO-bar"), "X-Foo-Bar");
  // A key with a character not allowed in a header name comes back unchanged instead of being
  // recased.
  EXPECT_EQ(canonical_header_key("a b"), "a b");
  // A source of its own, so that the count starts at zero: sixteen bytes 00 to 0f, written as 32
  // hex digits. The one inside get() is shared and may already have moved on.
  testing::CountingRand rand;
  EXPECT_EQ(random_session_id(rand), "000102030405060708090a0b0c0d0e0f");
}

// Zero selects the default of a million bytes, a negative limit becomes 1 so that a write still
// advances, and anything above 32 bits is held at 4'294'967'295: 1 << 32 is one more than that and
// is cut to it.
TEST(XhttpPacketUp, PerPostSizes) {
  EXPECT_EQ(per_post_size(0), 1'000'000u);
  EXPECT_EQ(per_post_size(-3), 1u);
  EXPECT_EQ(per_post_size(5), 5u);
  EXPECT_EQ(per_post_size(std::int64_t{1} << 32), 4'294'967'295u);
  EXPECT_EQ(per_post_size(INT64_MAX), 4'294'967'295u);
}

// One POST as the server saw it, held as copies so that it outlives the stream it came from.
struct Post {
  std::string path;
  std::string content_length;
  base::Bytes body;
  std::string referer = {};  // empty: none came
};

// Client and server run in one process over a loopback socket. A test opens a connection with
// packet_up_to_serve(), writes to it, then compares posts() with what it wrote; `status_` and
// `lost_` steer the server's answers in between.
class XhttpCarrierTest : public ::testing::Test {
 protected:
  // Records each POST's path, declared length and body, and answers with
  // `status_` and an empty body; the POST to `lost_` is reset unread.
  Task<> serve(Tcp::socket sock) {
    auto conn = co_await Connection::handshake(Role::Server, net::RuntimeTcpConn::create(std::move(sock), false));
    if (!conn) co_return;
    for (;;) {
      // Streams are taken one at a time: the next is accepted only after the current one was
      // answered or reset, so `posts_` is in the order the server accepted them. The loop ends
      // when the connection yields no more.
      auto s = co_await (*conn)->accept();
      if (!s) co_return;
      const Head& head = (*s)->request_head();
      // Both fields are dereferenced unchecked, so every request sent to this server must carry a
      // content-length, an empty body included.
      Post p{*head.find(":path"), *head.find("content-length"), {}};
      if (const auto* referer = head.find("referer")) p.referer = *referer;
      // find() shows one Referer only; counting catches a configured one sent alongside the one
      // made for the padding.
      EXPECT_EQ(std::ranges::count_if(head.fields, [](const Field& f) { return f.first == "referer"; }),
                p.referer.empty() ? 0 : 1);
      // Compares the text, not the pointers. Leaving here skips the recording below, so a lost
      // POST never appears in `posts_`.
      if (p.path == lost_.load()) {
        (*s)->reset(NGHTTP2_INTERNAL_ERROR);
        continue;
      }
      for (;;) {
        auto c = co_await (*s)->next_chunk();
        if (!c || !*c) break;
        // The bytes are copied out before the chunk's size is released, which gives the sender its
        // flow-control window back; without the release a body larger than the window would stall.
        p.body.insert(p.body.end(), (*c)->begin(), (*c)->end());
        (*s)->release((*c)->size());
      }
      {
        // Recorded before the answer goes out: a write waits for its status, so once it returns
        // the test finds the POST in posts(). The lock covers only the append.
        std::lock_guard lock(mutex_);
        posts_.push_back(p);
      }
      (void)(*s)->respond({{":status", std::to_string(status_.load())}}, true);
    }
  }

  // A packet-up connection whose POSTs go to serve() on the listener, of
  // session "sid" (no padding unless `padding` and `headers` say so); none
  // when the HTTP/2 handshake failed.
  Task<std::unique_ptr<PacketUpConn>> packet_up_to_serve(io::StreamConnPtr download, std::string padding = "0",
                                                         std::vector<Field> headers = {}) {
    Tcp::socket dialled(t_.context());
    // Connecting first is what lets the blocking accept() on the next line return at once: the
    // listener already holds the finished connection in its backlog.
    dialled.connect(acceptor_.local_endpoint());
    // The server has to run beside this coroutine, as it goes on accepting streams for as long as
    // the connection lasts.
    asio::co_spawn(t_.strand(), serve(acceptor_.accept()), asio::detached);
    auto client = co_await Connection::handshake(Role::Client, net::RuntimeTcpConn::create(std::move(dialled), false));
    if (!client) co_return nullptr;
    // Each connection gets a CountingRand of its own, so its padding draws start from the
    // beginning whatever ran before.
    PostTemplate post{.host = "h.test",
                      .base_path = "/p/",
                      .session_id = "sid",
                      .headers = std::move(headers),
                      .x_padding_bytes = std::move(padding),
                      .rand = std::make_shared<testing::CountingRand>()};
    // The 0 leaves the POST size at its default of 1'000'000 bytes, which the splitting test
    // relies on.
    co_return std::make_unique<PacketUpConn>(std::shared_ptr<Connection>(std::move(*client)), post, 0,
                                             std::move(download));
  }

  // A copy taken under the lock, so a test can walk it while serve() may still append.
  std::vector<Post> posts() {
    std::lock_guard lock(mutex_);
    return posts_;
  }

  // Declared before the acceptor, which is built from its context and, as members are destroyed in
  // reverse, is gone before it.
  testing::TestRuntime t_;
  // Port 0 lets the system pick a free one; clients read it back through local_endpoint().
  Tcp::acceptor acceptor_{t_.context(), Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::mutex mutex_;
  std::vector<Post> posts_;
  std::atomic<int> status_{200};
  // Holds only a pointer, so set it to a string literal or something else that outlives the
  // server's use of it.
  std::atomic<const char*> lost_{""};
};

// A null download: packet-up's reads are not under test here.
class NoDownload final : public testing::InertStreamConn {
 public:
  io::Task<Result<std::size_t>> read(base::ByteSpan) override { co_return 0; }
  // The end of the stream is an error here, whereas read() above reports it as a count of zero.
  io::Task<Result<>> read_buffer(base::Buffer&) override { co_return base::fail(base::BaseError::eof()); }
  io::Task<Result<std::size_t>> write(base::ConstByteSpan in) override { co_return in.size(); }
};

// A download whose readiness wait answers at once with an error of its
// own, so that a wait that reached it shows.
class WaitingDownload final : public testing::InertStreamConn {
 public:
  io::Task<Result<std::size_t>> read(base::ByteSpan) override { co_return 0; }
  io::Task<Result<>> read_buffer(base::Buffer&) override { co_return base::fail(base::BaseError::eof()); }
  io::Task<Result<std::size_t>> write(base::ConstByteSpan in) override { co_return in.size(); }
  io::Task<Result<>> wait_readable() override { co_return base::fail(base::message("download wait")); }
};

// Both two-stream modes wait for readiness on their download: a relay over
// an idle one then holds no buffer.
TEST_F(XhttpCarrierTest, TwoStreamModesWaitOnTheirDownload) {
  // The coroutine reaches its captures through the lambda object, which must therefore outlive it.
  // It does: the object is a temporary of this statement, and run() returns only when the
  // coroutine is done.
  t_.run([this]() -> Task<> {
    // The download comes first and the upload second; swapped, the wait would go to the wrong half
    // and the "download wait" error would not appear.
    StreamUpConn stream_up(std::make_unique<WaitingDownload>(), std::make_unique<NoDownload>());
    auto waited = co_await stream_up.wait_readable();
    CO_ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), "download wait");

    auto packet_up = co_await packet_up_to_serve(std::make_unique<WaitingDownload>());
    CO_ASSERT_TRUE(packet_up);
    waited = co_await packet_up->wait_readable();
    CO_ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), "download wait");
  }());
}

TEST_F(XhttpCarrierTest, AWriteBecomesPostsOfTheLimitInSequence) {
  t_.run([this]() -> Task<> {
    auto packet_up = co_await packet_up_to_serve(std::make_unique<NoDownload>());
    CO_ASSERT_TRUE(packet_up);
    PacketUpConn& conn = *packet_up;
    base::Bytes big(2'500'000);
    // i * 7 alone repeats every 256 bytes, which would hide blocks out of place. The second term
    // shifts the pattern every 64 KiB: byte 0 is 0, byte 65536 is 1.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 65536);
    auto w = co_await conn.write(big);
    CO_ASSERT_TRUE(w);
    EXPECT_EQ(*w, big.size());
    auto got = posts();
    CO_ASSERT_TRUE(got.size() == 3u);
    // 2'500'000 bytes at a million a POST: two full ones and the remaining half.
    const std::array<std::size_t, 3> sizes = {1'000'000, 1'000'000, 500'000};
    base::Bytes joined;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i].path, "/p/sid/" + std::to_string(i));
      EXPECT_EQ(got[i].content_length, std::to_string(sizes[i]));
      EXPECT_EQ(got[i].body.size(), sizes[i]);
      joined.insert(joined.end(), got[i].body.begin(), got[i].body.end());
    }
    EXPECT_TRUE(joined == big) << "the POSTs in sequence carry the write";

    // Only 200 counts as success, so even another 2xx status fails the write. The server still
    // reads and records that POST, which is why it is counted below.
    status_ = 204;
    const base::Bytes one(1, 0x01);
    auto refused = co_await conn.write(one);
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "xhttp packet-up bad status: 204");
    status_ = 200;
    // An empty write is not skipped: it sends a POST of length zero and takes a number like the
    // others.
    auto empty = co_await conn.write({});
    CO_ASSERT_TRUE(empty);
    got = posts();
    // Three from the large write, the refused one, and the empty one.
    CO_ASSERT_TRUE(got.size() == 5u);
    EXPECT_EQ(got[4].path, "/p/sid/4") << "the refused POST used its number up";
    EXPECT_EQ(got[4].content_length, "0");
    EXPECT_TRUE(got[4].body.empty());
  }());
}

// A relay's buffer is one POST, its storage queued as the body: past one
// stream window (the body waits for capacity behind the head), a byte,
// and nothing at all, each numbered in turn.
TEST_F(XhttpCarrierTest, ABufferWrittenIsOnePostOfItsBytes) {
  t_.run([this]() -> Task<> {
    auto packet_up = co_await packet_up_to_serve(std::make_unique<NoDownload>());
    CO_ASSERT_TRUE(packet_up);
    const std::array<std::size_t, 3> sizes = {70'000, 1, 0};
    std::vector<base::Bytes> sent;
    for (const std::size_t n : sizes) {
      base::Bytes bytes(n);
      // Adding n makes the contents differ between sizes as well: the first byte is 112 for 70'000
      // (its remainder by 256) and 1 for the single byte.
      for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + n);
      // At least one byte of room, so the empty case also passes a buffer with storage but no
      // content.
      base::Buffer buf = base::Buffer::with_size(std::max<std::size_t>(n, 1));
      std::copy(bytes.begin(), bytes.end(), buf.free_bytes().begin());
      // Bytes copied into the free space become content only here; without this the buffer would
      // be sent as empty. `bytes` is kept for the comparison because the buffer itself is moved
      // away.
      buf.extend(n);
      CO_ASSERT_TRUE(co_await packet_up->write_buffer(std::move(buf)));
      sent.push_back(std::move(bytes));
    }
    const auto got = posts();
    CO_ASSERT_TRUE(got.size() == sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(got[i].path, "/p/sid/" + std::to_string(i));
      EXPECT_EQ(got[i].content_length, std::to_string(sizes[i]));
      EXPECT_TRUE(got[i].body == sent[i]) << "POST " << i;
    }
  }());
}

// The heads are checked and merged once per connection: each POST still
// draws its own padding, which replaces a configured Referer only when
// there is some, and a head that cannot be built fails every write, each
// using its number up, with nothing sent.
TEST_F(XhttpCarrierTest, EachPostDrawsItsPaddingAndABadHeadFailsEveryWrite) {
  t_.run([this]() -> Task<> {
    // CountingRand draws 0, 1, 2, 0, ... from "0-2".
    std::vector<Field> headers;
    headers.emplace_back("Referer", "r");
    auto packet_up = co_await packet_up_to_serve(std::make_unique<NoDownload>(), "0-2", std::move(headers));
    CO_ASSERT_TRUE(packet_up);
    const base::Bytes one(1, 0x01);
    for (int i = 0; i < 4; ++i) CO_ASSERT_TRUE(co_await packet_up->write(one));
    const auto got = posts();
    CO_ASSERT_TRUE(got.size() == 4u);
    // Draws of 0 leave the configured "r" in place, on the first and fourth POST; the draws of 1
    // and 2 replace it with one and two X.
    std::vector<std::string> referers(4, "r");
    referers[1] = "https://h.test/p/?x_padding=X";
    referers[2] = "https://h.test/p/?x_padding=XX";
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].path, "/p/sid/" + std::to_string(i));
      EXPECT_EQ(got[i].referer, referers[i]) << "POST " << i;
    }
  }());
  {
    // The second half expects no POST at all, so those of the first must go. The block drops the
    // lock before the next run, where posts() takes the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    posts_.clear();
  }
  t_.run([this]() -> Task<> {
    std::vector<Field> headers;
    headers.emplace_back("X-A", "a\nb");
    auto packet_up = co_await packet_up_to_serve(std::make_unique<NoDownload>(), "0", std::move(headers));
    // The bad header does not stop the connection from being made; its error comes out of the
    // writes.
    CO_ASSERT_TRUE(packet_up);
    for (int i = 0; i < 2; ++i) {
      base::Buffer buf = base::Buffer::with_size(1);
      // The byte's value is of no matter, since the write fails before a body is sent.
      buf.extend(1);
      auto w = co_await packet_up->write_buffer(std::move(buf));
      CO_ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message(), "xhttp header value a\nb: failed to parse header value");
    }
    EXPECT_TRUE(posts().empty());
  }());
}

// A POST the server resets fails its write, whether its body went whole
// behind the head or not; the next write goes on with the next number and
// its own bytes only.
TEST_F(XhttpCarrierTest, ALostPostFailsItsWriteAndTheNextGoesOnInSequence) {
  // Each size gets a new connection, so numbering starts at 0 again and "/p/sid/1" is the second
  // write in both passes.
  for (const std::size_t size : {std::size_t{1000}, std::size_t{300'000}}) {
    SCOPED_TRACE(size);
    t_.run([&]() -> Task<> {
      {
        // Scoped so that the lock is gone before the first co_await: held across it, serve() could
        // not record a POST and the write would never finish.
        std::lock_guard lock(mutex_);
        posts_.clear();
      }
      lost_ = "/p/sid/1";
      auto packet_up = co_await packet_up_to_serve(std::make_unique<NoDownload>());
      CO_ASSERT_TRUE(packet_up);
      // A different fill for each write, so that any bytes of the lost body carried over into the
      // next POST would show.
      const base::Bytes a(size, 0x0a), b(size, 0x0b), c(size, 0x0c);
      CO_ASSERT_TRUE(co_await packet_up->write(a));
      auto lost = co_await packet_up->write(b);
      CO_ASSERT_FALSE(lost);
      // Only the prefix is compared, which keeps the test independent of the step at which the
      // reset is noticed.
      EXPECT_TRUE(lost.error().message().starts_with("xhttp ")) << lost.error().message();
      CO_ASSERT_TRUE(co_await packet_up->write(c));
      auto got = posts();
      // The first and the third; the server resets the second before recording it.
      CO_ASSERT_TRUE(got.size() == 2u);
      EXPECT_EQ(got[0].path, "/p/sid/0");
      EXPECT_TRUE(got[0].body == a);
      EXPECT_EQ(got[1].path, "/p/sid/2");
      EXPECT_TRUE(got[1].body == c);
    }());
  }
}

// stream-up: the server relays the upload POST's body down the GET's; a
// download answered other than 200 fails the first read.
TEST_F(XhttpCarrierTest, StreamUpReadsTheDownloadAndWritesTheUpload) {
  for (const int status : {200, 204}) {
    SCOPED_TRACE(status);
    t_.run([&]() -> Task<> {
      Tcp::socket dialled(t_.context());
      dialled.connect(acceptor_.local_endpoint());
      // Both handshakes are awaited in turn by this one coroutine, so the server's has to complete
      // before the client's has begun.
      auto server =
          co_await Connection::handshake(Role::Server, net::RuntimeTcpConn::create(acceptor_.accept(), false));
      auto client =
          co_await Connection::handshake(Role::Client, net::RuntimeTcpConn::create(std::move(dialled), false));
      CO_ASSERT_TRUE(server && client);
      std::shared_ptr<Connection> shared(std::move(*client));
      testing::CountingRand rand;
      RequestSpec spec{.method = "GET", .host = "h.test", .base_path = "/p/", .session_id = "sid", .rand = &rand};
      // The last argument ends the request with its head: true for the GET, which has no body, and
      // false for the POST, whose body the writes below supply.
      auto get = shared->request(*build_request(spec), true);
      spec.method = "POST";
      spec.grpc_content_type = true;
      auto post = shared->request(*build_request(spec), false);
      CO_ASSERT_TRUE(get && post);
      StreamUpConn conn(std::make_unique<RequestStreamConn>(kXhttpDownload, std::move(*get),
                                                            StreamLinks{shared, nullptr, {}, {}}),
                        std::make_unique<RequestStreamConn>(kXhttpStream, std::move(*post),
                                                            StreamLinks{shared, nullptr, {}, {}}));
      // The streams arrive in the order they were requested, GET then POST; the checks of the
      // method and content type below confirm which is which.
      auto down = co_await (*server)->accept();
      auto up = co_await (*server)->accept();
      CO_ASSERT_TRUE(down && up);
      EXPECT_EQ(*(*down)->request_head().find(":method"), "GET");
      EXPECT_EQ(*(*up)->request_head().find("content-type"), "application/grpc");
      // The body is left open so that the echoed bytes can follow. `status` applies to the
      // download alone; the upload is always answered with 200.
      CO_ASSERT_TRUE((*down)->respond({{":status", std::to_string(status)}}, false));
      CO_ASSERT_TRUE((*up)->respond({{":status", "200"}}, false));

      const base::Bytes hello = {'h', 'e', 'l', 'l', 'o'};
      auto w = co_await conn.write(hello);
      CO_ASSERT_TRUE(w);
      auto chunk = co_await (*up)->next_chunk();
      CO_ASSERT_TRUE(chunk && *chunk);
      (*up)->release((*chunk)->size());
      // Sends the uploaded bytes back down the GET, so that a read on the same connection object
      // returns what was written to it.
      CO_ASSERT_TRUE(co_await send_body(**down, **chunk, false, "test"));
      base::Bytes back(16);
      auto n = co_await conn.read(back);
      // With 204 the write above still succeeded: the download's status is looked at only when
      // something is read.
      if (status != 200) {
        CO_ASSERT_FALSE(n);
        EXPECT_EQ(n.error().message(), "xhttp: unexpected status code: 204");
        co_return;
      }
      CO_ASSERT_TRUE(n);
      EXPECT_EQ(base::Bytes(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(*n)), hello);
      conn.close();
      // Closing must finish the upload body in an orderly way: next_chunk() then succeeds with no
      // chunk, where a reset would give an error.
      auto end = co_await (*up)->next_chunk();
      CO_ASSERT_TRUE(end);
      EXPECT_FALSE(*end) << "close ends the upload body";
    }());
  }
}

}  // namespace
}  // namespace vexa::h2::xhttp
