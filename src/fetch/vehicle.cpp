/*
 * Moves provider content between a local file or an HTTP download and the cache path, always
 * paired with its MD5. A local read lands in an owned buffer through content_of, while a download
 * goes into a staged file, passes judge() and is then handed out as an image with the staged file
 * attached. That attachment is what lets save() commit the download; other content takes the
 * temporary-file route in save_file. Errors travel as text.
 */
#include "fetch/vehicle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_read.hpp"

namespace vexa::fetch {

// The span points into the vector on the heap, so moving the shared pointer into `holder`
// afterwards leaves it valid.
Content content_of(std::vector<std::uint8_t> bytes) {
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  Content content;
  content.bytes = *owned;
  content.digest = base::md5_digest(content.bytes);
  content.holder = std::move(owned);
  return content;
}

std::expected<Content, std::string> read_file(const std::string& path) {
  auto bytes = base::read_file_bytes(path);
  if (!bytes) return std::unexpected(os_error(bytes.error()));
  return content_of(std::move(*bytes));
}

std::expected<void, std::string> save_file(const std::string& path, std::span<const std::uint8_t> content,
                                           FileModes modes) {
  if (auto made = make_parent_directory(path, modes.directory); !made) return std::unexpected(std::move(made.error()));
  // The temporary name lies in the target's own directory, because rename() cannot cross file
  // systems.
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(modes.file));
  if (fd < 0) return std::unexpected(os_error(errno));
  // A temporary file left by an earlier run keeps its old bits otherwise.
  (void)::fchmod(fd, static_cast<mode_t>(modes.file));
  // The error number comes in by value, so close() and unlink() cannot overwrite it through errno.
  const auto give_up = [&](int why) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(os_error(why));
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as EIO; going round again could loop for ever.
    if (n <= 0) return give_up(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd) != 0) return give_up(errno);
  // give_up is not used here: the descriptor must not be closed a second time after a failed
  // close().
  if (::close(fd) != 0) {
    const int why = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(why));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int why = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(why));
  }
  return {};
}

std::expected<std::shared_ptr<HttpVehicle>, std::string> HttpVehicle::create(
    std::string url, std::string path, std::string proxy, HeaderList headers, std::chrono::nanoseconds timeout,
    std::uint64_t size_limit, HttpGetClientPtr client, std::uint64_t cap) {
  if (!proxy.empty())
    return std::unexpected("proxy-provider 'http' with special-proxy " + proxy +
                           " not supported (vexa has no inbound-tunnel routing; refusing to silently fall back to "
                           "direct dial) [L-FETCHER-HTTP-PROXY-SPECIAL-DEFERRED]");
  return std::make_shared<HttpVehicle>(Private{}, std::move(url), std::move(path), std::move(headers), timeout,
                                       size_limit, std::move(client), cap);
}

// The order matters: a transport error has no headers to show, and the hook runs before the status
// check so that it also sees refused answers. A 404 then fails with the text "404".
std::expected<void, std::string> HttpVehicle::judge(const HttpGetOutcome& response) const {
  if (!response) return std::unexpected(response.error());
  if (hook_) hook_(response->headers);
  if (response->status < 200 || response->status > 299) return std::unexpected(std::to_string(response->status));
  // A cut body would be taken for the whole list and then cached: a list
  // that outgrew the limit fails instead, and the last good one stays.
  if (response->cut)
    return std::unexpected("http body read: body exceeds size-limit of " + std::to_string(size_limit_) + " bytes");
  return {};
}

std::expected<Content, std::string> HttpVehicle::read() {
  auto staged = StagedFile::create(path_, nullptr, file_modes());
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (auto judged = judge(client_->get(request(**staged))); !judged) return std::unexpected(std::move(judged.error()));
  return content_of_download(*staged);
}

io::Task<std::expected<StagedFilePtr, std::string>> HttpVehicle::download(io::Runtime& runtime) {
  // The file is made on the blocking pool as well; the job owns its slot.
  auto made = std::make_shared<std::expected<StagedFilePtr, std::string>>(std::unexpected(std::string()));
  // The job copies the path and modes and shares the slot, so it needs neither this object nor the
  // coroutine's frame. The runtime is held by plain pointer and must outlive the job.
  std::move_only_function<void()> make = [made, path = path_, rt = &runtime, modes = file_modes()] {
    *made = StagedFile::create(path, rt, modes);
  };
  co_await runtime.spawn_blocking(std::move(make));
  auto staged = std::move(*made);
  if (!staged) co_return staged;
  // Named: the request refers to it for the whole exchange.
  const HttpGetRequest get = request(**staged);
  const auto response = co_await client_->fetch(get);
  if (auto judged = judge(response); !judged) co_return std::unexpected(std::move(judged.error()));
  co_return staged;
}

// Takes the span and digest before the image moves into `holder`, which then keeps the mapped
// bytes alive.
std::expected<Content, std::string> HttpVehicle::content_of_download(const StagedFilePtr& staged) {
  auto image = staged->finish();
  if (!image) return std::unexpected(std::move(image.error()));
  Content content;
  content.bytes = (*image)->bytes();
  content.digest = base::md5_digest(content.bytes);
  content.holder = std::move(*image);
  content.staged = staged;
  return content;
}

std::expected<void, std::string> HttpVehicle::save(const Content& content) {
  // Only a download staged for this very path can be renamed into place; anything else is written
  // out in full.
  if (content.staged && content.staged->target() == path_) return content.staged->commit();
  return save_file(path_, content.bytes, file_modes());
}

}  // namespace vexa::fetch
