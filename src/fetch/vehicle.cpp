#include "fetch/vehicle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vexa::fetch {

namespace {

std::string os_error(int number) { return std::string(std::strerror(number)) + " (os error " + std::to_string(number) + ")"; }

}  // namespace

std::expected<Content, std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  Content content;
  std::uint8_t chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int why = errno;
      ::close(fd);
      return std::unexpected(os_error(why));
    }
    if (n == 0) break;
    content.bytes.insert(content.bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  content.digest = base::md5_digest(content.bytes);
  return content;
}

std::expected<void, std::string> save_file(const std::string& path, std::span<const std::uint8_t> content) {
  const std::filesystem::path target(path);
  const auto parent = target.parent_path();
  struct stat st {};
  if (!parent.empty() && ::stat(parent.c_str(), &st) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
  }
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error(errno));
  const auto give_up = [&](int why) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(os_error(why));
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return give_up(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return give_up(errno);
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
    std::string url, std::string path, std::string proxy, HeaderPairs headers, std::chrono::nanoseconds timeout,
    std::uint64_t size_limit, HttpGetClientPtr client) {
  if (!proxy.empty())
    return std::unexpected("proxy-provider 'http' with special-proxy " + proxy +
                           " not supported (vexa has no inbound-tunnel routing; refusing to silently fall back to "
                           "direct dial) [L-FETCHER-HTTP-PROXY-SPECIAL-DEFERRED]");
  return std::make_shared<HttpVehicle>(Private{}, std::move(url), std::move(path), std::move(headers), timeout,
                                       size_limit, std::move(client));
}

std::expected<Content, std::string> HttpVehicle::read() {
  HttpGetRequest request{size_limit_, url_, headers_, timeout_};
  auto response = client_->get(request);
  if (!response) return std::unexpected(std::move(response.error()));
  if (hook_) hook_(response->headers);
  if (response->status < 200 || response->status > 299) return std::unexpected(std::to_string(response->status));
  // A cut body would be taken for the whole list and then cached: a list
  // that outgrew the limit fails instead, and the last good one stays.
  if (response->cut)
    return std::unexpected("http body read: body exceeds size-limit of " + std::to_string(size_limit_) + " bytes");
  Content content{std::move(response->body), {}};
  content.digest = base::md5_digest(content.bytes);
  return content;
}

}  // namespace vexa::fetch
