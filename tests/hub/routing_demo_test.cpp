// The engine that apply_config builds from a document, end to end: a file
// rule set refuses the names it lists, everything else reaches nginx.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "config/raw_config.hpp"
#include "constant/path.hpp"
#include "hub/apply_config.hpp"
#include "rt/rand.hpp"
#include "statistic/tracker.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"
#include "support/test_inbound.hpp"
#include "support/test_runtime.hpp"
#include "tunnel/engine.hpp"

namespace vexa::hub {
namespace {

TEST(RoutingDemo, FileRuleSetRejectsItsNamesAndTheRestGoesDirect) {
  const auto curl = testing::find_program("curl");
  if (!curl) GTEST_SKIP() << "curl is not installed";
  auto nginx = testing::NginxPeer::start();
  if (!nginx) GTEST_SKIP() << "nginx is not installed or did not start";
  // Inside the home: the safe-path roots are read once per process.
  testing::TempDir dir(constant::Path::global().home_dir());
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before apply_config runs. Its one line covers the bare name as well as names below it, as the
  // first two cases show.
  std::ofstream(dir.path() + "/blocked.txt") << "+.blocked.test\n";
  auto raw = config::unmarshal_raw_config(
      "rule-providers:\n"
      "  p: {type: file, behavior: domain, format: text, path: " +
      dir.path() +
      "/blocked.txt}\n"
      "rules:\n"
      "  - RULE-SET,p,REJECT\n"
      "  - MATCH,DIRECT\n");
  ASSERT_TRUE(raw.has_value()) << raw.error().message();

  testing::TestRuntime t{2};
  const rt::RuntimeServices services{t.runtime_ptr(), std::make_shared<rt::SystemRand>(),
                                     std::make_shared<base::SystemWallClock>(), t.strand()};
  // The lambda object lives until the end of the full statement, so raw and services, captured by
  // reference, stay valid while run waits for the coroutine's result.
  const auto applied = t.run([&]() -> io::Task<base::Result<>> { co_return co_await apply_config(*raw, services); }());
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  const auto engine = tunnel::current_engine();
  ASSERT_NE(engine, nullptr);

  struct Case {
    const char* host;
    int status;  // curl's; 52: empty reply (refused by REJECT)
  };
  // The host is handed to the inbound as part of its target, since curl's own URL holds only
  // 127.0.0.1. An empty host matches no listed name and falls through to MATCH, like localhost.
  const Case cases[] = {{"www.blocked.test", 52}, {"blocked.test", 52}, {"", 0}, {"localhost", 0}};
  for (const auto& c : cases) {
    testing::TestInbound in(t.runtime(), t.strand(), engine,
                            {c.host, base::IpAddr::v4(127, 0, 0, 1), nginx->http_port()});
    // curl's limit of 15 s lies under the 30 s given to run_command, so a stalled transfer ends
    // with curl's own status.
    const auto r = testing::run_command(
        {*curl, "-s", "-m", "15", "http://127.0.0.1:" + std::to_string(in.tcp_port()) + "/"}, std::chrono::seconds(30));
    EXPECT_EQ(r.status, c.status) << c.host << ": " << r.err;
    if (c.status == 0) {
      EXPECT_TRUE(r.out.starts_with("host=")) << r.out;
    }
    in.close();
  }
  statistic::TrackerManager::global()->close_all();
}

}  // namespace
}  // namespace vexa::hub
