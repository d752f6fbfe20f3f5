#include "cli/entry.hpp"

#include "tun/services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/unix_time.hpp"
#include "cli/command_line.hpp"
#include "cli/config_file.hpp"
#include "cli/main_task.hpp"
#include "cli/process_runtime.hpp"
#include "cli/processors.hpp"
#include "hub/apply_config.hpp"
#include "inbound/http_head.hpp"
#include "log/stderr.hpp"
#include "rt/rand.hpp"
#include "tls/keys/provider.hpp"
#include "tls/stream/client_connect.hpp"
#include "tls/verify/ca_roots.hpp"

namespace vexa::cli {

namespace {

int fail_with(std::string_view text) {
  log::write_stderr_line("vexa: " + std::string(text));
  return 1;
}

// Drives the main task on the calling thread, the way the runtime's
// block-on does: the task itself runs here, what it spawns runs on the
// worker threads.
base::Result<> block_on(io::Task<base::Result<>> task) {
  boost::asio::io_context main_context;
  std::optional<base::Result<>> outcome;
  boost::asio::co_spawn(main_context, std::move(task), [&outcome](std::exception_ptr e, base::Result<> r) {
    if (!e) {
      outcome = std::move(r);
      return;
    }
    // A fault inside the task ends the process like an
    // error, never through std::terminate.
    std::string what = "main task failed";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what += ": " + std::string(ex.what());
    } catch (...) {
    }
    outcome = base::fail(base::BaseError::message(what));
  });
  main_context.run();
  if (!outcome) return base::fail(base::BaseError::message("main task did not finish"));
  return std::move(*outcome);
}

// How long after a burst of request heads the heap is trimmed: the
// connections of the burst are gone by then, and their memory with them.
constexpr std::chrono::seconds kTrimAfterBurst{1};

// A task of the runtime, which outlives it.
io::Task<> trim_heap_later(io::Runtime& runtime) {
  co_await runtime.sleep(kTrimAfterBurst);
  co_await runtime.spawn_blocking(hub::return_free_heap);
}

// Thousands of connections that each began a head leave their memory in
// the allocator's arenas when they end: it goes back to the system once
// such a burst is over, off the workers.
std::shared_ptr<rt::ByteBudget> head_bytes_budget(io::RuntimePtr runtime) {
  std::weak_ptr<io::Runtime> weak = runtime;
  return std::make_shared<rt::ByteBudget>(inbound::kHeadBytesInFlight, [weak] {
    if (auto rt = weak.lock()) rt->spawn_detached(trim_heap_later(*rt));
  });
}

}  // namespace

int process_main(int argc, char** argv) {
  // A write to a closed socket or pipe must fail with EPIPE, not end the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto path = parse_command_line(args);
  if (!path) {
    log::write_stderr_line(usage_block(path.error()));
    return 1;
  }
  auto text = read_config_file(*path);
  if (!text) return fail_with(text.error());

  const auto threads = choose_worker_threads(std::getenv("VEXA_WORKER_THREADS"), default_worker_threads());
  if (threads.notice) log::write_stderr_line(kWorkerThreadsNotice);

  auto runtime = ProcessRuntime::build(threads.count);
  if (!runtime) return fail_with("build runtime: " + runtime.error());

  rt::RuntimeServices services{(*runtime)->runtime(), std::make_shared<rt::SystemRand>(),
                               std::make_shared<base::SystemWallClock>(), (*runtime)->runtime()->new_strand(),
                               head_bytes_budget((*runtime)->runtime())};
  services.tun = std::make_shared<tun::TunServices>();
  services.ca_roots = std::make_shared<tls::verify::CaRoots>(tls::verify::DefaultRootSources{base::env_value});
  // Downloads, URL tests, DoT and DoH go over the engine, as proxies do.
  services.tls_connector = std::make_shared<tls::stream::TlsConnector>(tls::keys::aws_lc_provider(), services.ca_roots);
  auto outcome = block_on(run(std::move(*text), services, ShutdownSignal()));
  (*runtime)->shutdown();
  if (!outcome) return fail_with(outcome.error().message());
  return 0;
}

}  // namespace vexa::cli
