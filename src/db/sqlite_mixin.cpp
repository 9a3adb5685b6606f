#include "db/sqlite_mixin.h"

#include "utils/log.h"

namespace vorn::db {

namespace {

const auto& logger() {
  static const auto instance = log::get("vorn.db");
  return instance;
}

// Letters, digits and underscore, not starting with a digit: "txo_1" passes, while "1txo" and
// "txo.address" throw.
const std::string& identifier(const std::string& name) {
  const bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
                  name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
                      std::string::npos;
  if (!ok) throw error::ValueError("not an SQL identifier: " + name);
  return name;
}

}  // namespace

SqlWithParams insert_sql(std::string_view table, const Columns& values, bool ignore_duplicate, bool replace) {
  // replace wins over ignore_duplicate. With table "tx" and columns txid and height, the result is
  // "INSERT INTO tx (txid, height) VALUES (?, ?)".
  std::string sql = replace ? "INSERT OR REPLACE INTO " : ignore_duplicate ? "INSERT OR IGNORE INTO " : "INSERT INTO ";
  sql += identifier(std::string(table));
  std::string columns, marks;
  Params params;
  for (const auto& [column, value] : values) {
    if (!columns.empty()) {
      columns += ", ";
      marks += ", ";
    }
    columns += identifier(column);
    marks += "?";
    params.push_back(value);
  }
  sql += " (" + columns + ") VALUES (" + marks + ")";
  return {std::move(sql), std::move(params)};
}

SqlWithParams update_sql(std::string_view table, const Columns& values, std::string_view where,
                         const Params& where_params) {
  std::string sql = "UPDATE " + identifier(std::string(table)) + " SET ";
  Params params;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) sql += ", ";
    sql += identifier(values[i].first) + " = ?";
    params.push_back(values[i].second);
  }
  sql += " WHERE ";
  sql += where;
  // SET values come first and where_params after them, matching the order of the "?" marks in the
  // text.
  params.insert(params.end(), where_params.begin(), where_params.end());
  return {std::move(sql), std::move(params)};
}

AIOSQLite& SQLiteMixin::database() const {
  if (!db_) throw error::RuntimeError("database is not open");
  return *db_;
}

Awaitable<void> SQLiteMixin::open() {
  VLOG_INFO(logger(), "connecting to database: {}", path_.string());
  db_ = co_await AIOSQLite::connect(path_);
  const auto pragma_list = pragmas();
  if (!pragma_list.empty()) {
    AIOSQLite::WriteFunction apply = [pragma_list](Connection& connection) {
      for (const auto& pragma : pragma_list) connection.execute_script(pragma);
    };
    co_await db_->run_outside_transaction(std::move(apply));
  }
  if (const auto version = schema_version()) {
    bool emptied = false;
    // emptied lives in the coroutine frame, which stays alive across the co_await, so the lambda
    // can set it by reference.
    AIOSQLite::WriteFunction check = [this, version = *version, &emptied](Connection& connection) {
      const auto tables = connection.fetch_all("SELECT name FROM sqlite_master WHERE type = 'table'");
      // A database with no tables needs no check; it goes straight to stamping.
      if (tables.empty()) return;
      bool has_version = false;
      for (const auto& row : tables) has_version |= row[0].as_text() == "version";
      if (has_version) {
        const auto stored = connection.fetch_one("SELECT version FROM version");
        if (stored && !stored->values()[0].is_null()) {
          // A stored version that is not text compares as an empty string, so it goes to
          // upgrade().
          const auto stored_version = stored->values()[0].is_text() ? stored->values()[0].as_text() : std::string();
          if (stored_version == version) return;
          if (upgrade(connection, stored_version)) return;
        }
      }
      // Foreign keys are disabled for this function, so the order in which tables are dropped does
      // not matter.
      for (const auto& row : tables) {
        const auto& name = row[0].as_text();
        if (name.starts_with("sqlite_")) continue;
        connection.execute("DROP TABLE IF EXISTS \"" + name + "\"");
      }
      emptied = true;
    };
    co_await db_->run_with_foreign_keys_disabled(std::move(check));
    // The checkpoint and VACUUM return the dropped tables' pages to the file system; VACUUM cannot
    // run inside a transaction.
    if (emptied) {
      AIOSQLite::WriteFunction compact = [](Connection& connection) {
        connection.execute("PRAGMA wal_checkpoint(FULL)");
        connection.execute("VACUUM");
      };
      co_await db_->run_outside_transaction(std::move(compact));
    }
    AIOSQLite::WriteFunction stamp = [version = *version](Connection& connection) {
      connection.execute("CREATE TABLE IF NOT EXISTS version (version text)");
      // Inserts only into an empty version table, so a row that is already stored is left
      // unchanged.
      if (!connection.fetch_one("SELECT version FROM version")) connection.execute("INSERT INTO version VALUES (?)", {version});
    };
    co_await db_->run(std::move(stamp));
  }
  // Runs after the version step, so tables dropped above are created again.
  co_await db_->executescript(create_tables_query());
  const auto after = pragmas_after_open();
  if (!after.empty()) {
    AIOSQLite::WriteFunction apply = [after](Connection& connection) {
      for (const auto& pragma : after) connection.execute_script(pragma);
    };
    co_await db_->run_outside_transaction(std::move(apply));
  }
}

Awaitable<void> SQLiteMixin::close() {
  if (db_) co_await db_->close();
}

}  // namespace vorn::db
