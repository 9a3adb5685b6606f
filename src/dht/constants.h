#pragma once
// Fixed numbers of the DHT, shared by every node on the network, and the id helpers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::dht::constants {

inline constexpr std::size_t HASH_LENGTH = 48;  // node ids, keys and tokens (SHA-384)
inline constexpr std::size_t HASH_BITS = HASH_LENGTH * 8;
inline constexpr std::size_t ALPHA = 5;  // probes in flight in one lookup
inline constexpr std::size_t K = 8;      // bucket capacity, lookup width, findValue page size
inline constexpr std::size_t SPLIT_BUCKETS_UNDER_INDEX = 1;
inline constexpr double RPC_TIMEOUT = 5.0;
inline constexpr double REFRESH_INTERVAL = 3600.0;
inline constexpr double DATA_EXPIRATION = 86400.0;
inline constexpr double TOKEN_SECRET_REFRESH_INTERVAL = 300.0;
inline constexpr double MAYBE_PING_DELAY = 300.0;
inline constexpr double CHECK_REFRESH_INTERVAL = REFRESH_INTERVAL / 5;
inline constexpr std::size_t RPC_ID_LENGTH = 20;
inline constexpr std::int64_t PROTOCOL_VERSION = 1;
inline constexpr std::size_t MSG_SIZE_LIMIT = 1400;

// SHA-384 of the bytes, as 48 raw bytes.
std::string digest(std::string_view data);
// SHA-384 of the decimal text of num; without num, of 32 fresh random bytes.
std::string generate_id(std::optional<std::uint64_t> num = std::nullopt);
// The first RPC_ID_LENGTH bytes of generate_id(num).
std::string generate_rpc_id(std::optional<std::uint64_t> num = std::nullopt);

}  // namespace vorn::dht::constants

namespace vorn::dht {
using namespace constants;  // NOLINT: the DHT code reads these names unqualified
}
