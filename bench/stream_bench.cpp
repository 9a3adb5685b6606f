// Turning files into streams and back. The ceiling for one core is the AES-128-CBC and
// SHA-384 pipeline, 1/(1/aes + 1/sha384); the primitives are measured here too, with the same
// OpenSSL calls, so each run reports its own ratio to that limit.
//
// VORN_BENCH_DIR chooses where the files go (default: a folder under the system's temp dir).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <unistd.h>

#include "blob/crypt.h"
#include "stream/descriptor/stream_descriptor.h"
#include "stream/descriptor/stream_reader.h"
#include "utils/hash.h"

namespace {

using vorn::bench::run;

namespace fs = std::filesystem;
namespace asio = boost::asio;
using vorn::blob::Bytes;

constexpr std::size_t MiB = 1024 * 1024;

fs::path bench_dir() { return vorn::bench::bench_dir("vorn_stream_bench"); }

// Owns the scratch folder and removes it whole on destruction. The error_code overload keeps a
// failed removal from throwing out of the destructor.
struct Workspace {
  Workspace() : root(bench_dir()) {}
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

// A function-local static is built on first use and destroyed at exit, so source files are shared
// across benchmarks and each size is written at most once.
Workspace& workspace() {
  static Workspace instance;
  return instance;
}

// A file of the exact requested size is reused. Otherwise the 1 MiB piece is refilled from a
// xorshift generator with a fixed seed on every pass, so content is identical across runs and does
// not repeat each MiB.
fs::path source_file(std::size_t size) {
  const auto path = workspace().root / ("source_" + std::to_string(size));
  if (fs::exists(path) && fs::file_size(path) == size) return path;
  std::ofstream out(path, std::ios::binary);
  Bytes piece(MiB);
  std::uint32_t x = 88172645;
  for (std::size_t done = 0; done < size; done += piece.size()) {
    for (auto& b : piece) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    // The last write is trimmed to what remains. For example, a size of 1.5 MiB writes 1 MiB and
    // then 0.5 MiB.
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(std::min(piece.size(), size - done)));
  }
  return path;
}

// Bytes per second of one primitive over a 64 MiB buffer, in the same 128 KiB pieces the
// stream code uses.
double primitive_rate(const std::string& which) {
  Bytes buffer(64 * MiB, 7);
  // The output is 32 bytes longer than the input. Each update writes into the start of out,
  // overwriting the previous piece.
  Bytes out(buffer.size() + 32);
  const Bytes key(16, 1), iv(16, 2);
  const auto start = std::chrono::steady_clock::now();
  constexpr std::size_t piece = 128 * 1024;
  if (which == "sha384") {
    vorn::utils::Sha384Hasher hasher;
    for (std::size_t i = 0; i < buffer.size(); i += piece) hasher.update(std::span<const std::uint8_t>(buffer.data() + i, piece));
    benchmark::DoNotOptimize(hasher.digest());
  } else {
    using Direction = vorn::blob::BlobCipher::Direction;
    // Any name other than sha384 selects the cipher: aes_encrypt encrypts, and any other name
    // decrypts.
    vorn::blob::BlobCipher cipher(which == "aes_encrypt" ? Direction::encrypt : Direction::decrypt, key, iv);
    for (std::size_t i = 0; i < buffer.size(); i += piece)
      cipher.update(vorn::blob::ByteView(buffer.data() + i, piece), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // The rate is 64 MiB divided by the elapsed time. For example, 0.05 s gives about 1.34e9 bytes
  // per second.
  return static_cast<double>(buffer.size()) / elapsed.count();
}

struct Limits {
  double aes_encrypt, aes_decrypt, sha384;
  // One core doing both steps in series spends 1/aes + 1/sha seconds per byte. With aes at 1e9 B/s
  // and sha at 5e8 B/s, that gives 1/(1e-9 + 2e-9), about 3.3e8 B/s.
  double create() const { return 1.0 / (1.0 / aes_encrypt + 1.0 / sha384); }
  double read() const { return 1.0 / (1.0 / aes_decrypt + 1.0 / sha384); }
};

const Limits& limits() {
  // All three primitives are measured once, on the first call. Later calls, including every
  // BM_Primitives iteration, reuse the stored figures.
  static const Limits measured{primitive_rate("aes_encrypt"), primitive_rate("aes_decrypt"), primitive_rate("sha384")};
  return measured;
}

std::size_t peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The VmHWM line gives kB after whitespace, such as "VmHWM:   12345 kB". stoull skips the
    // spaces and stops at " kB", and the result is multiplied by 1024. The function returns 0 if
    // no such line exists.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Writing 5 to Linux's clear_refs resets the process's peak RSS, so VmHWM starts again from the
// current size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

vorn::stream::StreamDescriptor create(asio::io_context& io, asio::thread_pool& pool, const fs::path& blob_dir,
                                      const fs::path& source) {
  // The blob folder is emptied so blobs from a previous run do not remain.
  fs::remove_all(blob_dir);
  fs::create_directories(blob_dir);
  return run(io, vorn::stream::create_stream({io.get_executor(), pool.get_executor()}, blob_dir, source));
}

void BM_Primitives(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(limits());
  state.counters["aes128cbc_encrypt_bytes_per_second"] = limits().aes_encrypt;
  state.counters["aes128cbc_decrypt_bytes_per_second"] = limits().aes_decrypt;
  state.counters["sha384_bytes_per_second"] = limits().sha384;
  state.counters["create_single_core_limit"] = limits().create();
  state.counters["read_single_core_limit"] = limits().read();
}
BENCHMARK(BM_Primitives)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CreateStream(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * MiB;
  const auto source = source_file(size);
  asio::io_context io;
  asio::thread_pool pool(2);
  const auto blob_dir = workspace().root / "create_blobs";
  for (auto _ : state) {
    benchmark::DoNotOptimize(create(io, pool, blob_dir, source));
    state.PauseTiming();
    fs::remove_all(blob_dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["single_core_limit"] = limits().create();
  // An iteration-invariant rate is multiplied by the iteration count and divided by elapsed time,
  // which gives limit time over actual time. For example, 0.5 s at the limit against 1 s measured
  // reports 0.5.
  state.counters["ratio_to_limit"] = benchmark::Counter(
      static_cast<double>(size) / limits().create(), benchmark::Counter::kIsIterationInvariantRate);
  pool.join();
}
BENCHMARK(BM_CreateStream)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_ReadStream(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * MiB;
  const auto source = source_file(size);
  asio::io_context io;
  asio::thread_pool pool(2);
  const auto blob_dir = workspace().root / "read_blobs";
  // The stream is created once outside the loop, so only reading is timed.
  const auto descriptor = create(io, pool, blob_dir, source);
  const auto output = workspace().root / "read_output";
  for (auto _ : state) {
    run(io, vorn::stream::read_stream_to_file({io.get_executor(), pool.get_executor()}, descriptor, output));
    state.PauseTiming();
    fs::remove(output);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["single_core_limit"] = limits().read();
  state.counters["ratio_to_limit"] = benchmark::Counter(
      static_cast<double>(size) / limits().read(), benchmark::Counter::kIsIterationInvariantRate);
  pool.join();
}
BENCHMARK(BM_ReadStream)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// Peak memory while a 1 GiB file becomes a stream: the file streams through in pieces.
void BM_CreateStreamPeakMemory(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * MiB;
  const auto source = source_file(size);
  asio::io_context io;
  asio::thread_pool pool(2);
  const auto blob_dir = workspace().root / "memory_blobs";
  std::size_t before = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The peak is reset before each run, so growth measures only this creation.
    reset_peak_rss();
    before = peak_rss_bytes();
    state.ResumeTiming();
    benchmark::DoNotOptimize(create(io, pool, blob_dir, source));
    peak = peak_rss_bytes();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["peak_rss_mb"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_rss_growth_mb"] = static_cast<double>(peak - before) / 1e6;
  fs::remove_all(blob_dir);
  // The 1 GiB source is deleted here rather than left to the workspace's destruction at exit.
  fs::remove(source);
  pool.join();
}
BENCHMARK(BM_CreateStreamPeakMemory)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
