#pragma once
// The migration steps and what they share. Internal to the migrator.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "storage/migrator/migrator.h"
#include "utils/log.h"

namespace vorn::storage::migrator::detail {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger();

struct StepContext {
  fs::path data_dir;
  const MigrationSettings* settings = nullptr;
  int to_revision = 0;
  std::int64_t now = 0;

  fs::path path(const char* name) const { return data_dir / name; }
  fs::path blob_dir() const { return data_dir / "blobfiles"; }
  // Calls the test hook; what it throws is marked so that migrate_db lets it through.
  void hook(StepPoint point) const;
};

// Thrown around whatever the test hook throws.
struct HookAbort {
  std::exception_ptr error;
};

// A step that cannot go on (a missing database, a table of an unknown shape).
[[noreturn]] void fail(const std::string& message);

// Text of a stored value whatever its storage class: bytes as they are, numbers in decimal;
// nullopt for null. Stored text is taken byte for byte, valid UTF-8 or not.
std::optional<std::string> text_of(const db::Value& value);
std::string text_or_empty(const db::Value& value);
// A value's bytes decoded from hex, nullopt when they are not hex.
std::optional<std::string> unhex(const db::Value& value);

bool table_exists(db::Connection& c, const std::string& table);
std::vector<std::string> columns_of(db::Connection& c, const std::string& table);
bool has_column(db::Connection& c, const std::string& table, const std::string& column);
std::string quoted(const std::string& identifier);

// Opens an existing database file; never creates one.
std::unique_ptr<db::Connection> open_existing(const fs::path& path);

// The current schema's statement for one table (from the daemon database's creation script).
std::string current_table_sql(const std::string& table);
// The current schema's table names, in creation order.
std::vector<std::string> current_tables();

// Renames the table aside, creates it anew with `create_sql`, copies every row (row ids kept)
// with `select_list` computed over the old table, and drops the old one. `columns` are the
// new table's columns filled by `select_list`, in that order.
void rebuild_table(db::Connection& c, const std::string& table, const std::string& create_sql,
                   const std::vector<std::string>& columns, const std::vector<std::string>& select_list);

// Files of one database: the file and its -wal, -shm and -journal companions.
std::vector<fs::path> companions(const fs::path& database);
// Moves a database with its companions to a free name rev_{revision}_unmigrated_database[_{n}]
// .sqlite in its folder; returns the new main file's path (moved or not).
fs::path set_aside(const fs::path& database, int revision);
// Deletes a database file with its companions (a half-built temporary copy).
void remove_database(const fs::path& database);

void migrate_1_to_2(const StepContext& context);
void migrate_2_to_3(const StepContext& context);
void migrate_3_to_4(const StepContext& context);
void migrate_4_to_5(const StepContext& context);
void migrate_5_to_6(const StepContext& context);
void migrate_6_to_7(const StepContext& context);
void migrate_7_to_8(const StepContext& context);
void migrate_8_to_9(const StepContext& context);
void migrate_9_to_10(const StepContext& context);
void migrate_10_to_11(const StepContext& context);
void migrate_11_to_12(const StepContext& context);
void migrate_12_to_13(const StepContext& context);
void migrate_13_to_14(const StepContext& context);
void migrate_14_to_15(const StepContext& context);

}  // namespace vorn::storage::migrator::detail
