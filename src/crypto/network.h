#pragma once
// Per-network prefixes for addresses and extended keys. Each ledger is one network.

#include <array>
#include <cstdint>
#include <string_view>

namespace vorn::crypto {

struct Network {
  std::string_view ledger_id;
  std::uint8_t pubkey_address_prefix;
  std::uint8_t script_address_prefix;
  std::array<std::uint8_t, 4> extended_public_key_prefix;
  std::array<std::uint8_t, 4> extended_private_key_prefix;

  bool operator==(const Network&) const = default;
};

inline constexpr Network kMainNet{"vrc_mainnet", 0x55, 0x7a, {0x04, 0x88, 0xb2, 0x1e}, {0x04, 0x88, 0xad, 0xe4}};
inline constexpr Network kTestNet{"vrc_testnet", 0x6f, 0xc4, {0x04, 0x35, 0x87, 0xcf}, {0x04, 0x35, 0x83, 0x94}};
inline constexpr Network kRegTest{"vrc_regtest", 0x6f, 0xc4, {0x04, 0x35, 0x87, 0xcf}, {0x04, 0x35, 0x83, 0x94}};

// The network of a ledger id; throws error::ValueError for an unknown one.
const Network& network_for_ledger(std::string_view ledger_id);

}  // namespace vorn::crypto
