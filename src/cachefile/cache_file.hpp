// "cache.db": the one record of what the daemon learns while it runs
// (selected group members, fake-IP mappings, provider download metadata),
// kept in memory and written back whole.
//
// Every write happens on one thread of its own, "vexa-cacheflush", never on
// the caller's: callers are runtime workers and DNS code holding pool locks.
// Rare changes ask for a write at once; fake-IP changes only mark the record
// dirty, and a burst of them is written once, a second after its first
// change. A write goes to "cache.db.tmp" (mode 0600: the keys hold download
// URLs), is synced, renamed over "cache.db", and the directory is synced, so
// a crash leaves either the old file or the new one. A missing directory (a
// fresh router has no home yet) is made first, with its missing parents,
// mode 0700. A save that still cannot write keeps the changes in memory for
// the next one and warns, once for each distinct failure. A file that does
// not decode is set aside as "cache.db.bad" with one warning and the store
// starts empty.
//
// A save holds the data lock only to catch the record (RecordImage): the
// fake-IP tables are frozen, not encoded, so lookups and changes wait for a
// copy of pointers; the encode then streams piece by piece into the file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cachefile/cache_data.hpp"

namespace vexa::cachefile {

inline constexpr char kFlushThreadName[] = "vexa-cacheflush";

struct CacheFileOptions {
  // How long a deferred change waits for others to join it.
  std::chrono::milliseconds flush_delay{1000};
  // Tests replace the capture to make it fail or stall; it runs with the
  // data lock held exclusively.
  std::function<std::expected<void, std::string>(CacheData&, RecordImage&)> capture;
  // Where warnings go (the log by default): the one about a set-aside file,
  // and one for each kind of failure of a save.
  std::function<void(std::string)> warn;
};

class CacheFile {
 public:
  // The process-wide store over the home directory's "cache.db", loaded on
  // the first call (later callers wait for that load). The load reads the
  // file: call it first where blocking is allowed.
  static CacheFile& instance();
  // The process-wide store when some call has loaded it, else null.
  static CacheFile* loaded_instance();

  // Loads `path` now.
  explicit CacheFile(std::string path, CacheFileOptions options = {});
  // Writes what is pending, then stops the writer thread.
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  const std::string& path() const { return path_; }

  // f(const CacheData&) under the shared data lock.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(data_mutex_);
    return std::forward<F>(f)(static_cast<const CacheData&>(data_));
  }
  // f(CacheData&) under the exclusive data lock. Copies and allocations
  // the caller can make beforehand should be made beforehand.
  template <class F>
  decltype(auto) modify(F&& f) {
    std::unique_lock lock(data_mutex_);
    return std::forward<F>(f)(data_);
  }

  // A frequent change was made: write within a second. Returns at once.
  void schedule_flush();
  // A rare change was made: write now, on the writer thread. Returns at once.
  void request_save();
  // Write what is pending, if anything (on the writer thread).
  void flush();
  // Completes once a write that began after this call has ended (written
  // or failed). Does not block the calling thread.
  boost::asio::awaitable<void> save_async();
  // Completes at once when nothing is pending and no write is under way,
  // else as save_async: a write that cleared the dirty mark may still be
  // short of the file, and the process may be about to exit.
  boost::asio::awaitable<void> flush_async();
  // Blocks until a write that began after this call has ended; for callers
  // outside the runtime (shutdown, tests).
  void save_blocking();

  bool dirty() const;
  // No change waits for a save and no save is under way: what memory holds
  // is in the file. A save takes the dirty mark when it starts, so dirty()
  // alone turns false before the write has happened.
  bool idle() const;
  // Writes that reached the file, for tests and the benchmark.
  std::uint64_t writes() const;

  // One save on the calling thread: catch the record under the data lock,
  // then encode it into the file, sync and rename. Serialised with every
  // other save. False when the encode failed (the record then stays dirty).
  bool save_now();

 private:
  using Waiter = std::move_only_function<void()>;

  void load();
  void ensure_writer_locked(std::unique_lock<std::mutex>& state);
  void enqueue(Waiter waiter);
  void writer_loop();
  // save_now's body, between its marks.
  bool encode_and_write();
  // True when the file was replaced, false on an I/O failure, an error
  // when the encode ran out of memory.
  std::expected<bool, std::string> write_file(RecordImage& image);
  // Warns of an I/O failure unless one of its kind was reported already;
  // false. Under save_mutex_.
  bool write_failed(std::string_view step, const std::string& file, int err);
  void warn(std::string message);
  void keep_dirty();
  // Frees what save_now kept for the next save.
  void drop_save_memory();

  const std::string path_;
  CacheFileOptions options_;

  mutable std::shared_mutex data_mutex_;
  CacheData data_;

  std::mutex save_mutex_;
  // Under save_mutex_: the last save's image, whose pages are mapped
  // already (a fresh buffer's first touch costs more than the encode).
  std::unique_ptr<RecordImage> image_;
  // Under save_mutex_: the write failures warned of so far.
  std::vector<std::string> reported_;

  mutable std::mutex state_mutex_;
  std::condition_variable wake_;
  bool dirty_ = false;
  bool saving_ = false;  // a save took the dirty mark and has not ended yet
  std::chrono::steady_clock::time_point first_change_{};
  bool save_requested_ = false;
  bool stopping_ = false;
  std::uint64_t requested_ = 0;  // tickets handed out
  std::uint64_t served_ = 0;     // tickets whose write has ended
  std::vector<std::pair<std::uint64_t, Waiter>> waiters_;
  std::uint64_t writes_ = 0;
  std::thread writer_;
  bool writer_failed_ = false;
};

}  // namespace vexa::cachefile
