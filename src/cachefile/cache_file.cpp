#include "cachefile/cache_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <new>
#include <system_error>

#include "base/file_read.hpp"
#include "constant/path.hpp"
#include "log/log.hpp"

namespace vexa::cachefile {

namespace asio = boost::asio;

namespace {

std::atomic<CacheFile*> g_instance{nullptr};

// How long the writer thread keeps a save's image for the next save: long
// enough to span the saves of a busy fake-IP pool (one a second or so),
// short enough that a quiet router gets the memory back soon.
constexpr std::chrono::seconds kKeepSaveMemory{10};

struct SplitPath {
  std::string dir;
  std::string name;
};

SplitPath split(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path.empty() ? "cache" : path};
  std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") name = "cache";
  return {slash == 0 ? "/" : path.substr(0, slash), name};
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// 0, or the errno of the failed write.
int write_all(int fd, msgpack::Bytes bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Encodes the image into fd, syncs and closes: 0, the errno of an I/O
// failure, or the encode's error.
std::expected<int, std::string> write_synced(int fd, RecordImage& image) {
  int err = 0;
  const auto written = image.write([fd, &err](msgpack::Bytes piece) { return (err = write_all(fd, piece)) == 0; });
  if (written && *written && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (!written) return std::unexpected(written.error());
  return err;
}

int open_fresh(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }

// Makes `dir` and whichever of its parents are missing, each 0700 (it
// holds the cache and the configuration); directories that exist keep
// their mode. 0, or the errno of the first mkdir that failed.
int make_dirs(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return errno;
  const auto end = dir.find_last_not_of('/');
  const auto slash = end == std::string::npos ? std::string::npos : dir.rfind('/', end);
  // Above lies the root or the working directory: nothing to make there.
  if (slash == std::string::npos || slash == 0) return ENOENT;
  if (const int err = make_dirs(dir.substr(0, slash)); err != 0) return err;
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  return errno;
}

void sync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

CacheFile& CacheFile::instance() {
  static CacheFile* const file = [] {
    // Never destroyed: its writer thread may still be writing at exit.
    auto* f = new CacheFile(constant::Path::global().cache());
    g_instance.store(f, std::memory_order_release);
    return f;
  }();
  return *file;
}

CacheFile* CacheFile::loaded_instance() { return g_instance.load(std::memory_order_acquire); }

CacheFile::CacheFile(std::string path, CacheFileOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  load();
}

CacheFile::~CacheFile() {
  {
    std::lock_guard lock(state_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) {
    writer_.join();
  } else if (dirty()) {
    save_now();
  }
  std::vector<std::pair<std::uint64_t, Waiter>> left;
  {
    std::lock_guard lock(state_mutex_);
    left.swap(waiters_);
  }
  for (auto& [ticket, w] : left) w();
}

void CacheFile::load() {
  auto bytes = base::read_file_bytes(path_);
  if (!bytes) return;  // absent or unreadable: start empty, leave the file alone
  std::string why;
  try {
    auto decoded = CacheData::decode(*bytes);
    if (decoded) {
      data_ = std::move(*decoded);
      return;
    }
    why = decoded.error().text();
  } catch (const std::bad_alloc&) {
    why = "out of memory";
  }
  const std::string aside = path_ + ".bad";
  std::string where;
  if (::rename(path_.c_str(), aside.c_str()) == 0) {
    where = "moved to " + aside;
  } else {
    const int err = errno;
    ::unlink(path_.c_str());
    where = "could not be moved to " + aside + " (" + errno_text(err) + ")";
  }
  std::string message =
      "[CacheFile] " + path_ + " is not a valid cache file (" + why + "); " + where + ", starting with an empty cache";
  warn(std::move(message));
}

std::expected<bool, std::string> CacheFile::write_file(RecordImage& image) {
  const auto [dir, name] = split(path_);
  const std::string tmp = (dir == "/" ? "" : dir) + "/" + name + ".tmp";
  // A fresh file, never one left behind with other permissions or a link.
  ::unlink(tmp.c_str());
  int fd = open_fresh(tmp);
  if (fd < 0 && errno == ENOENT) {
    // A fresh router has no home directory yet.
    if (const int err = make_dirs(dir); err != 0) return write_failed("mkdir", dir, err);
    fd = open_fresh(tmp);
  }
  if (fd < 0) return write_failed("open", tmp, errno);
  const auto written = write_synced(fd, image);
  if (!written || *written != 0) {
    ::unlink(tmp.c_str());
    if (!written) return std::unexpected(written.error());
    return write_failed("write", tmp, *written);
  }
  if (::rename(tmp.c_str(), path_.c_str()) == 0) {
    sync_dir(dir);
    return true;
  }
  // Keep the content somewhere: over the old file, in place.
  const int direct = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int open_err = errno;
  const std::expected<int, std::string> in_place = direct >= 0 ? write_synced(direct, image) : open_err;
  ::unlink(tmp.c_str());
  sync_dir(dir);
  if (!in_place) return std::unexpected(in_place.error());
  if (*in_place != 0) return write_failed(direct >= 0 ? "write" : "open", path_, *in_place);
  return true;
}

bool CacheFile::write_failed(std::string_view step, const std::string& file, int err) {
  std::string message = "[CacheFile] cannot save " + path_ + ": " + std::string(step) + " " + file + ": " +
                        errno_text(err) + "; the changes are kept in memory";
  // Every later save fails the same way (a fake-IP pool saves each second):
  // one line per kind of failure.
  if (std::find(reported_.begin(), reported_.end(), message) != reported_.end()) return false;
  reported_.push_back(message);
  warn(std::move(message));
  return false;
}

void CacheFile::warn(std::string message) {
  if (options_.warn) options_.warn(std::move(message));
  else log::emit_log(log::LogLevel::Warning, std::move(message));
}

bool CacheFile::save_now() {
  std::lock_guard save_lock(save_mutex_);
  {
    std::lock_guard lock(state_mutex_);
    dirty_ = false;
    saving_ = true;
  }
  const bool encoded = encode_and_write();
  std::lock_guard lock(state_mutex_);
  saving_ = false;
  return encoded;
}

bool CacheFile::encode_and_write() {
  std::expected<void, std::string> caught;
  try {
    if (!image_) image_ = std::make_unique<RecordImage>();
    // Sized and faulted in before the lock is taken, so that the capture
    // under it only copies.
    image_->reserve(read([](const CacheData& d) { return RecordImage::room_for(d); }));
    std::unique_lock lock(data_mutex_);
    caught = options_.capture ? options_.capture(data_, *image_) : image_->capture(data_);
  } catch (const std::bad_alloc&) {
    caught = std::unexpected("out of memory");
  }
  if (!caught) {
    keep_dirty();
    return false;
  }
  const auto written = write_file(*image_);
  image_->release();
  if (!written) {
    keep_dirty();
    return false;
  }
  if (*written) {
    std::lock_guard lock(state_mutex_);
    ++writes_;
  }
  return true;
}

// Nothing was written: the changes stay pending for a later try.
void CacheFile::keep_dirty() {
  std::lock_guard lock(state_mutex_);
  if (!dirty_) {
    dirty_ = true;
    first_change_ = std::chrono::steady_clock::now();
  }
}

void CacheFile::drop_save_memory() {
  std::lock_guard save_lock(save_mutex_);
  image_.reset();
}

void CacheFile::ensure_writer_locked(std::unique_lock<std::mutex>& state) {
  if (writer_.joinable() || writer_failed_) return;
  try {
    writer_ = std::thread([this] { writer_loop(); });
  } catch (const std::system_error&) {
    writer_failed_ = true;
  }
  (void)state;
}

void CacheFile::writer_loop() {
  ::pthread_setname_np(::pthread_self(), kFlushThreadName);
  std::unique_lock lock(state_mutex_);
  const auto has_work = [&] { return stopping_ || save_requested_ || dirty_; };
  // Saves that come close together (a busy fake-IP pool) share one image;
  // an idle store gives its memory back.
  bool holding = false;
  while (true) {
    if (holding && !wake_.wait_for(lock, kKeepSaveMemory, has_work)) {
      lock.unlock();
      drop_save_memory();
      lock.lock();
      holding = false;
    }
    wake_.wait(lock, has_work);
    if (!save_requested_ && !stopping_) {
      // Let the rest of a burst join the first change.
      wake_.wait_until(lock, first_change_ + options_.flush_delay, [&] { return stopping_ || save_requested_; });
    }
    if (stopping_ && !dirty_ && !save_requested_) break;
    const std::uint64_t ticket = requested_;
    save_requested_ = false;
    lock.unlock();
    const bool encoded = save_now();
    lock.lock();
    holding = true;
    served_ = std::max(served_, ticket);
    std::vector<Waiter> ready;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->first <= served_) {
        ready.push_back(std::move(it->second));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
    if (!ready.empty()) {
      lock.unlock();
      for (auto& w : ready) w();
      lock.lock();
    }
    // A failed encode left the record dirty: at stop it gets no second try.
    if (stopping_ && !encoded) break;
  }
}

void CacheFile::enqueue(Waiter waiter) {
  std::unique_lock lock(state_mutex_);
  const std::uint64_t ticket = ++requested_;
  save_requested_ = true;
  if (waiter) waiters_.emplace_back(ticket, std::move(waiter));
  ensure_writer_locked(lock);
  if (writer_failed_) {
    // No thread to write for us: write here rather than not at all.
    std::vector<std::pair<std::uint64_t, Waiter>> ready;
    ready.swap(waiters_);
    save_requested_ = false;
    lock.unlock();
    save_now();
    for (auto& [t, w] : ready) w();
    return;
  }
  lock.unlock();
  wake_.notify_all();
}

void CacheFile::schedule_flush() {
  std::unique_lock lock(state_mutex_);
  if (!dirty_) {
    dirty_ = true;
    first_change_ = std::chrono::steady_clock::now();
  }
  ensure_writer_locked(lock);
  if (writer_failed_) {
    lock.unlock();
    save_now();
    return;
  }
  lock.unlock();
  wake_.notify_all();
}

void CacheFile::request_save() { enqueue(nullptr); }

void CacheFile::flush() {
  if (dirty()) request_save();
}

asio::awaitable<void> CacheFile::save_async() {
  auto initiate = [this](auto handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    enqueue([h = std::move(handler), work = std::move(work)]() mutable {
      asio::post(std::move(h));
      work.reset();
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
}

asio::awaitable<void> CacheFile::flush_async() {
  {
    std::lock_guard lock(state_mutex_);
    if (!dirty_ && !saving_ && requested_ <= served_) co_return;
  }
  co_await save_async();
}

void CacheFile::save_blocking() {
  std::promise<void> done;
  auto ended = done.get_future();
  enqueue([&done] { done.set_value(); });
  ended.wait();
}

bool CacheFile::dirty() const {
  std::lock_guard lock(state_mutex_);
  return dirty_;
}

bool CacheFile::idle() const {
  std::lock_guard lock(state_mutex_);
  return !dirty_ && !saving_;
}

std::uint64_t CacheFile::writes() const {
  std::lock_guard lock(state_mutex_);
  return writes_;
}

}  // namespace vexa::cachefile
