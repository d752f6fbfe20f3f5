// Debian's headless Chromium against our TLS server, both inside a network
// namespace of the test's own that holds nothing but `lo`: the browser
// takes our certificate by its pinned key, agrees on X25519MLKEM768 and
// receives our chain as a Brotli CompressedCertificate.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/emulation.hpp"
#include "support/process.hpp"
#include "tls/server/server_fixture.hpp"
#include "tls/server/server_loop.hpp"

namespace vexa::tls::handshake {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackTlsServer;
using testing::made_certs;
using testing::server_config;

// The calling thread's `lo`, up.
bool bring_lo_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &lo) == 0;
  if (up) {
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    up = ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
  }
  ::close(s);
  return up;
}

// A network namespace with only `lo`, up, and our server listening in it.
// A thread of its own moves into the namespace to make it and the server's
// socket; the namespace then lives on through that socket and `ns_fd`.
struct NamespacedServer {
  std::unique_ptr<LoopbackTlsServer> server;
  int ns_fd = -1;
  std::string why_not;  // set when no namespace could be made

  NamespacedServer(ServerConfigPtr config, std::string reply) {
    std::thread([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        why_not = std::string("no network namespace here: ") + std::strerror(errno);
        return;
      }
      if (!bring_lo_up()) {
        why_not = std::string("lo does not come up in the namespace: ") + std::strerror(errno);
        return;
      }
      ns_fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      server = std::make_unique<LoopbackTlsServer>(std::move(config), 1, 5, std::move(reply));
    }).join();
  }
  ~NamespacedServer() {
    server.reset();
    if (ns_fd >= 0) ::close(ns_fd);
  }
  // argv run inside the namespace by `nsenter` (its path).
  std::vector<std::string> inside(const std::string& nsenter, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {nsenter, "--net=/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(ns_fd)});
    return argv;
  }
};

TEST(ChromiumTls, AgreesOnTheHybridGroupAndTakesACompressedCertificate) {
  if (auto reason = vexa::testing::cpu_emulated()) GTEST_SKIP() << *reason;
  const auto chromium = vexa::testing::find_program("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  const auto nsenter = vexa::testing::find_program("nsenter");
  if (!nsenter) GTEST_SKIP() << "nsenter is not installed";
  const testing::Certs* certs = made_certs();
  if (!certs->pki) GTEST_SKIP() << "openssl is missing";

  // Chromium takes this certificate and no other.
  const auto spki = vexa::testing::run_command(
      {"/bin/sh", "-c",
       "openssl x509 -in '" + certs->ecdsa.cert_path +
           "' -noout -pubkey | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | openssl enc -base64"});
  ASSERT_EQ(spki.status, 0) << spki.err;
  const std::string pin = spki.out.substr(0, spki.out.find('\n'));

  const std::string page = "<html><body>served by vexa</body></html>";
  NamespacedServer ns(server_config(certs->ecdsa),
                      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
                          "\r\nConnection: close\r\n\r\n" + page);
  if (!ns.server) GTEST_SKIP() << ns.why_not;

  vexa::testing::TempDir profile;
  std::vector<std::string> argv = {*chromium,
                                   "--headless=new",
                                   "--disable-gpu",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--no-first-run",
                                   "--disable-sync",
                                   "--disable-default-apps",
                                   "--no-proxy-server",
                                   "--user-data-dir=" + profile.path(),
                                   "--ignore-certificate-errors-spki-list=" + pin,
                                   "--dump-dom"};
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back("https://127.0.0.1:" + std::to_string(ns.server->port()) + "/");
  const std::string out = profile.file("dom"), err = profile.file("stderr");
  vexa::testing::ChildProcess browser(ns.inside(*nsenter, argv), out, err, {}, true);
  const auto status = browser.wait(120s);
  const std::vector<testing::ServedConnection> served = ns.server->results();
  ASSERT_TRUE(status) << "chromium did not end\n" << vexa::testing::read_file(err);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].error, "") << vexa::testing::read_file(err);
  EXPECT_EQ(served[0].group, codec::NamedGroup::X25519MLKEM768);
  EXPECT_EQ(served[0].certificate_compression, codec::CertificateCompressionAlgorithm::Brotli);
  EXPECT_EQ(served[0].kind, HandshakeKind::Full);
  EXPECT_TRUE(served[0].received.starts_with("GET / HTTP/1.1\r\n")) << served[0].received;
  EXPECT_NE(vexa::testing::read_file(out).find("served by vexa"), std::string::npos)
      << vexa::testing::read_file(out) << vexa::testing::read_file(err);
}

}  // namespace
}  // namespace vexa::tls::handshake
