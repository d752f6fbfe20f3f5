#include "outbound/ssh/construct.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/text.hpp"
#include "outbound/configured_base.hpp"
#include "outbound/options/facility_step.hpp"

namespace vexa::outbound::ssh {

namespace {

using base::message;

// Announces a recent OpenSSH release, drawn afresh per entry so that the
// entries of one configuration do not all look alike.
std::string client_version(rt::RuntimeRand* rand) {
  // Without a random source (a bare test context) the draws are all 0.
  const auto draw = [rand](std::int64_t n) { return rand == nullptr ? std::int64_t{0} : rand->intn(n); };
  if (draw(2) != 0) return "SSH-2.0-OpenSSH_8." + std::to_string(draw(9));
  return "SSH-2.0-OpenSSH_7." + std::to_string(draw(10));
}

// A key file is a few kilobytes; anything past the cap (a device, a log
// file named by mistake) is refused rather than read without end.
constexpr std::size_t kMaxKeyFile = 1 << 20;

base::Result<std::string> read_key_file(const std::string& file) {
  const auto refuse = [&file](int err) {
    return base::fail(message("ssh: read private-key file " + file + ": " + std::strerror(err)));
  };
  // Non-blocking so that a FIFO without a writer cannot stall the load.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return refuse(errno);
  std::string text;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxKeyFile) {
      const int err = n < 0 ? errno : EFBIG;
      ::close(fd);
      return refuse(err);
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The key as text: inline when it holds the words of a private key block,
// else the file it names, which must lie where configured files may.
base::Result<std::string> key_text(std::string value, const options::BuildContext& ctx) {
  if (value.find("PRIVATE KEY") != std::string::npos) return value;
  if (auto refused = ctx.refuse_downloaded_path("private-key", value, options::KeyMaterial::SshPrivateKey); !refused)
    return base::fail(std::move(refused.error()));
  const constant::Path& path = *ctx.paths;
  const std::string file = path.resolve(value);
  if (!path.is_safe_path(file)) return base::fail(message(path.err_not_safe_path(file)));
  return read_key_file(file);
}

}  // namespace

base::Result<SshSettings> prepare_ssh(SshOption option, const options::BuildContext& ctx) {
  std::string version = client_version(ctx.deps.rand.get());

  std::vector<SshAuthMethod> auth;
  if (!option.private_key.empty()) {
    auto key = key_text(std::move(option.private_key), ctx);
    if (!key) return base::fail(std::move(key.error()));
    // Decoding the key (and unlocking it with the passphrase) is the SSH key
    // facility's.
    if (auto stub = options::unbuilt_facility(ctx, options::Facility::SudokuTablesSshKeys))
      return base::fail(std::move(*stub));
    auth.push_back({SshAuthKind::PrivateKey, std::move(*key), std::move(option.private_key_passphrase)});
  }
  if (!option.password.empty()) auth.push_back({SshAuthKind::Password, std::move(option.password), {}});

  std::optional<std::vector<std::string>> host_keys;
  if (!option.host_key.empty()) {
    // Parsing an OpenSSH public-key line into its wire form is the same
    // facility's.
    if (auto stub = options::unbuilt_facility(ctx, options::Facility::SudokuTablesSshKeys))
      return base::fail(std::move(*stub));
    host_keys.emplace();
    for (const auto& line : option.host_key) host_keys->emplace_back(base::trim(line));
  }

  std::string addr = base::join_host_port(option.server, std::to_string(option.port));
  return SshSettings{
      .base = configured_base(AdapterType::Ssh, option.basic, ctx, std::move(option.name), std::move(addr), false),
      .client_version = std::move(version),
      .username = std::move(option.username),
      .auth = std::move(auth),
      .host_keys = std::move(host_keys),
      .host_key_algorithms = std::move(option.host_key_algorithms),
      .rand = ctx.deps.rand,
  };
}

base::Result<OutboundAdapterPtr> build_ssh(SshOption option, const options::BuildContext& ctx) {
  auto settings = prepare_ssh(std::move(option), ctx);
  if (!settings) return base::fail(std::move(settings.error()));
  return ctx.finish_unbuilt(std::move(*settings));
}

}  // namespace vexa::outbound::ssh
