/*
 * Runs other programs for tests and manages the temporary files around them. run_command() puts
 * the input in a TempDir, starts a ChildProcess with its streams redirected to files, waits, and
 * reads the files back, so no full pipe can block the child. Launches go one at a time through
 * spawn_until_exec(), which watches for the exec and retries a stuck child. wait() reaps the child
 * and keeps its status, which later calls of wait() and stop() rely on.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vexa::testing {
namespace {

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 137.
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

constexpr auto kExecLimit = std::chrono::seconds(10);
constexpr int kSpawnAttempts = 3;

std::mutex& spawn_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Whether the write end of `fd`'s pipe closed within `limit`.
bool exec_seen(int fd, std::chrono::milliseconds limit) {
  // Fixed once, so that a poll interrupted by a signal goes on with just the time that is left.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    // Nothing is written to the pipe, so an event means that its last write end has closed.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // nothing to watch with: as before
  }
}

}  // namespace

// The child inherits the pipe's write end, which closes by itself on a successful exec or on exit.
// The mutex keeps calls from overlapping: another child forked meanwhile would hold a copy of the
// write end and delay the signal. A child that shows no exec within kExecLimit is killed, reaped
// and spawned again; the last attempt's pid is returned either way.
pid_t spawn_until_exec(const std::function<pid_t()>& spawn) {
  std::lock_guard spawning(spawn_mutex());
  for (int attempt = 1;; ++attempt) {
    int exec_pipe[2];
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return spawn();
    const pid_t pid = spawn();
    ::close(exec_pipe[1]);
    // A failed spawn counts as started, so it goes straight back to the caller without a retry.
    const bool started = pid <= 0 || exec_seen(exec_pipe[0], kExecLimit);
    ::close(exec_pipe[0]);
    if (started || attempt == kSpawnAttempts) return pid;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // Servers such as nginx often live in the sbin directories, which a plain user's PATH may lack.
  // They come last, so PATH still wins.
  dirs += ":/usr/sbin:/sbin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    const auto candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::string stdout_path, std::string stderr_path,
                           std::string stdin_path, bool own_group)
    : own_group_(own_group) {
  // posix_spawn rather than fork: the test process has many threads.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, which lets stop() signal -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto open_or_null = [&](int fd, const std::string& path, int flags) {
    posix_spawn_file_actions_addopen(&actions, fd, path.empty() ? "/dev/null" : path.c_str(), flags, 0644);
  };
  open_or_null(STDIN_FILENO, stdin_path, O_RDONLY);
  open_or_null(STDOUT_FILENO, stdout_path, O_WRONLY | O_CREAT | O_TRUNC);
  open_or_null(STDERR_FILENO, stderr_path, O_WRONLY | O_CREAT | O_TRUNC);
  // These pointers refer to the strings in argv, so argv must stay unchanged until the spawn is
  // done.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = 0;
  pid_ = spawn_until_exec([&]() -> pid_t {
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] has to be a path, as find_program() returns. It
    // reports errors by its return value, kept in rc for the check below.
    rc = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    return rc == 0 ? pid : -1;
  });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0] + " failed");
}

ChildProcess::~ChildProcess() { stop(); }

// Polls every 10 ms because waitpid has no time limit of its own. An empty result means the child
// is still running; a zero limit still checks once.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(raw);
      return status_;
    }
    // There is no child left to wait for, so -1 is stored rather than polling until the limit.
    if (r < 0) {
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  // Done even if the leader has already exited, since its workers may live on, but once only: the
  // group id could belong to others later.
  if (own_group_ && !group_ended_) {
    group_ended_ = true;
    ::kill(-pid_, SIGTERM);
    if (!wait(std::chrono::seconds(5))) ::kill(-pid_, SIGKILL);
    wait(std::chrono::seconds(5));
    // Workers that outlived their leader.
    ::kill(-pid_, SIGKILL);
    return;
  }
  // Once reaped, the pid may be given to another process, so it must not be signalled.
  if (status_) return;
  ::kill(pid_, SIGTERM);
  if (wait(std::chrono::seconds(5))) return;
  ::kill(pid_, SIGKILL);
  wait(std::chrono::seconds(5));
}

CommandResult run_command(std::vector<std::string> argv, std::chrono::milliseconds limit, std::string stdin_text) {
  TempDir dir;
  const auto in = dir.file("stdin"), out = dir.file("stdout"), err = dir.file("stderr");
  write_file(in, stdin_text);
  CommandResult result;
  {
    // The inner block ends the child before its output files are read.
    ChildProcess child(std::move(argv), out, err, in);
    if (auto status = child.wait(limit)) {
      result.status = *status;
    } else {
      // On a timeout, status keeps its default, and the output written so far is still returned.
      child.stop();
    }
  }
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& parent) {
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  std::string pattern = (std::filesystem::path(parent) / "vexa-test-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so pattern holds the real name afterwards. A
  // parent that could not be created shows up here as a failure.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::int64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  // The kernel gives this value in kB: "VmRSS: 2048 kB" returns 2097152.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6) * 1024;
  return -1;
}

}  // namespace vexa::testing
