/*
 * Runs the daemon under test as a child process in a temporary directory and questions it over its
 * REST API, and runs an nginx that serves it subscription files. start() has to succeed before any
 * query, because it learns the API port from the daemon's log. The queries cut names and strings
 * out of the JSON answers by text search, without a parser. The origin puts the same files behind
 * one plain and two TLS ports and logs the token of each request, so a test can publish a file,
 * let the daemon fetch it and compare both sides.
 */
#include "interop/provider_daemon.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "base/base64.hpp"
#include "base/md5.hpp"
#include "support/ports.hpp"

namespace vexa::testing {

namespace {

// Must agree with the secret that rewrite() puts at the head of the document, or the API refuses
// the calls.
constexpr const char* kProviderAuth = "Authorization: Bearer s3cr3t";

}  // namespace

// Made here rather than in start(), so files can be put there before the daemon first runs.
ProviderDaemon::ProviderDaemon() { std::filesystem::create_directories(home()); }

// Covers a daemon that was never started or has already ended. The exit status is dropped, as a
// destructor has no way to return it.
ProviderDaemon::~ProviderDaemon() {
  if (daemon_ && daemon_->running()) (void)stop();
}

// Has to stay below the XDG_CONFIG_HOME that start() sets.
std::string ProviderDaemon::home() const { return dir_.path() + "/.config/pelzan"; }

void ProviderDaemon::rewrite(const std::string& doc) {
  // Port 0 lets the system pick a free port, which start() then reads from the log. A doc must not
  // set either of these keys again, since YAML keys are unique. A running daemon is not told of
  // the new text.
  dir_.write("config.yaml", "external-controller: 127.0.0.1:0\nsecret: s3cr3t\n" + doc);
}

bool ProviderDaemon::start(const std::string& doc, std::vector<std::pair<std::string, std::string>> env) {
  rewrite(doc);
  // Both variables point into the temporary directory, which keeps the daemon away from the real
  // home of whoever runs the tests.
  env.emplace_back("HOME", dir_.path());
  env.emplace_back("XDG_CONFIG_HOME", dir_.path() + "/.config");
  daemon_ = std::make_unique<cli::testing::Daemon>(cli::testing::SpawnOptions{
      .args = {"-f", dir_.path() + "/config.yaml"}, .cwd = dir_.path(), .env = std::move(env)});
  const std::string prefix = "RESTful API listening at: 127.0.0.1:";
  if (!daemon_->wait_for(prefix)) return false;
  // The line is whole once a line feed follows the prefix.
  const std::string& err = daemon_->err();
  const auto at = err.find(prefix);
  // Counts the line feeds ahead of the prefix, so that one more is the end of this very line. With
  // three lines before it, the wait is for the fourth line feed. Stopping at the prefix could read
  // 401 where 40123 was still being written.
  const int before = static_cast<int>(std::count(err.begin(), err.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  if (!daemon_->wait_for("\n", before + 1)) return false;
  // stoi stops at the first character that is not a digit, so the log text after the port does no
  // harm.
  api_ = static_cast<std::uint16_t>(std::stoi(err.substr(at + prefix.size())));
  return true;
}

int ProviderDaemon::stop() {
  // Tells a daemon that never started from one that was asked to end; otherwise the result is what
  // wait_exit() reports after SIGTERM.
  if (!daemon_) return -1;
  daemon_->signal(SIGTERM);
  return daemon_->wait_exit();
}

Reply ProviderDaemon::call(const std::string& method, const std::string& target, const std::string& body) const {
  return request(api_, method, target, {kProviderAuth}, body);
}

std::string ProviderDaemon::record(const std::string& provider) const {
  const auto got = call("GET", "/providers/proxies/" + provider);
  // Any other status gives an empty record, in which names_in() finds no members.
  if (got.status != 200) return {};
  // Without the line feed that ends every answer.
  return got.body.ends_with('\n') ? got.body.substr(0, got.body.size() - 1) : got.body;
}

std::vector<std::string> ProviderDaemon::members(const std::string& provider) const {
  return names_in(record(provider), "proxies");
}

std::string ProviderDaemon::now(const std::string& group) const {
  return string_after(call("GET", "/group/" + group).body, "now");
}

std::vector<std::string> ProviderDaemon::all(const std::string& group) const {
  const std::string body = call("GET", "/group/" + group).body;
  std::vector<std::string> out;
  const auto at = body.find("\"all\":[");
  if (at == std::string::npos) return out;
  // The array holds bare strings, so the first closing bracket ends it. This relies on names
  // without a "]".
  const auto end = body.find(']', at);
  // Seven is the length of the key with its quotes, colon and opening bracket.
  const std::string list = body.substr(at + 7, end - at - 7);
  // An escaped quote does not end a name. The escapes stay as they were sent: they are matched,
  // not decoded.
  static const std::regex item("\"((?:[^\"\\\\]|\\\\.)*)\"");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

std::string string_after(const std::string& doc, const std::string& key) {
  std::smatch m;
  // Takes the first match at any depth, with no blanks around the colon. The key becomes part of
  // the pattern, so it must hold no regex characters. A missing key gives an empty string.
  if (!std::regex_search(doc, m, std::regex("\"" + key + "\":\"((?:[^\"\\\\]|\\\\.)*)\""))) return {};
  return m[1];
}

bool message_matches(const Reply& reply, const std::string& want, bool whole) {
  const std::string message = string_after(reply.body, "message");
  // Without whole, the message may start with anything, which suits texts whose beginning varies.
  return whole ? message == want : message.ends_with(want);
}

std::vector<std::string> names_in(const std::string& doc, const std::string& key) {
  std::vector<std::string> out;
  const auto at = doc.find("\"" + key + "\":[");
  if (at == std::string::npos) return out;
  // Proxy records nest arrays (history) but no further "name" keys.
  int depth = 0;
  // Points at the opening bracket, so the loop's first step raises depth to 1. For "proxies" found
  // at 0, that is 7 + 3 = 10.
  std::size_t end = at + key.size() + 3;
  for (; end < doc.size(); ++end) {
    if (doc[end] == '"') {
      // Skips a quoted string whole, so brackets inside a name are not counted. A backslash also
      // skips the character after it, so an escaped quote does not end the string.
      for (++end; end < doc.size() && doc[end] != '"'; ++end)
        if (doc[end] == '\\') ++end;
    } else if (doc[end] == '[' || doc[end] == '{') {
      // In [{"history":[]}] the depth goes 1, 2, 3, 2, 1, 0, and the last step marks the end of
      // the array.
      ++depth;
    } else if ((doc[end] == ']' || doc[end] == '}') && --depth == 0) {
      break;
    }
  }
  const std::string list = doc.substr(at, end - at);
  static const std::regex name("\"name\":\"((?:[^\"\\\\]|\\\\.)*)\"");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), name); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// Gives null when nginx is not installed or one of the ports does not open. The certificates are
// kept by pointer and read again at each restart(), so they must outlive the origin.
std::unique_ptr<SubscriptionOrigin> SubscriptionOrigin::start(const TestCerts& certs) {
  if (!find_program("nginx")) return nullptr;
  std::unique_ptr<SubscriptionOrigin> origin(new SubscriptionOrigin());
  origin->certs_ = &certs;
  // The ports are chosen once and kept over a restart(), so URLs handed out earlier stay good.
  origin->plain_ = free_tcp_port();
  origin->tls_ = free_tcp_port();
  origin->untrusted_ = free_tcp_port();
  namespace fs = std::filesystem;
  // nginx's workers run unprivileged: they read the files, not the log.
  fs::create_directories(origin->files_.file("s"));
  fs::create_directories(origin->files_.file("n"));
  for (const char* d : {"", "/s", "/n"})
    fs::permissions(origin->files_.path() + d, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  if (!origin->restart()) return nullptr;
  return origin;
}

// Three servers with the same body, apart only in port and certificate; the last one shows a
// self-signed certificate. A missing file under /s/ answers 500, under /n/ nginx's usual 404.
// "always" adds the header to such error answers too. nginx appends the whole path to root, so
// /s/a is the file s/a.
std::string SubscriptionOrigin::servers() const {
  const std::string root = files_.path();
  const std::string body = "    add_header subscription-userinfo \"" + std::string(kUserinfo) +
                           "\" always;\n"
                           "    access_log " +
                           root +
                           "/access.log provider_token;\n"
                           "    location /s/ { root " +
                           root +
                           "; try_files $uri =500; }\n"
                           "    location /n/ { root " +
                           root +
                           "; }\n"
                           "    location = /page { return 200 \"page\\n\"; }\n";
  // Stands outside the servers because nginx accepts log_format at the http level only. Each line
  // holds the client address, the X-Token header and the path, with "-" for an absent header.
  std::string out = "  log_format provider_token '$remote_addr $http_x_token $uri';\n";
  out += "  server {\n    listen 127.0.0.1:" + std::to_string(plain_) + ";\n" + body + "  }\n";
  out += "  server {\n    listen 127.0.0.1:" + std::to_string(tls_) + " ssl;\n    ssl_certificate " + certs_->cert() +
         ";\n    ssl_certificate_key " + certs_->key() + ";\n" + body + "  }\n";
  out += "  server {\n    listen 127.0.0.1:" + std::to_string(untrusted_) + " ssl;\n    ssl_certificate " +
         certs_->self_signed_cert() + ";\n    ssl_certificate_key " + certs_->self_signed_key() + ";\n" + body +
         "  }\n";
  return out;
}

bool SubscriptionOrigin::restart() {
  // The old nginx has to go first, as the new one listens on the same ports.
  nginx_.reset();
  nginx_ = NginxPeer::start({.http_servers = servers()});
  return nginx_ && wait_for_tcp_port(plain_, std::chrono::seconds(10)) &&
         wait_for_tcp_port(tls_, std::chrono::seconds(10)) && wait_for_tcp_port(untrusted_, std::chrono::seconds(10));
}

void SubscriptionOrigin::publish(const std::string& name, const std::string& body) const {
  namespace fs = std::filesystem;
  // Renamed into place: nginx never serves half a file.
  const std::string path = files_.file(name);
  write_file(path + ".new", body);
  // Done before the rename, so the unprivileged workers can read the file from the moment it
  // appears.
  fs::permissions(path + ".new", fs::perms::others_read, fs::perm_options::add);
  fs::rename(path + ".new", path);
}

// Later fetches get the missing-file answer of their location. Removing a file that is not there
// is no error.
void SubscriptionOrigin::remove(const std::string& name) const { std::filesystem::remove(files_.file(name)); }

// The path needs its leading slash, since it follows the port directly.
std::string SubscriptionOrigin::plain_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(plain_) + path;
}
std::string SubscriptionOrigin::tls_url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(tls_) + path;
}
std::string SubscriptionOrigin::untrusted_url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(untrusted_) + path;
}

std::vector<std::string> SubscriptionOrigin::log() const {
  std::vector<std::string> lines;
  // Reads the whole log each time, oldest request first, including those from before a restart().
  std::istringstream in(read_file(files_.file("access.log")));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string wrapped_base64(const std::string& text) {
  const std::string flat = base::base64_encode(text);
  std::string out;
  // Lines of 76 characters, as MIME has it, each ended by CR LF, the last one too: 100 characters
  // give one line of 76 and one of 24. Empty text gives an empty string.
  for (std::size_t at = 0; at < flat.size(); at += 76) out += flat.substr(at, 76) + "\r\n";
  return out;
}

std::string md5_hex_of(const std::string& text) {
  return base::md5_hex(
      base::md5_digest(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// Proxy settings inherited from the environment would send loopback fetches elsewhere. Both
// spellings are cleared, as programs differ in which they read. Call it before other threads
// start, because unsetenv changes state shared by the whole process.
void unset_proxy_variables() {
  for (const char* name :
       {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
    ::unsetenv(name);
}

}  // namespace vexa::testing
