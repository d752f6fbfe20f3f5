// Where a download lands before it may replace its target: a new file
// beside the target (so that the rename that puts it in place stays on one
// file system), written as the body arrives and read back through a
// mapping, so that neither the body nor a copy of it is held in memory.
// The file goes away with its last holder unless it was put in place.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fetch/http_get.hpp"
#include "io/runtime.hpp"

namespace vexa::fetch {

// The cap of a download whose owner set no size limit (a `size-limit` of
// 0, a geodata file): larger than any rule set or geodata file in use, and
// still a bound a small router can write to its disk.
inline constexpr std::uint64_t kDefaultDownloadCap = std::uint64_t{64} * 1024 * 1024;

// "{description} (os error {n})".
std::string os_error(int number);

// The permission bits (before the umask) of the files a vehicle writes and
// of the directories it makes for them.
struct FileModes {
  std::uint32_t file = 0644;
  std::uint32_t directory = 0777;
};
// For content that holds credentials (proxy lists: passwords, tokens).
inline constexpr FileModes kPrivateFileModes{0600, 0700};

// Makes the missing parent directories of `path`; a parent that is there
// (whatever it is) is left alone.
std::expected<void, std::string> make_parent_directory(const std::string& path, std::uint32_t mode = 0777);

// A whole file, read-only, mapped into memory; the bytes stay valid while
// the image lives (an empty file maps nothing).
class FileImage {
 public:
  static std::expected<std::shared_ptr<const FileImage>, std::string> open(const std::string& path);
  ~FileImage();
  FileImage(const FileImage&) = delete;
  FileImage& operator=(const FileImage&) = delete;
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  FileImage(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  const std::uint8_t* data_;
  std::size_t size_;
};

class StagedFile final : public BodySink {
 public:
  // A new, empty file beside `target` (named after it; such files that a
  // stopped process left there long ago are removed first). With a runtime,
  // the writes run on its blocking pool (the body arrives on a worker);
  // without one, on the caller's thread.
  // The runtime outlives the file.
  static std::expected<std::shared_ptr<StagedFile>, std::string> create(const std::string& target,
                                                                        io::Runtime* runtime = nullptr,
                                                                        FileModes modes = {});
  ~StagedFile() override;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  io::Task<std::expected<void, std::string>> write(std::span<const std::uint8_t> bytes) override;
  // The bytes still buffered written out, then the file's image. Blocking.
  std::expected<std::shared_ptr<const FileImage>, std::string> finish();
  // Synced and renamed over the target. Blocking; once.
  std::expected<void, std::string> commit();
  const std::string& target() const;

  struct State;

 private:
  StagedFile(std::shared_ptr<State> state, io::Runtime* runtime);

  std::shared_ptr<State> state_;
  io::Runtime* runtime_;
  std::vector<std::uint8_t> pending_;
};

using StagedFilePtr = std::shared_ptr<StagedFile>;

}  // namespace vexa::fetch
