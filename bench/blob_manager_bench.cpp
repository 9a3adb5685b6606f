// Start-up reconciliation: a blob folder of 100,000 blob files with their 100,000 finished
// rows, listed and checked against the database without reading any file.
//
// VORN_BENCH_DIR chooses where the files go (default: the system's temp dir).

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "blob/manager/blob_manager.h"
#include "conf/config.h"
#include "storage/storage.h"

namespace {

using vorn::bench::run;

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::uint64_t BLOBS = 100000;

fs::path bench_dir() { return vorn::bench::bench_dir("vorn_blob_manager_bench"); }

std::string blob_hash(std::uint64_t n) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(n));
  return std::string(96 - 16, 'b') + digits;
}

void BM_StartUp100kBlobs(benchmark::State& state) {
  const auto root = bench_dir();
  const auto blob_dir = root / "blobfiles";
  fs::create_directories(blob_dir);
  // Files of a few bytes: their content is never read at start-up, only their names.
  for (std::uint64_t i = 0; i < BLOBS; ++i) {
    const int fd = ::open((blob_dir / blob_hash(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)::write(fd, "blob", 4);
      ::close(fd);
    }
  }
  asio::io_context io;
  asio::thread_pool pool(2);
  vorn::conf::Config conf;
  conf.set("track_bandwidth", nlohmann::json(false));
  vorn::storage::SQLiteStorage storage(conf, root / "vornnet.sqlite", pool.get_executor());
  run(io, storage.open());
  std::vector<vorn::storage::BlobRecord> rows;
  for (std::uint64_t i = 0; i < BLOBS; ++i) rows.push_back({blob_hash(i), 4, 1'700'000'000, false});
  run(io, storage.add_blobs(std::move(rows), true));

  std::size_t completed = 0;
  for (auto _ : state) {
    vorn::blob::BlobManager manager({io.get_executor(), pool.get_executor()}, blob_dir, storage, conf);
    run(io, manager.setup());
    completed = manager.completed_blob_hashes().size();
    state.PauseTiming();
    manager.stop();
    state.ResumeTiming();
  }
  state.counters["completed_blobs"] = static_cast<double>(completed);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * BLOBS));
  run(io, storage.close());
  pool.join();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_StartUp100kBlobs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
