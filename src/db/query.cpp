/*
 * Turns a list of key/value constraints into an SQL WHERE clause with named parameters; query()
 * adds GROUP BY, ORDER BY, LIMIT and OFFSET around it. Column and parameter names are checked
 * character by character, values reach SQLite only as bound parameters, and statement text enters
 * only through the Sql type. A key's suffix picks the operator, and a '#' tag tells repeated
 * columns apart. Keys ending in __any, __or and __and recurse into nested Constraints with
 * prefixed parameter names.
 */
#include "db/query.h"

#include <array>

#include "error/errors.h"

namespace vorn::db {

namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_word(std::string_view text) {
  // Empty text or a leading digit is not a word, so 1abc is refused.
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
  for (char c : text)
    if (!is_word_char(c)) return false;
  return true;
}

bool is_column(std::string_view name) {
  // Allows at most one dot, as in table.column: a.b.c fails because b.c is not a word.
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return is_word(name);
  return is_word(name.substr(0, dot)) && is_word(name.substr(dot + 1));
}

// Parameter names end up in the statement text after ":", so they hold word characters only
// ("$" allowed, as SQLite does in names).
bool is_param_name(std::string_view name) {
  // Unlike is_word, a leading digit passes.
  if (name.empty()) return false;
  for (char c : name)
    if (!is_word_char(c) && c != '$') return false;
  return true;
}

void put(NamedParams& params, std::string name, Value value) {
  // A name already bound keeps its place and takes the new value; otherwise the name is appended.
  for (auto& [existing, bound] : params) {
    if (existing == name) {
      bound = std::move(value);
      return;
    }
  }
  params.emplace_back(std::move(name), std::move(value));
}

enum class Op { eq, ne, is_null, is_not_null, lt, lte, gt, gte, like, not_like, in, not_in, any, or_, and_ };

struct Suffix {
  std::string_view text;
  Op op;
};

// Checked in this order; each key carries at most one.
constexpr std::array<Suffix, 14> SUFFIXES{{
    {"__not", Op::ne},
    {"__is_null", Op::is_null},
    {"__is_not_null", Op::is_not_null},
    {"__lt", Op::lt},
    {"__lte", Op::lte},
    {"__gt", Op::gt},
    {"__gte", Op::gte},
    {"__like", Op::like},
    {"__not_like", Op::not_like},
    {"__in", Op::in},
    {"__not_in", Op::not_in},
    {"__any", Op::any},
    {"__or", Op::or_},
    {"__and", Op::and_},
}};

std::string_view operator_text(Op op) {
  switch (op) {
    case Op::eq: return "=";
    case Op::ne: return "!=";
    case Op::lt: return "<";
    case Op::lte: return "<=";
    case Op::gt: return ">";
    case Op::gte: return ">=";
    case Op::like: return "LIKE";
    case Op::not_like: return "NOT LIKE";
    // Ops without infix text return empty; only the binary comparisons reach this.
    default: return "";
  }
}

// Python-like truth of an "__in" value: empty lists, empty SQL, null, 0 and "" are false.
bool truthy(const ConstraintValue& value) {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Value>) {
          return std::visit(
              [](const auto& x) -> bool {
                using X = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<X, std::monostate>) return false;
                else if constexpr (std::is_same_v<X, Blob>) return !x.bytes.empty();
                else if constexpr (std::is_same_v<X, std::string>) return !x.empty();
                else return x != 0;
              },
              v.variant());
        } else if constexpr (std::is_same_v<T, Constraints>) {
          return !v.empty();
        } else {
          return !v.empty();
        }
      },
      value.v);
}

const Value& single_value(const ConstraintValue& value, const std::string& column) {
  // Lists, groups and SQL are refused where a single comparison value is needed.
  if (const auto* scalar = std::get_if<Value>(&value.v)) return *scalar;
  throw error::ValueError(column + " requires a single value as constraint value.");
}

}  // namespace

Sql Sql::identifier(std::string_view name) {
  // Only checked names become statement text.
  if (!is_column(name)) throw error::ValueError("not an SQL column name: " + std::string(name));
  Sql sql;
  sql.text_ = std::string(name);
  return sql;
}

Sql Sql::param(std::string_view name) {
  if (!is_param_name(name)) throw error::ValueError("not an SQL parameter name: " + std::string(name));
  Sql sql;
  sql.text_ = ":" + std::string(name);
  return sql;
}

Sql Sql::join(const std::vector<Sql>& parts, const Sql& separator) {
  Sql sql;
  // The separator goes only between parts; no parts give empty SQL.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) sql += separator;
    sql += parts[i];
  }
  return sql;
}

Constraints::Constraints(std::initializer_list<Item> items) {
  // Goes through set, so a repeated key keeps its first position and takes its last value.
  for (const auto& [key, value] : items) set(key, value);
}

Constraints& Constraints::set(std::string key, ConstraintValue value) {
  for (auto& item : items_) {
    if (item.first == key) {
      item.second = std::move(value);
      return *this;
    }
  }
  items_.emplace_back(std::move(key), std::move(value));
  return *this;
}

bool Constraints::contains(std::string_view key) const { return find(key) != nullptr; }

const ConstraintValue* Constraints::find(std::string_view key) const {
  for (const auto& item : items_)
    if (item.first == key) return &item.second;
  return nullptr;
}

std::optional<ConstraintValue> Constraints::take(std::string_view key) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first == key) {
      auto value = std::move(it->second);
      // Removes the entry, so query() can pull out its clauses before the rest become conditions.
      items_.erase(it);
      return value;
    }
  }
  return std::nullopt;
}

std::pair<std::string, NamedParams> constraints_to_sql(const Constraints& constraints, std::string_view joiner,
                                                       std::string_view prefix) {
  std::vector<std::string> conditions;
  NamedParams params;
  for (const auto& [full_key, value] : constraints.items()) {
    std::string key = full_key;
    std::string tag = "0";
    // A tag after '#' makes parameter names differ: height#1 and height#2 bind :height1 and
    // :height2. Without a tag the tag is 0, and an empty tag is accepted.
    if (const auto hash = key.find('#'); hash != std::string::npos) {
      tag = key.substr(hash + 1);
      key.resize(hash);
      for (char c : tag)
        if (!is_word_char(c)) throw error::ValueError("not a constraint tag: " + tag);
    }
    // An empty key, as in #x, carries raw SQL; empty SQL adds no condition.
    if (key.empty()) {
      // A raw condition: only ever the code's own text.
      const auto* sql = std::get_if<Sql>(&value.v);
      if (!sql) throw error::ValueError("a raw condition must be SQL built by the code");
      if (!sql->empty()) conditions.push_back(sql->str());
      continue;
    }
    std::string column = key;
    // The parameter name is the key with its suffix still on and dots turned into underscores:
    // a.height__gt gives column a.height and parameter a_height__gt0.
    std::string name = key;
    for (char& c : name)
      if (c == '.') c = '_';
    // $$col compares column col under parameter $col0; a single-$ key only binds the $-prefixed
    // name and adds no condition.
    if (key.starts_with("$$")) {
      column.erase(0, 2);
      name.erase(0, 1);
    } else if (key.starts_with("$")) {
      if (!is_param_name(name.substr(1))) throw error::ValueError("not an SQL parameter name: " + key);
      put(params, name, single_value(value, key));
      continue;
    }
    Op op = Op::eq;
    // The first suffix that ends the key wins, and at least one character must come before it. So
    // x__not_like matches only __not_like, while a bare key __in is an equality test on a column
    // named __in.
    for (const auto& suffix : SUFFIXES) {
      if (column.size() > suffix.text.size() && column.ends_with(suffix.text)) {
        op = suffix.op;
        column.resize(column.size() - suffix.text.size());
        break;
      }
    }
    const std::string param = std::string(prefix) + name + tag;
    // Groups recurse with their own joiner, using this key's parameter name as a prefix: x__or
    // holding a=1 and b=2 gives (a = :x__or0_a0 OR b = :x__or0_b0). An empty group adds nothing,
    // and the group key itself is never checked as a column.
    if (op == Op::any || op == Op::or_ || op == Op::and_) {
      // Any name will do for a group; it only prefixes the group's parameter names.
      if (!is_param_name(name)) throw error::ValueError("not a constraint group name: " + key);
      const auto* group = std::get_if<Constraints>(&value.v);
      if (!group) throw error::ValueError(column + " requires a map of constraints as constraint value.");
      auto [where, values] = constraints_to_sql(*group, op == Op::and_ ? " AND " : " OR ", param + "_");
      if (!where.empty()) conditions.push_back("(" + where + ")");
      for (auto& [n, v] : values) put(params, std::move(n), std::move(v));
      continue;
    }
    if (!is_column(column)) throw error::ValueError("not an SQL column name: " + column);
    switch (op) {
      case Op::is_null:
        conditions.push_back(column + " IS NULL");
        continue;
      case Op::is_not_null:
        conditions.push_back(column + " IS NOT NULL");
        continue;
      case Op::in:
      case Op::not_in: {
        // A false value, such as an empty list, 0 or null, adds no condition.
        if (!truthy(value)) continue;
        const bool in = op == Op::in;
        if (const auto* list = std::get_if<ValueList>(&value.v)) {
          // One element becomes = or !=, and more elements get one parameter each: id__in with 4
          // and 7 gives id IN (:id__in0_0, :id__in0_1).
          if (list->size() == 1) {
            conditions.push_back(column + (in ? " = :" : " != :") + param);
            put(params, param, list->front());
          } else {
            std::string marks;
            for (std::size_t i = 0; i < list->size(); ++i) {
              const std::string element = param + "_" + std::to_string(i);
              if (i) marks += ", ";
              marks += ":" + element;
              put(params, element, (*list)[i]);
            }
            conditions.push_back(column + (in ? " IN (" : " NOT IN (") + marks + ")");
          }
        } else if (const auto* select = std::get_if<Sql>(&value.v)) {
          conditions.push_back(column + (in ? " IN (" : " NOT IN (") + select->str() + ")");
        } else {
          // Caller text is never a sub-select.
          throw error::ValueError(column + " requires a list, set or string as constraint value.");
        }
        continue;
      }
      default:
        conditions.push_back(column + " " + std::string(operator_text(op)) + " :" + param);
        put(params, param, single_value(value, column));
    }
  }
  std::string where;
  // Conditions are joined in key order.
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i) where += joiner;
    where += conditions[i];
  }
  return {std::move(where), std::move(params)};
}

Query query(const Sql& select, Constraints constraints) {
  // These keys are removed first, so they never become column conditions.
  const auto limit = constraints.take("limit");
  const auto offset = constraints.take("offset");
  const auto order_by = constraints.take("order_by");
  const auto group_by = constraints.take("group_by");
  // A non-empty accounts list becomes account__in and replaces any such key already set; an empty
  // or null one is dropped.
  if (auto accounts = constraints.take("accounts"); accounts && truthy(*accounts)) {
    if (!std::holds_alternative<ValueList>(accounts->v)) throw error::ValueError("accounts must be a list");
    constraints.set("account__in", std::move(*accounts));
  }
  auto [where, params] = constraints_to_sql(constraints);
  Query result{select.str(), std::move(params)};
  if (!where.empty()) result.sql += " WHERE " + where;
  if (group_by) {
    // GROUP BY and ORDER BY take only SQL built by the code, and an ORDER BY list is joined with
    // commas.
    const auto* sql = std::get_if<Sql>(&group_by->v);
    if (!sql) throw error::ValueError("group_by must be SQL built by the code");
    result.sql += " GROUP BY " + sql->str();
  }
  if (order_by && truthy(*order_by)) {
    if (const auto* sql = std::get_if<Sql>(&order_by->v)) {
      result.sql += " ORDER BY " + sql->str();
    } else if (const auto* list = std::get_if<SqlList>(&order_by->v)) {
      result.sql += " ORDER BY " + Sql::join(*list, Sql{", "}).str();
    } else {
      throw error::ValueError("order_by must be string or list");
    }
  }
  // A null limit or offset means none and binds nothing; any other non-integer is refused. An
  // integer is bound as :limit or :offset.
  const auto bind_count = [&](const std::optional<ConstraintValue>& value, const char* name) {
    const auto* scalar = value ? std::get_if<Value>(&value->v) : nullptr;
    if (scalar && scalar->is_null()) return false;
    if (!scalar || !scalar->is_int()) throw error::ValueError(std::string(name) + " must be an integer");
    put(result.params, name, *scalar);
    return true;
  };
  // LIMIT is appended before OFFSET, the order SQLite's grammar expects.
  if (limit && bind_count(limit, "limit")) result.sql += " LIMIT :limit";
  if (offset && bind_count(offset, "offset")) result.sql += " OFFSET :offset";
  return result;
}

}  // namespace vorn::db
