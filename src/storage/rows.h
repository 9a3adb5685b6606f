#pragma once
// Helpers shared by the daemon database's operations: names stored as hex of their UTF-8
// bytes, id lists bound in slices, and file rows read by position.

#include <optional>
#include <string>
#include <vector>

#include "db/aio_sqlite.h"
#include "storage/storage.h"
#include "utils/hex.h"

namespace vorn::storage::detail {

using db::Params;
using db::Row;
using db::Value;

inline std::string hex_text(const std::string& text) { return utils::hex_encode(text); }

inline std::string text_of_hex(const std::string& hex) {
  const auto bytes = utils::hex_decode(hex);
  return {bytes.begin(), bytes.end()};
}

inline std::optional<std::string> optional_text_of_hex(const Value& value) {
  if (value.is_null()) return std::nullopt;
  return text_of_hex(value.as_text());
}

// "?, ?, ?" for n parameters.
inline std::string marks(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += i ? ", ?" : "?";
  return text;
}

// Runs `sql` once per slice of at most 900 values, the slice substituted for "{}".
template <typename F>
void for_each_slice(const std::vector<std::string>& values, F&& fn) {
  for (std::size_t start = 0; start < values.size(); start += db::MAX_QUERY_VARIABLES) {
    const std::size_t end = std::min(values.size(), start + db::MAX_QUERY_VARIABLES);
    Params params(values.begin() + static_cast<std::ptrdiff_t>(start), values.begin() + static_cast<std::ptrdiff_t>(end));
    fn(marks(end - start), params);
  }
}

inline std::string with_marks(std::string sql, const std::string& marks_text) {
  const auto at = sql.find("{}");
  return sql.replace(at, 2, marks_text);
}

// A row of "select rowid, * from file": columns by position, in table order after the rowid.
inline FileRecord file_record(const Row& row) {
  FileRecord file;
  file.rowid = row[0].as_int();
  file.stream_hash = row[1].as_optional_text();
  file.bt_infohash = row[2].as_optional_text();
  file.file_name = optional_text_of_hex(row[3]);
  file.download_directory = optional_text_of_hex(row[4]);
  file.blob_data_rate = row[5].as_real();
  file.status = row[6].as_text();
  file.saved_file = row[7].as_int() != 0;
  if (!row[8].is_null()) file.content_fee = utils::hex_decode(row[8].as_text());
  file.added_on = row[9].as_int();
  return file;
}

}  // namespace vorn::storage::detail
