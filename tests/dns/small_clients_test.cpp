// The clients without a network of their own (rcode), the resolv.conf
// reader, and the system client over two scripted nameservers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "dns/rcode_client.hpp"
#include "dns/resolv_conf.hpp"
#include "dns/system_client.hpp"
#include "scripted_upstream.hpp"
#include "support/test_runtime.hpp"

namespace vexa::dns {
namespace {

using test::ScriptedUpstream;

using test::query;

// The coroutine lambda captures nothing and takes the client as a parameter, so the coroutine
// frame holds its own pointer after the closure object is gone. The query travels by reference,
// which holds because run() returns the finished result while the caller's message, even a
// temporary, is still alive.
DnsResult<Message> run_exchange(testing::TestRuntime& t, DnsClientPtr client, const Message& q) {
  return t.run([](DnsClientPtr c, const Message& q) -> io::Task<DnsResult<Message>> {
    co_return co_await c->exchange(q);
  }(std::move(client), q));
}

TEST(RcodeClient, AnswersWithTheCodeAndTheQueryItself) {
  testing::TestRuntime t;
  const auto client = RcodeClient::create("name_error");
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->address(), "rcode://name_error");
  // Giving the query EDNS puts a record in its additional section, so the later comparison of that
  // section has something to compare.
  auto q = query("x.test.", rr::kAAAA, 0x2222);
  set_edns(q, Edns{});
  const auto r = run_exchange(t, *client, q);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->header.qr);
  EXPECT_EQ(r->header.rcode, rcode::kNxDomain);
  EXPECT_EQ(r->header.id, q.header.id);
  EXPECT_EQ(r->questions, q.questions);
  EXPECT_TRUE(r->answers.empty());
  EXPECT_EQ(r->additional, q.additional);

  EXPECT_EQ(RcodeClient::create("success").value()->response_code(), rcode::kNoError);
  EXPECT_EQ(RcodeClient::create("refused").value()->response_code(), rcode::kRefused);
  // Code names are matched by exact case, and the error repeats the rejected text as given, so an
  // empty name leaves nothing after the colon.
  EXPECT_EQ(RcodeClient::create("Refused").error(), "unsupported RCode type: Refused");
  EXPECT_EQ(RcodeClient::create("").error(), "unsupported RCode type: ");
}

TEST(ResolvConf, NameserverLines) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  // The keyword must be lower case, though space before it and fields after the address are
  // accepted. C2 A0 is a no-break space in UTF-8, which separates fields like a tab does; its
  // literal is split because the \xA0 escape would otherwise swallow the digits of the address. A
  // zone or a port drops the line, and the last row shows addresses coming back in shortest form.
  const Case cases[] = {
      {"nameserver 192.0.2.1", {"192.0.2.1"}},
      {"nameserver\t2001:db8::1", {"2001:db8::1"}},
      {"  nameserver 192.0.2.1", {"192.0.2.1"}},
      {"nameserver 192.0.2.1 extra fields", {"192.0.2.1"}},
      {"nameserver\xC2\xA0"
       "192.0.2.1\r",
       {"192.0.2.1"}},
      {"#nameserver 192.0.2.1", {}},
      {";nameserver 192.0.2.1", {}},
      {"Nameserver 192.0.2.1", {}},
      {"nameserver", {}},
      {"nameserver fe80::1%eth0", {}},
      {"nameserver 192.0.2.1:53", {}},
      {"nameserver 2001:0db8:0000::0001", {"2001:db8::1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_resolv_conf_nameservers(c.line), c.want) << c.line;
  }
  // Repeated servers are kept, in file order.
  EXPECT_EQ(parse_resolv_conf_nameservers("search x\nnameserver 192.0.2.1\nnameserver 192.0.2.1\n"),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.1"}));

  // The process ID in the name keeps test runs that overlap out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vexa-resolv-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(read_resolv_conf_nameservers((dir / "missing").string()));
  // Opens, then fails to read: an error, not an exception out of the reader.
  EXPECT_FALSE(read_resolv_conf_nameservers(dir.string()));
  // 0xFF cannot occur in UTF-8, and this one line fails the whole file although the line before it
  // is good. The temporary stream closes at the end of the statement, so the bytes are written
  // before the reader opens the file.
  std::ofstream(dir / "bad") << "nameserver 192.0.2.1\n\xFF\n";
  EXPECT_FALSE(read_resolv_conf_nameservers((dir / "bad").string()));
  std::ofstream(dir / "good") << "nameserver 192.0.2.9\n";
  EXPECT_EQ(read_resolv_conf_nameservers((dir / "good").string()).value(), std::vector<std::string>{"192.0.2.9"});
  std::filesystem::remove_all(dir);
}

// Time moves only when a test changes `now`, counted in seconds; both readings derive from it, so
// 1000 reads as 1000000000 microseconds.
class FixedClock final : public base::WallClock {
 public:
  std::int64_t unix_time_now() const override { return now.load(); }
  std::int64_t unix_time_micros() const override { return now.load() * 1000000; }
  std::atomic<std::int64_t> now{1000};
};

// Two nameservers on 127.0.0.1 and 127.0.0.2 with the same port, each
// answering with its own code (or not at all).
class SystemClientTest : public ::testing::Test {
 protected:
  // The code is captured by value because the script runs after this function has returned.
  static ScriptedUpstream::UdpScript answering(int code) {
    return [code](const ScriptedUpstream::Udp& u, const Bytes& wire) {
      if (code < 0) return;  // silent
      u.send(test::encode(make_reply(*decode_message(wire), static_cast<std::uint8_t>(code))));
    };
  }
  // The list callback holds `this`, so the client must not outlive the fixture. One port serves
  // all listed addresses, which is why paired upstreams have to share theirs.
  std::shared_ptr<SystemClient> make(std::uint16_t port) {
    auto dialer = std::make_shared<rt::RuntimeDialer>(t.runtime_ptr(), rt::RuntimeDialerOptions{});
    return std::make_shared<SystemClient>(
        dialer, clock,
        [this]() -> std::expected<std::vector<std::string>, Error> {
          // Counted before the outcome is known, so failed reads show up in `reads` too.
          ++reads;
          if (!list) return std::unexpected(box_error(base::BaseError::message("unreadable")));
          return *list;
        },
        std::to_string(port));
  }
  testing::TestRuntime t;
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
  // Two empty states differ: no value makes the read fail, while an empty vector is a successful
  // read that names no servers.
  std::optional<std::vector<std::string>> list = std::vector<std::string>{"127.0.0.1", "127.0.0.2"};
  int reads = 0;
};

TEST_F(SystemClientTest, AsksInOrderUntilAUsableAnswer) {
  struct Case {
    const char* what;
    int first, second;  // rcode, or -1 for silence
    std::optional<int> want_code;
    std::string want_error;
  };
  // NXDOMAIN counts as a usable answer; SERVFAIL and REFUSED send the client on to the next
  // server. When both fail, the error of the first is reported, as the last row shows by using two
  // different codes.
  const Case cases[] = {
      {"SERVFAIL then NXDOMAIN", rcode::kServFail, rcode::kNxDomain, rcode::kNxDomain, ""},
      {"NOERROR first", rcode::kNoError, rcode::kServFail, rcode::kNoError, ""},
      {"both REFUSED", rcode::kRefused, rcode::kRefused, std::nullopt, "server failure: Refused"},
      {"SERVFAIL then REFUSED", rcode::kServFail, rcode::kRefused, std::nullopt, "server failure: ServFail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedUpstream one(answering(c.first));
    // The second server binds to the port the first one was given, so `one` has to be constructed
    // first.
    ScriptedUpstream two(answering(c.second), nullptr, "127.0.0.2", one.port());
    const auto r = run_exchange(t, make(one.port()), query("a.test.", rr::kA, 0x2222));
    if (c.want_code) {
      ASSERT_TRUE(r) << r.error()->message();
      EXPECT_EQ(r->header.rcode, *c.want_code);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error()->message(), c.want_error);
    }
    // In each row the first server is asked exactly once, with no repeat after a failure code.
    EXPECT_EQ(one.udp_queries(), 1);
  }
}

TEST_F(SystemClientTest, RereadsTheListOnlyAfterFiveMinutes) {
  ScriptedUpstream one(answering(rcode::kNoError));
  auto client = make(one.port());
  list = std::vector<std::string>{"127.0.0.1"};
  ASSERT_TRUE(run_exchange(t, client, query("a.test.", rr::kA, 0x2222)));
  EXPECT_EQ(reads, 1);
  // At 1299 the list is 299 seconds old. It is emptied here so that an early reread would make the
  // exchange fail.
  clock->now += 299;
  list = std::vector<std::string>{};
  ASSERT_TRUE(run_exchange(t, client, query("a.test.", rr::kA, 0x2222)));
  EXPECT_EQ(reads, 1);
  // At 1300 the age reaches 300 seconds and a reread is due.
  clock->now += 1;
  list.reset();  // unreadable: the old list stays, the next exchange reads again
  ASSERT_TRUE(run_exchange(t, client, query("a.test.", rr::kA, 0x2222)));
  ASSERT_TRUE(run_exchange(t, client, query("a.test.", rr::kA, 0x2222)));
  // A failed read does not restart the five minutes: both exchanges tried again, taking the count
  // from 1 to 3.
  EXPECT_EQ(reads, 3);
  // An empty list read without error does replace the old one, so the exchange now has nobody to
  // ask.
  list = std::vector<std::string>{};
  const auto r = run_exchange(t, client, query("a.test.", rr::kA, 0x2222));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->message(), "system dns: no nameservers from /etc/resolv.conf");
  clock->now -= 10000;  // the clock went back: nothing is read
  // The time is now -8700, so the list's age is negative. The empty list stays in use, the
  // exchange fails, and the count remains at the 4 reached by the previous read.
  EXPECT_FALSE(run_exchange(t, client, query("a.test.", rr::kA, 0x2222)));
  EXPECT_EQ(reads, 4);
}

}  // namespace
}  // namespace vexa::dns
