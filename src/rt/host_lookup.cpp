#include "rt/host_lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <pthread.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "rt/dial_plan.hpp"
#include "rt/offload.hpp"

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

namespace {

class SystemNameResolver final : public NameResolver {
 public:
  LookupResult resolve(const std::string& address) override { return lookup_host_blocking(address); }
};

namespace asio = boost::asio;

// Linux keeps 15 bytes of a thread name.
constexpr char kLookupThreadName[] = "vexa-lookup";

}  // namespace

std::shared_ptr<NameResolver> system_name_resolver() { return std::make_shared<SystemNameResolver>(); }

// One lookup. Its phase, and the queue, are guarded by the pool's mutex;
// `result` is written by whoever takes it out of the queue (a thread, or
// the start limit) and read by the waiter after the report.
struct LookupJob {
  enum class Phase : std::uint8_t { Queued, Running, Settled };
  explicit LookupJob(std::string a) : address(std::move(a)) {}
  std::string address;
  Phase phase = Phase::Queued;
  std::optional<OffloadDone> done;
  LookupResult result = std::vector<base::SocketAddr>{};
};

struct HostLookup::Pool {
  Pool(std::shared_ptr<NameResolver> r, std::size_t max) : resolver(std::move(r)), max_threads(max) {}

  // Queues the job and starts a thread when none is free and the limit
  // allows. A thread that cannot start leaves the job to the others or to
  // its start limit.
  void submit(const std::shared_ptr<LookupJob>& job) {
    std::lock_guard lock(mutex);
    queue.push_back(job);
    if (queue.size() > idle && threads < max_threads) {
      try {
        std::thread([self = self_ref.lock()] { self->serve(); }).detach();
        ++threads;
      } catch (...) {
      }
    }
    wake.notify_one();
  }

  // Takes a job that no thread has begun out of the queue and settles it
  // with `result`. False when a thread has it or it has ended.
  bool settle_if_queued(LookupJob& job, std::optional<LookupResult> result) {
    std::lock_guard lock(mutex);
    if (job.phase != LookupJob::Phase::Queued) return false;
    job.phase = LookupJob::Phase::Settled;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (it->get() == &job) {
        queue.erase(it);
        break;
      }
    }
    if (result) job.result = std::move(*result);
    return true;
  }

  void close() {
    std::lock_guard lock(mutex);
    closing = true;
    wake.notify_all();
  }

  // A thread's loop. Threads are detached: one held by a hanging resolver
  // must hold nothing else, neither a runtime's shutdown nor the exit.
  void serve() {
    ::pthread_setname_np(::pthread_self(), kLookupThreadName);
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      wake.wait(lock, [&] { return !queue.empty() || closing; });
      --idle;
      if (queue.empty()) break;
      auto job = std::move(queue.front());
      queue.pop_front();
      job->phase = LookupJob::Phase::Running;
      lock.unlock();
      try {
        job->result = resolver->resolve(job->address);
      } catch (...) {
        job->result = std::unexpected(base::IoError::from_kind(base::IoErrorKind::OutOfMemory));
      }
      (*job->done)();
      job.reset();
      lock.lock();
    }
    --threads;
  }

  const std::shared_ptr<NameResolver> resolver;
  const std::size_t max_threads;
  std::weak_ptr<Pool> self_ref;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<LookupJob>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closing = false;
};

HostLookup::HostLookup(std::shared_ptr<NameResolver> resolver, HostLookupLimits limits)
    : pool_(std::make_shared<Pool>(std::move(resolver), std::max<std::size_t>(limits.threads, 1))),
      start_limit_(limits.start_limit) {
  pool_->self_ref = pool_;
}

HostLookup::~HostLookup() { pool_->close(); }

const std::shared_ptr<HostLookup>& HostLookup::system() {
  // Never destroyed: a lookup may still run on a detached thread at exit.
  static const auto* lookup = new std::shared_ptr<HostLookup>(std::make_shared<HostLookup>(system_name_resolver()));
  return *lookup;
}

io::Task<LookupResult> HostLookup::lookup(std::string address) const {
  // A literal needs no resolver: answered here rather than after a round
  // trip through a thread, which every direct dial would pay.
  if (auto literal = base::SocketAddr::parse(address)) co_return std::vector<base::SocketAddr>{*literal};
  auto pool = pool_;
  auto job = std::make_shared<LookupJob>(std::move(address));
  // However the wait ends, a job still queued goes: a cancelled dial's
  // lookup never takes a thread from a later one.
  struct Unqueue {
    Pool& pool;
    LookupJob& job;
    ~Unqueue() { pool.settle_if_queued(job, std::nullopt); }
  };
  const Unqueue unqueue{*pool, *job};
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer start_limit(ex);
  std::move_only_function<void(OffloadDone)> hand_over = [&](OffloadDone done) {
    job->done.emplace(std::move(done));
    io::expire_after_or_never(start_limit, start_limit_);
    start_limit.async_wait([pool, weak = std::weak_ptr<LookupJob>(job)](const boost::system::error_code& ec) {
      if (ec) return;
      auto late = weak.lock();
      if (!late) return;
      if (pool->settle_if_queued(
              *late, std::unexpected(base::IoError::with_message(base::IoErrorKind::TimedOut, "i/o timeout")))) {
        (*late->done)();
      }
    });
    pool->submit(job);
  };
  co_await wait_offloaded(std::move(hand_over));
  co_return std::move(job->result);
}

}  // namespace vexa::rt
