// Buffer pool get/put against plain new[]/delete[] of the same sizes, on one
// thread and on several at once.
//
// Each figure is the median of several timed rounds, in nanoseconds for one
// get and its put. "in flight" is how many buffers a thread holds before it
// gives them back: past four 32 KiB buffers the per-thread cache overflows to
// the locked class list, which is what a busy relay thread sees.
//
// The last line is the ratio of the relay's own pattern (Buffer::with_size of
// 32 KiB, then its release) to new[]/delete[] of 32 KiB, one thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/buffer.hpp"

namespace {

using vexa::base::Buffer;
using vexa::base::Bytes;
namespace buf = vexa::base::buf;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxInFlight = 8;
constexpr int kRounds = 7;
constexpr auto kRoundTime = std::chrono::milliseconds(40);

// The get/put patterns: `in_flight` gets into `held`, then as many puts.
struct PoolVectors {
  std::array<Bytes, kMaxInFlight> held;
  void operator()(std::size_t size, std::size_t in_flight) {
    for (std::size_t i = 0; i < in_flight; ++i) {
      held[i] = buf::acquire(size);
      benchmark::DoNotOptimize(held[i].data());
    }
    for (std::size_t i = 0; i < in_flight; ++i) buf::release(std::move(held[i]));
  }
};

struct PoolBuffers {
  std::array<Buffer, kMaxInFlight> held;
  void operator()(std::size_t size, std::size_t in_flight) {
    for (std::size_t i = 0; i < in_flight; ++i) {
      held[i] = Buffer::with_size(size);
      benchmark::DoNotOptimize(held[i].free_bytes().data());
    }
    for (std::size_t i = 0; i < in_flight; ++i) held[i] = Buffer();
  }
};

struct PlainNew {
  std::array<std::uint8_t*, kMaxInFlight> held;
  void operator()(std::size_t size, std::size_t in_flight) {
    for (std::size_t i = 0; i < in_flight; ++i) {
      held[i] = new std::uint8_t[size];
      benchmark::DoNotOptimize(held[i]);
    }
    benchmark::ClobberMemory();
    for (std::size_t i = 0; i < in_flight; ++i) delete[] held[i];
  }
};

// Nanoseconds per get/put on each of `threads` threads running the pattern
// at once (the slowest thread), median over the rounds.
template <class Pattern>
double measure(std::size_t size, std::size_t in_flight, unsigned threads) {
  std::vector<double> rounds;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<double> per_thread(threads);
    std::barrier start(threads);
    auto work = [&](unsigned index) {
      Pattern pattern;
      for (int i = 0; i < 64; ++i) pattern(size, in_flight);  // warm the caches
      start.arrive_and_wait();
      std::uint64_t ops = 0;
      const auto begin = Clock::now();
      auto now = begin;
      do {
        for (int i = 0; i < 16; ++i) pattern(size, in_flight);
        ops += 16 * in_flight;
        now = Clock::now();
      } while (now - begin < kRoundTime);
      per_thread[index] = std::chrono::duration<double, std::nano>(now - begin).count() / static_cast<double>(ops);
    };
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work, i);
    work(0);
    for (auto& t : pool) t.join();
    rounds.push_back(*std::max_element(per_thread.begin(), per_thread.end()));
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

struct Row {
  double acquire;
  double buffer;
  double plain;
};

Row measure_row(std::size_t size, std::size_t in_flight, unsigned threads) {
  const Row row{measure<PoolVectors>(size, in_flight, threads), measure<PoolBuffers>(size, in_flight, threads),
                measure<PlainNew>(size, in_flight, threads)};
  std::printf("%7u %8zu %9zu %10.1f %12.1f %10.1f %8.2f\n", threads, size, in_flight, row.acquire, row.buffer,
              row.plain, row.buffer / row.plain);
  std::fflush(stdout);
  return row;
}

}  // namespace

int main() {
  const unsigned hw = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::printf("ns per get+put (median of %d rounds)\n", kRounds);
  std::printf("%7s %8s %9s %10s %12s %10s %8s\n", "threads", "size", "in-flight", "acquire", "with_size", "new[]",
              "ws/new");
  Row base{};
  for (std::size_t size : {64, 1500, 4096, 16384, 32768, 65535}) {
    const Row row = measure_row(size, 1, 1);
    if (size == 32768) base = row;
  }
  measure_row(32768, kMaxInFlight, 1);
  for (std::size_t size : {4096, 32768}) {
    for (std::size_t in_flight : {std::size_t{1}, kMaxInFlight}) measure_row(size, in_flight, hw);
  }
  std::printf("ratio acquire/new: %.3f\n", base.acquire / base.plain);
  std::printf("ratio pool/new: %.3f\n", base.buffer / base.plain);
  return 0;
}
