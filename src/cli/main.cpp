// Process entry of the vexa daemon.
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int usage_error(const std::string& what) {
  std::fprintf(stderr, "vexa: %s\nusage: vexa [-f <config.yaml>]\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = "config.yaml";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-f") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else if (std::strcmp(argv[i], "-f") == 0) {
      return usage_error("missing value for -f");
    } else {
      return usage_error(std::string("unexpected argument ") + argv[i]);
    }
  }
  return usage_error("the configuration document is not read by this build yet (" + path + ")");
}
