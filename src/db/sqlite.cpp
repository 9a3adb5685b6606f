/*
 * Wraps SQLite's C API in connections that cache one prepared statement per SQL text, convert
 * Value objects to and from SQLite's storage classes, and turn failing result codes into
 * SqliteError. Every execute and fetch follows the same path: prepare (or reuse), bind, step until
 * done, then reset, so a cached statement starts clean on its next use. Rows from one statement
 * share its column-name list through a shared pointer, so the names are copied once per statement
 * rather than once per row. Transaction issues BEGIN on construction and ROLLBACK in its
 * destructor unless commit() ran.
 */
#include "db/sqlite.h"

#include <limits>

#include <sqlite3.h>

namespace vorn::db {

namespace {

// Prefers the connection's extended code and message, which are more specific than the bare return
// code; with no handle it falls back to SQLite's generic text for `code`.
[[noreturn]] void throw_sqlite(sqlite3* db, int code) {
  const int extended = db ? sqlite3_extended_errcode(db) : code;
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw SqliteError(extended, message ? message : sqlite3_errstr(code));
}

// A cast alone would wrap values above INT64_MAX to negatives (2^63 would become -2^63), so they
// are rejected; 2^63-1 passes unchanged.
std::int64_t checked_int64(unsigned long long value) {
  if (value > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
    throw error::ValueError("integer does not fit in 64 signed bits");
  return static_cast<std::int64_t>(value);
}

}  // namespace

// Only these two unsigned widths can exceed int64, so only they go through the range check;
// narrower integers convert inline in the header.
Value::Value(unsigned long value) : value_(checked_int64(value)) {}
Value::Value(unsigned long long value) : value_(checked_int64(value)) {}

std::int64_t Value::as_int() const {
  if (const auto* v = std::get_if<std::int64_t>(&value_)) return *v;
  throw error::ValueError("database value is not an integer");
}

// An integer converts, so a stored 3 reads as 3.0; text, bytes and null still throw.
double Value::as_real() const {
  if (const auto* v = std::get_if<double>(&value_)) return *v;
  if (const auto* v = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*v);
  throw error::ValueError("database value is not a number");
}

const std::string& Value::as_text() const {
  if (const auto* v = std::get_if<std::string>(&value_)) return *v;
  throw error::ValueError("database value is not text");
}

const Blob& Value::as_blob() const {
  if (const auto* v = std::get_if<Blob>(&value_)) return *v;
  throw error::ValueError("database value is not bytes");
}

// Null gives nullopt; any other non-integer still throws through as_int.
std::optional<std::int64_t> Value::as_optional_int() const {
  if (is_null()) return std::nullopt;
  return as_int();
}

std::optional<std::string> Value::as_optional_text() const {
  if (is_null()) return std::nullopt;
  return as_text();
}

// A linear scan; when a statement returns two columns with the same name, the first one is
// returned.
const Value& Row::operator[](std::string_view column) const {
  for (std::size_t i = 0; i < columns_->size(); ++i) {
    if ((*columns_)[i] == column) return values_[i];
  }
  throw error::KeyError(std::string(column));
}

// Only the primary code is compared, so every extended constraint code (unique, foreign key, not
// null) maps to IntegrityError.
std::string_view SqliteError::name() const noexcept { return is_constraint() ? "IntegrityError" : "OperationalError"; }
bool SqliteError::is_constraint() const noexcept { return primary_code() == SQLITE_CONSTRAINT; }

// A prepared statement, reset before every use.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    const char* tail = nullptr;
    // The persistent flag tells SQLite the statement will be kept, which fits the per-connection
    // cache.
    const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt_, &tail);
    if (rc != SQLITE_OK) throw_sqlite(db, rc);
    if (!stmt_) throw SqliteError(SQLITE_MISUSE, "empty statement");
    // The tail is text SQLite left unparsed; trailing whitespace and semicolons are allowed, but
    // anything else would be a second statement that never runs. The statement is finalized by
    // hand because a throwing constructor never runs the destructor.
    if (tail && *tail && std::string_view(tail).find_first_not_of(" \t\r\n;") != std::string_view::npos) {
      sqlite3_finalize(stmt_);
      throw SqliteError(SQLITE_MISUSE, "only one statement at a time");
    }
    // Column names are read once, at prepare time, and shared by every Row the statement produces.
    const int count = sqlite3_column_count(stmt_);
    auto columns = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < count; ++i) columns->emplace_back(sqlite3_column_name(stmt_, i));
    columns_ = std::move(columns);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Reset and clear first so a statement left mid-step or bound by an earlier call starts fresh;
  // the count must match exactly, so "?, ?" with three values throws SQLITE_RANGE.
  void bind(const Params& params) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt_))
      throw SqliteError(SQLITE_RANGE, "Incorrect number of bindings supplied. The current statement uses " +
                                          std::to_string(sqlite3_bind_parameter_count(stmt_)) + ", and there are " +
                                          std::to_string(params.size()) + " supplied.");
    for (std::size_t i = 0; i < params.size(); ++i) bind_one(static_cast<int>(i) + 1, params[i]);
  }

  // Walks the statement's parameters rather than the given ones, so extra names are ignored and a
  // missing name throws; if a name is given twice, the later value wins.
  void bind(const NamedParams& params) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    std::unordered_map<std::string_view, const Value*> by_name;
    by_name.reserve(params.size());
    for (const auto& [name, value] : params) by_name[name] = &value;
    const int count = sqlite3_bind_parameter_count(stmt_);
    for (int index = 1; index <= count; ++index) {
      const char* marked = sqlite3_bind_parameter_name(stmt_, index);
      if (!marked) throw SqliteError(SQLITE_RANGE, "Binding " + std::to_string(index) + " has no name.");
      // Skipping the first character drops the ":" marker, since NamedParams holds bare names; a
      // plain "?" has no name and throws above.
      const auto found = by_name.find(std::string_view(marked + 1));
      if (found == by_name.end())
        throw SqliteError(SQLITE_RANGE, std::string("You did not supply a value for binding parameter ") + marked + ".");
      bind_one(index, *found->second);
    }
  }

  void bind_one(int index, const Value& value) {
    const int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(stmt_, index);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt_, index, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt_, index, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // SQLITE_TRANSIENT makes SQLite copy the text or bytes, so the Value need not outlive
            // the bind.
            return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            return sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
          }
        },
        value.variant());
    if (rc != SQLITE_OK) throw_sqlite(db_, rc);
  }

  // Steps once: true with a row ready, false when done.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The reset before throwing keeps the cached statement from being left in an error state for
    // its next user.
    sqlite3_reset(stmt_);
    throw_sqlite(db_, rc);
  }

  Row row() const {
    std::vector<Value> values;
    values.reserve(columns_->size());
    for (int i = 0; i < static_cast<int>(columns_->size()); ++i) {
      // Each column is mapped by its storage class in this row; NULL and any other type become an
      // empty Value.
      switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER:
          values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
          break;
        case SQLITE_FLOAT:
          values.emplace_back(sqlite3_column_double(stmt_, i));
          break;
        case SQLITE_TEXT: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
          // The length comes from sqlite3_column_bytes rather than a terminator, so text holding
          // NUL bytes is kept whole.
          values.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))));
          break;
        }
        case SQLITE_BLOB: {
          const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
          const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
          values.emplace_back(Blob{std::vector<std::uint8_t>(data, data + size)});
          break;
        }
        default:
          values.emplace_back();
      }
    }
    return Row(columns_, std::move(values));
  }

  void reset() { sqlite3_reset(stmt_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<const std::vector<std::string>> columns_;
};

Connection::Connection(sqlite3* db) : db_(db) {}

std::unique_ptr<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's per-connection locking, so each connection may be used by only one
  // thread at a time.
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite may return a handle even when opening fails; its message and code are copied before the
  // handle is closed.
  if (rc != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int extended = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close(db);
    throw SqliteError(extended, "unable to open database file '" + path.string() + "': " + message);
  }
  // Extended codes such as SQLITE_CONSTRAINT_UNIQUE reach SqliteError, whose primary_code() masks
  // them down to the low byte.
  sqlite3_extended_result_codes(db, 1);
  auto connection = std::unique_ptr<Connection>(new Connection(db));
  connection->busy_timeout(5000);
  return connection;
}

Connection::~Connection() {
  statements_.clear();  // finalized before the close, which would otherwise fail as busy
  sqlite3_close(db_);
}

void Connection::busy_timeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

// The cache is keyed by exact SQL text; a new statement is prepared before any eviction, so a
// prepare error throws and leaves the cache as it was.
Statement& Connection::prepare(std::string_view sql) {
  auto found = statements_.find(std::string(sql));
  if (found != statements_.end()) return *found->second;
  auto statement = std::make_unique<Statement>(db_, sql);
  // Statements built from id lists vary in length; keep the cache from growing without end.
  if (statements_.size() >= 512) statements_.clear();
  return *statements_.emplace(std::string(sql), std::move(statement)).first->second;
}

// Rows are stepped through and discarded; the final reset ends the statement so it holds no read
// state.
void Connection::execute(std::string_view sql, const Params& params) {
  auto& statement = prepare(sql);
  statement.bind(params);
  while (statement.step()) {
  }
  statement.reset();
}

// One prepared statement serves every parameter list, and each bind resets it; if a later list
// fails, earlier lists stay applied unless the caller wraps the call in a Transaction.
void Connection::execute_many(std::string_view sql, const std::vector<Params>& param_lists) {
  auto& statement = prepare(sql);
  for (const auto& params : param_lists) {
    statement.bind(params);
    while (statement.step()) {
    }
  }
  statement.reset();
}

// sqlite3_exec runs every statement in the script; its error message is allocated by SQLite, so it
// is copied before sqlite3_free releases it.
void Connection::execute_script(const std::string& script) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    const std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw SqliteError(sqlite3_extended_errcode(db_), text);
  }
}

namespace {

// Every row, or the first, of a statement bound with positional or named parameters.
template <typename P>
std::vector<Row> all_rows(Statement& statement, const P& params) {
  statement.bind(params);
  std::vector<Row> rows;
  while (statement.step()) rows.push_back(statement.row());
  statement.reset();
  return rows;
}

template <typename P>
std::optional<Row> first_row(Statement& statement, const P& params) {
  statement.bind(params);
  std::optional<Row> row;
  // Only one step is taken; the reset that follows discards any remaining rows.
  if (statement.step()) row.emplace(statement.row());
  statement.reset();
  return row;
}

}  // namespace

std::vector<Row> Connection::fetch_all(std::string_view sql, const Params& params) {
  return all_rows(prepare(sql), params);
}

std::optional<Row> Connection::fetch_one(std::string_view sql, const Params& params) {
  return first_row(prepare(sql), params);
}

void Connection::execute_named(std::string_view sql, const NamedParams& params) {
  auto& statement = prepare(sql);
  statement.bind(params);
  while (statement.step()) {
  }
  statement.reset();
}

std::vector<Row> Connection::fetch_all_named(std::string_view sql, const NamedParams& params) {
  return all_rows(prepare(sql), params);
}

std::optional<Row> Connection::fetch_one_named(std::string_view sql, const NamedParams& params) {
  return first_row(prepare(sql), params);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
// Autocommit is off exactly while a BEGIN is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Transaction::Transaction(Connection& connection) : connection_(connection) { connection_.execute("BEGIN"); }

Transaction::~Transaction() {
  // SQLite rolls back on its own after some errors, and ROLLBACK with no open transaction would
  // itself fail, so the state is checked first; the try block keeps a destructor from throwing.
  if (!done_ && connection_.in_transaction()) {
    try {
      connection_.execute("ROLLBACK");
    } catch (...) {
      // The connection reports the original failure; a failed rollback leaves SQLite's own.
    }
  }
}

// done_ is set only after COMMIT succeeds, so a failed commit still leads to a rollback in the
// destructor.
void Transaction::commit() {
  connection_.execute("COMMIT");
  done_ = true;
}

}  // namespace vorn::db
