// The whole get of a 1 GiB stream from one holder over loopback TCP, as `get` runs it: the file
// manager resolves a free claim (a scripted wallet: no chain here), starts the stream and saves
// it into the download folder, keeping its blobs on disk (the defaults). Reported: MB/s from
// the call to the last byte written, the ratio to the single-core verify-and-decrypt limit
// 1/(1/sha384 + 1/aes-128-cbc-decrypt) from `openssl speed` in the same run (goal: 0.6), the
// time to the first byte written, the process's peak RSS and CPU seconds per GiB; then a
// range read of 1000 bytes from a blob held on disk (start of the stream to the first body
// byte; goal: within 50 ms).
//
// The holder is a child process of this same binary (`--holder ROOT READY_FILE`), so this
// process holds only the getting side. The output file is compared with the source after
// each run, outside the timing. VORN_BENCH_DIR chooses where the scratch files go (about
// 3 GiB at a time, all deleted at exit).

#include <algorithm>
#include <optional>

#include <benchmark/benchmark.h>

#include "../tests/unit/wallet/wallet_test_support.h"
#include "daemon/components/node_components.h"
#include "loopback_holder.h"
#include "stream/descriptor/stream_descriptor.h"
#include "stream/file_manager.h"
#include "stream/stream_manager.h"

namespace {

using namespace vorn::bench;
namespace stream = vorn::stream;
namespace wallet = vorn::wallet;

constexpr std::size_t STREAM_SIZE = 1024 * MiB;
constexpr const char* URL = "vorn://bench";

// Resolves the one URL to a free stream claim; nothing is ever bought.
class FreeClaimWallet final : public stream::GetFlowWallet {
 public:
  explicit FreeClaimWallet(const std::string& sd_hash) {
    vorn::schema::Claim value;
    value.stream().source().set_sd_hash(sd_hash);
    value.stream().source().set_name("bench.bin");
    value.stream().source().set_size(STREAM_SIZE);
    const auto owner = wallet::testing::pubkey_hash_of(wallet::testing::key(1));
    std::vector<wallet::Output> outputs;
    outputs.push_back(wallet::Output::pay_claim_name_pubkey_hash(wallet::COIN, "bench", value, owner));
    const wallet::Transaction tx = wallet::testing::funding_tx(std::move(outputs));
    answer_.output = std::make_shared<const wallet::Output>(tx.outputs()[0]);
  }
  const vorn::crypto::Network& network() const override { return vorn::crypto::kRegTest; }
  vorn::utils::Awaitable<std::map<std::string, wallet::ResolveAnswer>> resolve(std::string url) override {
    co_return std::map<std::string, wallet::ResolveAnswer>{{url, answer_}};
  }
  vorn::utils::Awaitable<wallet::Transaction> create_purchase_transaction(const wallet::Output&) override {
    throw std::logic_error("a free claim is never bought");
  }
  vorn::utils::Awaitable<void> broadcast_or_release(const wallet::Transaction&) override { co_return; }
  vorn::utils::Awaitable<void> release(const wallet::Transaction&) override { co_return; }

 private:
  wallet::ResolveAnswer answer_;
};

struct Scene {
  Scene() : root(bench_dir("vorn_get_bench")) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
      source = root / "source.bin";
      write_pattern_source(source, STREAM_SIZE);
      const auto folder = root / "holder";
      fs::create_directories(folder / "blobfiles");
      {
        asio::io_context io;
        asio::thread_pool pool(2);
        descriptor =
            run(io, stream::create_stream({io.get_executor(), pool.get_executor()}, folder / "blobfiles", source));
        pool.join();
      }
      holder = start_holder(folder);
    } catch (...) {
      cleanup();
      throw;
    }
  }
  ~Scene() { cleanup(); }
  void cleanup() {
    stop_holder(holder);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path root;
  fs::path source;
  stream::StreamDescriptor descriptor;
  Holder holder;
};

Scene& scene() {
  static Scene instance;
  return instance;
}

// Whether two files hold the same bytes.
bool same_file(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(8 * MiB), q(8 * MiB);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
    if (x.gcount() == 0) return true;
  }
}

std::vector<char> source_slice(const fs::path& path, std::uint64_t offset, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<char> bytes(size);
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  return bytes;
}

struct Result {
  double seconds = 0;     // the call to the last byte written
  double first_byte = 0;  // the call to the first byte written
  double cpu = 0;         // every thread of this process
  std::size_t peak_rss = 0;
  std::size_t rss_before = 0;
  double range_first_byte = 0;  // a held blob's range: start() to the first body byte
};

asio::awaitable<void> read_range(std::shared_ptr<stream::ManagedStream> managed, std::uint64_t offset,
                                 std::vector<char>& body, double& first_byte) {
  const auto start = Clock::now();
  co_await managed->start();
  const std::string header = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + 999);
  auto answer = managed->plan_range(header);
  co_await managed->send_range(std::move(answer), [&](std::span<const std::uint8_t> bytes) -> vorn::utils::Awaitable<void> {
    if (body.empty()) first_byte = std::chrono::duration<double>(Clock::now() - start).count();
    body.insert(body.end(), bytes.begin(), bytes.end());
    co_return;
  });
}

Result get(int run_number) {
  auto& s = scene();
  const auto dir = s.root / ("client_" + std::to_string(run_number));
  const auto downloads = dir / "downloads";
  fs::create_directories(dir / "blobfiles");
  fs::create_directories(downloads);
  Result result;
  fs::path output;
  {
    asio::io_context io;
    asio::thread_pool pool(vorn::daemon::DatabaseComponent::WORKER_THREADS);  // the service's workers
    vorn::conf::Config conf;
    conf.set("fixed_peers", json::array({json::array({"127.0.0.1", s.holder.port})}));
    conf.set("components_to_skip", json::array({"dht"}));
    conf.set("download_dir", json(downloads.string()));
    conf.set("reflector_servers", json::array());
    vorn::storage::SQLiteStorage storage(conf, dir / "vornnet.sqlite", pool.get_executor());
    run(io, storage.open());
    vorn::blob::BlobManager manager({io.get_executor(), pool.get_executor()}, dir / "blobfiles", storage, conf);
    run(io, manager.setup());
    FreeClaimWallet wallet(*s.descriptor.sd_hash());
    {
      stream::StreamManager streams(stream::ManagedStream::Context{conf, manager, storage, pool.get_executor()});
      stream::FileManager files(streams, &wallet);
      run(io, files.start());

      reset_peak_rss();
      result.rss_before = peak_rss_bytes();
      const double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
      const auto start = Clock::now();
      stream::GetOptions options;
      options.save_file = true;
      options.timeout = 60;
      auto managed = run(io, files.download_from_uri(URL, options));
      result.first_byte = seconds_since(start);
      run(io, managed->finished_writing().wait());
      result.seconds = seconds_since(start);
      result.cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
      result.peak_rss = peak_rss_bytes();
      output = *managed->full_path();

      // A blob in the middle, held on disk and not in the decrypted-blob cache.
      const std::uint64_t offset = 300 * (2 * MiB - 1) + 12345;
      std::vector<char> body;
      run(io, read_range(managed, offset, body, result.range_first_byte));
      if (body != source_slice(s.source, offset, 1000)) throw std::runtime_error("the range read wrong bytes");

      run(io, files.stop());
    }
    manager.stop();
    io.restart();
    io.poll();
    run(io, storage.close());
    pool.join();
  }
  if (fs::file_size(output) != STREAM_SIZE || !same_file(output, s.source))
    throw std::runtime_error("the saved file differs from the source");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}

int run_counter = 0;

void BM_Get(benchmark::State& state) {
  try {
    const double goal_limit = limit().value();
    Result r;
    for (auto _ : state) {
      r = get(++run_counter);
      state.SetIterationTime(r.seconds);
    }
    const double rate = static_cast<double>(STREAM_SIZE) / r.seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(STREAM_SIZE));
    state.counters["mb_per_s"] = rate / 1e6;
    state.counters["single_core_limit_mb_per_s"] = goal_limit / 1e6;
    state.counters["ratio_to_limit"] = rate / goal_limit;
    state.counters["first_byte_ms"] = r.first_byte * 1e3;
    state.counters["peak_rss_mb"] = static_cast<double>(r.peak_rss) / 1e6;
    state.counters["rss_at_start_mb"] = static_cast<double>(r.rss_before) / 1e6;
    state.counters["cpu_s_per_gib"] = r.cpu;
    state.counters["range_first_byte_ms"] = r.range_first_byte * 1e3;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_Get)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(vorn::bench::BM_SingleCoreLimit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const int holder = holder_main_if_asked(argc, argv); holder >= 0) return holder;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
