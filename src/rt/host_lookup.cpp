#include "rt/host_lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "rt/dial_plan.hpp"

namespace vexa::rt {
namespace {

std::unexpected<base::IoError> invalid_input(const char* text) {
  return std::unexpected(base::IoError::with_message(base::IoErrorKind::InvalidInput, text));
}

std::optional<base::SocketAddr> from_sockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    base::IpAddr::V4Bytes b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return base::SocketAddr{base::IpAddr::v4(b), 0};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    base::IpAddr::V6Bytes b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return base::SocketAddr{base::IpAddr::v6(b), 0};
  }
  return std::nullopt;
}

}  // namespace

LookupResult lookup_host_blocking(std::string_view address) {
  if (auto literal = base::SocketAddr::parse(address)) return std::vector<base::SocketAddr>{*literal};
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return invalid_input("invalid socket address");
  const auto port = parse_port(address.substr(colon + 1));
  if (!port) return invalid_input("invalid port value");
  const std::string host(address.substr(0, colon));
  if (host.find('\0') != std::string::npos) return invalid_input("host name contains a NUL byte");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(base::IoError::last_os_error());
    return std::unexpected(base::IoError::with_message(
        base::IoErrorKind::Uncategorized, std::string("failed to lookup address information: ") + ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);
  std::vector<base::SocketAddr> out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (!ai->ai_addr) continue;
    if (auto a = from_sockaddr(ai->ai_addr)) {
      a->port = *port;
      out.push_back(*a);
    }
  }
  return out;
}

io::Task<LookupResult> lookup_host(io::Spawner& spawner, std::string address) {
  // A literal needs no resolver: answered here rather than after a round
  // trip through the blocking pool, which every direct dial would pay.
  if (auto literal = base::SocketAddr::parse(address)) co_return std::vector<base::SocketAddr>{*literal};
  // The job owns its input and output, so it may outlive the waiting task
  // (an aborted dial unwinds once the job has ended).
  struct Job {
    std::string address;
    LookupResult result = std::vector<base::SocketAddr>{};
  };
  auto job = std::make_shared<Job>(Job{std::move(address)});
  // Named: co_await temporaries (README); a temporary would release `job` early.
  std::move_only_function<void()> work = [job] { job->result = lookup_host_blocking(job->address); };
  co_await spawner.spawn_blocking(std::move(work));
  co_return std::move(job->result);
}

}  // namespace vexa::rt
