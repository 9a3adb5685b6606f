/*
 * Tests page arithmetic. paginate_list slices an in-memory array and reports the page, page_size
 * and totals. paginate_rows adds offset and limit to the caller's constraints before fetching, and
 * reports totals only when it is given a counter.
 */
#include "daemon/pagination.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

using namespace vorn::daemon;
using nlohmann::json;

TEST(Pagination, ListPages) {
  json items = json::array();
  for (int i = 0; i < 45; ++i) items.push_back(i);
  struct Case {
    std::optional<std::int64_t> page, size;
    std::size_t count;
    std::int64_t first, page_out, size_out, total_pages;
  };
  // With 45 items and size 20 there are 3 pages, and page 3 starts at item 40 with 5 left. Page 0
  // becomes 1, size 0 or missing becomes 20, size -3 becomes 1, and huge values are capped at
  // 2^31.
  for (const auto& c : {Case{3, 20, 5, 40, 3, 20, 3}, Case{4, 20, 0, -1, 4, 20, 3}, Case{0, 20, 20, 0, 1, 20, 3},
                        Case{std::nullopt, std::nullopt, 20, 0, 1, 20, 3}, Case{1, 0, 20, 0, 1, 20, 3},
                        Case{2, -3, 1, 1, 2, 1, 45}, Case{INT64_MAX, INT64_MAX, 0, -1, 1LL << 31, 1LL << 31, 1}}) {
    json page = paginate_list(items, c.page, c.size);
    EXPECT_EQ(page["items"].size(), c.count);
    if (c.count) {
      EXPECT_EQ(page["items"][0], c.first);
    }
    EXPECT_EQ(page["page"], c.page_out);
    EXPECT_EQ(page["page_size"], c.size_out);
    EXPECT_EQ(page["total_items"], 45);
    EXPECT_EQ(page["total_pages"], c.total_pages);
  }
}

TEST(Pagination, RowsPassOffsetAndLimit) {
  boost::asio::io_context io;
  json seen;
  auto records = [&](const json& constraints) -> boost::asio::awaitable<json> {
    seen = constraints;
    co_return json::array({1, 2});
  };
  auto count = [](const json&) -> boost::asio::awaitable<std::int64_t> { co_return 41; };
  auto future = boost::asio::co_spawn(io, paginate_rows(records, count, 3, 10, json{{"type", "x"}}),
                                      boost::asio::use_future);
  io.run();
  json page = future.get();
  // Page 3 of size 10 skips (3 - 1) * 10 = 20 rows; 41 rows make 5 pages.
  EXPECT_EQ(seen, json::parse(R"({"type": "x", "offset": 20, "limit": 10})"));
  EXPECT_EQ(page["total_items"], 41);
  EXPECT_EQ(page["total_pages"], 5);
  io.restart();
  auto uncounted = boost::asio::co_spawn(io, paginate_rows(records, nullptr, std::nullopt, std::nullopt, json()),
                                         boost::asio::use_future);
  io.run();
  json plain = uncounted.get();
  // With no counter the totals are left out, and the limit defaults to 20.
  EXPECT_FALSE(plain.contains("total_items"));
  EXPECT_EQ(seen["limit"], 20);
}
