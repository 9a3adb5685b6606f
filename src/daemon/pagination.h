#pragma once
// Page objects of listing commands: items, page, page_size, and the totals when known.

#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace vorn::daemon {

constexpr std::int64_t DEFAULT_PAGE_SIZE = 20;

struct PageWindow {
  std::int64_t page;
  std::int64_t page_size;
  std::int64_t offset;
};
// page = max(1, page or 1), page_size = max(1, size or 20); sizes beyond any real list are capped.
PageWindow page_window(std::optional<std::int64_t> page, std::optional<std::int64_t> page_size);

nlohmann::json paginate_list(const nlohmann::json& items, std::optional<std::int64_t> page,
                             std::optional<std::int64_t> page_size);

using RecordsFn = std::function<boost::asio::awaitable<nlohmann::json>(const nlohmann::json& constraints)>;
using CountFn = std::function<boost::asio::awaitable<std::int64_t>(const nlohmann::json& constraints)>;

// Constraints gain offset and limit; totals are present only when `count` is given.
boost::asio::awaitable<nlohmann::json> paginate_rows(RecordsFn get_records, CountFn count,
                                                     std::optional<std::int64_t> page,
                                                     std::optional<std::int64_t> page_size,
                                                     nlohmann::json constraints);

}  // namespace vorn::daemon
