#pragma once
// A thin RAII layer over SQLite's C API: connections, statements prepared once per connection,
// values bound by their own type (null, integer, real, text, bytes), rows readable by column
// name, and typed errors that keep SQLite's extended result codes. A connection belongs to one
// thread at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "error/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vorn::db {

// Bytes, kept apart from text: SQLite stores them as BLOB.
struct Blob {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

class Value {
 public:
  using Variant = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(bool value) : value_(std::int64_t{value ? 1 : 0}) {}
  Value(int value) : value_(std::int64_t{value}) {}
  Value(unsigned value) : value_(std::int64_t{value}) {}
  Value(long value) : value_(std::int64_t{value}) {}
  Value(long long value) : value_(static_cast<std::int64_t>(value)) {}
  Value(unsigned long value);  // throws when above the int64 range
  Value(unsigned long long value);
  Value(double value) : value_(value) {}
  Value(std::string value) : value_(std::move(value)) {}
  Value(std::string_view value) : value_(std::string(value)) {}
  Value(const char* value) : value_(std::string(value)) {}
  Value(Blob value) : value_(std::move(value)) {}
  template <typename T>
  Value(const std::optional<T>& value) {
    if (value) *this = Value(*value);
  }

  bool is_null() const noexcept { return std::holds_alternative<std::monostate>(value_); }
  bool is_int() const noexcept { return std::holds_alternative<std::int64_t>(value_); }
  bool is_real() const noexcept { return std::holds_alternative<double>(value_); }
  bool is_text() const noexcept { return std::holds_alternative<std::string>(value_); }
  bool is_blob() const noexcept { return std::holds_alternative<Blob>(value_); }

  // Each throws error::ValueError when the value is of another kind (an integer reads as a
  // real too).
  std::int64_t as_int() const;
  double as_real() const;
  const std::string& as_text() const;
  const Blob& as_blob() const;
  std::optional<std::int64_t> as_optional_int() const;
  std::optional<std::string> as_optional_text() const;

  const Variant& variant() const noexcept { return value_; }
  bool operator==(const Value&) const = default;

 private:
  Variant value_;
};

using Params = std::vector<Value>;
// Parameters by name, without the ":" that marks them in the statement.
using NamedParams = std::vector<std::pair<std::string, Value>>;

// One result row; columns by position or by name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const noexcept { return values_.size(); }
  const Value& operator[](std::size_t index) const { return values_.at(index); }
  // error::KeyError for a column the statement did not return.
  const Value& operator[](std::string_view column) const;
  const std::vector<std::string>& columns() const noexcept { return *columns_; }
  const std::vector<Value>& values() const noexcept { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

// A failure reported by SQLite. Its name follows the kind of failure, as API clients see it:
// "IntegrityError" for constraint violations, "OperationalError" for the rest.
class SqliteError : public virtual error::Error {
 public:
  SqliteError(int extended_code, std::string message) : Error(std::move(message)), extended_code_(extended_code) {}
  std::string_view name() const noexcept override;
  int extended_code() const noexcept { return extended_code_; }
  int primary_code() const noexcept { return extended_code_ & 0xff; }
  bool is_constraint() const noexcept;

 private:
  int extended_code_;
};

class Statement;

class Connection {
 public:
  // Opens (creating) the file; each connection is used by one thread at a time.
  static std::unique_ptr<Connection> open(const std::filesystem::path& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits this long for another connection's lock before failing with "database is locked".
  void busy_timeout(int milliseconds);

  // Runs one statement to completion, ignoring rows.
  void execute(std::string_view sql, const Params& params = {});
  void execute_many(std::string_view sql, const std::vector<Params>& param_lists);
  // Several statements, no parameters (creation scripts).
  void execute_script(const std::string& script);
  std::vector<Row> fetch_all(std::string_view sql, const Params& params = {});
  std::optional<Row> fetch_one(std::string_view sql, const Params& params = {});
  // The same with ":name" parameters; every name the statement uses must be given (extra
  // ones are ignored).
  void execute_named(std::string_view sql, const NamedParams& params);
  std::vector<Row> fetch_all_named(std::string_view sql, const NamedParams& params);
  std::optional<Row> fetch_one_named(std::string_view sql, const NamedParams& params);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  bool in_transaction() const;
  sqlite3* handle() const noexcept { return db_; }

 private:
  explicit Connection(sqlite3* db);
  Statement& prepare(std::string_view sql);

  sqlite3* db_;
  // Statements prepared once per connection; the code's SQL texts are a small fixed set.
  std::unordered_map<std::string, std::unique_ptr<Statement>> statements_;
};

// Begins on construction; rolls back unless commit() was called.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& connection_;
  bool done_ = false;
};

}  // namespace vorn::db
