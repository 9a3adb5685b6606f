/*
 * Tests the query builder, which turns constraint keys into SQL appended to a base select, plus a
 * map of named parameters. The first test pins the exact text and bindings for each key form in
 * its table. The second pins the ValueError messages for shapes the builder refuses. The third
 * runs generated statements on a real SQLite file to show that hostile values are bound or refused
 * and the table is left intact. The last checks that named binding fails when a placeholder has no
 * value.
 */
#include "db/query.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vorn::db {
namespace {

// One table row: the constraints passed to query, the exact suffix expected after the base select,
// and the parameters that must be bound.
struct Case {
  const char* name;
  Constraints constraints;
  std::string sql;  // after "SELECT * FROM t"
  NamedParams params;
};

// Takes its argument as Constraints, so a nested brace list inside a case gets that type before it
// becomes a group value.
Constraints group(Constraints c) { return c; }

TEST(QueryTest, MapsBecomeExactSqlAndParameters) {
  // Parameter names are built from the key: dots become underscores, the operator suffix stays,
  // and a trailing 0 is added, so "txo.address" binds as txo_address0. List items add _0 and _1,
  // and a group prefixes its own name, as in kind__or0_height0. A #tag replaces the 0, so
  // "height__gt#lo" binds height__gtlo. A one-item list turns into = or !=, and an empty list
  // drops the condition. The "tags" row shows that conditions keep the order in which they were
  // given.
  const std::vector<Case> cases = {
      {"plain", {{"name", "a"}}, " WHERE name = :name0", {{"name0", "a"}}},
      {"qualified", {{"txo.address", "a"}}, " WHERE txo.address = :txo_address0", {{"txo_address0", "a"}}},
      {"not", {{"name__not", "a"}}, " WHERE name != :name__not0", {{"name__not0", "a"}}},
      {"is_null", {{"name__is_null", true}}, " WHERE name IS NULL", {}},
      {"is_not_null", {{"txo.name__is_not_null", 1}}, " WHERE txo.name IS NOT NULL", {}},
      {"lt", {{"height__lt", 5}}, " WHERE height < :height__lt0", {{"height__lt0", 5}}},
      {"lte", {{"height__lte", 5}}, " WHERE height <= :height__lte0", {{"height__lte0", 5}}},
      {"gt", {{"height__gt", 5}}, " WHERE height > :height__gt0", {{"height__gt0", 5}}},
      {"gte", {{"height__gte", 5}}, " WHERE height >= :height__gte0", {{"height__gte0", 5}}},
      {"like", {{"name__like", "a%"}}, " WHERE name LIKE :name__like0", {{"name__like0", "a%"}}},
      {"not_like", {{"name__not_like", "a%"}}, " WHERE name NOT LIKE :name__not_like0", {{"name__not_like0", "a%"}}},
      {"in one", {{"claim_id__in", ValueList{"x"}}}, " WHERE claim_id = :claim_id__in0", {{"claim_id__in0", "x"}}},
      {"in many",
       {{"txo.claim_id__in", ValueList{"x", "y"}}},
       " WHERE txo.claim_id IN (:txo_claim_id__in0_0, :txo_claim_id__in0_1)",
       {{"txo_claim_id__in0_0", "x"}, {"txo_claim_id__in0_1", "y"}}},
      {"in empty", {{"claim_id__in", ValueList{}}}, "", {}},
      {"not_in one", {{"txo_type__not_in", ValueList{1}}}, " WHERE txo_type != :txo_type__not_in0", {{"txo_type__not_in0", 1}}},
      {"not_in many",
       {{"txo_type__not_in", ValueList{1, 2}}},
       " WHERE txo_type NOT IN (:txo_type__not_in0_0, :txo_type__not_in0_1)",
       {{"txo_type__not_in0_0", 1}, {"txo_type__not_in0_1", 2}}},
      {"not_in empty", {{"txo_type__not_in", ValueList{}}}, "", {}},
      {"in sub-select", {{"address__in", Sql{"SELECT address FROM a"}}}, " WHERE address IN (SELECT address FROM a)", {}},
      {"not_in sub-select", {{"txoid__not_in", Sql{"SELECT txoid FROM txi"}}}, " WHERE txoid NOT IN (SELECT txoid FROM txi)", {}},
      {"or group",
       {{"height__lt", 3}, {"kind__or", group({{"height", 0}, {"height__gt", 10}})}},
       " WHERE height < :height__lt0 AND (height = :kind__or0_height0 OR height > :kind__or0_height__gt0)",
       {{"height__lt0", 3}, {"kind__or0_height0", 0}, {"kind__or0_height__gt0", 10}}},
      {"any group",
       {{"x__any", group({{"a", 1}, {"b__in", ValueList{2, 3}}})}},
       " WHERE (a = :x__any0_a0 OR b IN (:x__any0_b__in0_0, :x__any0_b__in0_1))",
       {{"x__any0_a0", 1}, {"x__any0_b__in0_0", 2}, {"x__any0_b__in0_1", 3}}},
      {"and inside or",
       {{"g__or", group({{"a", 1}, {"h__and", group({{"b", 2}, {"c__is_null", 0}})}})}},
       " WHERE (a = :g__or0_a0 OR (b = :g__or0_h__and0_b0 AND c IS NULL))",
       {{"g__or0_a0", 1}, {"g__or0_h__and0_b0", 2}}},
      {"tags",
       {{"height__gt#lo", 1}, {"height__lt#hi", 9}, {"height#1", 5}},
       " WHERE height > :height__gtlo AND height < :height__lthi AND height = :height1",
       {{"height__gtlo", 1}, {"height__lthi", 9}, {"height1", 5}}},
      {"dollar binds only", {{"$account0", "acc"}}, "", {{"$account0", "acc"}}},
      {"double dollar", {{"$$amount__gt", 7}}, " WHERE amount > :$amount__gt0", {{"$amount__gt0", 7}}},
      {"raw condition",
       {{"", Sql{"address IN (SELECT address FROM a WHERE account = :$account0)"}}, {"$account0", "acc"}},
       " WHERE address IN (SELECT address FROM a WHERE account = :$account0)",
       {{"$account0", "acc"}}},
      {"accounts",
       {{"accounts", ValueList{"a1", "a2"}}},
       " WHERE account IN (:account__in0_0, :account__in0_1)",
       {{"account__in0_0", "a1"}, {"account__in0_1", "a2"}}},
      {"clauses",
       {{"limit", 10},
        {"offset", 20},
        {"order_by", SqlList{Sql{"height DESC"}, Sql{"position"}}},
        {"group_by", Sql{"day"}},
        {"a", 1}},
       " WHERE a = :a0 GROUP BY day ORDER BY height DESC, position LIMIT :limit OFFSET :offset",
       {{"a0", 1}, {"limit", 10}, {"offset", 20}}},
      {"order text", {{"order_by", Sql{"amount"}}}, " ORDER BY amount", {}},
  };
  // SCOPED_TRACE puts the case name on any failure, because the cases share one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the "clauses" row, "a" is given last but its WHERE comes first, then GROUP BY, ORDER BY,
    // LIMIT and OFFSET, with the limit and offset bound as :limit and :offset.
    const auto q = query(Sql{"SELECT * FROM t"}, c.constraints);
    EXPECT_EQ(q.sql, "SELECT * FROM t" + c.sql);
    EXPECT_EQ(q.params, c.params);
  }
}

TEST(QueryTest, ShapesItCannotUseFailWithTheirMessages) {
  // Returns the ValueError text, or "no error" when query accepts the input, so a missing throw
  // shows up as a mismatched message. Any other exception propagates.
  const auto message = [](Constraints c) -> std::string {
    try {
      query(Sql{"SELECT * FROM t"}, std::move(c));
    } catch (const error::ValueError& e) {
      return e.what();
    }
    return "no error";
  };
  // The message names the column without its operator suffix but keeps the table qualifier, as the
  // next line shows.
  EXPECT_EQ(message({{"claim_id__in", 5}}), "claim_id requires a list, set or string as constraint value.");
  EXPECT_EQ(message({{"txo.claim_id__not_in", 5}}), "txo.claim_id requires a list, set or string as constraint value.");
  // A caller's text is never taken for a sub-select.
  EXPECT_EQ(message({{"claim_id__in", "SELECT claim_id FROM txo"}}),
            "claim_id requires a list, set or string as constraint value.");
  // order_by takes only Sql or SqlList values (see the "order text" case), so neither a number nor
  // caller text is accepted.
  EXPECT_EQ(message({{"order_by", 5}}), "order_by must be string or list");
  EXPECT_EQ(message({{"order_by", "amount; DROP TABLE t"}}), "order_by must be string or list");
}

// Every key kind with a hostile value: the value is bound (matching nothing, or itself) or
// refused, and the table is the same afterwards. Hostile keys, tags and clause values are
// refused before any statement runs.
TEST(QueryTest, HostileTextIsBoundOrRefused) {
  // Each test makes its own database file under a temporary directory.
  test::TempDir dir;
  auto c = Connection::open(dir / "q.sqlite");
  // The doubled quote stores the hostile text as a third row, so binding it matches that row
  // instead of running it.
  c->execute_script(
      "CREATE TABLE t (name text, height integer); INSERT INTO t VALUES ('a', 1); INSERT INTO t VALUES ('b', 2);"
      "INSERT INTO t VALUES ('x''; DROP TABLE t; --', 3);");
  const std::string evil = "x'; DROP TABLE t; --";
  // Expected counts follow from plain comparisons. The rows are "a", "b" and the hostile text; "a"
  // and "b" sort below it, so __lt gives 2, __lte 3, __gt 0 and __gte 1. Values given with
  // __is_null or __is_not_null are dropped, which gives 0 and 3.
  const std::vector<std::pair<Constraints, std::size_t>> bound = {
      {{{"name", evil}}, 1},
      {{{"name__not", evil}}, 2},
      {{{"name__lt", evil}}, 2},
      {{{"name__lte", evil}}, 3},
      {{{"name__gt", evil}}, 0},
      {{{"name__gte", evil}}, 1},
      {{{"name__like", evil}}, 1},
      {{{"name__not_like", evil}}, 2},
      {{{"name__in", ValueList{evil}}}, 1},
      {{{"name__in", ValueList{evil, "' OR 1=1 --"}}}, 1},
      {{{"name__not_in", ValueList{evil, "a"}}}, 1},
      {{{"name__is_null", evil}}, 0},
      {{{"name__is_not_null", evil}}, 3},
      {{{"g__or", group({{"name", evil}, {"height", "1 OR 1=1"}})}}, 1},
      {{{"g__and", group({{"name", evil}, {"height", 3}})}}, 1},
      {{{"name#7", evil}}, 1},
      {{{"$$name", evil}}, 1},
      {{{"", Sql{"name = :$n"}}, {"$n", evil}}, 1},
  };
  for (const auto& [constraints, expected] : bound) {
    const auto q = query(Sql{"SELECT * FROM t"}, constraints);
    // The generated SQL is traced instead of the constraints, so a failing row shows what actually
    // ran.
    SCOPED_TRACE(q.sql);
    EXPECT_EQ(c->fetch_all_named(q.sql, q.params).size(), expected);
  }
  // These are refused: keys that are not identifiers, tags that are not plain words, key text with
  // a semicolon, caller strings where Sql is required, and list or text values for clause keys.
  const std::vector<Constraints> refused = {
      {{"name = 'a' OR 1=1 --", 1}},
      {{"name; DROP TABLE t", 1}},
      {{"t.name.x", 1}},
      {{"name#0 OR 1=1", 1}},
      {{"$x; DROP TABLE t", 1}},
      {{"g' OR 1 --__or", group({{"name", "a"}})}},
      {{"", "1=1; DROP TABLE t"}},
      {{"name__in", evil}},
      {{"limit", "1; DROP TABLE t"}},
      {{"offset", evil}},
      {{"group_by", evil}},
      {{"order_by", ValueList{evil}}},
  };
  for (const auto& constraints : refused) {
    // query throws before any statement is built, so nothing reaches the connection.
    EXPECT_THROW(query(Sql{"SELECT * FROM t"}, constraints), error::ValueError);
  }
  EXPECT_THROW(Sql::identifier("a b"), error::ValueError);
  EXPECT_THROW(Sql::param("a:b"), error::ValueError);
  // Still three rows: none of the bound or refused inputs dropped the table or changed it.
  EXPECT_EQ(c->fetch_one("SELECT count(*) FROM t")->values()[0].as_int(), 3);
  // Bound limits and offsets page as they should.
  const auto page = query(Sql{"SELECT name FROM t"}, {{"order_by", Sql{"height"}}, {"limit", 1}, {"offset", 1}});
  const auto rows = c->fetch_all_named(page.sql, page.params);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].as_text(), "b");
}

TEST(QueryTest, NamedBindingNeedsEveryName) {
  test::TempDir dir;
  auto c = Connection::open(dir / "q.sqlite");
  // A placeholder without a value raises SqliteError instead of binding NULL.
  EXPECT_THROW(c->fetch_all_named("SELECT :a, :b", {{"a", 1}}), SqliteError);
  // A key includes any "$" written after the colon, the map order does not matter, and unused
  // names are ignored.
  const auto row = c->fetch_one_named("SELECT :a, :$b", {{"$b", 2}, {"a", 1}, {"unused", 3}});
  EXPECT_EQ(row->values(), (std::vector<Value>{1, 2}));
}

}  // namespace
}  // namespace vorn::db
