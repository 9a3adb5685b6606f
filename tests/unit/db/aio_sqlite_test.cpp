/*
 * Tests an asynchronous SQLite wrapper whose calls are awaited on an io_context while the queries
 * run on worker threads. Writes are functions run inside a transaction that rolls back on any
 * exception, and reads wait behind a running write and then see its rows. Close lets the running
 * write finish, cancels what is queued and checkpoints, so the main file holds every committed
 * row. The file also checks the SQL builders and a mixin that keeps, upgrades or empties a
 * database by its stored schema version.
 */
#include "db/aio_sqlite.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "db/sqlite_mixin.h"
#include "support/temp_dir.h"
#include "utils/async_support.h"

namespace vorn::db {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A gate a worker thread waits at until the test opens it.
class Gate {
 public:
  // Marks entry and notifies before blocking, so a test polling entered() learns the worker is
  // inside; the predicate wait ignores spurious wakeups.
  void wait() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  // Sets open_ under the lock so the waiter's predicate cannot miss it.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// Coroutines take what they use as parameters: a lambda coroutine's captures die with the
// temporary lambda, before the coroutine runs.
asio::awaitable<void> count_into(std::shared_ptr<AIOSQLite> db, std::optional<std::int64_t>* seen) {
  // The final true marks the query as a read; the result goes out through seen because the
  // coroutine returns nothing.
  auto row = co_await db->execute_fetchone("SELECT count(*) FROM item", {}, true);
  *seen = (*row)[0].as_int();
}

asio::awaitable<void> read_all(std::shared_ptr<AIOSQLite> db) {
  co_await db->execute_fetchall("SELECT * FROM item", {}, true);
}

class AioSqliteTest : public ::testing::Test {
 protected:
  // WAL mode is set outside a transaction because SQLite refuses to switch into WAL inside one.
  void SetUp() override {
    db = test::run(io, AIOSQLite::connect(dir / "test.sqlite"));
    AIOSQLite::WriteFunction wal = [](Connection& c) { c.execute("PRAGMA journal_mode=WAL"); };
    test::run(io, db->run_outside_transaction(std::move(wal)));
    test::run(io, db->executescript("CREATE TABLE item (id integer primary key, name text);"));
  }
  void TearDown() override { test::run(io, db->close()); }

  // Passing false runs the count without the read-only flag, as the rollback test does after a
  // failed write.
  std::int64_t count_items(bool read_only = true) {
    auto row = test::run(io, db->execute_fetchone("SELECT count(*) FROM item", {}, read_only));
    return (*row)[0].as_int();
  }
  // Runs the loop until the predicate holds (the workers need a moment).
  template <typename Predicate>
  void run_until(Predicate done) {
    // run_for returns once the context runs out of work or time, and restart clears the stopped
    // state so the next slice can run.
    while (!done()) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
  }

  asio::io_context io;
  test::TempDir dir{"vorn_db"};
  std::shared_ptr<AIOSQLite> db;
};

TEST_F(AioSqliteTest, ValuesKeepTheirTypes) {
  const Blob bytes{{0, 1, 2, 255}};
  test::run(io, db->execute("CREATE TABLE v (a, b, c, d, e)"));
  test::run(io, db->execute("INSERT INTO v VALUES (?, ?, ?, ?, ?)", {nullptr, 42, 1.5, "text", bytes}));
  // Columns 5 to 9 are typeof of the first five, which shows that each value kept its SQLite
  // storage class.
  auto rows = test::run(io, db->execute_fetchall("SELECT a, b, c, d, e, typeof(a), typeof(b), typeof(c), typeof(d), typeof(e) FROM v", {}, true));
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_TRUE(row["a"].is_null());
  EXPECT_EQ(row["b"].as_int(), 42);
  EXPECT_EQ(row["c"].as_real(), 1.5);
  EXPECT_EQ(row["d"].as_text(), "text");
  EXPECT_EQ(row["e"].as_blob(), bytes);
  EXPECT_EQ(row[5].as_text(), "null");
  EXPECT_EQ(row[6].as_text(), "integer");
  EXPECT_EQ(row[7].as_text(), "real");
  EXPECT_EQ(row[8].as_text(), "text");
  EXPECT_EQ(row[9].as_text(), "blob");
  EXPECT_THROW(row["missing"], error::KeyError);
  EXPECT_THROW(row["d"].as_int(), error::ValueError);
  // ~0ull is larger than any int64, so it cannot become a value.
  EXPECT_THROW(Value(~0ull), error::ValueError);
}

TEST_F(AioSqliteTest, FailedWriteRollsBackAndKeepsSqlitesCode) {
  AIOSQLite::WriteFunction insert_then_fail = [](Connection& c) {
    c.execute("INSERT INTO item (id, name) VALUES (1, 'a')");
    c.execute("INSERT INTO item (id, name) VALUES (1, 'b')");  // duplicate key
  };
  try {
    test::run(io, db->run(std::move(insert_then_fail)));
    FAIL();
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.is_constraint());
    EXPECT_EQ(e.name(), "IntegrityError");
    EXPECT_EQ(e.extended_code(), 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
  }
  // Zero rows: the first, valid insert was rolled back together with the failing one.
  EXPECT_EQ(count_items(), 0);
  // A plain exception from the function rolls back the same way.
  AIOSQLite::WriteFunction throws = [](Connection& c) {
    c.execute("INSERT INTO item (name) VALUES ('x')");
    throw error::ValueError("no");
  };
  EXPECT_THROW(test::run(io, db->run(std::move(throws))), error::ValueError);
  EXPECT_EQ(count_items(false), 0);
  // run<T> hands back what the function returns; the table is empty after the rollbacks, so the
  // new rowid is 1.
  auto result = test::run(io, db->run<std::int64_t>([](Connection& c) {
    c.execute("INSERT INTO item (name) VALUES ('kept')");
    return c.last_insert_rowid();
  }));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(count_items(), 1);
  // The counter has seen at least the three runs above.
  EXPECT_GE(db->query_count(), 3u);
}

TEST_F(AioSqliteTest, ReadWaitsForTheRunningWriteAndSeesIt) {
  Gate gate;
  AIOSQLite::WriteFunction slow_write = [&](Connection& c) {
    c.execute("INSERT INTO item (name) VALUES ('late')");
    gate.wait();
  };
  auto write = test::spawn(io, db->run(std::move(slow_write)));
  // Waits until the write has inserted its row and is blocked, so the read is queued behind a
  // running write.
  run_until([&] { return gate.entered(); });
  std::optional<std::int64_t> seen;
  auto read = test::spawn(io, count_into(db, &seen));
  // The loop keeps turning while the write holds the writer thread, and the read waits.
  int ticks = 0;
  asio::steady_timer timer(io);
  for (int i = 0; i < 5; ++i) {
    timer.expires_after(std::chrono::milliseconds(2));
    test::run(io, timer.async_wait(asio::use_awaitable));
    ++ticks;
  }
  EXPECT_EQ(ticks, 5);
  EXPECT_FALSE(read->done);
  gate.open();
  run_until([&] { return read->done && write->done; });
  EXPECT_FALSE(read->error);
  // The read saw the late row, so it ran only after the write committed.
  EXPECT_EQ(seen, 1);
}

TEST_F(AioSqliteTest, ForeignKeysDisabledRefusesWhenAlreadyOff) {
  test::run(io, db->execute("INSERT INTO item (name) VALUES ('a')"));
  AIOSQLite::WriteFunction off = [](Connection& c) { c.execute("PRAGMA foreign_keys = OFF"); };
  test::run(io, db->run_outside_transaction(std::move(off)));
  AIOSQLite::WriteFunction remove = [](Connection& c) { c.execute("DELETE FROM item"); };
  try {
    test::run(io, db->run_with_foreign_keys_disabled(std::move(remove)));
    FAIL();
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "foreign keys are disabled, use `AIOSQLite.run` instead");
    EXPECT_EQ(e.name(), "IntegrityError");
  }
  // The refusal came before the delete ran, so the row remains.
  EXPECT_EQ(count_items(), 1);

  AIOSQLite::WriteFunction on = [](Connection& c) { c.execute("PRAGMA foreign_keys = ON"); };
  test::run(io, db->run_outside_transaction(std::move(on)));
  std::int64_t during = -1;
  AIOSQLite::WriteFunction check = [&](Connection& c) { during = c.fetch_one("PRAGMA foreign_keys")->values()[0].as_int(); };
  test::run(io, db->run_with_foreign_keys_disabled(std::move(check)));
  // Inside the call foreign keys read 0, and afterwards they are back on.
  EXPECT_EQ(during, 0);
  auto after = test::run(io, db->execute_fetchone("PRAGMA foreign_keys"));
  EXPECT_EQ((*after)[0].as_int(), 1);
}

TEST_F(AioSqliteTest, CloseCancelsWhatWaitsCheckpointsAndRunsOnce) {
  test::run(io, db->execute("INSERT INTO item (name) VALUES ('committed')"));
  Gate gate;
  AIOSQLite::WriteFunction slow_write = [&](Connection& c) {
    c.execute("INSERT INTO item (name) VALUES ('running')");
    gate.wait();
  };
  auto running = test::spawn(io, db->run(std::move(slow_write)));
  run_until([&] { return gate.entered(); });
  auto queued_write = test::spawn(io, db->execute("INSERT INTO item (name) VALUES ('queued')"));
  auto queued_read = test::spawn(io, read_all(db));
  auto closing = test::spawn(io, db->close());
  auto second_close = test::spawn(io, db->close());
  io.restart();
  // poll starts the queued write, the read and both closes while the gate still holds the running
  // write, so all of them wait behind it.
  io.poll();
  gate.open();
  run_until([&] { return running->done && queued_write->done && queued_read->done && closing->done && second_close->done; });
  EXPECT_FALSE(running->error);
  // Close cancels what was still queued but lets the running write finish.
  EXPECT_TRUE(queued_write->cancelled());
  EXPECT_TRUE(queued_read->cancelled());
  EXPECT_FALSE(closing->error);
  EXPECT_FALSE(second_close->error);
  EXPECT_TRUE(db->closing());
  // Once closed, new calls fail with a system error.
  EXPECT_THROW(test::run(io, db->execute("INSERT INTO item (name) VALUES ('after')")), boost::system::system_error);

  // The main file alone holds every committed row: nothing was left in the log.
  const auto copy = dir / "copy.sqlite";
  fs::copy_file(dir / "test.sqlite", copy);
  EXPECT_FALSE(fs::exists(dir / "test.sqlite-wal") && fs::file_size(dir / "test.sqlite-wal") > 0);
  auto connection = Connection::open(copy);
  const auto names = connection->fetch_all("SELECT name FROM item ORDER BY id");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0]["name"].as_text(), "committed");
  // There is no queued row: its write was cancelled.
  EXPECT_EQ(names[1]["name"].as_text(), "running");
  test::run(io, db->close());  // a third time: nothing to do
}

TEST(SqlBuilders, InsertAndUpdateStatements) {
  const Columns columns{{"blob_hash", "ab"}, {"length", 5}};
  auto insert = insert_sql("blob", columns);
  EXPECT_EQ(insert.sql, "INSERT INTO blob (blob_hash, length) VALUES (?, ?)");
  EXPECT_EQ(insert.params, (Params{"ab", 5}));
  // The third argument adds OR IGNORE; setting the fourth as well gives OR REPLACE.
  EXPECT_EQ(insert_sql("blob", columns, true).sql, "INSERT OR IGNORE INTO blob (blob_hash, length) VALUES (?, ?)");
  EXPECT_EQ(insert_sql("blob", columns, true, true).sql, "INSERT OR REPLACE INTO blob (blob_hash, length) VALUES (?, ?)");
  auto update = update_sql("blob", columns, "rowid = ?", {7});
  EXPECT_EQ(update.sql, "UPDATE blob SET blob_hash = ?, length = ? WHERE rowid = ?");
  // Column values come first, then the WHERE parameters.
  EXPECT_EQ(update.params, (Params{"ab", 5, 7}));
  EXPECT_THROW(insert_sql("blob; DROP TABLE x", columns), error::ValueError);
  // Names with a semicolon or a space are refused with ValueError.
  EXPECT_THROW(insert_sql("blob", {{"a b", 1}}), error::ValueError);
}

class VersionedDatabase : public SQLiteMixin {
 public:
  VersionedDatabase(fs::path path, std::string version, bool upgrades = false)
      : SQLiteMixin(std::move(path)), version_(std::move(version)), upgrades_(upgrades) {}

 protected:
  std::optional<std::string> schema_version() const override { return version_; }
  std::vector<std::string> pragmas() const override { return {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON"}; }
  std::string create_tables_query() const override { return "CREATE TABLE IF NOT EXISTS thing (name text);"; }
  // Only a stored 1.0 with upgrades on is upgraded, by writing the new version. For any other case
  // it returns false, and the test shows that the database then starts empty.
  bool upgrade(Connection& connection, const std::string& stored) override {
    if (!upgrades_ || stored != "1.0") return false;
    connection.execute("UPDATE version SET version = ?", {version_});
    return true;
  }

 private:
  std::string version_;
  bool upgrades_;
};

TEST(SQLiteMixin, OtherVersionsAreEmptiedUnlessAnUpgradeApplies) {
  asio::io_context io;
  test::TempDir dir{"vorn_db"};
  const auto path = dir / "versioned.sqlite";
  // Each call opens the database at a version and returns the row count found on opening. It then
  // adds one row, checks that WAL mode and the stored version hold, and closes.
  auto rows = [&](const std::string& version, bool upgrades = false) {
    VersionedDatabase database(path, version, upgrades);
    test::run(io, database.open());
    auto journal = test::run(io, database.db()->execute_fetchone("PRAGMA journal_mode"));
    EXPECT_EQ((*journal)[0].as_text(), "wal");
    auto count = test::run(io, database.db()->execute_fetchone("SELECT count(*) FROM thing", {}, true));
    test::run(io, database.db()->execute("INSERT INTO thing VALUES ('x')"));
    auto stored = test::run(io, database.db()->execute_fetchone("SELECT version FROM version"));
    EXPECT_EQ((*stored)[0].as_text(), version);
    test::run(io, database.close());
    return (*count)[0].as_int();
  };
  // Each open adds a row, so a kept database shows one more than the time before.
  EXPECT_EQ(rows("1.0"), 0);
  EXPECT_EQ(rows("1.0"), 1);        // same version: kept
  EXPECT_EQ(rows("1.1", true), 2);  // upgraded in place
  EXPECT_EQ(rows("2.0"), 0);        // another version: emptied
}

}  // namespace
}  // namespace vorn::db
