#include "constant/real_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "base/text.hpp"
#include "constant/path.hpp"

namespace vexa::constant {
namespace {

// The kernel's limit on nested links (MAXSYMLINKS).
constexpr int kMaxLinks = 40;
constexpr std::size_t kMaxLinkText = 1 << 16;

void push_components(std::deque<std::string>& queue, std::string_view text, bool front) {
  std::vector<std::string> parts;
  for (const std::string_view part : base::split(text, '/')) {
    if (!part.empty()) parts.emplace_back(part);
  }
  if (front) {
    queue.insert(queue.begin(), parts.begin(), parts.end());
  } else {
    queue.insert(queue.end(), parts.begin(), parts.end());
  }
}

std::optional<std::string> read_link(const std::string& path) {
  // st_size is 0 for some pseudo file systems, so grow until it fits.
  for (std::size_t size = 256; size <= kMaxLinkText; size *= 2) {
    std::string buf(size, '\0');
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> current_dir() {
  for (std::size_t size = 256; size <= kMaxLinkText; size *= 2) {
    std::string buf(size, '\0');
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(buf.find('\0'));
      return buf;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> real_path_lenient(std::string_view path) {
  std::deque<std::string> pending;
  if (!path.starts_with('/')) {
    const auto cwd = current_dir();
    if (!cwd || !cwd->starts_with('/')) return path_clean(path);
    push_components(pending, *cwd, false);
  }
  push_components(pending, path, false);

  // `resolved` is always "" or "/a/b...": links already expanded.
  std::string resolved;
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // The parent of a resolved directory is its lexical parent.
      const std::size_t slash = resolved.rfind('/');
      resolved.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    std::string candidate = resolved + "/" + part;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      // A missing component (or one under a non-directory) stays lexical: it
      // cannot be a link today, and ".." after it is taken lexically, which
      // is where it would lead once created as a directory. Any other
      // failure leaves us unable to tell, so the path is refused.
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    } else if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return std::nullopt;
      const auto target = read_link(candidate);
      if (!target) return std::nullopt;
      if (target->starts_with('/')) resolved.clear();
      push_components(pending, *target, true);
      continue;
    }
    resolved = std::move(candidate);
  }
  return resolved.empty() ? std::string("/") : resolved;
}

}  // namespace vexa::constant
