// Runs the vexa binary as a child process with its own working directory,
// environment and limits, and reads its standard error as it comes.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::cli::testing {

struct SpawnOptions {
  std::vector<std::string> args = {};  // after the program name
  std::string cwd = {};                // empty: the test's own
  // Variables set for the child (VEXA_WORKER_THREADS is unset otherwise).
  std::vector<std::pair<std::string, std::string>> env = {};
  std::optional<rlim_t> address_space_limit = {};
  bool one_cpu = false;  // pinned to the first CPU of the test's affinity mask
};

class Daemon {
 public:
  explicit Daemon(const SpawnOptions& options);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Reads standard error until `text` has appeared `count` times; false when
  // it does not within `limit` or the stream ends first.
  bool wait_for(std::string_view text, int count = 1, std::chrono::seconds limit = std::chrono::seconds(30));
  void signal(int signo) const;
  // Reads standard error to its end and reaps the child. The exit status, or
  // -1 after a kill by signal or a timeout (the child is then killed).
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(30));
  bool running() const;

  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }
  // The names of the child's threads, from /proc/<pid>/task/*/comm.
  std::vector<std::string> thread_names() const;

 private:
  // Reads what is there, waiting at most until `deadline`; false at the end
  // of the stream.
  bool read_some(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  std::string err_;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes `content` to `name` inside the directory; returns the full path.
  std::string write(const std::string& name, std::string_view content) const;

 private:
  std::string path_;
};

// The variables that make `dir` the daemon's home, with no safe roots
// beside it: paths outside it are refused with a text the test knows.
std::vector<std::pair<std::string, std::string>> own_home_env(const std::string& dir);

// Runs to the end (no signal needed) and returns {status, stderr}.
std::pair<int, std::string> run_to_end(const SpawnOptions& options);

}  // namespace vexa::cli::testing
