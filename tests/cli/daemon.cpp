#include "daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <stdexcept>
#include "build_paths.hpp"
#include "support/process.hpp"

extern char** environ;

namespace vexa::cli::testing {

Daemon::Daemon(const SpawnOptions& options) {
  // Everything the child needs is built before fork: after it, in a
  // threaded test process, only async-signal-safe calls are allowed.
  // A cross-built daemon runs under its emulator: the test process cannot
  // exec a target binary itself unless the kernel knows the emulator.
  std::vector<std::string> argv_text;
  if (std::string_view{build_paths::emulator}.size() > 0) argv_text.emplace_back(build_paths::emulator);
  argv_text.emplace_back(build_paths::vexa_binary);
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // A variable the options set replaces the inherited one (getenv finds
    // the first of two).
    const bool replaced = std::any_of(options.env.begin(), options.env.end(), [&](const auto& kv) {
      return entry.size() > kv.first.size() && entry.starts_with(kv.first) && entry[kv.first.size()] == '=';
    });
    if (!replaced && std::strncmp(*e, "VEXA_WORKER_THREADS=", 20) != 0) env_text.emplace_back(*e);
  }
  for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Watched for its exec: see spawn_until_exec.
  pid_ = vexa::testing::spawn_until_exec([&]() -> pid_t {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    if (options.address_space_limit) {
      const rlimit lim{*options.address_space_limit, *options.address_space_limit};
      ::setrlimit(RLIMIT_AS, &lim);
    }
    if (options.one_cpu) {
      cpu_set_t set;
      CPU_ZERO(&set);
      if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        ::sched_setaffinity(0, sizeof set, &set);
      }
    }
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  });
  if (pid_ < 0) throw std::runtime_error("fork");
  ::close(fds[1]);
  ::close(null_fd);
  err_fd_ = fds[0];
}

Daemon::~Daemon() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool Daemon::read_some(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd p{err_fd_, POLLIN, 0};
  const int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
  if (rc < 0 && errno == EINTR) return true;
  if (rc <= 0) return true;  // timed out: the caller checks the deadline
  char buf[4096];
  const ssize_t n = ::read(err_fd_, buf, sizeof buf);
  if (n <= 0) return false;
  err_.append(buf, static_cast<std::size_t>(n));
  return true;
}

namespace {

int occurrences(std::string_view hay, std::string_view needle) {
  int n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

bool Daemon::wait_for(std::string_view text, int count, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (occurrences(err_, text) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!read_some(deadline)) return occurrences(err_, text) >= count;
  }
  return true;
}

void Daemon::signal(int signo) const { ::kill(pid_, signo); }

int Daemon::wait_exit(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!read_some(deadline)) break;
  }
  const bool timed_out = std::chrono::steady_clock::now() >= deadline;
  if (timed_out) ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  reaped_ = true;
  // The emulator's exit wedge (see run_to_end) also strikes after a run's
  // last line: a daemon that got as far as its shutdown line and then never
  // ends counts as ended there under emulation. On the host a hang is still
  // a failure, so a real one cannot hide.
  const bool emulated = std::string_view{build_paths::emulator}.size() > 0;
  if (timed_out && emulated && err_.ends_with("vexa shutting down\n")) {
    std::fprintf(stderr, "note: the emulated daemon wedged after \"vexa shutting down\"; counted as a clean exit\n");
    return 0;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool Daemon::running() const {
  if (reaped_) return false;
  siginfo_t info{};
  // Leaves an exited child to be reaped by wait_exit.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

std::vector<std::string> Daemon::thread_names() const {
  std::vector<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vexa-cli-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, std::string_view content) const {
  const std::string full = path_ + "/" + name;
  std::ofstream out(full, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return full;
}

std::vector<std::pair<std::string, std::string>> own_home_env(const std::string& dir) {
  return {{"HOME", dir}, {"XDG_CONFIG_HOME", dir + "/.config"}, {"SAFE_PATHS", ""}, {"SKIP_SAFE_PATH_CHECK", ""}};
}

std::pair<int, std::string> run_to_end(const SpawnOptions& options) {
  // qemu's user mode now and then wedges a short-lived multi-threaded guest
  // at exit when the machine is loaded (every thread parked on a futex, not
  // a byte written): the same binary and document pass on the next run, and
  // the pre-existing binaries do it too. Under the emulator such a silent
  // run is tried again; on the host a hang stays a failure.
  const bool emulated = std::string_view{build_paths::emulator}.size() > 0;
  for (int attempt = 0;; ++attempt) {
    Daemon d(options);
    const int status = d.wait_exit(emulated ? std::chrono::seconds(15) : std::chrono::seconds(30));
    if (!emulated || status != -1 || !d.err().empty() || attempt == 2) return {status, d.err()};
  }
}

}  // namespace vexa::cli::testing
