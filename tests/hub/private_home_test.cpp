// Applies in this binary remember group selections in the home directory's
// cache.db: the binary gets a home of its own, set before anything reads it,
// so that no run sees the choices of an earlier one (or the user's file).
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

struct PrivateHome {
  std::string dir;
  PrivateHome() {
    char tmpl[] = "/tmp/vexa-hub-home-XXXXXX";
    if (const char* made = ::mkdtemp(tmpl)) {
      dir = made;
      ::setenv("HOME", made, 1);
      std::error_code ec;
      std::filesystem::create_directories(dir + "/.config/pelzan", ec);
    }
  }
  ~PrivateHome() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

const PrivateHome kHome;

}  // namespace
