/*
 * Builds node and RPC ids by hashing either the decimal text of a number, giving reproducible ids,
 * or 32 random bytes.
 */
#include "dht/constants.h"

#include "utils/hash.h"
#include "utils/random.h"

namespace vorn::dht::constants {

std::string digest(std::string_view data) {
  const auto hash = utils::sha384(data);
  return std::string(hash.begin(), hash.end());
}

std::string generate_id(std::optional<std::uint64_t> num) {
  if (num) return digest(std::to_string(*num));
  const auto bytes = utils::random_bytes(32);
  return digest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Truncates the 48-byte digest to its first RPC_ID_LENGTH (20) bytes.
std::string generate_rpc_id(std::optional<std::uint64_t> num) { return generate_id(num).substr(0, RPC_ID_LENGTH); }

}  // namespace vorn::dht::constants
