#pragma once
// Asynchronous access to one SQLite file, keeping every statement off the event loop. Writes
// run one at a time on a writer thread, each in its own transaction; reads marked read-only
// run in parallel on reader threads (each with its own connection for life) against the
// write-ahead log, and wait while writes are queued so they see the state between writes. A
// read that has waited once turns urgent: writes that have not yet queued let it through
// first, so a steady stream of writes cannot starve it.
//
// Loop-only: counters, events and the lock are touched from the event loop; worker threads
// only run statements.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/sqlite.h"
#include "utils/async_fwd.h"

namespace vorn::db {

using utils::Awaitable;

class AIOSQLite {
 public:
  using WriteFunction = std::function<void(Connection&)>;

  // Opens the writer connection on the writer thread and starts the reader pool.
  static Awaitable<std::shared_ptr<AIOSQLite>> connect(std::filesystem::path path);
  ~AIOSQLite();
  AIOSQLite(const AIOSQLite&) = delete;
  AIOSQLite& operator=(const AIOSQLite&) = delete;

  // Runs fn(writer connection) in one transaction; a failure rolls it back and is rethrown.
  // Waiting writes are cancelled (operation_aborted) once closing has begun.
  template <typename R>
  Awaitable<R> run(std::function<R(Connection&)> fn) {
    std::optional<R> result;
    WriteFunction write = [&result, fn = std::move(fn)](Connection& connection) { result.emplace(fn(connection)); };
    co_await run_write(std::move(write), false);
    co_return std::move(*result);
  }
  Awaitable<void> run(WriteFunction fn) { return run_write(std::move(fn), false); }
  // The same with the foreign-key check off around the transaction; IntegrityError when it
  // is off already.
  Awaitable<void> run_with_foreign_keys_disabled(WriteFunction fn) { return run_write(std::move(fn), true); }
  // Runs fn(connection) on a reader thread, as a read-only read: it waits while writes are
  // queued and sees the state between them. fn must not write.
  template <typename R>
  Awaitable<R> read(std::function<R(Connection&)> fn) {
    std::optional<R> result;
    std::function<void(Connection&)> work = [&result, fn = std::move(fn)](Connection& connection) {
      result.emplace(fn(connection));
    };
    co_await run_read(std::move(work));
    co_return std::move(*result);
  }
  // Statements SQLite refuses or ignores inside a transaction (pragmas), on the writer.
  Awaitable<void> run_outside_transaction(WriteFunction fn);

  Awaitable<void> execute(std::string sql, Params params = {});
  Awaitable<void> executemany(std::string sql, std::vector<Params> param_lists);
  Awaitable<void> executescript(std::string script);
  // read_only: on a reader thread; otherwise on the writer, in turn with the writes.
  Awaitable<std::vector<Row>> execute_fetchall(std::string sql, Params params = {}, bool read_only = false);
  Awaitable<std::optional<Row>> execute_fetchone(std::string sql, Params params = {}, bool read_only = false);

  // Once only: cancels what waits, checkpoints the whole write-ahead log into the main file
  // and closes every connection. Later calls return at once.
  Awaitable<void> close();

  bool closing() const noexcept;
  std::uint64_t query_count() const noexcept;
  std::size_t reader_count() const noexcept;

  struct State;

 private:
  explicit AIOSQLite(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Awaitable<void> run_write(WriteFunction fn, bool foreign_keys_off);
  Awaitable<void> run_read(std::function<void(Connection&)> fn);

  std::shared_ptr<State> state_;
};

// At most this many parameters in one statement: longer id lists go in slices.
inline constexpr std::size_t MAX_QUERY_VARIABLES = 900;

}  // namespace vorn::db
