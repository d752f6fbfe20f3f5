// Three network namespaces of a test's or benchmark's own, wired as a LAN
// client behind a router in front of a server:
//
//   vx-c 10.233.0.2/24 -- 10.233.0.1 vx-r 10.231.0.1/29 -- 10.231.0.2 vx-s
//                                         10.232.0.1/29 -- 10.232.0.2
//
// The router forwards (its default route via 10.231.0.2; the second link
// is a way out for a change of that route). Names carry the pid; whatever
// still runs inside them is ended and the namespaces go with the object,
// so the host's own routes and rules are never touched.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace vexa::testing {

class RouterNamespaces {
 public:
  RouterNamespaces();
  ~RouterNamespaces();
  RouterNamespaces(const RouterNamespaces&) = delete;
  RouterNamespaces& operator=(const RouterNamespaces&) = delete;

  // The reason to skip, or none once the three namespaces are wired. Needs
  // root, and rule requests that work (an emulator refuses them).
  std::optional<std::string> build();
  // Ends the processes left inside and deletes the namespaces; again on
  // the destructor, where it finds nothing more to do.
  void remove();

  // "c", "r" or "s" to the namespace's name.
  std::string name(const char* role) const { return std::string("vx-") + role + "-" + tag_; }
  // A veth end: "a" (client), "b" (router, to the client), "d"/"e" (router
  // and server, first link), "f"/"g" (second link).
  std::string link(const char* end) const { return std::string("vx") + end + tag_; }
  // argv run inside the role's namespace.
  std::vector<std::string> inside(const char* role, std::vector<std::string> argv) const;
  CommandResult exec(const char* role, std::vector<std::string> argv,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  const std::string& ip() const { return *ip_; }

 private:
  std::string in(const char* role, const std::vector<std::string>& argv) const;

  std::string tag_;
  std::optional<std::string> ip_;
  std::vector<std::string> made_;
};

// nginx for the server namespace: 10.231.0.2:80 answers "/" with "vx-s\n"
// and serves the files of `dir` by name; its pid, logs and temporary files
// stay in `dir`.
std::string server_nginx_config(const std::string& dir, unsigned workers = 1);

}  // namespace vexa::testing
