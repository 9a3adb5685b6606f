/*
 * Builds the header-chain constant sets for mainnet, testnet and regtest, and validates a set
 * before it is used. main starts from testnet's values and adds the checkpoint table; check
 * rejects malformed hashes, checkpoint heights off the chunk grid, and bad retarget windows.
 */
#include "wallet/header_network.h"

#include "error/errors.h"

namespace vorn::wallet {

namespace {
constexpr const char* kMainGenesis = "9c89283ba0f3227f6c03b70216b9f665f0118d5e0fa729cedf4fb34d6a34f463";
constexpr const char* kRegtestGenesis = "6e3fcf1299d4ec5d79c3a4c91d624a4acf9e2e173d95a1a0504f677669687556";

// Only lowercase hex digits are accepted, so a hash containing an uppercase digit fails.
bool is_hash_hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
}  // namespace

HeaderNetwork HeaderNetwork::main() {
  // Mainnet keeps every testnet field except the name and gains the main checkpoints.
  HeaderNetwork network = testnet();
  network.name = "mainnet";
  network.checkpoints = checkpoint_table(main_checkpoints());
  return network;
}

HeaderNetwork HeaderNetwork::testnet() {
  HeaderNetwork network;
  network.name = "testnet";
  network.max_target = ArithUint256::low_bits(240);
  network.genesis_hash = kMainGenesis;
  return network;
}

HeaderNetwork HeaderNetwork::regtest() {
  HeaderNetwork network;
  network.name = "regtest";
  network.max_target = ArithUint256::low_bits(255);
  network.genesis_hash = kRegtestGenesis;
  network.validate_difficulty = false;
  return network;
}

// A repeated height keeps its first row, because emplace does not overwrite.
std::map<int, std::string> HeaderNetwork::checkpoint_table(std::span<const Checkpoint> rows) {
  std::map<int, std::string> table;
  for (const auto& row : rows) table.emplace(row.height, std::string(row.hash));
  return table;
}

void HeaderNetwork::check() const {
  if (genesis_hash && !is_hash_hex(*genesis_hash)) throw error::ValueError("invalid genesis hash: " + *genesis_hash);
  for (const auto& [height, hash] : checkpoints) {
    // Heights must lie on the chunk grid and be at most 2^30. For example, 2000 passes, but 1500
    // fails because 1500 % 1000 is 500.
    if (height < 0 || height % CHUNK_HEADERS != 0 || height > (1 << 30))
      throw error::ValueError("invalid checkpoint height: " + std::to_string(height));
    if (!is_hash_hex(hash)) throw error::ValueError("invalid checkpoint hash at " + std::to_string(height));
  }
  // Only positivity and min ≤ max are required; with the defaults, 132 ≤ 225 passes.
  if (target_timespan <= 0 || min_timespan <= 0 || min_timespan > max_timespan)
    throw error::ValueError("invalid retarget window");
}

}  // namespace vorn::wallet
