#pragma once
// Amounts, the null hash and the output type codes the wallet database stores.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::wallet {

inline constexpr std::int64_t CENT = 1000000;
inline constexpr std::int64_t COIN = 100 * CENT;
// Change at or below this is not worth an output: it goes to the fee.
inline constexpr std::int64_t DUST = 1000;

using Hash32 = std::array<std::uint8_t, 32>;
inline constexpr Hash32 NULL_HASH32{};

enum class TxoType : int {
  other = 0,
  stream = 1,
  channel = 2,
  support = 3,
  purchase = 4,
  collection = 5,
  repost = 6,
};

// "other", "stream", ...
std::string_view txo_type_name(TxoType type);
std::optional<TxoType> txo_type_from_name(std::string_view name);
// The code of a name; nullopt for a name that is not a type.
inline std::optional<int> txo_type_code(std::string_view name) {
  const auto type = txo_type_from_name(name);
  if (!type) return std::nullopt;
  return static_cast<int>(*type);
}

inline constexpr std::array<std::string_view, 4> CLAIM_TYPE_NAMES{"stream", "channel", "collection", "repost"};
inline constexpr std::array<int, 4> CLAIM_TYPES{1, 2, 5, 6};

}  // namespace vorn::wallet
