// Downloading a 1 GiB stream over loopback TCP from one and from two holders: MB/s, time from
// the sd blob's arrival to the first decrypted byte, and the downloader's peak RSS.
//
// The holders are child processes of this same binary (`--holder ROOT READY_FILE`), each a
// blob manager and a blob server over its own folder, so this process holds only the
// downloader and its peak RSS is the downloader's own. The second holder's blob files are
// hard links to the first's: no second GiB on disk.
//
// Reading loops (what a caller of StreamDownloader may choose):
//   ahead 0: read_blob for each content blob in order, plaintext written on the loop: one round
//            trip per 2 MiB blob, and nothing moves on the wire while a blob is decrypted;
//   ahead N: N downloads of the next blobs run while the current blob is decrypted, and the
//            plaintext is written by a thread of its own (one write in flight).
// The "blobs" argument, when not 0, reads only the first blobs (for the slow cases).
// The plaintext goes to an output file, deleted after each run.
//
// Yardsticks, measured on every run: the single-core verify-and-decrypt limit
// 1/(1/sha384 + 1/aes-128-cbc-decrypt) from `openssl speed` (16384-byte blocks), and the same
// file moved between two BitTorrent sessions (bench/torrent_reference.py, python3-libtorrent).
//
// VORN_BENCH_WARM_GIB writes and deletes that many GiB first (see Scene::warm_page_cache).
// VORN_BENCH_DIR chooses where the scratch files go (default: a folder
// under the system's temp dir); about 4 GiB at a time, all deleted at exit.

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>

#include <benchmark/benchmark.h>

#include "loopback_holder.h"
#include "stream/descriptor/stream_descriptor.h"
#include "stream/downloader.h"
#include "utils/run_blocking.h"
#include "utils/task_group.h"

namespace {

using namespace vorn::bench;
constexpr std::size_t STREAM_SIZE = 1024 * MiB;

// ---------------------------------------------------------------------------------------------
// The shared scene: the source file, its stream in two holders' folders, the holders running.

struct Scene {
  Scene() : root(vorn::bench::bench_dir("vorn_stream_download_bench")) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
      build();
    } catch (...) {
      cleanup();
      throw;
    }
  }
  ~Scene() { cleanup(); }

  void build() {
    warm_page_cache();
    source = root / "source.bin";
    write_source();
    const auto a = root / "holder_a", b = root / "holder_b";
    fs::create_directories(a / "blobfiles");
    fs::create_directories(b / "blobfiles");
    {
      asio::io_context io;
      asio::thread_pool pool(2);
      descriptor = run(io, vorn::stream::create_stream({io.get_executor(), pool.get_executor()}, a / "blobfiles", source));
      pool.join();
    }
    for (const auto& entry : fs::directory_iterator(a / "blobfiles"))
      fs::create_hard_link(entry.path(), b / "blobfiles" / entry.path().filename());
    holders.push_back(start_holder(a));
    holders.push_back(start_holder(b));
  }

  void write_source() { write_pattern_source(source, STREAM_SIZE); }

  // On this kind of VM the first write into page-cache memory never used before can cost ten to
  // twenty times a later one (1 GiB with dd: 13.8 s, then 0.7 s). VORN_BENCH_WARM_GIB=N writes
  // and deletes N GiB before anything else, to tell that cost from the downloader's (off by
  // default: here it did not change the figures of downloads that store their blobs).
  void warm_page_cache() {
    const char* setting = std::getenv("VORN_BENCH_WARM_GIB");
    const std::size_t gib = setting ? static_cast<std::size_t>(std::strtoul(setting, nullptr, 10)) : 0;
    if (gib == 0) return;
    const auto path = root / "warm.bin";
    {
      std::ofstream out(path, std::ios::binary);
      const std::vector<char> piece(8 * MiB, '\x5a');
      for (std::size_t done = 0; done < gib * 1024 * MiB; done += piece.size())
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    fs::remove(path);
  }

  void cleanup() {
    for (auto& h : holders) stop_holder(h);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path root;
  fs::path source;
  vorn::stream::StreamDescriptor descriptor;
  std::vector<Holder> holders;
};

Scene& scene() {
  static Scene instance;
  return instance;
}

// ---------------------------------------------------------------------------------------------
// One download.

struct Timing {
  Clock::time_point first_plaintext{};
  std::size_t bytes = 0;
  double waiting_for_blob = 0;  // seconds the loop waited for a download
  double decrypting = 0;        // seconds the loop waited for a decryption
  double writing = 0;           // seconds writing the output file
  std::vector<double> per_blob; // seconds each blob took to arrive (decrypted, for ahead 0)
};

void write_all(int fd, const vorn::blob::Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write the output file");
    done += static_cast<std::size_t>(n);
  }
}

// `blobs` > 0 reads only that many content blobs.
asio::awaitable<void, asio::any_io_executor> read_stream(vorn::stream::StreamDownloader& downloader, int ahead,
                                                         std::size_t blobs, int fd, asio::any_io_executor writer,
                                                         Timing& timing) {
  using vorn::stream::CONNECTION_SAVING;
  std::vector<vorn::blob::BlobInfo> entries;
  for (const auto& entry : downloader.descriptor()->blobs())
    if (entry.blob_hash) entries.push_back(entry);
  if (blobs > 0 && blobs < entries.size()) entries.resize(blobs);

  auto take = [&](vorn::blob::Bytes plain) {
    if (timing.bytes == 0) timing.first_plaintext = Clock::now();
    timing.bytes += plain.size();
    const auto start = Clock::now();
    write_all(fd, plain);
    timing.writing += seconds_since(start);
  };

  if (ahead == 0) {
    for (const auto& entry : entries) {
      const auto start = Clock::now();
      auto plain = co_await downloader.read_blob(entry, CONNECTION_SAVING);
      timing.waiting_for_blob += seconds_since(start);
      timing.per_blob.push_back(seconds_since(start));
      take(std::move(plain));
    }
    co_return;
  }

  vorn::utils::TaskGroup group(co_await asio::this_coro::executor);
  std::deque<vorn::utils::Task<vorn::blob::BlobPtr>> downloads;
  // One write in flight on the writer's thread, so the loop keeps receiving meanwhile.
  std::optional<vorn::utils::Task<void>> writing;
  auto write_behind = [&](vorn::blob::Bytes plain) -> asio::awaitable<void, asio::any_io_executor> {
    if (timing.bytes == 0) timing.first_plaintext = Clock::now();
    timing.bytes += plain.size();
    const auto start = Clock::now();
    if (writing) co_await writing->wait();
    timing.writing += seconds_since(start);
    auto work = [fd, data = std::make_shared<const vorn::blob::Bytes>(std::move(plain))] { write_all(fd, *data); };
    writing = group.add(vorn::utils::run_blocking(writer, std::move(work)));
  };
  std::size_t next = 0;
  auto fill = [&] {
    while (downloads.size() < static_cast<std::size_t>(ahead) && next < entries.size())
      downloads.push_back(group.add(downloader.download_stream_blob(entries[next++], CONNECTION_SAVING)));
  };
  for (const auto& entry : entries) {
    fill();
    auto start = Clock::now();
    auto blob = co_await downloads.front().wait();
    downloads.pop_front();
    timing.waiting_for_blob += seconds_since(start);
    fill();  // the next download runs while this blob is decrypted
    start = Clock::now();
    auto plain = co_await downloader.decrypt_blob(entry, std::move(blob));
    timing.decrypting += seconds_since(start);
    co_await write_behind(std::move(plain));
  }
  const auto start = Clock::now();
  if (writing) co_await writing->wait();
  timing.writing += seconds_since(start);
}

struct Result {
  double seconds = 0;              // start() to the last plaintext byte
  double first_byte_after_sd = 0;  // sd blob verified to the first plaintext
  double time_to_descriptor = 0;   // start() to the sd blob verified
  std::size_t bytes = 0;
  std::size_t peak_rss = 0;
  std::size_t peak_rss_before = 0;
  double process_cpu = 0;  // every thread of this process (the loop, the file pool, SQLite)
  double loop_cpu = 0;     // the loop's thread: receiving, hashing, the reading loop
  Timing timing;
};

Result download(const std::vector<std::uint16_t>& ports, int ahead, std::size_t blobs, bool save_blobs,
                int run_number) {
  auto& s = scene();
  const auto dir = s.root / ("downloader_" + std::to_string(run_number));
  fs::create_directories(dir / "blobfiles");
  const auto output = dir / "output.bin";
  Result result;
  {
    asio::io_context io;
    asio::thread_pool pool(2);
    asio::thread_pool writer(1);
    vorn::conf::Config conf;
    json peers = json::array();
    for (auto port : ports) peers.push_back(json::array({"127.0.0.1", port}));
    conf.set("fixed_peers", peers);
    conf.set("components_to_skip", json::array({"dht"}));
    conf.set("save_blobs", json(save_blobs));
    vorn::storage::SQLiteStorage storage(conf, dir / "vornnet.sqlite", pool.get_executor());
    run(io, storage.open());
    vorn::blob::BlobManager manager({io.get_executor(), pool.get_executor()}, dir / "blobfiles", storage, conf);
    run(io, manager.setup());
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + output.string());
    {
      vorn::stream::StreamDownloader downloader(conf, manager, storage, *s.descriptor.sd_hash());
      reset_peak_rss();
      result.peak_rss_before = peak_rss_bytes();
      const double process_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
      const double loop_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      const auto start = Clock::now();
      run(io, downloader.start(nullptr, vorn::stream::CONNECTION_SAVING, false));
      result.time_to_descriptor = downloader.time_to_descriptor().value_or(seconds_since(start));
      run(io, read_stream(downloader, ahead, blobs, fd, writer.get_executor(), result.timing));
      result.seconds = seconds_since(start);
      result.process_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_cpu;
      result.loop_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - loop_cpu;
      result.peak_rss = peak_rss_bytes();
      // The sd blob arrived time_to_descriptor after start() began (a little later, in truth:
      // the figure errs long).
      result.first_byte_after_sd =
          std::chrono::duration<double>(result.timing.first_plaintext - start).count() - result.time_to_descriptor;
      result.bytes = result.timing.bytes;
      downloader.stop();
    }
    ::close(fd);
    manager.stop();
    io.restart();
    io.poll();
    run(io, storage.close());
    pool.join();
    writer.join();
  }
  const std::size_t expected = blobs == 0 ? STREAM_SIZE : blobs * (2 * MiB - 1);
  if (result.bytes != expected || fs::file_size(output) != expected)
    throw std::runtime_error("downloaded " + std::to_string(result.bytes) + " bytes, expected " +
                             std::to_string(expected));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}

int run_counter = 0;

// Args: holders (1 or 2), downloads ahead of the decryption (0 = read_blob in order), content
// blobs read (0 = all), save_blobs (0: blobs stay in memory until decrypted, as for a viewer
// who keeps only the file).
void BM_DownloadStream(benchmark::State& state) {
  const auto holders = static_cast<std::size_t>(state.range(0));
  const int ahead = static_cast<int>(state.range(1));
  const auto blobs = static_cast<std::size_t>(state.range(2));
  const bool save_blobs = state.range(3) != 0;
  Result r;
  try {
    auto& s = scene();
    const double goal_limit = limit().value();
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < holders; ++i) ports.push_back(s.holders[i].port);
    for (auto& h : s.holders) reset_peak_rss(h.pid);
    std::uint64_t sent = 0;
    for (auto _ : state) {
      std::uint64_t before = 0, after = 0;
      for (auto& h : s.holders) before += written_bytes(h.pid);
      r = download(ports, ahead, blobs, save_blobs, ++run_counter);
      for (auto& h : s.holders) after += written_bytes(h.pid);
      sent = after - before;
      state.SetIterationTime(r.seconds);
    }
    std::size_t holder_peak = 0;
    for (std::size_t i = 0; i < holders; ++i) holder_peak = std::max(holder_peak, peak_rss_bytes(s.holders[i].pid));
    const double rate = static_cast<double>(r.bytes) / r.seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(r.bytes));
    state.counters["mb_per_s"] = rate / 1e6;
    state.counters["single_core_limit_mb_per_s"] = goal_limit / 1e6;
    state.counters["ratio_to_limit"] = rate / goal_limit;
    state.counters["first_byte_after_sd_ms"] = r.first_byte_after_sd * 1e3;
    state.counters["time_to_descriptor_ms"] = r.time_to_descriptor * 1e3;
    state.counters["peak_rss_mb"] = static_cast<double>(r.peak_rss) / 1e6;
    state.counters["rss_at_start_mb"] = static_cast<double>(r.peak_rss_before) / 1e6;
    state.counters["holder_peak_rss_mb"] = static_cast<double>(holder_peak) / 1e6;
    // Above 1 when holders sent blobs the downloader then threw away (raced requests).
    state.counters["sent_per_byte_read"] = static_cast<double>(sent) / static_cast<double>(r.bytes);
    state.counters["waiting_for_blob_s"] = r.timing.waiting_for_blob;
    state.counters["process_cpu_s"] = r.process_cpu;
    state.counters["loop_thread_cpu_s"] = r.loop_cpu;
    state.counters["decrypting_s"] = r.timing.decrypting;
    state.counters["writing_output_s"] = r.timing.writing;
    if (auto& times = r.timing.per_blob; !times.empty()) {
      std::sort(times.begin(), times.end());
      state.counters["blob_p50_ms"] = times[times.size() / 2] * 1e3;
      state.counters["blob_p90_ms"] = times[times.size() * 9 / 10] * 1e3;
      state.counters["blob_max_ms"] = times.back() * 1e3;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_DownloadStream)
    ->ArgNames({"holders", "ahead", "blobs", "save_blobs"})
    ->Args({1, 0, 0, 1})
    ->Args({1, 1, 0, 1})
    ->Args({2, 0, 0, 1})
    ->Args({2, 1, 0, 1})
    ->Args({1, 2, 0, 1})
    ->Args({2, 2, 0, 1})
    ->Args({2, 4, 0, 1})
    ->Args({1, 2, 0, 0})
    ->Args({2, 2, 0, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(vorn::bench::BM_SingleCoreLimit)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same file between two BitTorrent sessions on loopback (bench/torrent_reference.py).
void BM_TorrentReference(benchmark::State& state) {
  try {
    auto& s = scene();
    const char* configured = std::getenv("VORN_TORRENT_REFERENCE");
    const fs::path script = (configured && *configured) ? fs::path(configured)
                                                        : fs::path(__FILE__).parent_path() / "torrent_reference.py";
    std::map<std::string, double> figures;
    for (auto _ : state) {
      figures = parse_figures(capture({"/usr/bin/python3", script.string(), "--file", s.source.string(), "--dir",
                                       (s.root / "torrent").string()},
                                      300));
      state.SetIterationTime(figures.at("torrent_reference.seconds"));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(STREAM_SIZE));
    for (const auto& [name, value] : figures) {
      const auto dot = name.find('.');
      state.counters[dot == std::string::npos ? name : name.substr(dot + 1)] = value;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_TorrentReference)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const int holder = vorn::bench::holder_main_if_asked(argc, argv); holder >= 0) return holder;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
