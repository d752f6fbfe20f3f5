/*
 * Builds a small routed network by running the ip program step by step, and takes it down again.
 * build() checks its preconditions, finds ip, adds the namespaces, joins them with veth pairs,
 * then sets addresses and routes, returning a text at the first failure. Each namespace added is
 * noted in made_, which remove() works through. inside(), exec() and in() dereference ip_, so they
 * need a build() that got as far as finding the program.
 */
#include "support/router_namespaces.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <utility>

#include "support/emulation.hpp"

namespace vexa::testing {

using namespace std::chrono_literals;

RouterNamespaces::RouterNamespaces() : tag_(std::to_string(::getpid())) {}

RouterNamespaces::~RouterNamespaces() { remove(); }

void RouterNamespaces::remove() {
  // made_ fills only after ip_ is set, so when build() gave up early the loop has nothing to visit
  // and *ip_ is not touched.
  for (const auto& ns : made_) {
    // A process still inside would keep the namespace (and its veths)
    // alive after its name is gone.
    std::istringstream pids(run_command({*ip_, "netns", "pids", ns}, 10s).out);
    // kill() takes 0 as the caller's own process group and -1 as every process it may signal, so
    // only numbers above 1 get through.
    for (long pid; pids >> pid;)
      if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
    (void)run_command({*ip_, "netns", "del", ns}, 10s);
  }
  made_.clear();
}

std::optional<std::string> RouterNamespaces::build() {
  if (::geteuid() != 0) return "needs root for network namespaces";
  if (auto why = rule_requests_unsupported()) return *why;
  ip_ = find_program("ip");
  if (!ip_) return "no ip program";
  for (const char* role : {"c", "r", "s"}) {
    const auto ns = name(role);
    if (run_command({*ip_, "netns", "add", ns}).status != 0) return "cannot add network namespace " + ns;
    // Noted before the next step can fail, so that remove() also deletes a half-built namespace.
    made_.push_back(ns);
    if (auto e = in(role, {*ip_, "link", "set", "lo", "up"}); !e.empty()) return e;
  }
  const std::vector<std::vector<std::string>> steps = {
      {*ip_, "link", "add", link("a"), "netns", name("c"), "type", "veth", "peer", "name", link("b"), "netns",
       name("r")},
      {*ip_, "link", "add", link("d"), "netns", name("r"), "type", "veth", "peer", "name", link("e"), "netns",
       name("s")},
      {*ip_, "link", "add", link("f"), "netns", name("r"), "type", "veth", "peer", "name", link("g"), "netns",
       name("s")},
  };
  for (const auto& s : steps)
    if (auto r = run_command(s); r.status != 0) return "veth: " + r.err;
  // Order matters: a gateway is accepted only once the address is set and the link is up, which
  // gives the route to reach it. The shell runs inside the namespace because /proc/sys/net shows
  // the settings of the process that opens it.
  const std::vector<std::pair<const char*, std::vector<std::string>>> wiring = {
      {"c", {*ip_, "addr", "add", "10.233.0.2/24", "dev", link("a")}},
      {"c", {*ip_, "link", "set", link("a"), "up"}},
      {"c", {*ip_, "route", "add", "default", "via", "10.233.0.1"}},
      {"r", {*ip_, "addr", "add", "10.233.0.1/24", "dev", link("b")}},
      {"r", {*ip_, "link", "set", link("b"), "up"}},
      {"r", {*ip_, "addr", "add", "10.231.0.1/29", "dev", link("d")}},
      {"r", {*ip_, "link", "set", link("d"), "up"}},
      {"r", {*ip_, "route", "add", "default", "via", "10.231.0.2"}},
      {"r", {"/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}},
      {"s", {*ip_, "addr", "add", "10.231.0.2/29", "dev", link("e")}},
      {"s", {*ip_, "link", "set", link("e"), "up"}},
      {"s", {*ip_, "route", "add", "10.233.0.0/24", "via", "10.231.0.1"}},
      {"r", {*ip_, "addr", "add", "10.232.0.1/29", "dev", link("f")}},
      {"r", {*ip_, "link", "set", link("f"), "up"}},
      {"s", {*ip_, "addr", "add", "10.232.0.2/29", "dev", link("g")}},
      {"s", {*ip_, "link", "set", link("g"), "up"}},
  };
  for (const auto& [role, argv] : wiring)
    if (auto e = in(role, argv); !e.empty()) return e;
  return std::nullopt;
}

std::vector<std::string> RouterNamespaces::inside(const char* role, std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {*ip_, "netns", "exec", name(role)});
  return argv;
}

CommandResult RouterNamespaces::exec(const char* role, std::vector<std::string> argv,
                                     std::chrono::milliseconds limit) const {
  return run_command(inside(role, std::move(argv)), limit);
}

// Empty means success; a failure is never empty, even with no error output, since the namespace's
// name leads it.
std::string RouterNamespaces::in(const char* role, const std::vector<std::string>& argv) const {
  auto r = exec(role, argv);
  return r.status == 0 ? std::string() : name(role) + ": " + r.err;
}

// The listen address exists only in the server namespace, so nginx has to be started there.
std::string server_nginx_config(const std::string& dir, unsigned workers) {
  return "worker_processes " + std::to_string(workers) + ";\npid " + dir + "/nginx.pid;\nerror_log " + dir +
         "/nginx.err;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n  client_body_temp_path " + dir +
         ";\n  proxy_temp_path " + dir + ";\n  fastcgi_temp_path " + dir + ";\n  uwsgi_temp_path " + dir +
         ";\n  scgi_temp_path " + dir +
         ";\n  server {\n    listen 10.231.0.2:80 backlog=4096;\n    location = / { return 200 \"vx-s\\n\"; }\n    location / { root " +
         dir + "; }\n  }\n}\n";
}

}  // namespace vexa::testing
