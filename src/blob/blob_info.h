#pragma once
// One entry of a stream's blob list: a content blob, or the zero-length terminator.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vorn::blob {

struct BlobInfo {
  std::optional<std::string> blob_hash;  // absent for the stream terminator
  std::int64_t blob_num = 0;
  std::int64_t length = 0;               // encrypted length; 0 for the terminator
  std::string iv;                        // 32 lowercase hex characters
  std::int64_t added_on = 0;             // Unix seconds
  bool is_mine = false;

  // {"length", "blob_num", "iv"} and "blob_hash" when present.
  nlohmann::json as_dict() const;

  bool operator==(const BlobInfo&) const = default;
};

}  // namespace vorn::blob
