#include "blob/blob_hash.h"

namespace vorn::blob {

// Length is checked first; then any character outside 0-9 and a-f, such as 'A', rejects the text.
bool is_valid_blobhash(std::string_view text) noexcept {
  if (text.size() != BLOBHASH_LENGTH) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vorn::blob
