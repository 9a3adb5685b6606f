#pragma once
// The wallet's block headers: one flat file of 112-byte records indexed by height, held
// in memory while the ledger runs. History below the checkpoints arrives in chunks of
// 1000 headers checked against the checkpoint table; later headers arrive in batches and
// are validated one by one (link, retarget, proof of work).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "error/errors.h"
#include "utils/async_fwd.h"
#include "wallet/transaction.h"
#include "utils/async_lock.h"
#include "utils/hash.h"
#include "wallet/arith_uint256.h"
#include "wallet/header_network.h"

namespace vorn::wallet {

using RawHeader = std::array<std::uint8_t, HEADER_SIZE>;

// A deserialised header. Hashes are display hex (the bytes reversed), 64 lowercase digits.
struct Header {
  std::uint32_t version = 0;
  std::string prev_block_hash;
  std::string merkle_root;
  std::string claim_trie_root;
  std::uint32_t timestamp = 0;
  std::uint32_t bits = 0;
  std::uint32_t nonce = 0;
  int block_height = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

// A header that does not fit the chain; `height` is the start of the batch it came in.
class InvalidHeader : public error::ValueError {
 public:
  InvalidHeader(int height, std::string message) : Error(std::move(message)), height(height) {}
  std::string_view name() const noexcept override { return "InvalidHeader"; }
  int height;
};

// A height outside the store.
class IndexError : public error::KeyError {
 public:
  explicit IndexError(std::string message) : Error(message), KeyError(message) {}
  std::string_view name() const noexcept override { return "IndexError"; }
};

class Headers : public JulianDayEstimator {
 public:
  // Asks a wallet server for the CHUNK_HEADERS headers from `start` and returns its
  // "base64" answer (raw deflate, then base64). Retrying is the getter's business.
  using ChunkGetter = std::function<utils::Awaitable<std::string>(int start)>;

  static constexpr const char* kMemory = ":memory:";

  // path: the header file, or kMemory. worker: where file reads and writes (and the
  // hashing of a whole file at open) run; nullptr runs them inline.
  Headers(std::string path, HeaderNetwork network, boost::asio::thread_pool* worker = nullptr);
  virtual ~Headers();
  Headers(const Headers&) = delete;
  Headers& operator=(const Headers&) = delete;

  // Reads the file, repairs it, pads it to the checkpoints and finds the missing chunks.
  utils::Awaitable<void> open();
  // Replaces the file with the buffer (atomically: a crash leaves the old file or the new
  // one, never a torn record) when anything changed, and drops the buffer.
  utils::Awaitable<void> close();

  int len() const { return static_cast<int>(buffer_.size() / HEADER_SIZE); }
  int height() const { return len() - 1; }
  std::size_t bytes_size() const { return buffer_.size(); }
  const HeaderNetwork& network() const { return network_; }

  void set_chunk_getter(ChunkGetter getter) { chunk_getter_ = std::move(getter); }
  bool has_chunk_getter() const { return static_cast<bool>(chunk_getter_); }

  // With a chunk getter set, a missing checkpointed chunk is fetched first. IndexError
  // outside 0..height().
  utils::Awaitable<Header> get(int height);
  utils::Awaitable<RawHeader> get_raw_header(int height);
  // The stored record, never fetching. IndexError outside 0..height().
  RawHeader local_raw_header(int height) const;
  // Display hex of the block hash at height (the tip without one); never fetches.
  std::string hash(std::optional<int> height = std::nullopt) const;
  bool has_header(int height) const;
  // Display hex of the double SHA-256 of the records [start, start + count) that exist.
  std::string chunk_hash(int start, int count) const;

  // Validates the batch as one unit and writes it at `start`; returns its header count,
  // or 0 (nothing written) when a header is invalid. Fetches the checkpointed chunks the
  // batch leans on first, when a chunk getter is set. ValueError unless the size is a
  // multiple of HEADER_SIZE.
  utils::Awaitable<int> connect(int start, std::vector<std::uint8_t> bytes);
  // connect() on what is stored now, fetching nothing.
  int connect_now(int start, std::span<const std::uint8_t> bytes);
  // Throws InvalidHeader for the first header of the batch that does not fit.
  void validate_chunk(int start, std::span<const std::uint8_t> bytes) const;

  // One fetch at a time: two readers of a missing chunk fetch it once.
  utils::Awaitable<void> ensure_chunk_at(int height);
  utils::Awaitable<void> fetch_chunk(int height);
  void ensure_checkpointed_size();
  // Recomputes the missing checkpointed chunks; their heights, highest first.
  std::vector<int> get_all_missing_headers();
  const std::set<int>& missing_chunks() const { return missing_; }
  // Walks the links from start_height to the tip and truncates at the first break.
  void repair(int start_height = 0);

  // Null for heights up to 0.
  std::optional<std::int64_t> estimated_timestamp(int height, bool try_real_headers = true) const;
  // Day number of the estimated time's local calendar date (proleptic Gregorian ordinal +
  // 1721424.5), always from the formula.
  double estimated_julian_day(int height) const override;

  // ValueError for hashes that are not 64 hex digits.
  static RawHeader serialize(const Header& header);
  // ValueError unless bytes is one record.
  static Header deserialize(int height, std::span<const std::uint8_t> bytes);
  // Display hex of the block hash; 64 "0" for no header at all.
  static std::string hash_header(std::optional<std::span<const std::uint8_t>> header);
  // Double SHA-256 of the record, internal byte order.
  static utils::Sha256Digest block_hash(std::span<const std::uint8_t> header);
  // This chain's proof of work of a block hash (internal order).
  static ArithUint256 get_proof_of_work(const utils::Sha256Digest& block_hash);
  // Target of the header after `current` (height h - 1), given `previous` (h - 2); null
  // pointers for headers that do not exist. Each points at one record.
  static ArithUint256 block_target(const HeaderNetwork& network, const std::uint8_t* previous,
                                   const std::uint8_t* current);

 private:
  utils::Awaitable<void> fetch_chunk_locked(int height);
  utils::Awaitable<void> fetch_one_chunk(int start);
  void write(int height, std::span<const std::uint8_t> bytes);
  const std::uint8_t* record(int height) const { return buffer_.data() + static_cast<std::size_t>(height) * HEADER_SIZE; }

  std::string path_;
  HeaderNetwork network_;
  boost::asio::thread_pool* worker_;
  std::vector<std::uint8_t> buffer_;
  std::set<int> missing_;
  ChunkGetter chunk_getter_;
  utils::AsyncLock chunk_lock_;
  bool open_ = false;
  bool dirty_ = false;
};

// The regression-test chain's store: links are checked, difficulty is not.
class UnvalidatedHeaders : public Headers {
 public:
  explicit UnvalidatedHeaders(std::string path, boost::asio::thread_pool* worker = nullptr)
      : Headers(std::move(path), HeaderNetwork::regtest(), worker) {}
  // A local test chain of its own genesis (display hex of its hash).
  UnvalidatedHeaders(std::string path, std::string genesis_hash, boost::asio::thread_pool* worker = nullptr)
      : Headers(std::move(path), with_genesis(std::move(genesis_hash)), worker) {}

 private:
  static HeaderNetwork with_genesis(std::string genesis_hash) {
    HeaderNetwork network = HeaderNetwork::regtest();
    network.genesis_hash = std::move(genesis_hash);
    return network;
  }
};

}  // namespace vorn::wallet
