// Debian's headless Chromium loads a page of 40 images from a loopback
// nginx and 3 from a name a rule rejects: directly, through the daemon's
// HTTP port (plain GET, and CONNECT for the page over TLS) and through its
// SOCKS5 port. A rejected image has to fail at once, whatever the proxy
// form, or the page's load event waits for it: a proxied load may take
// three times the direct one plus a second, no more.
//
// The page's load handler asks nginx for /onload with the run's number and
// performance.now(): nginx logs both, and the test reads the log. The time
// is the page's own, from its navigation on, in real time (a virtual time
// budget would hide a stalled request).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/daemon.hpp"
#include "support/emulation.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"

namespace vexa::interop::test {
namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

constexpr int kImages = 40;
constexpr int kRejectedImages = 3;
// The load of reference gets this long: a cold browser on a loaded machine.
constexpr Millis kDirectCap = 8s;
// Beyond a proxied load's limit, the wait for its load event goes on this
// long, so a near miss shows its figure; never past the longest wait, which
// keeps a stalled page from holding the test for its browser's timeout.
constexpr Millis kGrace = 3s;
constexpr Millis kLongestWait = 12s;

// A 24-bit BMP of one colour, width and height 48: a few kilobytes, decoded
// by every browser.
std::string bmp(std::uint8_t shade) {
  constexpr std::uint32_t side = 48, row = side * 3, pixels = row * side, header = 54;
  std::string b;
  auto le = [&b](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  b += "BM";
  le(header + pixels, 4);
  le(0, 4);
  le(header, 4);
  le(40, 4);
  le(side, 4);
  le(side, 4);
  le(1, 2);
  le(24, 2);
  le(0, 4);
  le(pixels, 4);
  le(2835, 4);
  le(2835, 4);
  le(0, 4);
  le(0, 4);
  for (std::uint32_t i = 0; i < side * side; ++i) {
    b.push_back(static_cast<char>(shade));
    b.push_back(static_cast<char>(255 - shade));
    b.push_back(static_cast<char>(shade / 2));
  }
  return b;
}

// The page: its images from its own origin, the rejected ones from
// `rejected_origin`; at load it reports performance.now() with its run.
std::string page(const std::string& rejected_origin) {
  std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>images</title></head><body>\n";
  for (int i = 0; i < kImages; ++i) html += "<img src=\"/img/" + std::to_string(i) + ".bmp\">\n";
  for (int i = 0; i < kRejectedImages; ++i)
    html += "<img src=\"" + rejected_origin + "/img/" + std::to_string(i) + ".bmp\">\n";
  html +=
      "<script>\n"
      "addEventListener('load', function () {\n"
      "  var run = new URLSearchParams(location.search).get('run');\n"
      "  new Image().src = '/onload?run=' + run + '&t=' + Math.round(performance.now());\n"
      "});\n"
      "</script></body></html>\n";
  return html;
}

enum class Scheme { Http, Https };
enum class Via { Direct, HttpProxy, Socks5 };

const char* via_name(Via via) {
  switch (via) {
    case Via::Direct: return "direct";
    case Via::HttpProxy: return "the HTTP port";
    case Via::Socks5: return "the SOCKS5 port";
  }
  return "";
}

struct Load {
  std::optional<long> onload_ms;  // none: no load event within the cap
  std::string why;                // when none
};

class BrowserPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing::cpu_emulated()) GTEST_SKIP() << *reason;
    const auto found = testing::find_program("chromium");
    if (!found) GTEST_SKIP() << "chromium is not installed";
    chromium_ = *found;
    if (!testing::find_program("openssl")) GTEST_SKIP() << "openssl is not installed";

    // One server on both ports, the page and images under its root; the
    // load reports are the only requests it logs.
    http_port_ = testing::free_tcp_port();
    https_port_ = testing::free_tcp_port();
    testing::NginxOptions options;
    options.tls = true;
    options.cert_name = "img.test";
    options.http_servers =
        "  log_format onload '$arg_run $arg_t';\n"
        "  server {\n"
        "    listen 127.0.0.1:" +
        std::to_string(http_port_) +
        ";\n"
        "    listen 127.0.0.1:" +
        std::to_string(https_port_) +
        " ssl;\n"
        "    ssl_certificate {prefix}/cert.pem;\n"
        "    ssl_certificate_key {prefix}/key.pem;\n"
        "    location / { root {prefix}/files; }\n"
        "    location = /onload { access_log {prefix}/logs/onload.log onload; return 204; }\n"
        "  }\n";
    nginx_ = testing::NginxPeer::start(options);
    if (!nginx_) GTEST_SKIP() << "nginx did not start";
    ASSERT_TRUE(testing::wait_for_tcp_port(http_port_, 10s) && testing::wait_for_tcp_port(https_port_, 10s))
        << nginx_->error_log();
    for (int i = 0; i < kImages; ++i) nginx_->publish("img/" + std::to_string(i) + ".bmp", bmp(i * 6));
    nginx_->publish("http.html", page("http://blocked.test:" + std::to_string(http_port_)));
    nginx_->publish("https.html", page("https://blocked.test:" + std::to_string(https_port_)));

    // Chromium takes this certificate and no other.
    const auto spki = testing::run_command(
        {"/bin/sh", "-c",
         "openssl x509 -in '" + nginx_->prefix() +
             "/cert.pem' -noout -pubkey | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | "
             "openssl enc -base64"});
    ASSERT_EQ(spki.status, 0) << spki.err;
    spki_ = spki.out.substr(0, spki.out.find('\n'));

    // Both names are the daemon's own; anything else the browser might ask
    // for is refused, so nothing leaves the machine.
    http_proxy_ = testing::free_tcp_port();
    socks_ = testing::free_tcp_port();
    const std::string config =
        "port: " + std::to_string(http_proxy_) + "\nsocks-port: " + std::to_string(socks_) +
        "\n"
        "allow-lan: false\nbind-address: 127.0.0.1\nmode: rule\nipv6: false\ngeo-auto-update: false\n"
        "log-level: info\n"
        "dns: {enable: true, ipv6: false, nameserver: ['rcode://server_failure']}\n"
        "hosts: {img.test: 127.0.0.1, blocked.test: 127.0.0.1}\n"
        "rules:\n"
        "  - DOMAIN,blocked.test,REJECT\n"
        "  - DOMAIN,img.test,DIRECT\n"
        "  - MATCH,REJECT\n";
    daemon_ = std::make_unique<cli::testing::Daemon>(cli::testing::SpawnOptions{
        .args = {"-f", home_.write("c.yaml", config)}, .cwd = home_.path(), .env = {{"HOME", home_.path()}}});
    ASSERT_TRUE(daemon_->wait_for("vexa started: 2 inbound listener address(es) bound")) << daemon_->err();
    ASSERT_TRUE(testing::wait_for_tcp_port(http_proxy_, 10s) && testing::wait_for_tcp_port(socks_, 10s))
        << daemon_->err();
  }

  // Opens the page in a fresh browser and waits for its load report, at
  // most `cap` from the browser's start.
  Load load(Scheme scheme, Via via, Millis cap) {
    const int run = ++runs_;
    const bool tls = scheme == Scheme::Https;
    const std::string url = std::string(tls ? "https" : "http") +
                            "://img.test:" + std::to_string(tls ? https_port_ : http_port_) +
                            (tls ? "/https.html" : "/http.html") + "?run=" + std::to_string(run);
    testing::TempDir profile;
    std::vector<std::string> argv{chromium_, "--headless=new", "--disable-gpu", "--disable-background-networking",
                                  "--disable-component-update", "--no-first-run", "--disable-sync",
                                  "--disable-default-apps", "--user-data-dir=" + profile.path(),
                                  // Direct, the page's name is loopback and the
                                  // rejected one does not exist; no other name
                                  // is looked up anywhere. The rules cover
                                  // address literals too: the proxies' stays.
                                  "--host-resolver-rules=MAP img.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                  "--ignore-certificate-errors-spki-list=" + spki_,
                                  // No upgrade attempt of the plain page to TLS.
                                  "--disable-features=HttpsUpgrades"};
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    switch (via) {
      case Via::Direct: argv.push_back("--no-proxy-server"); break;
      case Via::HttpProxy: argv.push_back("--proxy-server=http://127.0.0.1:" + std::to_string(http_proxy_)); break;
      case Via::Socks5: argv.push_back("--proxy-server=socks5://127.0.0.1:" + std::to_string(socks_)); break;
    }
    // Chromium sends loopback destinations around any proxy unless told not to.
    if (via != Via::Direct) argv.push_back("--proxy-bypass-list=<-loopback>");
    argv.push_back(url);

    const std::string err_path = profile.file("stderr");
    testing::ChildProcess browser(argv, {}, err_path, {}, true);
    const std::string tag = std::to_string(run) + " ";
    for (const auto end = std::chrono::steady_clock::now() + cap; std::chrono::steady_clock::now() < end;) {
      std::istringstream log(testing::read_file(nginx_->prefix() + "/logs/onload.log"));
      for (std::string line; std::getline(log, line);) {
        if (line.starts_with(tag)) return {std::stol(line.substr(tag.size())), {}};
      }
      if (auto status = browser.wait(20ms)) {
        return {std::nullopt, "chromium ended (status " + std::to_string(*status) +
                                  ") before the load event: " + tail(testing::read_file(err_path))};
      }
    }
    return {std::nullopt, "no load event within " + std::to_string(cap.count()) + " ms of chromium's start"};
  }

  // The page directly, through each port, and directly again: each
  // proxied load within three times the slower direct one plus a second
  // (a busy machine may slow any one of them).
  void expect_prompt_through(Scheme scheme, std::initializer_list<Via> vias) {
    const auto first = load(scheme, Via::Direct, kDirectCap);
    // Only a browser that cannot run here excuses the test.
    if (!first.onload_ms && first.why.starts_with("chromium ended")) GTEST_SKIP() << first.why;
    ASSERT_TRUE(first.onload_ms) << "direct: " << first.why << "\n" << nginx_->error_log();
    const Millis cap = std::min(3 * Millis(*first.onload_ms) + 1s + kGrace, kLongestWait);
    std::vector<std::pair<Via, Load>> proxied;
    for (const Via via : vias) proxied.emplace_back(via, load(scheme, via, cap));
    const auto again = load(scheme, Via::Direct, kDirectCap);
    ASSERT_TRUE(again.onload_ms) << "direct again: " << again.why;
    const long direct = std::max(*first.onload_ms, *again.onload_ms);
    const long limit = 3 * direct + 1000;
    std::printf("onload direct: %ld and %ld ms\n", *first.onload_ms, *again.onload_ms);
    for (const auto& [via, got] : proxied) {
      if (!got.onload_ms) {
        ADD_FAILURE() << "through " << via_name(via) << ": " << got.why << " (the limit is " << limit << " ms)\n"
                      << daemon_->err();
        continue;
      }
      std::printf("onload through %s: %ld ms\n", via_name(via), *got.onload_ms);
      EXPECT_LE(*got.onload_ms, limit) << "through " << via_name(via) << ", against " << direct << " ms direct";
    }
  }

  static std::string tail(const std::string& text) {
    return text.size() <= 2000 ? text : text.substr(text.size() - 2000);
  }

  std::string chromium_;
  std::unique_ptr<testing::NginxPeer> nginx_;
  std::uint16_t http_port_ = 0;
  std::uint16_t https_port_ = 0;
  std::string spki_;
  cli::testing::TempDir home_;
  std::unique_ptr<cli::testing::Daemon> daemon_;
  std::uint16_t http_proxy_ = 0;
  std::uint16_t socks_ = 0;
  int runs_ = 0;
};

// Through the HTTP port the rejected images are plain GETs the daemon
// answers itself; through SOCKS5 they are refused connections.
TEST_F(BrowserPageTest, PlainPageLoadsPromptlyThroughEitherPort) {
  expect_prompt_through(Scheme::Http, {Via::HttpProxy, Via::Socks5});
}

// Over TLS the rejected images are CONNECTs to a refused target.
TEST_F(BrowserPageTest, TlsPageLoadsPromptlyThroughConnectAndSocks) {
  expect_prompt_through(Scheme::Https, {Via::HttpProxy, Via::Socks5});
}

}  // namespace
}  // namespace vexa::interop::test
