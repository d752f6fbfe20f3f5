// cache.db with 65,536 fake-IP pairs (both directions, as a full /16 pool
// keeps them): a save against a plain write+fsync+rename+directory fsync of
// the same bytes; encode and load against msgpack-c (Debian's libmsgpack-cxx
// headers, here only); how long a writer waits for the data lock while saves
// run; heap bytes per pair; and what the file costs in writes per hour when
// 100 new mappings a second keep it dirty.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cachefile/cache_file.hpp"
#include "cachefile/cache_store.hpp"

#if VEXA_BENCH_MSGPACK_C
#define MSGPACK_NO_BOOST 1
#include <msgpack.hpp>
#endif

namespace {

using vexa::cachefile::ByteMap;
using vexa::cachefile::ByteView;
using vexa::cachefile::CacheData;
using vexa::cachefile::CacheFile;

constexpr std::size_t kPairs = 65536;

std::string host_of(std::size_t i) { return "h" + std::to_string(i * 7919 % 1000003) + ".cdn.example.com"; }

void fill(CacheData& d) {
  d.fakeip.reserve(2 * kPairs);
  for (std::size_t i = 0; i < kPairs; ++i) {
    const std::string host = host_of(i);
    const std::uint8_t ip[4] = {198, 18, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    d.fakeip.insert_or_assign(vexa::cachefile::as_bytes(host), ByteView(ip, 4));
    d.fakeip.insert_or_assign(ByteView(ip, 4), vexa::cachefile::as_bytes(host));
  }
  d.selected["Proxy"] = "node-1";
}

const std::string& scratch_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/vexa-bench-cache-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  return dir;
}

CacheFile& loaded_file() {
  static CacheFile* file = [] {
    auto* f = new CacheFile(scratch_dir() + "/cache.db");
    f->modify([](CacheData& d) { fill(d); });
    return f;
  }();
  return *file;
}

const std::vector<std::uint8_t>& encoded() {
  static const std::vector<std::uint8_t> bytes = *loaded_file().read([](const CacheData& d) { return d.encode(); });
  return bytes;
}

void BM_Save(benchmark::State& state) {
  CacheFile& file = loaded_file();
  for (auto _ : state) file.save_now();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded().size()));
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor a save is held to: the same bytes through the same durable
// steps, written the plainest way: a fresh 0600 file, write, fsync, rename,
// then the directory's fsync that makes the rename itself durable.
bool plain_write_sync_rename(const std::vector<std::uint8_t>& bytes) {
  const std::string tmp = scratch_dir() + "/plain.tmp", dst = scratch_dir() + "/plain.db";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  ok = ::rename(tmp.c_str(), dst.c_str()) == 0 && ok;
  const int dir = ::open(scratch_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = dir >= 0 && ::fsync(dir) == 0 && ok;
  if (dir >= 0) ::close(dir);
  return ok;
}

void BM_PlainWriteSyncRename(benchmark::State& state) {
  const auto& bytes = encoded();
  for (auto _ : state) {
    if (!plain_write_sync_rename(bytes)) state.SkipWithError("plain write");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PlainWriteSyncRename)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Encode(benchmark::State& state) {
  CacheFile& file = loaded_file();
  for (auto _ : state) {
    auto bytes = file.read([](const CacheData& d) { return d.encode(); });
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded().size()));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  const auto& bytes = encoded();
  for (auto _ : state) {
    auto d = CacheData::decode(bytes);
    if (!d || d->fakeip.size() != 2 * kPairs) state.SkipWithError("decode");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

#if VEXA_BENCH_MSGPACK_C
// The same document through msgpack-c: byte strings as arrays of unsigned
// integers, as the file has them.
void pack_bytes(msgpack::packer<msgpack::sbuffer>& pk, ByteView b) {
  pk.pack_array(static_cast<std::uint32_t>(b.size()));
  for (std::uint8_t x : b) pk.pack_unsigned_char(x);
}

void BM_EncodeMsgpackC(benchmark::State& state) {
  CacheFile& file = loaded_file();
  for (auto _ : state) {
    file.read([&](const CacheData& d) {
      msgpack::sbuffer buf;
      msgpack::packer<msgpack::sbuffer> pk(buf);
      pk.pack_array(5);
      pk.pack_map(0);
      pk.pack_map(0);
      pk.pack_map(static_cast<std::uint32_t>(d.fakeip.size()));
      d.fakeip.for_each([&](ByteView k, ByteView v) {
        pack_bytes(pk, k);
        pack_bytes(pk, v);
      });
      pk.pack_map(0);
      pk.pack_map(static_cast<std::uint32_t>(d.selected.size()));
      for (const auto& [g, m] : d.selected) {
        pk.pack(g);
        pk.pack(m);
      }
      benchmark::DoNotOptimize(buf.data());
      if (buf.size() != encoded().size()) state.SkipWithError("msgpack-c wrote another size");
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded().size()));
}
BENCHMARK(BM_EncodeMsgpackC)->Unit(benchmark::kMillisecond);

// msgpack-c parses into its object tree; the byte strings then go into the
// same table ours fills, so both end with the same data in hand.
void BM_LoadMsgpackC(benchmark::State& state) {
  const auto& bytes = encoded();
  std::vector<std::uint8_t> k, v;
  for (auto _ : state) {
    auto handle = msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const msgpack::object& root = handle.get();
    ByteMap table;
    const msgpack::object_map& m = root.via.array.ptr[2].via.map;
    table.reserve(m.size);
    for (std::uint32_t i = 0; i < m.size; ++i) {
      auto take = [](const msgpack::object& o, std::vector<std::uint8_t>& out) {
        out.clear();
        for (std::uint32_t j = 0; j < o.via.array.size; ++j)
          out.push_back(static_cast<std::uint8_t>(o.via.array.ptr[j].via.u64));
      };
      take(m.ptr[i].key, k);
      take(m.ptr[i].val, v);
      table.insert_or_assign(k, v);
    }
    if (table.size() != 2 * kPairs) state.SkipWithError("msgpack-c load");
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LoadMsgpackC)->Unit(benchmark::kMillisecond);
#endif

// How long a fake-IP change waits for the data lock while saves run back to
// back (a save holds it while it catches the record).
void BM_DataLockWaitDuringSaves(benchmark::State& state) {
  CacheFile& file = loaded_file();
  vexa::cachefile::CacheFileStore store(&file);
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread saver([&] {
      while (!stop.load()) file.save_now();
    });
    double worst = 0;
    for (int i = 0; i < 400; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      file.modify([&](CacheData& d) { d.selected["Proxy"] = "node-" + std::to_string(i); });
      worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    saver.join();
    state.counters["worst_wait_ms"] = worst;
  }
}
BENCHMARK(BM_DataLockWaitDuringSaves)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A save against the plain steps, one after the other in each round so
// that both meet the same disk and the same load; the medians of the
// rounds, and the encode alone beside them.
void report_save_ratio() {
  CacheFile& file = loaded_file();
  const auto& bytes = encoded();
  using Ms = std::chrono::duration<double, std::milli>;
  std::vector<double> save, plain, encode;
  for (int round = 0; round < 31; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    file.save_now();
    save.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    t0 = std::chrono::steady_clock::now();
    if (!plain_write_sync_rename(bytes)) std::printf("the plain write failed\n");
    plain.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    t0 = std::chrono::steady_clock::now();
    auto again = file.read([](const CacheData& d) { return d.encode(); });
    encode.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(again);
  }
  std::printf("save_ms: %.3f\n", median(save));
  std::printf("plain_write_fsync_rename_ms: %.3f\n", median(plain));
  std::printf("encode_ms: %.3f\n", median(encode));
  std::printf("save_over_plain: %.3f (target <= 2)\n", median(save) / median(plain));
}

void report_sizes() {
  const std::size_t before = ::mallinfo2().uordblks;
  auto* d = new CacheData;
  fill(*d);
  const std::size_t after = ::mallinfo2().uordblks;
  const std::size_t file_bytes = encoded().size();
  std::printf("heap per pair: %.1f B (table's own count %.1f B)\n", double(after - before) / kPairs,
              double(d->fakeip.heap_bytes()) / kPairs);
  std::printf("file: %zu B for %zu pairs (%.1f B per pair)\n", file_bytes, kPairs, double(file_bytes) / kPairs);
  // 100 new mappings a second keep the record dirty: one whole-file write a
  // second, each the size of the full table once the pool has wrapped.
  std::printf("writes per hour at 100 new mappings/s: %.1f MB (3600 saves of the full table)\n",
              3600.0 * double(file_bytes) / 1e6);
  delete d;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  report_sizes();
  benchmark::RunSpecifiedBenchmarks();
  report_save_ratio();
  benchmark::Shutdown();
  std::filesystem::remove_all(scratch_dir());
  return 0;
}
