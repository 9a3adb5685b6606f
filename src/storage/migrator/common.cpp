// What the steps share: tolerant reading of stored values, table surgery, and moving a
// database file together with its -wal, -shm and -journal files.

#include <map>

#include "error/errors.h"
#include "storage/migrator/steps.h"
#include "storage/storage.h"
#include "utils/hex.h"

namespace vorn::storage::migrator::detail {

// A function-local static, so the logger is fetched once on first call and shared afterwards.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("vorn.storage.migrator");
  return instance;
}

// Does nothing without settings or without a hook. Any exception the hook throws reaches the
// caller wrapped in HookAbort, carrying the original exception.
void StepContext::hook(StepPoint point) const {
  if (!settings || !settings->step_hook) return;
  try {
    settings->step_hook(to_revision, point);
  } catch (...) {
    throw HookAbort{std::current_exception()};
  }
}

void fail(const std::string& message) { throw error::RuntimeError(message); }

// Turns any stored value into text. Text is kept as is, blob bytes are taken as raw characters,
// and integers and reals become decimal text, for example 1.5 gives "1.500000" through
// std::to_string. Null gives nullopt.
std::optional<std::string> text_of(const db::Value& value) {
  const auto& v = value.variant();
  if (const auto* text = std::get_if<std::string>(&v)) return *text;
  if (const auto* bytes = std::get_if<db::Blob>(&v)) return std::string(bytes->bytes.begin(), bytes->bytes.end());
  if (const auto* number = std::get_if<std::int64_t>(&v)) return std::to_string(*number);
  if (const auto* number = std::get_if<double>(&v)) return std::to_string(*number);
  return std::nullopt;
}

std::string text_or_empty(const db::Value& value) { return text_of(value).value_or(std::string()); }

// Gives nullopt both for null values and for text that hex_decode rejects, so callers cannot tell
// these two cases apart.
std::optional<std::string> unhex(const db::Value& value) {
  const auto text = text_of(value);
  if (!text) return std::nullopt;
  try {
    const auto bytes = utils::hex_decode(*text);
    return std::string(bytes.begin(), bytes.end());
  } catch (const error::Error&) {
    return std::nullopt;
  }
}

bool table_exists(db::Connection& c, const std::string& table) {
  return c.fetch_one("select 1 from sqlite_master where type = 'table' and name = ?", {table}).has_value();
}

// Returns column names in table order; a table that does not exist yields an empty list.
std::vector<std::string> columns_of(db::Connection& c, const std::string& table) {
  std::vector<std::string> columns;
  for (const auto& row : c.fetch_all("select name from pragma_table_info(?)", {table})) columns.push_back(text_or_empty(row[0]));
  return columns;
}

bool has_column(db::Connection& c, const std::string& table, const std::string& column) {
  for (const auto& name : columns_of(c, table)) {
    if (name == column) return true;
  }
  return false;
}

// Doubles each embedded double quote, for example a"b becomes "a""b", so any name can be spliced
// into SQL as an identifier.
std::string quoted(const std::string& identifier) {
  std::string out = "\"";
  for (char ch : identifier) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

// Fails with RuntimeError when the path is missing or is not a regular file, for example a
// directory, instead of handing that path to open.
std::unique_ptr<db::Connection> open_existing(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) fail("database file " + path.string() + " is missing");
  return db::Connection::open(path);
}

namespace {

// The creation script, one statement per table or index, keyed by name.
struct CurrentSchema {
  std::vector<std::string> tables;
  std::map<std::string, std::string> statements;
};

// Parsed once from CREATE_TABLES_QUERY by splitting on ';'. Only statements that start exactly
// with the lowercase "create table if not exists " or "create index if not exists " prefixes are
// kept; all others are ignored. Table names are kept in script order, while statements of tables
// and indexes share one map keyed by name.
const CurrentSchema& current_schema() {
  static const CurrentSchema schema = [] {
    CurrentSchema out;
    const std::string script = SQLiteStorage::CREATE_TABLES_QUERY;
    std::size_t from = 0;
    while (from < script.size()) {
      auto end = script.find(';', from);
      if (end == std::string::npos) end = script.size();
      auto statement = script.substr(from, end - from);
      from = end + 1;
      const auto start = statement.find_first_not_of(" \t\r\n");
      if (start == std::string::npos) continue;
      statement = statement.substr(start);
      for (const std::string prefix : {"create table if not exists ", "create index if not exists "}) {
        if (!statement.starts_with(prefix)) continue;
        // The name ends at the first space or '('. Example: "create table if not exists blob
        // (blob_hash ..." gives "blob".
        const auto name_end = statement.find_first_of(" (", prefix.size());
        const auto name = statement.substr(prefix.size(), name_end - prefix.size());
        if (prefix.starts_with("create table")) out.tables.push_back(name);
        out.statements[name] = statement;
      }
    }
    return out;
  }();
  return schema;
}

}  // namespace

std::string current_table_sql(const std::string& table) {
  const auto& statements = current_schema().statements;
  const auto found = statements.find(table);
  if (found == statements.end()) fail("no current definition of " + table);
  return found->second;
}

std::vector<std::string> current_tables() { return current_schema().tables; }

// Rebuilds a table in several steps. The table is renamed to table__migrating, recreated from
// create_sql, and refilled with rowid plus each column taken from the select_list expression at
// the same index. The old copy is then dropped. select_list must be at least as long as columns.
// Keeping rowid lets callers address rows by rowids read before the rebuild.
void rebuild_table(db::Connection& c, const std::string& table, const std::string& create_sql,
                   const std::vector<std::string>& columns, const std::vector<std::string>& select_list) {
  // Other tables' references to this one must keep naming it, not the renamed old copy.
  c.execute("pragma legacy_alter_table = on");
  const auto old_name = table + "__migrating";
  // A leftover copy from an earlier attempt is dropped first so the rename cannot collide with it.
  c.execute("drop table if exists " + quoted(old_name));
  c.execute("alter table " + quoted(table) + " rename to " + quoted(old_name));
  // Indexes move with the renamed table and keep their names. A same-named index in create_sql
  // would otherwise clash or be skipped and then vanish with the old copy. Rows with null sql are
  // automatic indexes, which cannot be dropped this way.
  for (const auto& row : c.fetch_all("select name from sqlite_master where type = 'index' and tbl_name = ? and sql is not null",
                                     {old_name}))
    c.execute("drop index " + quoted(text_or_empty(row[0])));
  c.execute_script(create_sql);
  std::string into = "rowid", from = "rowid";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    into += ", " + quoted(columns[i]);
    from += ", " + select_list[i];
  }
  c.execute("insert into " + quoted(table) + " (" + into + ") select " + from + " from " + quoted(old_name));
  c.execute("drop table " + quoted(old_name));
}

// The suffix is appended to the full file name, for example vornnet.sqlite becomes
// vornnet.sqlite-wal.
std::vector<fs::path> companions(const fs::path& database) {
  std::vector<fs::path> files;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    auto path = database;
    path += suffix;
    files.push_back(path);
  }
  return files;
}

// Returns an empty path when neither the database nor any companion exists. Otherwise it picks the
// first free name, where a name counts as taken if the file or any of its companions exists.
// Example: for revision 7 with rev_7_unmigrated_database.sqlite present, the next choice is
// rev_7_unmigrated_database_1.sqlite.
fs::path set_aside(const fs::path& database, int revision) {
  std::error_code ec;
  bool any = fs::exists(database, ec);
  for (const auto& companion : companions(database)) any = any || fs::exists(companion, ec);
  if (!any) return {};
  const auto folder = database.parent_path();
  const auto base = "rev_" + std::to_string(revision) + "_unmigrated_database";
  fs::path target;
  for (int count = 0;; ++count) {
    target = folder / (count == 0 ? base + ".sqlite" : base + "_" + std::to_string(count) + ".sqlite");
    bool taken = fs::exists(target, ec);
    for (const auto& companion : companions(target)) taken = taken || fs::exists(companion, ec);
    if (!taken) break;
  }
  // Companions first: a -wal left beside a fresh database would be replayed into it, while a
  // database left without its -wal is merely older.
  const auto from = companions(database);
  const auto to = companions(target);
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (fs::exists(from[i], ec)) fs::rename(from[i], to[i]);
  }
  if (fs::exists(database, ec)) fs::rename(database, target);
  return target;
}

// Companions go first, matching set_aside. fs::remove on a missing path returns false rather than
// throwing, so absent files are fine.
void remove_database(const fs::path& database) {
  for (const auto& companion : companions(database)) fs::remove(companion);
  fs::remove(database);
}

}  // namespace vorn::storage::migrator::detail
