/*
 * Implements AIOSQLite by sending each statement to an asio thread pool and awaiting it with
 * run_blocking. One single-thread pool serves the writer connection; in a multi-thread pool each
 * thread opens its own WAL reader connection on first use. The shared State, touched only from the
 * loop, decides when reads and writes may start, through the writers count, the read_ready and
 * urgent_read_done events and the metered write lock. The closing flag turns waiting and later
 * calls into operation_aborted, and close() gives the final checkpoint while the destructor only
 * joins the pools.
 */
#include "db/aio_sqlite.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>
#include <prometheus/counter.h>
#include <sqlite3.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include "utils/event.h"
#include "utils/exceptions.h"
#include "utils/lock_with_metrics.h"
#include "utils/log.h"
#include "utils/metrics.h"
#include "utils/run_blocking.h"

namespace vorn::db {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const auto& logger() {
  static const auto instance = log::get("vorn.db");
  return instance;
}

// Shared by every database of the process, as the metric names are.
struct Metrics {
  prometheus::Gauge* waiting_writes = nullptr;
  prometheus::Gauge* waiting_reads = nullptr;
  prometheus::Counter* writes = nullptr;
  prometheus::Counter* reads = nullptr;
  prometheus::Histogram* lock_acquired = nullptr;
  prometheus::Histogram* lock_held = nullptr;
};

// Registered once per process; if registration throws, a warning is logged and the pointers stay
// null, which add and count treat as no metric.
const Metrics& metrics() {
  static const Metrics instance = [] {
    constexpr std::string_view ns = "daemon_database";
    const std::vector<double> buckets{0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75,
                                      1,     2.5,  5,     7.5,  10,    15,  20,   30,  60};
    Metrics m;
    try {
      m.waiting_writes = &utils::register_gauge("waiting_writes_count", "Number of waiting db writes", ns);
      m.waiting_reads = &utils::register_gauge("waiting_reads_count", "Number of waiting db reads", ns);
      m.writes = &utils::register_counter("write_count", "Number of database writes", ns);
      m.reads = &utils::register_counter("read_count", "Number of database reads", ns);
      m.lock_acquired = &utils::register_histogram("write_lock_acquired", "time to acquire the write lock", buckets, ns);
      m.lock_held = &utils::register_histogram("write_lock_held", "length of time the write lock is held", buckets, ns);
    } catch (const error::Error& e) {
      VLOG_WARNING(logger(), "database metrics unavailable: {}", e.what());
    }
    return m;
  }();
  return instance;
}

void add(prometheus::Gauge* gauge, double delta) {
  if (gauge) gauge->Increment(delta);
}
void count(prometheus::Counter* counter) {
  if (counter) counter->Increment();
}

// This is the error a cancelled asio wait reports, so callers see closing as a cancellation.
[[noreturn]] void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

void open_for_reading(Connection& connection) { connection.execute("PRAGMA journal_mode=WAL"); }

}  // namespace

struct AIOSQLite::State {
  fs::path path;
  // A single thread, so writer statements run one after another on the one writer connection.
  asio::thread_pool writer_executor{1};
  asio::thread_pool reader_executor;
  std::size_t readers;
  std::unique_ptr<Connection> writer_connection;

  // Reader threads open their connection on their first read and keep it; all are listed
  // here so that close() can end them before the final checkpoint.
  std::mutex reader_mutex;
  std::vector<std::unique_ptr<Connection>> reader_connections;

  utils::LockWithMetrics write_lock{metrics().lock_acquired, metrics().lock_held};
  // Counts writes queued or running; while it is above zero, read_ready stays cleared and new
  // reads wait.
  std::size_t writers = 0;
  utils::Event read_ready;
  // Set whenever no read is urgent; every write waits on it before it counts itself as queued.
  utils::Event urgent_read_done;
  bool closing = false;
  bool closed = false;
  utils::Event close_done;
  std::uint64_t query_count = 0;

  explicit State(std::size_t reader_threads) : reader_executor(reader_threads), readers(reader_threads) {}

  Connection& reader_connection() {
    // One connection per reader thread and per database.
    thread_local std::vector<std::pair<const State*, Connection*>> mine;
    for (auto& [owner, connection] : mine) {
      if (owner == this) return *connection;
    }
    auto connection = Connection::open(path);
    open_for_reading(*connection);
    Connection* raw = connection.get();
    {
      std::lock_guard lock(reader_mutex);
      reader_connections.push_back(std::move(connection));
    }
    mine.emplace_back(this, raw);
    return *raw;
  }
};

namespace {

std::size_t reader_thread_count() {
  // hardware_concurrency may report 0, hence the floor of 1. Two processors are left free, with at
  // least two readers: 8 processors give 6 readers, while 3 or 1 give 2.
  const auto processors = static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()));
  return std::max<std::size_t>(processors > 2 ? processors - 2 : 0, 2);
}

}  // namespace

Awaitable<std::shared_ptr<AIOSQLite>> AIOSQLite::connect(fs::path path) {
  auto state = std::make_shared<State>(reader_thread_count());
  state->path = path;
  auto open = [path] { return Connection::open(path); };
  state->writer_connection = co_await utils::run_blocking(state->writer_executor, std::move(open));
  // Both events start set, so the first reads and writes do not wait.
  state->read_ready.set();
  state->urgent_read_done.set();
  co_return std::shared_ptr<AIOSQLite>(new AIOSQLite(std::move(state)));
}

AIOSQLite::~AIOSQLite() {
  // Not closed (a failed start-up): stop the threads; connections close without a checkpoint
  // of our own (SQLite's last close still checkpoints).
  state_->reader_executor.join();
  state_->writer_executor.join();
  std::lock_guard lock(state_->reader_mutex);
  state_->reader_connections.clear();
}

bool AIOSQLite::closing() const noexcept { return state_->closing; }
std::uint64_t AIOSQLite::query_count() const noexcept { return state_->query_count; }
std::size_t AIOSQLite::reader_count() const noexcept { return state_->readers; }

Awaitable<void> AIOSQLite::run_write(WriteFunction fn, bool foreign_keys_off) {
  // The copy keeps State alive across suspensions.
  auto state = state_;
  count(metrics().writes);
  add(metrics().waiting_writes, 1);
  bool queued = false;
  try {
    // An urgent read holds this event cleared, so a write arriving now lets that read run first.
    // Only after that does the write count itself and hold new reads back.
    co_await state->urgent_read_done.wait();
    ++state->writers;
    queued = true;
    state->read_ready.clear();
    auto guard = co_await state->write_lock.lock();
    // Writes that were waiting for the lock when close began give up here.
    if (state->closing) throw_cancelled();
    ++state->query_count;
    Connection* connection = state->writer_connection.get();
    auto transaction = [connection, fn = std::move(fn), foreign_keys_off] {
      if (foreign_keys_off) {
        const auto enabled = connection->fetch_one("PRAGMA foreign_keys");
        if (!enabled || (*enabled)[0].as_int() == 0)
          throw SqliteError(SQLITE_CONSTRAINT, "foreign keys are disabled, use `AIOSQLite.run` instead");
        connection->execute("PRAGMA foreign_keys = OFF");
      }
      try {
        Transaction guard(*connection);
        fn(*connection);
        guard.commit();
      } catch (...) {
        // The failure is logged, foreign keys are restored, and the exception is rethrown to the
        // awaiting coroutine.
        VLOG_WARNING(logger(), "Error running transaction: {}", utils::describe(std::current_exception()));
        VLOG_WARNING(logger(), "rolled back");
        if (foreign_keys_off) connection->execute("PRAGMA foreign_keys = ON");
        throw;
      }
      if (foreign_keys_off) connection->execute("PRAGMA foreign_keys = ON");
    };
    co_await utils::run_blocking(state->writer_executor, std::move(transaction));
  } catch (...) {
    // The last write to finish, or to fail, releases the waiting reads.
    if (queued && --state->writers == 0) state->read_ready.set();
    add(metrics().waiting_writes, -1);
    throw;
  }
  if (--state->writers == 0) state->read_ready.set();
  add(metrics().waiting_writes, -1);
}

Awaitable<void> AIOSQLite::run_outside_transaction(WriteFunction fn) {
  auto state = state_;
  // Shares the write lock but not the writers count, so it does not hold reads back and is not
  // counted in the metrics or in query_count.
  auto guard = co_await state->write_lock.lock();
  if (state->closing) throw_cancelled();
  Connection* connection = state->writer_connection.get();
  auto work = [connection, fn = std::move(fn)] { fn(*connection); };
  co_await utils::run_blocking(state->writer_executor, std::move(work));
}

Awaitable<void> AIOSQLite::run_read(std::function<void(Connection&)> fn) {
  auto state = state_;
  count(metrics().reads);
  add(metrics().waiting_reads, 1);
  bool urgent = false;
  try {
    // Reads wait only while writes are queued. After one wait, if no other read is urgent, this
    // read claims urgency by clearing urgent_read_done. Writes already counted still run, but new
    // ones stall, and once writers reaches 0 the read runs and sets the event again. Example: a
    // read waits behind two writes while a third is counted; on waking it still sees writers > 0,
    // turns urgent, and a fourth write stalls until the read ends.
    for (int waits = 0; state->writers > 0 && !state->closing; ++waits) {
      if (waits >= 1 && !urgent && state->urgent_read_done.is_set()) {
        urgent = true;
        state->urgent_read_done.clear();
      }
      co_await state->read_ready.wait();
    }
    if (state->closing) throw_cancelled();
    State* raw = state.get();
    // The raw pointer stays valid because state lives in this frame until run_blocking returns.
    auto read = [raw, fn = std::move(fn)] {
      try {
        fn(raw->reader_connection());
      } catch (...) {
        VLOG_WARNING(logger(), "Error running transaction: {}", utils::describe(std::current_exception()));
        throw;
      }
    };
    co_await utils::run_blocking(state->reader_executor, std::move(read));
  } catch (...) {
    if (urgent) state->urgent_read_done.set();
    add(metrics().waiting_reads, -1);
    throw;
  }
  if (urgent) state->urgent_read_done.set();
  add(metrics().waiting_reads, -1);
}

Awaitable<void> AIOSQLite::execute(std::string sql, Params params) {
  WriteFunction write = [sql = std::move(sql), params = std::move(params)](Connection& c) { c.execute(sql, params); };
  co_await run(std::move(write));
}

Awaitable<void> AIOSQLite::executemany(std::string sql, std::vector<Params> param_lists) {
  WriteFunction write = [sql = std::move(sql), lists = std::move(param_lists)](Connection& c) {
    c.execute_many(sql, lists);
  };
  co_await run(std::move(write));
}

Awaitable<void> AIOSQLite::executescript(std::string script) {
  WriteFunction write = [script = std::move(script)](Connection& c) { c.execute_script(script); };
  co_await run(std::move(write));
}

Awaitable<std::vector<Row>> AIOSQLite::execute_fetchall(std::string sql, Params params, bool read_only) {
  std::vector<Row> rows;
  // rows is captured by reference; it outlives the work because the coroutine awaits the work
  // before returning.
  auto fetch = [&rows, sql = std::move(sql), params = std::move(params)](Connection& c) {
    rows = c.fetch_all(sql, params);
  };
  WriteFunction work(std::move(fetch));
  if (read_only) {
    co_await run_read(std::move(work));
  } else {
    co_await run(std::move(work));
  }
  co_return rows;
}

Awaitable<std::optional<Row>> AIOSQLite::execute_fetchone(std::string sql, Params params, bool read_only) {
  std::optional<Row> row;
  auto fetch = [&row, sql = std::move(sql), params = std::move(params)](Connection& c) { row = c.fetch_one(sql, params); };
  WriteFunction work(std::move(fetch));
  if (read_only) {
    co_await run_read(std::move(work));
  } else {
    co_await run(std::move(work));
  }
  co_return row;
}

Awaitable<void> AIOSQLite::close() {
  auto state = state_;
  // A second close waits for the first to finish, or returns at once if it already has.
  if (state->closing) {
    if (!state->closed) co_await state->close_done.wait();
    co_return;
  }
  state->closing = true;
  // Waiting reads and writes wake up, see the flag and give up.
  state->read_ready.set();
  state->urgent_read_done.set();
  // The write in progress, if any, ends first.
  auto guard = co_await state->write_lock.lock();
  auto join_readers = [raw = state.get()] { raw->reader_executor.join(); };
  // Joining blocks, so it runs on the writer thread; reader threads finish their queued reads
  // first.
  co_await utils::run_blocking(state->writer_executor, std::move(join_readers));
  auto finish = [raw = state.get()] {
    {
      std::lock_guard lock(raw->reader_mutex);
      // Reader connections are destroyed before the FULL checkpoint copies the log into the main
      // file.
      raw->reader_connections.clear();
    }
    raw->writer_connection->execute("PRAGMA wal_checkpoint(FULL)");
    VLOG_INFO(logger(), "DB checkpoint finished.");
    raw->writer_connection.reset();
  };
  std::exception_ptr failure;
  // A failed checkpoint is held until closed and close_done are set, so other callers waiting in
  // close are still released.
  try {
    co_await utils::run_blocking(state->writer_executor, std::move(finish));
  } catch (...) {
    failure = std::current_exception();
  }
  state->read_ready.clear();
  state->closed = true;
  state->close_done.set();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorn::db
