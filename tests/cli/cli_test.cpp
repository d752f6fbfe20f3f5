// Spawns the real binary and checks its standard error and exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct Outcome {
  int status;
  std::string err;
};

Outcome run(const std::string& args) {
  std::string cmd = std::string(VEXA_BINARY) + " " + args + " 2>&1 >/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(Cli, BadArgumentsPrintUsage) {
  for (const char* args : {"-f", "-h", "-f a.yaml extra"}) {
    auto o = run(args);
    EXPECT_EQ(o.status, 1) << args;
    EXPECT_NE(o.err.find("usage: vexa [-f <config.yaml>]\n"), std::string::npos) << args;
    EXPECT_EQ(o.err.rfind("vexa: ", 0), 0u) << args;
  }
}

}  // namespace
