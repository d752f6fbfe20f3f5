// What the provider demos share: the daemon run from a document in a home
// of its own with its controller on an ephemeral port, an nginx that serves
// subscriptions over plain HTTP and TLS (a test CA's certificate, and a
// self-signed one nobody trusts) with a traffic header and a log of who
// asked with which token, and readers for the controller's JSON.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/daemon.hpp"
#include "support/http_exchange.hpp"
#include "support/nginx_peer.hpp"
#include "support/tls_certs.hpp"

namespace vexa::testing {

// The value nginx sends as `subscription-userinfo` with every subscription.
inline constexpr const char* kUserinfo = "upload=1; download=2; total=1024; expire=4102444800";

class ProviderDaemon {
 public:
  ProviderDaemon();
  ~ProviderDaemon();
  ProviderDaemon(const ProviderDaemon&) = delete;
  ProviderDaemon& operator=(const ProviderDaemon&) = delete;

  // vexa's home: provider downloads and cache.db live there.
  std::string home() const;
  std::string folder() const { return dir_.path(); }
  // Writes the document, starts the daemon on it and waits for the
  // controller; false when it did not come up (its log in err()).
  bool start(const std::string& doc, std::vector<std::pair<std::string, std::string>> env = {});
  // Rewrites the document the daemon was started on (a reload reads it).
  void rewrite(const std::string& doc);
  // SIGTERM, then its exit status.
  int stop();
  std::string err() const { return daemon_ ? daemon_->err() : std::string(); }
  cli::testing::Daemon& daemon() { return *daemon_; }

  Reply call(const std::string& method, const std::string& target, const std::string& body = {}) const;
  // GET /providers/proxies/<name>: the record (without its line feed), or ""
  // when it is not 200.
  std::string record(const std::string& provider) const;
  // The member names of the provider's record, in order.
  std::vector<std::string> members(const std::string& provider) const;
  // GET /group/<group>: the group's "now" and "all".
  std::string now(const std::string& group) const;
  std::vector<std::string> all(const std::string& group) const;

 private:
  cli::testing::TempDir dir_;
  std::unique_ptr<cli::testing::Daemon> daemon_;
  std::uint16_t api_ = 0;
};

// The texts of a JSON string value after `"key":` (first match), or "".
std::string string_after(const std::string& doc, const std::string& key);
// Whether the controller's error answer carries `want` as its message
// (`whole`), or a message ending with it.
bool message_matches(const Reply& reply, const std::string& want, bool whole);
// Every `"name":"…"` value inside the array that follows `"key":[`.
std::vector<std::string> names_in(const std::string& doc, const std::string& key);

// nginx with three servers: plain HTTP, TLS under the test CA's
// certificate, and TLS under a self-signed one. Each serves /s/<name>
// from published files (a missing one answers 500), /n/<name> likewise but
// 404 when missing, and /page with a fixed text; every request is logged as
// "<client address> <X-Token> <uri>".
class SubscriptionOrigin {
 public:
  // None when nginx or openssl is missing or nginx did not come up.
  static std::unique_ptr<SubscriptionOrigin> start(const TestCerts& certs);
  // Starts it again on the same ports with the same files.
  bool restart();
  void stop() { nginx_.reset(); }

  void publish(const std::string& name, const std::string& body) const;
  void remove(const std::string& name) const;
  std::string plain_url(const std::string& path) const;
  std::string tls_url(const std::string& path) const;
  std::string untrusted_url(const std::string& path) const;
  std::string page_url() const { return plain_url("/page"); }
  // The log lines so far.
  std::vector<std::string> log() const;

 private:
  SubscriptionOrigin() = default;
  std::string servers() const;

  const TestCerts* certs_ = nullptr;
  TempDir files_;
  std::uint16_t plain_ = 0, tls_ = 0, untrusted_ = 0;
  std::unique_ptr<NginxPeer> nginx_;
};

// Base64 of `text` as subscriptions ship it: 76 columns, CRLF line ends.
std::string wrapped_base64(const std::string& text);
// The lower-case hex MD5 of `text` (provider cache file names).
std::string md5_hex_of(const std::string& text);
// Clears http_proxy and its relatives from this process (and so from the
// children it starts).
void unset_proxy_variables();

}  // namespace vexa::testing
