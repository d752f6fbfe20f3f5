#include "cli/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/error.hpp"
#include "base/text.hpp"

namespace vexa::cli {

namespace {

// The reason after "read config {path}: " when the file cannot be read.
std::expected<std::string, std::string> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::IoError::last_os_error().message());
  std::string text;
  // Sized from the file so a big document is held once, not in a buffer
  // that doubled past it while reading.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) <= kMaxConfigFileBytes)
    text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto err = base::IoError::last_os_error();
      ::close(fd);
      return std::unexpected(err.message());
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxConfigFileBytes) {
      ::close(fd);
      return std::unexpected("file is larger than " + std::to_string(kMaxConfigFileBytes >> 20) + " MiB");
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::expected<std::string, std::string> read_config_file(const std::string& path) {
  auto text = read_whole(path);
  if (!text) return std::unexpected("read config " + path + ": " + text.error());
  if (!base::is_utf8(*text)) return std::unexpected("read config " + path + ": stream did not contain valid UTF-8");
  if (text->empty()) return std::unexpected("configuration file " + path + " is empty");
  return std::move(*text);
}

}  // namespace vexa::cli
