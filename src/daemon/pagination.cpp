/*
 * Turns optional page and page-size arguments into a clamped window, then builds page objects
 * either by slicing an in-memory JSON array or by passing offset and limit to record and count
 * coroutines supplied by the caller. Both paths go through page_window, so the page and page_size
 * they report are the clamped values, not the raw arguments.
 */
#include "daemon/pagination.h"

#include <algorithm>

namespace vorn::daemon {

namespace {
// Keeps offset arithmetic far from overflow whatever a caller asks for.
constexpr std::int64_t kMaxPageValue = std::int64_t(1) << 31;

// Rounds up: 41 items at 20 per page give (41 + 19) / 20 = 3 pages, and zero items give 0 pages.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }
}  // namespace

PageWindow page_window(std::optional<std::int64_t> page, std::optional<std::int64_t> page_size) {
  std::int64_t p = std::clamp<std::int64_t>(page.value_or(1), 1, kMaxPageValue);
  // A size of 0, or no size, means DEFAULT_PAGE_SIZE, and a negative size clamps to 1. With both
  // values at most 2^31, the offset stays below 2^62.
  std::int64_t s = page_size.value_or(0) == 0 ? DEFAULT_PAGE_SIZE : page_size.value_or(DEFAULT_PAGE_SIZE);
  s = std::clamp<std::int64_t>(s, 1, kMaxPageValue);
  return {p, s, s * (p - 1)};
}

nlohmann::json paginate_list(const nlohmann::json& items, std::optional<std::int64_t> page,
                             std::optional<std::int64_t> page_size) {
  auto w = page_window(page, page_size);
  auto total = static_cast<std::int64_t>(items.size());
  nlohmann::json slice = nlohmann::json::array();
  // An offset past the end yields an empty slice, not an error.
  for (std::int64_t i = w.offset; i < total && i < w.offset + w.page_size; ++i) slice.push_back(items[i]);
  return {{"items", std::move(slice)},
          {"page", w.page},
          {"page_size", w.page_size},
          {"total_items", total},
          {"total_pages", ceil_div(total, w.page_size)}};
}

boost::asio::awaitable<nlohmann::json> paginate_rows(RecordsFn get_records, CountFn count,
                                                     std::optional<std::int64_t> page,
                                                     std::optional<std::int64_t> page_size,
                                                     nlohmann::json constraints) {
  auto w = page_window(page, page_size);
  if (!constraints.is_object()) constraints = nlohmann::json::object();
  constraints["offset"] = w.offset;
  constraints["limit"] = w.page_size;
  nlohmann::json items = co_await get_records(constraints);
  nlohmann::json result = {{"items", std::move(items)}, {"page", w.page}, {"page_size", w.page_size}};
  if (count) {
    // count receives the same constraints, offset and limit included.
    std::int64_t total = co_await count(constraints);
    result["total_items"] = total;
    result["total_pages"] = ceil_div(total, w.page_size);
  }
  co_return result;
}

}  // namespace vorn::daemon
