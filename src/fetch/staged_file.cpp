#include "fetch/staged_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace vexa::fetch {

namespace {

// Writes are gathered to this size before they go to the file: one hop to
// the blocking pool per quarter megabyte, not per socket read.
constexpr std::size_t kFlushBytes = 256 * 1024;

// No download runs this long (their limits are a minute or two), so a file
// of this age beside a target was left by a process that stopped
// mid-download.
constexpr auto kLeftoverAge = std::chrono::minutes(10);

constexpr std::string_view kStagedInfix = ".download-";

// The parts of a path as std::filesystem::path cuts them (without its
// 30 KB in the router binary): the last component, empty after a trailing
// '/', and what is before it without the '/'s between; "/" for a name
// under the root, empty for a lone name.
std::string_view last_component(std::string_view path) { return path.substr(path.rfind('/') + 1); }

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view parent = path.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  return parent.empty() ? path.substr(0, 1) : parent;
}

// Removes what downloads of `target` left behind when their process
// stopped: each would otherwise keep up to a whole cap of disk.
void remove_leftovers(const std::string& target) {
  const std::string prefix = std::string(last_component(target)) + std::string(kStagedInfix);
  const std::string_view parent_text = parent_of(target);
  const std::string parent = parent_text.empty() ? std::string(".") : std::string(parent_text);
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return;
  const auto oldest = std::chrono::system_clock::now().time_since_epoch() - kLeftoverAge;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !name.starts_with(prefix)) continue;
    const std::string path = parent + "/" + std::string(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    const auto written = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    // A directory of that name goes too, when empty.
    if (written < oldest) (void)std::remove(path.c_str());
  }
  ::closedir(dir);
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(os_error(n < 0 ? errno : EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string os_error(int number) {
  return std::string(std::strerror(number)) + " (os error " + std::to_string(number) + ")";
}

std::expected<void, std::string> make_parent_directory(const std::string& path, std::uint32_t mode) {
  const std::string parent(parent_of(path));
  struct stat st {};
  if (parent.empty() || ::stat(parent.c_str(), &st) == 0) return {};
  if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(os_error(errno));
  // The missing directories, deepest first, up to the first one there; a
  // file there instead fails the whole.
  std::vector<std::string> missing;
  for (std::string dir = parent; !dir.empty(); dir = std::string(parent_of(dir))) {
    if (dir != parent) {
      if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
        break;
      }
      // Any other failure is the mkdir's to tell.
      if (errno != ENOENT && errno != ENOTDIR) break;
    }
    const std::string_view name = last_component(dir);
    if (name != "." && name != "..") missing.push_back(dir);
    if (dir == "/") break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), static_cast<mode_t>(mode)) == 0) continue;
    const int why = errno;
    if (why != EEXIST || ::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(os_error(why));
  }
  return {};
}

std::expected<std::shared_ptr<const FileImage>, std::string> FileImage::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int why = errno;
    ::close(fd);
    return std::unexpected(os_error(why));
  }
  // A file larger than the address space cannot be mapped whole.
  if (static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::size_t>::max() / 2) {
    ::close(fd);
    return std::unexpected(os_error(EFBIG));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  const std::uint8_t* data = nullptr;
  if (size != 0) {
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
      const int why = errno;
      ::close(fd);
      return std::unexpected(os_error(why));
    }
    // Parsers read it once from front to back.
    (void)::madvise(mapped, size, MADV_SEQUENTIAL);
    data = static_cast<const std::uint8_t*>(mapped);
  }
  ::close(fd);
  return std::shared_ptr<const FileImage>(new FileImage(data, size));
}

FileImage::~FileImage() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

// Shared with the writes on the blocking pool, which may outlive a download
// that was abandoned: the file goes with the last of them.
struct StagedFile::State {
  int fd = -1;
  std::string temp;
  std::string target;
  bool committed = false;

  ~State() {
    if (fd >= 0) ::close(fd);
    if (!committed) ::unlink(temp.c_str());
  }
};

std::expected<std::shared_ptr<StagedFile>, std::string> StagedFile::create(const std::string& target,
                                                                           io::Runtime* runtime, FileModes modes) {
  if (auto made = make_parent_directory(target, modes.directory); !made)
    return std::unexpected(std::move(made.error()));
  remove_leftovers(target);
  auto state = std::make_shared<State>();
  // A name of its own: two pulls of one provider may download at once.
  std::string pattern = target + std::string(kStagedInfix) + "XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    state->committed = true;  // nothing to remove
    return std::unexpected(os_error(errno));
  }
  (void)::fchmod(fd, static_cast<mode_t>(modes.file));
  state->fd = fd;
  state->temp = std::move(pattern);
  state->target = target;
  return std::shared_ptr<StagedFile>(new StagedFile(std::move(state), runtime));
}

StagedFile::StagedFile(std::shared_ptr<State> state, io::Runtime* runtime)
    : state_(std::move(state)), runtime_(runtime) {}

StagedFile::~StagedFile() = default;

const std::string& StagedFile::target() const { return state_->target; }

io::Task<std::expected<void, std::string>> StagedFile::write(std::span<const std::uint8_t> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  if (pending_.size() < kFlushBytes) co_return std::expected<void, std::string>{};
  if (!runtime_) {
    auto written = write_all(state_->fd, pending_);
    pending_.clear();
    co_return written;
  }
  // The job owns the bytes and the file: an abort of this task leaves it
  // to finish.
  auto outcome = std::make_shared<std::expected<void, std::string>>();
  std::move_only_function<void()> job = [state = state_, chunk = std::exchange(pending_, {}), outcome] {
    *outcome = write_all(state->fd, chunk);
  };
  co_await runtime_->spawn_blocking(std::move(job));
  co_return std::move(*outcome);
}

std::expected<std::shared_ptr<const FileImage>, std::string> StagedFile::finish() {
  if (auto written = write_all(state_->fd, pending_); !written) return std::unexpected(std::move(written.error()));
  pending_ = {};
  return FileImage::open(state_->temp);
}

std::expected<void, std::string> StagedFile::commit() {
  if (state_->committed) return {};
  if (auto written = write_all(state_->fd, pending_); !written) return std::unexpected(std::move(written.error()));
  pending_ = {};
  if (::fsync(state_->fd) != 0) return std::unexpected(os_error(errno));
  const int fd = std::exchange(state_->fd, -1);
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  if (::rename(state_->temp.c_str(), state_->target.c_str()) != 0) return std::unexpected(os_error(errno));
  state_->committed = true;
  return {};
}

}  // namespace vexa::fetch
