// Block headers: connecting batches of 2001 (validated one by one: link, retarget, proof of
// work) beside a raw loop of the block hash and proof-of-work hash over the same headers,
// which is the limit, so each run reports its ratio to it; and opening a store of 1,250,000
// headers with its checkpoint check, against a full checkpoint table computed here (and,
// for comparison, a table of three rows, whose gaps are verified by hash links).
//
// VORN_BENCH_DIR chooses where the header file goes (default: the system's temp dir).

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <unistd.h>

#include "wallet/headers.h"

namespace {

using vorn::bench::run;

namespace fs = std::filesystem;
namespace asio = boost::asio;
using vorn::wallet::ArithUint256;
using vorn::wallet::CHUNK_HEADERS;
using vorn::wallet::Header;
using vorn::wallet::HEADER_SIZE;
using vorn::wallet::HeaderNetwork;
using vorn::wallet::Headers;
using vorn::wallet::RawHeader;

constexpr int kBatch = 2001;

std::string display(const RawHeader& header) { return Headers::hash_header(std::span<const std::uint8_t>(header)); }

// --- connecting ---

// Genesis and 2001 headers after it with real proof of work, on the easiest target that
// retargeting allows (a target times 225 must stay below 2^256).
struct MinedBatch {
  MinedBatch() {
    network = HeaderNetwork::testnet();
    network.max_target = ArithUint256::low_bits(248);
    std::vector<RawHeader> chain;
    for (int h = 0; h <= kBatch; ++h) {
      const std::uint8_t* current = chain.empty() ? nullptr : chain.back().data();
      const std::uint8_t* previous = chain.size() < 2 ? nullptr : chain[chain.size() - 2].data();
      const ArithUint256 target = Headers::block_target(network, previous, current);
      Header header;
      header.prev_block_hash = chain.empty() ? std::string(64, '0') : display(chain.back());
      header.merkle_root = header.claim_trie_root = std::string(64, 'a');
      header.timestamp = 1466646588u + 160u * static_cast<std::uint32_t>(h);
      header.bits = target.to_compact();
      RawHeader raw = Headers::serialize(header);
      for (std::uint32_t nonce = 0;; ++nonce) {
        for (int i = 0; i < 4; ++i) raw[108 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
        if (Headers::get_proof_of_work(Headers::block_hash(raw)) <= target) break;
      }
      chain.push_back(raw);
    }
    network.genesis_hash = display(chain.front());
    genesis.assign(chain.front().begin(), chain.front().end());
    for (std::size_t i = 1; i < chain.size(); ++i) batch.insert(batch.end(), chain[i].begin(), chain[i].end());
  }
  HeaderNetwork network;
  std::vector<std::uint8_t> genesis;
  std::vector<std::uint8_t> batch;
};

const MinedBatch& mined() {
  static const MinedBatch instance;
  return instance;
}

// The hashing connect cannot avoid: block hash and proof of work of each header.
void raw_pass(const std::vector<std::uint8_t>& batch) {
  for (std::size_t offset = 0; offset < batch.size(); offset += HEADER_SIZE) {
    const auto hash = Headers::block_hash(std::span<const std::uint8_t>(batch.data() + offset, HEADER_SIZE));
    benchmark::DoNotOptimize(Headers::get_proof_of_work(hash));
  }
}

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Headers per CPU second of the raw loop (the clock items_per_second uses): the best of
// several passes.
double raw_rate() {
  static const double rate = [] {
    double best = 0;
    for (int pass = 0; pass < 50; ++pass) {
      const double start = thread_cpu_seconds();
      raw_pass(mined().batch);
      best = std::max(best, kBatch / (thread_cpu_seconds() - start));
    }
    return best;
  }();
  return rate;
}

void BM_ProofOfWorkRawLoop(benchmark::State& state) {
  const auto& batch = mined().batch;
  for (auto _ : state) raw_pass(batch);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ProofOfWorkRawLoop)->Unit(benchmark::kMillisecond);

void BM_ConnectBatch2001(benchmark::State& state) {
  const auto& data = mined();
  Headers store(Headers::kMemory, data.network);
  asio::io_context io;
  run(io, store.open());
  if (store.connect_now(0, data.genesis) != 1) {
    state.SkipWithError("genesis refused");
    return;
  }
  for (auto _ : state) {
    // Every header validated again each time; the batch replaces itself.
    if (store.connect_now(1, data.batch) != kBatch) {
      state.SkipWithError("batch refused");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["raw_loop_headers_per_second"] = raw_rate();
  state.counters["ratio_to_raw"] =
      benchmark::Counter(kBatch / raw_rate(), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ConnectBatch2001)->Unit(benchmark::kMillisecond);

// --- opening ---

constexpr int kStoreHeaders = 1'250'000;
constexpr int kHighestCheckpoint = 1'242'000;

fs::path bench_dir() { return vorn::bench::bench_dir("vorn_headers_bench"); }

// A file of linked headers (no proof of work: opening checks links and checkpoints, not
// work) and the checkpoint table of every chunk up to 1242000.
struct StoreFile {
  StoreFile() : path(bench_dir() / "headers") {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kStoreHeaders) * HEADER_SIZE);
    fill_linked(bytes);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    for (int start = 0; start <= kHighestCheckpoint; start += CHUNK_HEADERS) {
      const std::span<const std::uint8_t> chunk(bytes.data() + static_cast<std::size_t>(start) * HEADER_SIZE,
                                                static_cast<std::size_t>(CHUNK_HEADERS) * HEADER_SIZE);
      full[start] = Headers::hash_header(chunk);
    }
    genesis = Headers::hash_header(std::span<const std::uint8_t>(bytes.data(), HEADER_SIZE));
  }
  ~StoreFile() {
    std::error_code ec;
    fs::remove_all(path.parent_path(), ec);
  }

  static void fill_linked(std::vector<std::uint8_t>& bytes) {
    std::uint32_t x = 2463534242u;
    for (std::size_t h = 0; h * HEADER_SIZE < bytes.size(); ++h) {
      std::uint8_t* record = bytes.data() + h * HEADER_SIZE;
      for (std::size_t i = 36; i < HEADER_SIZE; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        record[i] = static_cast<std::uint8_t>(x);
      }
      if (h > 0) {
        const auto previous = Headers::block_hash(std::span<const std::uint8_t>(record - HEADER_SIZE, HEADER_SIZE));
        std::copy(previous.begin(), previous.end(), record + 4);
      }
    }
  }

  HeaderNetwork network(bool full_table) const {
    HeaderNetwork out = HeaderNetwork::testnet();
    out.genesis_hash = genesis;
    if (full_table) {
      out.checkpoints = full;
    } else {
      for (int height : {0, 1000, kHighestCheckpoint}) out.checkpoints[height] = full.at(height);
    }
    return out;
  }

  fs::path path;
  std::map<int, std::string> full;
  std::string genesis;
};

const StoreFile& store_file() {
  static const StoreFile instance;
  return instance;
}

void BM_OpenStore1250000(benchmark::State& state) {
  const bool full_table = state.range(0) == 1;
  const auto& file = store_file();
  asio::io_context io;
  asio::thread_pool pool(1);
  for (auto _ : state) {
    Headers store(file.path.string(), file.network(full_table), &pool);
    run(io, store.open());
    state.PauseTiming();
    if (store.len() != kStoreHeaders || !store.missing_chunks().empty()) {
      state.SkipWithError("the store did not open whole");
      break;
    }
    run(io, store.close());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kStoreHeaders);
  pool.join();
}
BENCHMARK(BM_OpenStore1250000)->ArgName("full_table")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
