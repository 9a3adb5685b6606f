#pragma once
// The constants a header store checks against: genesis, maximum target, retarget window,
// whether difficulty is checked, the checkpoint table and the time estimates. Plain data,
// so a test can run a chain of its own.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wallet/arith_uint256.h"

namespace vorn::wallet {

inline constexpr int HEADER_SIZE = 112;
// Headers per checkpointed chunk.
inline constexpr int CHUNK_HEADERS = 1000;

// One row of a checkpoint table: the hash (double SHA-256, shown reversed) of the
// CHUNK_HEADERS records starting at `height`.
struct Checkpoint {
  int height;
  std::string_view hash;
};

struct HeaderNetwork {
  std::string name;
  ArithUint256 max_target;
  // Display hex (64 lowercase digits); none: height 0 is not checked.
  std::optional<std::string> genesis_hash;
  std::int64_t target_timespan = 150;
  std::int64_t min_timespan = 132;
  std::int64_t max_timespan = 225;
  // Off: only the links between headers (and the genesis) are checked.
  bool validate_difficulty = true;
  // Height (a multiple of CHUNK_HEADERS) to display hex hash. May be partial: chunks
  // between entries are verified by their link to the verified chunk above them.
  std::map<int, std::string> checkpoints;
  std::int64_t first_block_timestamp = 1466646588;
  double average_seconds_per_block = 160.6855883050695;

  static HeaderNetwork main();
  static HeaderNetwork testnet();
  // The regression-test chain: no difficulty checks, no checkpoints.
  static HeaderNetwork regtest();

  static std::map<int, std::string> checkpoint_table(std::span<const Checkpoint> rows);

  // The highest checkpoint height, or -1 without checkpoints.
  int highest_checkpoint() const { return checkpoints.empty() ? -1 : checkpoints.rbegin()->first; }
  // Count of records the checkpoints cover: highest checkpoint + CHUNK_HEADERS, or 0.
  int checkpointed_count() const { return checkpoints.empty() ? 0 : highest_checkpoint() + CHUNK_HEADERS; }

  // Throws error::ValueError when a field is unusable (a checkpoint off the chunk grid,
  // a hash that is not 64 lowercase hex digits, a timespan window that is not positive).
  void check() const;
};

// The main chain's checkpoint rows (header_checkpoints.cpp).
std::span<const Checkpoint> main_checkpoints();

}  // namespace vorn::wallet
