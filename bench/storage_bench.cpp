// The daemon database through its access layer, each beside the same statements run directly
// on one SQLite connection in this program (the limit): storing a stream's blob list,
// start-up reconciliation of blob rows, choosing blobs to announce, listing files. Also the
// loop's timer drift while a long write runs: statements never run on the loop.
//
// VORN_BENCH_DIR chooses where the database files go (default: the system's temp dir).

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include "conf/config.h"
#include "db/sqlite.h"
#include "storage/storage.h"
#include "utils/hex.h"

namespace {

using vorn::bench::run;

namespace fs = std::filesystem;
namespace asio = boost::asio;
using vorn::storage::BlobRecord;
using vorn::storage::SQLiteStorage;

// Every database file of these benchmarks goes under the folder that vorn::bench::bench_dir picks
// for this name.
fs::path bench_dir() { return vorn::bench::bench_dir("vorn_storage_bench"); }

// Builds a 96-character hash: 80 'a' characters followed by the 16 lowercase hex digits of n, so
// distinct n give distinct hashes. For example, n = 255 gives 80 'a' and then 00000000000000ff. A
// 64-bit n never needs more than 16 digits, so the length is fixed.
std::string blob_hash(std::uint64_t n) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(n));
  std::string hash(96 - 16, 'a');
  return hash + digits;
}

// A fresh database with `blobs` finished blob rows, opened through the storage class.
struct Fixture {
  // Any leftover database and its -wal file from an earlier run are removed first, so every
  // fixture starts from an empty file. The storage is then opened on a one-thread pool. Any
  // requested rows are inserted in one write.
  explicit Fixture(const std::string& name, std::uint64_t blobs = 0) : path(bench_dir() / name) {
    fs::remove(path);
    fs::remove(fs::path(path.string() + "-wal"));
    storage = std::make_unique<SQLiteStorage>(conf, path, pool.get_executor());
    run(io, storage->open());
    if (blobs) {
      // Each row has nine values: length 2097152, a third column cycling 0..999, and 1 in the
      // fourth column for every seventh row (i = 0, 7, 14, ...) with 0 elsewhere. The status is
      // finished and the eighth value is the fixed 1'700'000'000.
      vorn::db::AIOSQLite::WriteFunction fill = [blobs](vorn::db::Connection& c) {
        std::vector<vorn::db::Params> rows;
        // Reserving up front avoids repeated reallocation when a million rows are built.
        rows.reserve(blobs);
        for (std::uint64_t i = 0; i < blobs; ++i)
          rows.push_back({blob_hash(i), 2097152, static_cast<std::int64_t>(i % 1000), i % 7 == 0 ? 1 : 0, "finished", 0, 0,
                          1'700'000'000, 0});
        c.execute_many("insert into blob values (?, ?, ?, ?, ?, ?, ?, ?, ?)", rows);
      };
      // The whole fill goes through the storage's own database access, as one write.
      run(io, storage->db()->run(std::move(fill)));
    }
  }
  // close() must finish before the pool is joined, because the storage's work runs on that pool's
  // thread. The file is removed only after both.
  ~Fixture() {
    run(io, storage->close());
    pool.join();
    fs::remove(path);
  }
  asio::io_context io;
  asio::thread_pool pool{1};
  vorn::conf::Config conf;
  fs::path path;
  // Declared last, so it is built after conf, pool and path, which it is given, and destroyed
  // before them.
  std::unique_ptr<SQLiteStorage> storage;
};

// Builds 1000 content entries with hashes blob_hash(first)..blob_hash(first + blobs - 1) and
// blob_num 0..blobs-1, then one hashless entry of length 0. For example, stream_of(1000, 0) yields
// 1001 entries, the last with blob_num 1000.
vorn::stream::StreamDescriptor stream_of(std::uint64_t blobs, std::uint64_t first) {
  std::vector<vorn::blob::BlobInfo> infos;
  for (std::uint64_t i = 0; i < blobs; ++i)
    infos.push_back({blob_hash(first + i), static_cast<std::int64_t>(i), 2097152, std::string(32, '1'), 1, false});
  infos.push_back({std::nullopt, static_cast<std::int64_t>(blobs), 0, std::string(32, '2'), 1, false});
  return vorn::stream::StreamDescriptor({}, "bench.bin", std::string(32, 'c'), "bench.bin", infos);
}

void BM_StoreStream1000Blobs(benchmark::State& state) {
  Fixture fixture("store_stream.sqlite");
  std::uint64_t first = 0;
  for (auto _ : state) {
    auto descriptor = stream_of(1000, first);
    BlobRecord sd{blob_hash(first + 999999999), 100000, 1, false};
    // Moving the base by 1001 keeps each iteration's content hashes apart from earlier ones, so
    // every store inserts new rows rather than finding existing ones.
    first += 1001;
    run(fixture.io, fixture.storage->store_stream(sd, descriptor));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
// Real time is measured because the statements run on the pool's thread, not the benchmark thread
// whose CPU time would otherwise be counted.
BENCHMARK(BM_StoreStream1000Blobs)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rows with the same statements on one connection, in one transaction each.
void BM_StoreStream1000BlobsDirect(benchmark::State& state) {
  const auto path = bench_dir() / "store_stream_direct.sqlite";
  fs::remove(path);
  auto c = vorn::db::Connection::open(path);
  // WAL journaling and foreign key checks are set by hand on this connection, since it bypasses
  // the storage class.
  c->execute("pragma journal_mode = wal");
  c->execute("pragma foreign_keys = on");
  // The storage class's own schema text is used, so both variants run against the same tables.
  c->execute_script(SQLiteStorage::CREATE_TABLES_QUERY);
  std::uint64_t first = 0;
  for (auto _ : state) {
    auto descriptor = stream_of(1000, first);
    const auto sd = blob_hash(first + 999999999);
    first += 1001;
    vorn::db::Transaction transaction(*c);
    std::vector<vorn::db::Params> blobs, stream_blobs;
    for (const auto& info : descriptor.blobs()) {
      // Only entries with a hash become blob rows. Every entry, including the hashless last one,
      // becomes a stream_blob row: 1001 of them for 1000 blobs.
      if (info.blob_hash) blobs.push_back({*info.blob_hash, info.length, 0, 0, "pending", 0, 0, 1, 0});
      stream_blobs.push_back({descriptor.stream_hash(), vorn::db::Value(info.blob_hash), info.blob_num, info.iv});
    }
    blobs.push_back({sd, 100000, 0, 1, "pending", 0, 0, 1, 0});
    // insert or ignore skips a hash that is already present instead of failing the transaction.
    c->execute_many("insert or ignore into blob values (?, ?, ?, ?, ?, ?, ?, ?, ?)", blobs);
    c->execute("insert or ignore into stream values (?, ?, ?, ?, ?)", {descriptor.stream_hash(), sd, "k", "n", "n"});
    c->execute_many("insert or ignore into stream_blob values (?, ?, ?, ?)", stream_blobs);
    c->execute("update blob set should_announce = 1 where blob_hash = ?", {sd});
    transaction.commit();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  // The connection is destroyed before its file is removed.
  c.reset();
  fs::remove(path);
}
BENCHMARK(BM_StoreStream1000BlobsDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SyncMissingBlobs100k(benchmark::State& state) {
  Fixture fixture("sync_missing.sqlite", 100000);
  std::set<std::string> files;
  // Every one of the fixture's 100000 finished rows has its hash in this set, so the call finds
  // nothing missing and measures only the check pass.
  for (std::uint64_t i = 0; i < 100000; ++i) files.insert(blob_hash(i));
  for (auto _ : state) {
    // Copying a 100000-string set is excluded from the timing, because the call consumes its
    // argument.
    state.PauseTiming();
    auto copy = files;  // the call takes its set; the copy is the caller's business
    state.ResumeTiming();
    benchmark::DoNotOptimize(run(fixture.io, fixture.storage->sync_missing_blobs(std::move(copy))));
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_SyncMissingBlobs100k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SyncMissingBlobs100kDirect(benchmark::State& state) {
  Fixture fixture("sync_missing_direct.sqlite", 100000);
  // The storage is closed so the direct connection is the only one open on the file.
  run(fixture.io, fixture.storage->close());
  auto c = vorn::db::Connection::open(fixture.path);
  std::set<std::string> files;
  for (std::uint64_t i = 0; i < 100000; ++i) files.insert(blob_hash(i));
  for (auto _ : state) {
    vorn::db::Transaction transaction(*c);
    std::set<std::string> present;
    std::vector<vorn::db::Params> missing;
    // Rows whose hash is in files go to present, and the others are marked pending. With this
    // fixture, missing stays empty, so execute_many runs over zero rows.
    for (const auto& row : c->fetch_all("select blob_hash from blob where status = 'finished'")) {
      if (files.contains(row[0].as_text())) present.insert(row[0].as_text());
      else missing.push_back({row[0].as_text()});
    }
    c->execute_many("update blob set status = 'pending' where blob_hash = ?", missing);
    transaction.commit();
    benchmark::DoNotOptimize(present);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
  c.reset();
  // The storage is reopened so the Fixture destructor has an open storage to close.
  fixture.storage = std::make_unique<SQLiteStorage>(fixture.conf, fixture.path, fixture.pool.get_executor());
  run(fixture.io, fixture.storage->open());
}
BENCHMARK(BM_SyncMissingBlobs100kDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlobsToAnnounce1M(benchmark::State& state) {
  // A million rows, about one in seven with 1 in the fourth column.
  Fixture fixture("announce.sqlite", 1000000);
  for (auto _ : state) benchmark::DoNotOptimize(run(fixture.io, fixture.storage->get_blobs_to_announce()));
}
BENCHMARK(BM_BlobsToAnnounce1M)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlobsToAnnounce1MDirect(benchmark::State& state) {
  Fixture fixture("announce_direct.sqlite", 1000000);
  run(fixture.io, fixture.storage->close());
  auto c = vorn::db::Connection::open(fixture.path);
  for (auto _ : state) {
    vorn::db::Transaction transaction(*c);
    // The placeholders bind in order: the time bound 1'700'000'000, then a limit of 100 rows.
    benchmark::DoNotOptimize(c->fetch_all(
        "select blob_hash from blob where blob_hash is not null and (should_announce = 1 or single_announce = 1) and "
        "next_announce_time < ? and status = 'finished' order by next_announce_time asc limit ?",
        {1'700'000'000, 100}));
    transaction.commit();
  }
  c.reset();
  // The storage is reopened so the Fixture destructor has an open storage to close.
  fixture.storage = std::make_unique<SQLiteStorage>(fixture.conf, fixture.path, fixture.pool.get_executor());
  run(fixture.io, fixture.storage->open());
}
BENCHMARK(BM_BlobsToAnnounce1MDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten thousand file rows, each keyed by blob_hash(i), with a last value of 1'700'000'000 + i that
// is distinct per row. Each row has eight bound values plus the literal NULL.
void fill_files(vorn::db::Connection& c) {
  std::vector<vorn::db::Params> rows;
  for (int i = 0; i < 10000; ++i)
    rows.push_back({blob_hash(static_cast<std::uint64_t>(i)), "6d6f7669652e6d7034", "2f746d70", 0.0, "finished", 1, nullptr,
                    1'700'000'000 + i});
  c.execute("pragma foreign_keys = off");
  c.execute_many("insert into file values (?, NULL, ?, ?, ?, ?, ?, ?, ?)", rows);
  c.execute("pragma foreign_keys = on");
}

void BM_ListFiles10k(benchmark::State& state) {
  Fixture fixture("files.sqlite");
  vorn::db::AIOSQLite::WriteFunction fill = [](vorn::db::Connection& c) { fill_files(c); };
  // run_outside_transaction is used because fill_files toggles foreign_keys, which has no effect
  // inside a transaction.
  run(fixture.io, fixture.storage->db()->run_outside_transaction(std::move(fill)));
  for (auto _ : state) benchmark::DoNotOptimize(run(fixture.io, fixture.storage->get_files()));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ListFiles10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListFiles10kDirect(benchmark::State& state) {
  const auto path = bench_dir() / "files_direct.sqlite";
  fs::remove(path);
  auto c = vorn::db::Connection::open(path);
  c->execute_script(SQLiteStorage::CREATE_TABLES_QUERY);
  fill_files(*c);
  for (auto _ : state) {
    vorn::db::Transaction transaction(*c);
    // All columns are read in rowid order, to set against the storage's get_files.
    benchmark::DoNotOptimize(c->fetch_all("select rowid, * from file order by rowid"));
    transaction.commit();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  c.reset();
  fs::remove(path);
}
BENCHMARK(BM_ListFiles10kDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// The loop's worst lateness on a 1 ms timer while a write of about half a second runs.
void BM_LoopDriftDuringLongWrite(benchmark::State& state) {
  Fixture fixture("drift.sqlite");
  // worst_ms is never reset between iterations, so the counter reports the maximum over all three.
  double worst_ms = 0;
  for (auto _ : state) {
    bool done = false;
    vorn::db::AIOSQLite::WriteFunction long_write = [](vorn::db::Connection& c) {
      c.execute("create table if not exists filler (n)");
      // A single statement inserts 1,500,000 rows through a recursive CTE, which keeps the
      // database thread busy for the whole write.
      c.execute("with recursive r(n) as (select 1 union all select n + 1 from r where n < 1500000) "
                "insert into filler select n from r");
    };
    // The completion handler sets done whether the write succeeded or threw.
    asio::co_spawn(fixture.io, fixture.storage->db()->run(std::move(long_write)), [&](std::exception_ptr) { done = true; });
    asio::steady_timer timer(fixture.io);
    std::function<void()> tick;
    tick = [&] {
      const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      timer.expires_at(due);
      timer.async_wait([&, due](boost::system::error_code) {
        const std::chrono::duration<double, std::milli> late = std::chrono::steady_clock::now() - due;
        worst_ms = std::max(worst_ms, late.count());
        // Once done is set, the last tick does not re-arm the timer, so io.run() returns when no
        // work remains.
        if (!done) tick();
      });
    };
    tick();
    // restart() is needed because earlier run() calls, in the fixture or the previous iteration,
    // left the context stopped.
    fixture.io.restart();
    fixture.io.run();
  }
  state.counters["worst_timer_drift_ms"] = worst_ms;
}
BENCHMARK(BM_LoopDriftDuringLongWrite)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The same timer on a loop while another thread merely spins for the same time: the drift
// this machine's scheduler gives with no database involved, to read the figure above against.
void BM_LoopDriftBaselineBusyThread(benchmark::State& state) {
  double worst_ms = 0;
  for (auto _ : state) {
    asio::io_context io;
    // done is atomic because the spinning thread writes it while the loop's thread reads it.
    std::atomic<bool> done{false};
    std::thread busy([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(450);
      volatile std::uint64_t x = 0;
      while (std::chrono::steady_clock::now() < until) x = x + 1;
      done = true;
    });
    asio::steady_timer timer(io);
    std::function<void()> tick;
    tick = [&] {
      const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      timer.expires_at(due);
      timer.async_wait([&, due](boost::system::error_code) {
        const std::chrono::duration<double, std::milli> late = std::chrono::steady_clock::now() - due;
        worst_ms = std::max(worst_ms, late.count());
        if (!done) tick();
      });
    };
    tick();
    // A fresh io_context is used per iteration, so no restart is needed. The busy thread is joined
    // only after the loop has ended.
    io.run();
    busy.join();
  }
  state.counters["worst_timer_drift_ms"] = worst_ms;
}
BENCHMARK(BM_LoopDriftBaselineBusyThread)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
