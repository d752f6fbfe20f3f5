#include "fetch/staged_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>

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

// Removes what downloads of `target` left behind when their process
// stopped: each would otherwise keep up to a whole cap of disk.
void remove_leftovers(const std::string& target) {
  const std::filesystem::path path(target);
  const std::string prefix = path.filename().string() + std::string(kStagedInfix);
  std::error_code ec;
  const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const auto oldest = std::filesystem::file_time_type::clock::now() - kLeftoverAge;
  for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    std::error_code time_ec;
    const auto written = entry.last_write_time(time_ec);
    if (!time_ec && written < oldest) std::filesystem::remove(entry.path(), time_ec);
  }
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

std::string os_error(int number) { return std::string(std::strerror(number)) + " (os error " + std::to_string(number) + ")"; }

std::expected<void, std::string> make_parent_directory(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  struct stat st {};
  if (parent.empty() || ::stat(parent.c_str(), &st) == 0) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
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
                                                                           io::Runtime* runtime) {
  if (auto made = make_parent_directory(target); !made) return std::unexpected(std::move(made.error()));
  remove_leftovers(target);
  auto state = std::make_shared<State>();
  // A name of its own: two pulls of one provider may download at once.
  std::string pattern = target + std::string(kStagedInfix) + "XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    state->committed = true;  // nothing to remove
    return std::unexpected(os_error(errno));
  }
  (void)::fchmod(fd, 0644);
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
