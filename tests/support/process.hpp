// Child processes for peer tests: black-box programs (nginx, curl, openssl)
// started with an argument list, their output sent to files, and stopped by
// their pid when the test is done with them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace vexa::testing {

// The path of an installed program, or none (tests then skip).
std::optional<std::string> find_program(const std::string& name);

// Under a user-mode emulator the child of a fork or spawn from a threaded
// program now and then never gets to its exec: it stays a sleeping copy of
// the test process, and the program asked for never starts (a curl with a
// time limit of its own then "hangs" until the caller's limit). So a spawn
// is watched: `spawn` starts one child (its pid, or -1), which inherits the
// write end of a close-on-exec pipe that reads its end once the child has
// exec'd or ended; a child silent for 10 s is killed and spawned again, up
// to three times. Spawns go one at a time, so that no other child holds a
// copy of the write end. The pid of the last child.
pid_t spawn_until_exec(const std::function<pid_t()>& spawn);

class ChildProcess {
 public:
  // argv[0] is the program path. stdout and stderr go to the given files
  // (empty: /dev/null); stdin is `stdin_path` or /dev/null. With
  // `own_group` the child leads a process group of its own, and stop()
  // ends the whole group: a server that forks workers holding its clients'
  // connections is gone with them.
  ChildProcess(std::vector<std::string> argv, std::string stdout_path = {}, std::string stderr_path = {},
               std::string stdin_path = {}, bool own_group = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128 + signal when killed), or none when it is still
  // running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL after a grace period; reaps the child.
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool own_group_ = false;
  bool group_ended_ = false;
};

struct CommandResult {
  int status = -1;  // -1: did not finish in time (it was killed)
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a program to its end (killed after `limit`) and collects its output.
CommandResult run_command(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(30),
                          std::string stdin_text = {});

// A fresh directory under the system's temporary directory (or under
// `parent`, made if missing), removed with everything in it when the object
// goes.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// The resident size of this process (VmRSS) in bytes; -1 when /proc does
// not show it.
std::int64_t resident_bytes();

}  // namespace vexa::testing
