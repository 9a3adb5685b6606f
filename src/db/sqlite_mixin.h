#pragma once
// The base of a database file: opens it through the access layer, checks a stored schema
// version (emptying a file of another version unless an upgrade is declared), creates the
// tables, and builds insert and update statements from column maps.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/aio_sqlite.h"

namespace vorn::db {

// Columns and their values, in statement order. Column and table names are the code's own,
// never outside text: they are checked to be plain identifiers.
using Columns = std::vector<std::pair<std::string, Value>>;

struct SqlWithParams {
  std::string sql;
  Params params;
};

SqlWithParams insert_sql(std::string_view table, const Columns& values, bool ignore_duplicate = false,
                         bool replace = false);
SqlWithParams update_sql(std::string_view table, const Columns& values, std::string_view where,
                         const Params& where_params);

class SQLiteMixin {
 public:
  explicit SQLiteMixin(std::filesystem::path path) : path_(std::move(path)) {}
  virtual ~SQLiteMixin() = default;
  SQLiteMixin(const SQLiteMixin&) = delete;
  SQLiteMixin& operator=(const SQLiteMixin&) = delete;

  Awaitable<void> open();
  Awaitable<void> close();

  const std::filesystem::path& path() const noexcept { return path_; }
  // Null until opened.
  AIOSQLite* db() const noexcept { return db_.get(); }

 protected:
  // A stored version to check at open; none for databases migrated by other means.
  virtual std::optional<std::string> schema_version() const { return std::nullopt; }
  // Pragmas SQLite ignores inside a transaction, run before the tables are created.
  virtual std::vector<std::string> pragmas() const { return {}; }
  // Pragmas for the writer once the tables exist (the version check above needs foreign
  // keys on; a database that does not enforce them turns them off here).
  virtual std::vector<std::string> pragmas_after_open() const { return {}; }
  // Every table and index, each "if not exists".
  virtual std::string create_tables_query() const = 0;
  // Upgrades a file of an older version in place; false when no upgrade applies (the file is
  // then emptied and recreated). Runs inside the opening transaction.
  virtual bool upgrade(Connection& connection, const std::string& stored_version) { return false; }

  AIOSQLite& database() const;

 private:
  std::filesystem::path path_;
  std::shared_ptr<AIOSQLite> db_;
};

}  // namespace vorn::db
