#include "support/emulation.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/md5.hpp"

extern char** environ;

namespace vexa::testing {
namespace {

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::string> probe_so_mark() {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int mark = 1;
  if (::setsockopt(s.fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 || errno != ENOPROTOOPT) return std::nullopt;
  return "this process cannot set SO_MARK (ENOPROTOOPT: the emulator does not translate the option)";
}

std::optional<std::string> probe_bound_device() {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (::setsockopt(s.fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 2) != 0) return std::nullopt;  // privileges: caller's check
  char name[IFNAMSIZ + 1] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(s.fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) == 0 &&
      std::string(name, ::strnlen(name, len)) == "lo") {
    return std::nullopt;
  }
  return "getsockopt(SO_BINDTODEVICE) does not read back the bound device here (the emulator does not translate it)";
}

std::optional<std::string> probe_so_error() {
  // A bound socket that does not listen refuses connections to its port.
  Fd closed(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (::bind(closed.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(closed.fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    return std::nullopt;
  }
  Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno != EINPROGRESS) return std::nullopt;
  pollfd p{c.fd, POLLOUT, 0};
  if (::poll(&p, 1, 10'000) != 1) return std::nullopt;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == ECONNREFUSED) return std::nullopt;
  return "getsockopt(SO_ERROR) gave " + std::to_string(err) + " for a refused connect, not ECONNREFUSED (" +
         std::to_string(ECONNREFUSED) + "): the emulator hands back the host's error number";
}

std::optional<std::string> probe_reuseport_steering() {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  if (::setsockopt(s.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    if (errno != ENOPROTOOPT) return std::nullopt;
    return "this process cannot set SO_REUSEPORT (ENOPROTOOPT)";
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
  sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  const sock_fprog program{1, code};
  if (::setsockopt(s.fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0 || errno != ENOPROTOOPT)
    return std::nullopt;
  return "this process cannot attach SO_ATTACH_REUSEPORT_CBPF (ENOPROTOOPT: the emulator does not translate it)";
}

std::optional<std::string> probe_self_exec() {
  // Any run of the program counts: a gtest binary lists no tests and ends.
  char self[] = "/proc/self/exe";
  char filter[] = "--gtest_filter=-*";
  char* argv[] = {self, filter, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return std::nullopt;
  }
  return std::string("this process cannot exec its own executable (") + (rc != 0 ? std::strerror(rc) : "child failed") +
         "): an emulated program needs the emulator to start another";
}

// In the child: 0 when the kernel took the rule, 1 when it was refused as
// not supported, 2 when the answer says nothing about that.
int try_rule_request() {
  if (::unshare(CLONE_NEWNET) != 0) return 2;
  Fd s(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (s.fd < 0) return 2;
  struct {
    nlmsghdr header;
    fib_rule_hdr rule;
    rtattr priority_attr;
    std::uint32_t priority;
    rtattr table_attr;
    std::uint32_t table;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_NEWRULE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  request.header.nlmsg_seq = 1;
  request.rule.family = AF_INET;
  request.rule.action = FR_ACT_TO_TBL;
  request.priority_attr = {sizeof(rtattr) + 4, FRA_PRIORITY};
  request.priority = 100;
  request.table_attr = {sizeof(rtattr) + 4, FRA_TABLE};
  request.table = 100;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return errno == EOPNOTSUPP ? 1 : 2;
  }
  alignas(nlmsghdr) char reply[4096];
  const ssize_t n = ::recv(s.fd, reply, sizeof reply, 0);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof(nlmsgerr))) return 2;
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (header->nlmsg_type != NLMSG_ERROR) return 2;
  const int code = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
  return code == 0 ? 0 : code == -EOPNOTSUPP ? 1 : 2;
}

std::optional<std::string> probe_rule_requests() {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) ::_exit(try_rule_request());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 1) return std::nullopt;
  return "RTM_NEWRULE is refused as not supported here (the emulator does not translate rule requests)";
}

std::optional<std::string> probe_cpu_emulated() {
  utsname self{};
  if (::uname(&self) != 0) return std::nullopt;
  std::ifstream file("/proc/sys/kernel/arch");
  std::string kernel;
  if (std::getline(file, kernel) && !kernel.empty()) {
    if (kernel == self.machine) return std::nullopt;
    return std::string("this process is told it runs on ") + self.machine + " while the kernel runs " + kernel +
           ": a user-mode emulator runs it and the daemon many times slower than native programs";
  }
  // Kernels before 6.1 lack the file: tell by speed instead. 16 MiB through
  // MD5 takes a few tens of milliseconds on a loaded host, close to a second
  // under an instruction-translating emulator.
  const std::vector<std::uint8_t> bytes(std::size_t{16} << 20, 0x5a);
  const auto start = std::chrono::steady_clock::now();
  (void)base::md5_digest(bytes);
  const auto took = std::chrono::steady_clock::now() - start;
  if (took < std::chrono::milliseconds(300)) return std::nullopt;
  return "this process computes many times slower than natively (MD5 of 16 MiB took " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
         " ms): an emulator runs it";
}

}  // namespace

std::optional<std::string> so_mark_unsupported() {
  static const auto reason = probe_so_mark();
  return reason;
}

std::optional<std::string> bound_device_unreadable() {
  static const auto reason = probe_bound_device();
  return reason;
}

std::optional<std::string> so_error_untranslated() {
  static const auto reason = probe_so_error();
  return reason;
}

std::optional<std::string> reuseport_steering_unsupported() {
  static const auto reason = probe_reuseport_steering();
  return reason;
}

std::optional<std::string> self_exec_unavailable() {
  static const auto reason = probe_self_exec();
  return reason;
}

std::optional<std::string> rule_requests_unsupported() {
  static const auto reason = probe_rule_requests();
  return reason;
}

std::optional<std::string> cpu_emulated() {
  static const auto reason = probe_cpu_emulated();
  return reason;
}

}  // namespace vexa::testing
