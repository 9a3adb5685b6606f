#pragma once
// Select statements from constraint maps: each key names a column (optionally qualified,
// "txo.address") with at most one operator suffix ("__in", "__gt", "__or", ...), and each
// value is bound as a named parameter. SQL fragments (sub-selects, raw conditions, ORDER BY,
// GROUP BY) travel only as `Sql`, which code builds from literals, checked identifiers and
// parameter names: a caller's text can only ever be a bound value.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "db/sqlite.h"

namespace vorn::db {

// A compile-time string literal; nothing else converts to it.
struct SqlLiteral {
  template <std::size_t N>
  consteval SqlLiteral(const char (&literal)[N]) : text(literal, N - 1) {}
  std::string_view text;
};

// SQL text written by the code itself.
class Sql {
 public:
  Sql() = default;
  Sql(SqlLiteral literal) : text_(literal.text) {}

  // A plain or table-qualified column name; error::ValueError otherwise.
  static Sql identifier(std::string_view name);
  // ":name" for a parameter name of identifier characters (a leading "$" allowed).
  static Sql param(std::string_view name);
  static Sql join(const std::vector<Sql>& parts, const Sql& separator);

  const std::string& str() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }
  Sql& operator+=(const Sql& other) {
    text_ += other.text_;
    return *this;
  }
  friend Sql operator+(Sql left, const Sql& right) { return left += right; }
  bool operator==(const Sql&) const = default;

 private:
  std::string text_;
};

using ValueList = std::vector<Value>;
using SqlList = std::vector<Sql>;
struct ConstraintValue;

// An ordered map: conditions appear in the statement in the order they were set.
class Constraints {
 public:
  using Item = std::pair<std::string, ConstraintValue>;
  Constraints() = default;
  Constraints(std::initializer_list<Item> items);

  // Replaces the value of a key already present, in its place.
  Constraints& set(std::string key, ConstraintValue value);
  bool contains(std::string_view key) const;
  const ConstraintValue* find(std::string_view key) const;
  // The value, removed; nullopt when absent.
  std::optional<ConstraintValue> take(std::string_view key);
  bool empty() const noexcept { return items_.empty(); }
  const std::vector<Item>& items() const noexcept { return items_; }

 private:
  std::vector<Item> items_;
};

// A map value: a bound value, a list of them, code-built SQL (or a list of it, for
// ORDER BY), or a nested map (for "__or", "__and", "__any").
struct ConstraintValue {
  using Variant = std::variant<Value, ValueList, Sql, SqlList, Constraints>;
  ConstraintValue() = default;
  template <typename T>
    requires std::is_constructible_v<Value, T>
  ConstraintValue(T&& value) : v(Value(std::forward<T>(value))) {}
  ConstraintValue(ValueList list) : v(std::move(list)) {}
  ConstraintValue(const std::vector<std::string>& list) : v(ValueList(list.begin(), list.end())) {}
  ConstraintValue(Sql sql) : v(std::move(sql)) {}
  ConstraintValue(SqlList list) : v(std::move(list)) {}
  ConstraintValue(Constraints map) : v(std::move(map)) {}
  Variant v;
};

struct Query {
  std::string sql;
  NamedParams params;
};

// The WHERE text of a map (conditions joined with `joiner`, " AND " or " OR ") and its
// parameters, each name prefixed with `prefix`. Fails with error::ValueError on an unknown
// shape: an "__in" value that is neither a list nor Sql ("<column> requires a list, set or
// string as constraint value."), a key that is no identifier.
std::pair<std::string, NamedParams> constraints_to_sql(const Constraints& constraints,
                                                       std::string_view joiner = " AND ",
                                                       std::string_view prefix = "");

// select + WHERE + GROUP BY + ORDER BY + LIMIT + OFFSET, each when present. The map's
// "limit", "offset" (integers, bound), "order_by" (Sql or a list of it; else "order_by must
// be string or list"), "group_by" (Sql) and "accounts" (account ids, as "account__in") are
// taken out of the conditions.
Query query(const Sql& select, Constraints constraints);

}  // namespace vorn::db
