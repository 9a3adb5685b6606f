/*
 * Tests the wallet header store: fixed hashes and the record format, the retarget rule, validated
 * batch connection, reorganisation onto a branch, repair on open and whole-file rewrite on close,
 * time estimates, and chunks fetched on demand and checked against checkpoints. HeadersTest gives
 * each test a store driven by an io_context with a one-thread pool, plus a network whose genesis
 * is the first header of a chain mined once per process. CheckpointTest lengthens that chain to
 * 4500 headers and builds a checkpoint table from it. It installs a chunk getter that answers the
 * way a wallet server does and records each requested start. Coroutines are driven to completion
 * with test::run, or spawned and settled when two must overlap.
 */
#include "wallet/headers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/temp_dir.h"
#include "utils/async_support.h"
#include "headers_test_support.h"

namespace vorn::wallet {
namespace {

namespace fs = std::filesystem;
using testing::Chain;
using testing::concat;
using testing::display_hash;

// Returns the message of an error::Error thrown by the action, or "(no error)" if it returns.
// Other exception types propagate to gtest, so a wrong exception type fails the test instead of
// comparing as a message.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const error::Error& e) {
    return e.message();
  }
  return "(no error)";
}

// Truncates first, so writing a shorter file leaves none of the previous content behind it.
void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads the whole file as raw bytes, so a test can compare it with what close() wrote.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A chain of our own on an easy target, and a loop to run the store on.
class HeadersTest : public ::testing::Test {
 protected:
  // shared_chain assigns `network` as well as returning the chain, so the store's genesis hash
  // matches chain[0].
  HeadersTest() : chain(testing::shared_chain(network, 40)) {}

  // open() is run to completion here, so repair and checkpoint setup are finished before the test
  // inspects the store. The store holds a pointer to `pool`, so it must not outlive the fixture.
  std::unique_ptr<Headers> open_store(const std::string& path = Headers::kMemory) {
    auto store = std::make_unique<Headers>(path, network, &pool);
    test::run(io, store->open());
    return store;
  }
  // Returns the count the store reports: the number of headers accepted, including ones that match
  // what is already stored, and 0 when the batch is refused.
  int connect(Headers& store, int start, std::vector<std::uint8_t> bytes) {
    return test::run(io, store.connect(start, std::move(bytes)));
  }
  // Concatenates local_raw_header for every height below len() without fetching anything, so
  // chunks that are still missing appear as their placeholder records.
  std::vector<std::uint8_t> stored(const Headers& store) {
    std::vector<std::uint8_t> out;
    for (int h = 0; h < store.len(); ++h) {
      const RawHeader raw = store.local_raw_header(h);
      out.insert(out.end(), raw.begin(), raw.end());
    }
    return out;
  }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  // Declared before `chain`, so it is initialised before the constructor's shared_chain call
  // overwrites it.
  HeaderNetwork network = testing::easy_network();
  Chain chain;
};

TEST(HeaderFormat, FixedHashesOfNothingAndOfAHole) {
  // An absent header hashes to 64 zeros. An empty span and an all-zero record hash to the fixed
  // values pinned below.
  EXPECT_EQ(Headers::hash_header(std::nullopt), std::string(64, '0'));
  EXPECT_EQ(Headers::hash_header(std::span<const std::uint8_t>()),
            "56944c5d3f98413ef45cf54545538103cc9f298e0575820ad3591376e2e0f65d");
  const RawHeader zeros{};
  EXPECT_EQ(Headers::hash_header(std::span<const std::uint8_t>(zeros)),
            "789d737d4f448e554b318c94063bbfa63e9ccda6e208f5648ca76ee68896557b");
  // 111 bytes is one short of a record; nonce bytes end at offset 112.
  EXPECT_THROW(Headers::deserialize(0, std::span<const std::uint8_t>(zeros).first(111)), error::ValueError);
  Header bad;
  bad.prev_block_hash = "abc";
  // A three-character previous hash cannot be written as a 32-byte field, so serialize refuses it.
  EXPECT_THROW(Headers::serialize(bad), error::ValueError);
}

TEST(HeaderTarget, RetargetRule) {
  // Main-chain constants: max target 2^240 - 1, window [132, 225] around 150 seconds.
  const HeaderNetwork network = HeaderNetwork::main();
  auto header = [](std::uint32_t timestamp, std::uint32_t bits) {
    Header h;
    h.prev_block_hash = h.merkle_root = h.claim_trie_root = std::string(64, '0');
    h.timestamp = timestamp;
    h.bits = bits;
    return Headers::serialize(h);
  };
  const std::uint32_t genesis_bits = network.max_target.to_compact();
  const RawHeader genesis = header(1000, genesis_bits);
  // With no parent, the target is the network maximum.
  EXPECT_EQ(Headers::block_target(network, nullptr, nullptr), network.max_target);
  // Height 1: a timespan of 0 clamps to 132.
  EXPECT_EQ(Headers::block_target(network, nullptr, genesis.data()),
            ArithUint256::from_compact(genesis_bits) * 132 / 150);

  const std::uint32_t bits = 0x1c0fffff;
  const struct {
    std::uint32_t spacing;
    std::uint64_t modulated;
  } cases[] = {{600, 206}, {2000, 225}, {150, 150}, {0, 132}, {159, 151}, {143, 150}, {142, 149}};
  for (const auto& c : cases) {
    // Only the parent's bits enter the result; the older header's bits of 1 are never used. Its
    // timestamp only sets the timespan.
    const RawHeader older = header(5000, 1), parent = header(5000 + c.spacing, bits);
    EXPECT_EQ(Headers::block_target(network, older.data(), parent.data()),
              ArithUint256::from_compact(bits) * c.modulated / 150)
        << c.spacing;
  }
  // Never above the maximum target, however slow the blocks.
  const RawHeader older = header(5000, 1), parent = header(9000, genesis_bits);
  // A 4000-second span clamps to 225/150, and max_target × 1.5 exceeds the maximum, so the result
  // is capped at max_target.
  EXPECT_EQ(Headers::block_target(network, older.data(), parent.data()), network.max_target);
}

TEST_F(HeadersTest, ConnectsValidBatchesAndReadsThemBack) {
  auto store = open_store();
  EXPECT_EQ(store->len(), 0);
  EXPECT_EQ(connect(*store, 0, concat(chain, 0, 1)), 1);
  EXPECT_EQ(connect(*store, 1, concat(chain, 1, 25)), 24);
  EXPECT_EQ(connect(*store, 25, concat(chain, 25, 40)), 15);
  EXPECT_EQ(store->len(), 40);
  EXPECT_EQ(store->height(), 39);
  EXPECT_EQ(store->bytes_size(), 40u * HEADER_SIZE);
  EXPECT_EQ(stored(*store), concat(chain, 0, 40));
  EXPECT_EQ(store->hash(), display_hash(chain[39]));
  // hash(0) is the network's genesis hash, because the fixture set it from chain[0].
  EXPECT_EQ(store->hash(0), *network.genesis_hash);
  const Header h = test::run(io, store->get(17));
  EXPECT_EQ(h.block_height, 17);
  EXPECT_EQ(h.prev_block_hash, display_hash(chain[16]));
  EXPECT_TRUE(store->has_header(39));
  EXPECT_FALSE(store->has_header(40));
  EXPECT_FALSE(store->has_header(-1));
  EXPECT_EQ(message_of([&] { test::run(io, store->get_raw_header(40)); }),
            "40 is out of bounds, current height: 39");
  EXPECT_THROW(test::run(io, store->get_raw_header(-1)), IndexError);
  // The same headers again change nothing.
  EXPECT_EQ(connect(*store, 10, concat(chain, 10, 12)), 2);
  EXPECT_EQ(stored(*store), concat(chain, 0, 40));
  // A batch that is not a whole number of records is an error, not a refusal counted as 0.
  EXPECT_THROW(connect(*store, 40, std::vector<std::uint8_t>(111)), error::ValueError);
}

TEST_F(HeadersTest, RefusesAWholeBatchForOneBadHeader) {
  // Writes `value` little-endian into the four bytes at `offset` of record `index`. In these cases
  // 104 is the bits field and 108 is the nonce.
  const auto replace = [](std::vector<std::uint8_t>& batch, int index, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
      batch[static_cast<std::size_t>(index) * HEADER_SIZE + offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  // A nonce that misses the target of header 24 (almost every nonce does).
  RawHeader weak = chain[24];
  // Header 24's target comes from headers 22 and 23.
  const ArithUint256 target = Headers::block_target(network, chain[22].data(), chain[23].data());
  // Keeps changing the nonce until the proof of work exceeds the target; mine_next accepts only
  // values at or below it. With the easy target, almost the first nonce already misses.
  for (std::uint32_t nonce = 0;; ++nonce) {
    Header h = Headers::deserialize(24, weak);
    h.nonce = nonce;
    weak = Headers::serialize(h);
    if (Headers::get_proof_of_work(Headers::block_hash(weak)) > target) break;
  }
  Chain other_genesis;
  // Salt 99 gives a different merkle root, so this first header differs from chain[0].
  testing::mine_to(network, other_genesis, 1, 99);

  const struct {
    const char* name;
    int start;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    std::string message;
  } cases[] = {
      {"fifth header's bits", 20, [&](auto& b) { replace(b, 4, 104, Headers::deserialize(0, chain[24]).bits - 1); },
       "bits mismatch: " + std::to_string(Headers::deserialize(0, chain[24]).bits - 1) + " vs expected " +
           std::to_string(Headers::deserialize(0, chain[24]).bits)},
      {"broken link", 20, [&](auto& b) { b[3 * HEADER_SIZE + 10] ^= 1; }, "previous hash mismatch: "},
      {"link to the stored tip", 20, [&](auto& b) { b[4 + 31] ^= 1; }, "previous hash mismatch: "},
      {"proof of work", 20,
       [&](auto& b) { std::copy(weak.begin(), weak.end(), b.begin() + 4 * HEADER_SIZE); },
       "insufficient proof of work: " + Headers::get_proof_of_work(Headers::block_hash(weak)).to_string() +
           " vs target " + target.to_string()},
      {"genesis", 0, [&](auto& b) { std::copy(other_genesis[0].begin(), other_genesis[0].end(), b.begin()); },
       "genesis header doesn't match: " + display_hash(other_genesis[0]) + " vs expected " + *network.genesis_hash},
  };
  for (const auto& c : cases) {
    auto store = open_store();
    // Fills the store up to `start`, so the spoiled batch is checked against real stored headers.
    if (c.start > 0) {
      ASSERT_EQ(connect(*store, 0, concat(chain, 0, static_cast<std::size_t>(c.start))), c.start);
    }
    auto batch = concat(chain, static_cast<std::size_t>(c.start), 30);
    c.spoil(batch);
    const auto before = stored(*store);
    // validate_chunk throws without touching the store. The connect that follows must then accept
    // nothing and leave the stored bytes as they were.
    const std::string message = message_of([&] { store->validate_chunk(c.start, batch); });
    // Only the prefix is compared, because hash-mismatch messages go on to name hashes.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.name << ": " << message;
    EXPECT_EQ(connect(*store, c.start, batch), 0) << c.name;
    EXPECT_EQ(stored(*store), before) << c.name;
  }
  try {
    auto store = open_store();
    connect(*store, 0, concat(chain, 0, 20));
    auto batch = concat(chain, 20, 30);
    batch[3 * HEADER_SIZE + 10] ^= 1;
    store->validate_chunk(20, batch);
    FAIL();
  } catch (const InvalidHeader& e) {
    // The spoiled header is at height 23, yet the error carries 20.
    EXPECT_EQ(e.height, 20);  // the batch's start
  }
}

TEST_F(HeadersTest, DifficultyOffChecksOnlyLinks) {
  network.validate_difficulty = false;
  auto store = open_store();
  auto batch = concat(chain, 0, 10);
  batch[5 * HEADER_SIZE + 104] ^= 1;  // bits of header 5: nobody looks
  batch[5 * HEADER_SIZE + 108] ^= 1;  // and its nonce; header 6's link to it breaks
  // Difficulty checks are off, so the store can be filled from genesis without target checks.
  EXPECT_EQ(connect(*store, 0, concat(chain, 0, 5)), 5);
  // Header 5 has altered bits and nonce but still links to header 4, so it is accepted.
  EXPECT_EQ(connect(*store, 5, std::vector<std::uint8_t>(batch.begin() + 5 * HEADER_SIZE, batch.begin() + 6 * HEADER_SIZE)),
            1);
  // The real header 6 links to the original header 5, not the stored, altered one, so nothing
  // connects.
  EXPECT_EQ(connect(*store, 6, concat(chain, 6, 10)), 0);
  // UnvalidatedHeaders' default network has difficulty checks off and no checkpoints.
  UnvalidatedHeaders regtest(Headers::kMemory);
  EXPECT_FALSE(regtest.network().validate_difficulty);
  EXPECT_TRUE(regtest.network().checkpoints.empty());
}

TEST_F(HeadersTest, ABranchThatEndsLowerDropsTheStaleHeadersAboveIt) {
  auto store = open_store();
  ASSERT_EQ(connect(*store, 0, concat(chain, 0, 40)), 40);
  Chain branch(chain.begin(), chain.begin() + 30);
  // Salt 7 makes heights 30 to 33 differ from `chain`, forking right after the shared 30 headers.
  testing::mine_to(network, branch, 34, 7);
  // The four branch headers replace heights 30 to 33. The old 34 to 39 sit on the replaced headers
  // and are dropped, so len becomes 34.
  EXPECT_EQ(connect(*store, 30, concat(branch, 30, 34)), 4);
  EXPECT_EQ(store->len(), 34);
  EXPECT_EQ(stored(*store), concat(branch, 0, 34));
  // A branch reaching exactly as high leaves nothing behind either.
  EXPECT_EQ(connect(*store, 30, concat(chain, 30, 34)), 4);
  EXPECT_EQ(store->len(), 34);
  EXPECT_EQ(store->hash(), display_hash(chain[33]));
}

TEST_F(HeadersTest, OpenRepairsABrokenFileAndCloseReplacesItWhole) {
  test::TempDir dir;
  const fs::path path = dir / "headers";
  auto bytes = concat(chain, 0, 40);
  // Byte 4 is inside the previous-hash field, so header 17's link breaks.
  bytes[17 * HEADER_SIZE + 4] ^= 1;  // header 17 no longer links to 16
  const struct {
    const char* name;
    std::size_t tail;  // bytes of a torn record after the last whole one
  } cases[] = {{"whole records", 0}, {"torn tail", 50}};
  for (const auto& c : cases) {
    auto file = bytes;
    // The padding bytes of 7 make a partial record that is not a whole header.
    file.resize(file.size() + c.tail, 7);
    write_bytes(path, file);
    auto store = open_store(path.string());
    EXPECT_EQ(store->len(), 16) << c.name;  // the broken record and the one before it go
    EXPECT_EQ(stored(*store), concat(chain, 0, 16)) << c.name;
    // close() writes out the repaired records and empties the in-memory store.
    test::run(io, store->close());
    EXPECT_EQ(store->len(), 0);
    EXPECT_EQ(read_bytes(path), concat(chain, 0, 16)) << c.name;
    // No path + ".tmp" is left behind after close.
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  }
  // A wrong genesis empties the store.
  auto file = concat(chain, 0, 5);
  // Altering the first byte changes the genesis header's hash, so nothing in the file is kept.
  file[0] ^= 1;
  write_bytes(path, file);
  EXPECT_EQ(open_store(path.string())->len(), 0);
}

TEST_F(HeadersTest, CloseWritesWhatWasConnectedAndReopens) {
  test::TempDir dir;
  const fs::path path = dir / "headers";
  {
    auto store = open_store(path.string());
    connect(*store, 0, concat(chain, 0, 40));
    test::run(io, store->close());
  }
  EXPECT_EQ(read_bytes(path), concat(chain, 0, 40));
  auto store = open_store(path.string());
  EXPECT_EQ(store->len(), 40);
  EXPECT_EQ(store->hash(), display_hash(chain[39]));
  // A store opened without changes leaves the file alone.
  const auto written = fs::last_write_time(path);
  test::run(io, store->close());
  EXPECT_EQ(fs::last_write_time(path), written);
}

TEST_F(HeadersTest, TimeEstimates) {
  auto store = open_store();
  connect(*store, 0, concat(chain, 0, 10));
  // Height 0 and negative heights have no estimate.
  EXPECT_EQ(store->estimated_timestamp(0), std::nullopt);
  EXPECT_EQ(store->estimated_timestamp(-3), std::nullopt);
  // A stored height gives its real timestamp. Passing false skips that and uses the formula, for
  // example 1466646588 + 5 × 160.6855… = 1466647391.43, which truncates to 1466647391.
  EXPECT_EQ(store->estimated_timestamp(5), Headers::deserialize(5, chain[5]).timestamp);
  // trunc(1466646588 + h * 160.6855883050695)
  EXPECT_EQ(store->estimated_timestamp(5, false), 1466647391);
  // Height 5000 is beyond the store, so the formula applies: 1466646588 + 803427.94, truncated,
  // gives 1467450015.
  EXPECT_EQ(store->estimated_timestamp(5000), 1467450015);
}

// --- checkpoints ---

// A chain of 4500 headers with checkpoints every 1000 up to 3000 (checkpointed_count
// 4000), computed here, and a server that answers chunk requests from it.
class CheckpointTest : public HeadersTest {
 protected:
  CheckpointTest() {
    // shared_chain overwrites `network` again, so checkpoints must be assigned after this call or
    // they would be lost.
    chain = testing::shared_chain(network, 4500);
    // Checkpoint starts are 0, 1000, 2000 and 3000, each holding the hash of its 1000 headers.
    for (int start = 0; start <= 3000; start += CHUNK_HEADERS) table[start] = testing::chunk_hash_of(chain, start);
    network.checkpoints = table;
  }

  // Serves chunks of `served` (the honest chain unless a test swaps it) and notes requests.
  void serve(Headers& store) {
    // The request is recorded before answering, so refused answers are counted too. The lambda
    // captures `this`, so the fixture must outlive every fetch.
    store.set_chunk_getter([this](int start) -> utils::Awaitable<std::string> {
      requests.push_back(start);
      return answer(chunk_answers(start));
    });
  }
  // concat stops at the end of `served`, so a start near the tip gives a shorter chunk.
  std::string chunk_answers(int start) {
    if (override_answer) return override_answer(start);
    return testing::chunk_answer(concat(*served, static_cast<std::size_t>(start), static_cast<std::size_t>(start + 1000)));
  }
  // Wraps a string in a coroutine that completes at once, matching the getter's return type.
  static utils::Awaitable<std::string> answer(std::string text) { co_return text; }
  // Reads a header only for its effect of fetching the chunk.
  static utils::Awaitable<void> read(Headers* store, int height) { (void)co_await store->get(height); }

  std::map<int, std::string> table;
  const Chain* served = &chain;
  std::function<std::string(int)> override_answer;
  std::vector<int> requests;
};

TEST_F(CheckpointTest, AnEmptyStoreReachesPastTheCheckpointsWithEveryChunkMissing) {
  auto store = open_store();
  // The last checkpoint plus one chunk gives 4000 headers, all four chunks unfetched.
  EXPECT_EQ(store->len(), 4000);
  EXPECT_EQ(store->missing_chunks(), (std::set<int>{0, 1000, 2000, 3000}));
  EXPECT_FALSE(store->has_header(0));
  EXPECT_FALSE(store->has_header(3999));
  // Without a chunk getter a read gives the hole as it is.
  EXPECT_EQ(test::run(io, store->get_raw_header(1500)), RawHeader{});

  // The main chain, with three rows of its table known: every chunk up to 1242000 is missing.
  Headers main(Headers::kMemory, HeaderNetwork::main());
  test::run(io, main.open());
  // 1243000 is 1242000 + 1000, so the table covers 1243 chunks.
  EXPECT_EQ(main.len(), 1243000);
  EXPECT_EQ(main.missing_chunks().size(), 1243u);
  EXPECT_EQ(*main.missing_chunks().rbegin(), 1242000);
}

TEST_F(CheckpointTest, AReadFetchesItsChunkOnceAndChecksItAgainstTheCheckpoint) {
  auto store = open_store();
  serve(*store);
  // Two readers of one missing chunk: one request.
  auto first = test::spawn(io, read(store.get(), 1500));
  auto second = test::spawn(io, read(store.get(), 1999));
  test::settle(io);
  ASSERT_TRUE(first->done && second->done);
  EXPECT_FALSE(first->error || second->error);
  // The second reader waits on the first fetch instead of asking again.
  EXPECT_EQ(requests, std::vector<int>{1000});
  EXPECT_EQ(store->missing_chunks(), (std::set<int>{0, 2000, 3000}));
  EXPECT_TRUE(store->has_header(1000));
  EXPECT_EQ(test::run(io, store->get_raw_header(1234)), chain[1234]);
  EXPECT_EQ(store->chunk_hash(1000, 1000), table[1000]);
  // Present now: no further request.
  (void)test::run(io, store->get(1000));
  EXPECT_EQ(requests.size(), 1u);
  // Beyond the checkpoints nothing is fetched.
  EXPECT_THROW(test::run(io, store->get(4000)), IndexError);
  EXPECT_EQ(requests.size(), 1u);
}

TEST_F(CheckpointTest, AChunkThatDoesNotHashToItsCheckpointIsRefused) {
  auto store = open_store();
  serve(*store);
  const auto shifted = concat(chain, 2001, 3001);
  // Every request gets headers 2001 to 3000, one off from chunk 2000.
  override_answer = [&](int) { return testing::chunk_answer(shifted); };
  EXPECT_EQ(message_of([&] { test::run(io, store->get(2500)); }),
            "Checkpoint mismatch at height 2000. Expected " + table[2000] + ", but got " +
                testing::chunk_hash_of(chain, 2001) + " instead.");
  EXPECT_TRUE(store->missing_chunks().contains(2000));
  // The refused chunk is not written, so its place still reads as a zero record.
  EXPECT_EQ(store->local_raw_header(2500), RawHeader{});
}

TEST_F(CheckpointTest, MalformedChunksAreRefusedBeforeUse) {
  auto store = open_store();
  serve(*store);
  const auto whole = concat(chain, 0, 1000);
  // 1001 headers inflate to 112112 bytes, over the 112000 limit.
  auto longer = whole;
  longer.insert(longer.end(), chain[1000].begin(), chain[1000].end());
  const std::string good = testing::chunk_answer(whole);
  const struct {
    const char* name;
    std::string answer;
    std::string message;
  } cases[] = {
      {"inflates past one chunk", testing::chunk_answer(longer), "header chunk inflates beyond 112000 bytes"},
      {"a huge run of zeros", testing::chunk_answer(std::vector<std::uint8_t>(5'000'000)),
       "header chunk inflates beyond 112000 bytes"},
      {"not base64", "!!!!" + good.substr(4), "invalid base64 in header chunk"},
      {"truncated stream", good.substr(0, good.size() / 2 / 4 * 4), "invalid compressed header chunk"},
      {"trailing bytes", testing::base64_encode([&] {
         // A zero byte after the end of the deflate stream must make the chunk invalid.
         auto bytes = testing::raw_deflate(whole);
         bytes.push_back(0);
         return bytes;
       }()),
       "invalid compressed header chunk"},
      {"torn record", testing::chunk_answer(std::vector<std::uint8_t>(whole.begin(), whole.end() - 1)),
       "header chunk is not a whole number of headers"},
      {"far too long", std::string(2 << 20, 'A'), "header chunk too large"},
  };
  for (const auto& c : cases) {
    override_answer = [&](int) { return c.answer; };
    // Height 10 is in chunk 0. Each refusal leaves that chunk missing, so the next case fetches it
    // again.
    EXPECT_EQ(message_of([&] { test::run(io, store->get(10)); }), c.message) << c.name;
    EXPECT_TRUE(store->missing_chunks().contains(0)) << c.name;
  }
}

TEST_F(CheckpointTest, APartialTableVerifiesChunksByTheirLinkToTheChunkAbove) {
  test::TempDir dir;
  const fs::path path = dir / "headers";
  // Chunks 1000 and 2000 have no hash in the table, so they can only be verified through the chunk
  // above them.
  network.checkpoints = {{0, table[0]}, {3000, table[3000]}};
  {
    auto store = open_store(path.string());
    EXPECT_EQ(store->missing_chunks(), (std::set<int>{0, 1000, 2000, 3000}));
    serve(*store);
    // Chunk 1000 leans on 2000, which leans on the checkpoint at 3000.
    EXPECT_EQ(test::run(io, store->get_raw_header(1500)), chain[1500]);
    // Reading 1500 needs chunk 1000 to link to a verified chunk 2000. That needs 2000 to link to
    // chunk 3000, which is checked by hash, so the fetches run top-down.
    EXPECT_EQ(requests, (std::vector<int>{3000, 2000, 1000}));
    EXPECT_EQ(store->missing_chunks(), (std::set<int>{0}));
    (void)test::run(io, store->get(0));
    EXPECT_TRUE(store->missing_chunks().empty());
    test::run(io, store->close());
  }
  // Reopening finds every chunk verified again, by hash or by link.
  auto store = open_store(path.string());
  EXPECT_TRUE(store->missing_chunks().empty());
  test::run(io, store->close());

  // A chunk in the file that no longer links is missing again, and so is everything below
  // it that has no checkpoint of its own.
  auto bytes = read_bytes(path);
  // Byte 50 of header 2100 changes its hash, so header 2101 no longer links within chunk 2000.
  bytes[2100 * HEADER_SIZE + 50] ^= 1;
  write_bytes(path, bytes);
  store = open_store(path.string());
  EXPECT_EQ(store->missing_chunks(), (std::set<int>{1000, 2000}));
  // Listed highest first, the order in which link checks can proceed.
  EXPECT_EQ(store->get_all_missing_headers(), (std::vector<int>{2000, 1000}));
}

TEST_F(CheckpointTest, APartialTableRefusesAChunkThatDoesNotLink) {
  network.checkpoints = {{0, table[0]}, {3000, table[3000]}};
  auto store = open_store();
  serve(*store);
  (void)test::run(io, store->get(3000));
  // A branch of our own below 3000: well formed, valid work, but not the chain above.
  Chain branch(chain.begin(), chain.begin() + 2500);
  // The branch forks at 2500 with salt 5. Its header 2999 differs, so header 3000's previous hash
  // does not match it.
  testing::mine_to(network, branch, 3000, 5);
  // Only later requests see the branch; chunk 3000 was already fetched from the real chain.
  served = &branch;
  EXPECT_EQ(message_of([&] { test::run(io, store->get(2500)); }),
            "Header chunk at height 2000 does not link to the verified chunk above it.");
  EXPECT_TRUE(store->missing_chunks().contains(2000));
}

TEST_F(CheckpointTest, OpeningAFullStoreChecksEachChunk) {
  test::TempDir dir;
  const fs::path path = dir / "headers";
  auto bytes = concat(chain, 0, 4500);
  write_bytes(path, bytes);
  EXPECT_TRUE(open_store(path.string())->missing_chunks().empty());
  bytes[2100 * HEADER_SIZE + 50] ^= 1;  // inside a chunk: only that chunk's checkpoint fails
  write_bytes(path, bytes);
  auto store = open_store(path.string());
  // Unlike the repair without checkpoints, nothing is truncated. Only the failing chunk is marked
  // missing.
  EXPECT_EQ(store->len(), 4500);
  EXPECT_EQ(store->missing_chunks(), (std::set<int>{2000}));
}

TEST_F(CheckpointTest, BatchesAfterTheCheckpointsFetchWhatTheyLeanOn) {
  auto store = open_store();
  serve(*store);
  // The first batch past the checkpoints needs the two headers before it.
  EXPECT_EQ(connect(*store, 4000, concat(chain, 4000, 4500)), 500);
  EXPECT_EQ(requests, std::vector<int>{3000});
  EXPECT_EQ(store->len(), 4500);
  // Overlapping the checkpointed records is fine when they match, and writes nothing there.
  EXPECT_EQ(connect(*store, 3990, concat(chain, 3990, 4010)), 20);
  // A branch may not replace checkpointed headers.
  Chain branch(chain.begin(), chain.begin() + 3995);
  // The branch forks after height 3994 and reaches 4003.
  testing::mine_to(network, branch, 4003, 3);
  const auto before = stored(*store);
  EXPECT_EQ(message_of([&] { store->validate_chunk(3995, concat(branch, 3995, 4003)); }),
            "header at height 3995 conflicts with the checkpointed chain");
  // Refused as a whole, and the stored bytes below and above 4000 are unchanged.
  EXPECT_EQ(connect(*store, 3995, concat(branch, 3995, 4003)), 0);
  EXPECT_EQ(stored(*store), before);
}

}  // namespace
}  // namespace vorn::wallet
