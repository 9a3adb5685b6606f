#include "blob/blob_info.h"

#include <nlohmann/json.hpp>

namespace vorn::blob {

// added_on and is_mine are left out, and a terminator gets no blob_hash key.
nlohmann::json BlobInfo::as_dict() const {
  nlohmann::json dict = {{"length", length}, {"blob_num", blob_num}, {"iv", iv}};
  if (blob_hash) dict["blob_hash"] = *blob_hash;
  return dict;
}

}  // namespace vorn::blob
