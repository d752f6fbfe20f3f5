// Where an external provider's content comes from and goes to: a local
// file, or a download with a local cache file. A vehicle hands out the
// whole content with its MD5 and writes content back to its path; what the
// bytes mean is the provider's business. A download streams to a file
// beside its cache file and is handed out mapped from there; saving it
// renames that file into place.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/md5.hpp"
#include "fetch/http_get.hpp"
#include "fetch/staged_file.hpp"
#include "fetch/vehicle_type.hpp"
#include "io/runtime.hpp"

namespace vexa::fetch {

struct Content {
  std::span<const std::uint8_t> bytes;  // valid while `holder` lives
  base::Md5Digest digest{};
  std::shared_ptr<const void> holder;
  StagedFilePtr staged;  // a download not yet in place
};

// Content that owns `bytes`.
Content content_of(std::vector<std::uint8_t> bytes);

class HttpVehicle;

class Vehicle {
 public:
  virtual ~Vehicle() = default;
  virtual VehicleType vehicle_type() const = 0;
  virtual const std::string& path() const = 0;
  virtual std::string url() const = 0;
  virtual const std::string& proxy() const = 0;
  // Blocking: the whole content, or the error's text.
  virtual std::expected<Content, std::string> read() = 0;
  // Blocking. Writes a temporary file beside the path (a download is
  // already in one), syncs it and renames it over the old one, so a failure
  // never leaves a cut file behind.
  virtual std::expected<void, std::string> save(const Content& content) = 0;
  virtual HttpVehicle* as_http() { return nullptr; }

  // Set before the first read or save.
  void set_file_modes(FileModes modes) { modes_ = modes; }
  const FileModes& file_modes() const { return modes_; }

 private:
  FileModes modes_;
};

using VehiclePtr = std::shared_ptr<Vehicle>;

// The whole file at `path`; errors read "{description} (os error {n})".
std::expected<Content, std::string> read_file(const std::string& path);
std::expected<void, std::string> save_file(const std::string& path, std::span<const std::uint8_t> content,
                                           FileModes modes = {});

class FileVehicle final : public Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  VehicleType vehicle_type() const override { return VehicleType::File; }
  const std::string& path() const override { return path_; }
  std::string url() const override { return "file://" + path_; }
  const std::string& proxy() const override { return no_proxy_; }
  std::expected<Content, std::string> read() override { return read_file(path_); }
  std::expected<void, std::string> save(const Content& content) override {
    return save_file(path_, content.bytes, file_modes());
  }

 private:
  std::string path_;
  std::string no_proxy_;
};

class HttpVehicle final : public Vehicle {
 public:
  using ResponseHook = std::function<void(const HeaderList&)>;

  // Downloads never go through one of the outbounds: any proxy name is
  // refused rather than quietly dialled direct. A `size_limit` of 0 means
  // `cap`: no download is unbounded.
  static std::expected<std::shared_ptr<HttpVehicle>, std::string> create(
      std::string url, std::string path, std::string proxy, HeaderList headers, std::chrono::nanoseconds timeout,
      std::uint64_t size_limit, HttpGetClientPtr client, std::uint64_t cap = kDefaultDownloadCap);

  VehicleType vehicle_type() const override { return VehicleType::Http; }
  const std::string& path() const override { return path_; }
  std::string url() const override { return url_; }
  const std::string& proxy() const override { return proxy_; }
  const HeaderList& headers() const { return headers_; }
  // Accepts only a 2xx answer; any other fails with the status's digits.
  // A body past the size limit fails with "http body read: body exceeds
  // size-limit of {} bytes".
  std::expected<Content, std::string> read() override;
  // read() in two halves: the transfer into a file beside the path as a
  // task on the caller's executor (an abort ends it and closes its
  // connection; the file's writes run on the runtime's blocking pool), then,
  // blocking, the file's content.
  io::Task<std::expected<StagedFilePtr, std::string>> download(io::Runtime& runtime);
  static std::expected<Content, std::string> content_of_download(const StagedFilePtr& staged);
  std::expected<void, std::string> save(const Content& content) override;
  HttpVehicle* as_http() override { return this; }
  // Called with the headers of every answer, whatever its status, on the
  // thread that reads. Set it before the first read.
  void set_response_hook(ResponseHook hook) { hook_ = std::move(hook); }

  struct Private {};
  HttpVehicle(Private, std::string url, std::string path, HeaderList headers, std::chrono::nanoseconds timeout,
              std::uint64_t size_limit, HttpGetClientPtr client, std::uint64_t cap)
      : timeout_(timeout),
        client_(std::move(client)),
        size_limit_(size_limit == 0 ? cap : size_limit),
        url_(std::move(url)),
        path_(std::move(path)),
        headers_(std::move(headers)) {}

 private:
  HttpGetRequest request(BodySink& sink) const { return {size_limit_, url_, headers_, timeout_, &sink}; }
  // The answer's verdict: the hook sees its headers, then only a whole 2xx
  // body passes.
  std::expected<void, std::string> judge(const HttpGetOutcome& response) const;

  std::chrono::nanoseconds timeout_;
  HttpGetClientPtr client_;
  std::uint64_t size_limit_;
  ResponseHook hook_;
  std::string url_;
  std::string path_;
  std::string proxy_;
  HeaderList headers_;
};

}  // namespace vexa::fetch
