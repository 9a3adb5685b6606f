#pragma once
// Blob names: the SHA-384 of a blob's exact bytes as 96 lowercase hex characters.

#include <cstdint>
#include <string_view>

#include "utils/hash.h"

namespace vorn::blob {

inline constexpr std::uint64_t MAX_BLOB_SIZE = 2097152;  // 2 MiB
inline constexpr std::size_t BLOBHASH_LENGTH = 96;

// Exactly 96 characters of 0-9 and a-f; upper case is not a blob name.
bool is_valid_blobhash(std::string_view text) noexcept;

// The hasher behind every blob hash, sd hash and stream hash.
inline utils::Sha384Hasher get_vorn_hash_obj() { return utils::Sha384Hasher(); }

}  // namespace vorn::blob
