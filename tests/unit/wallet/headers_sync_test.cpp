/*
 * Drives HeaderSync, which fetches headers from a HeaderSource into a Headers store and reports to
 * a HeaderSyncListener, using fakes that record each call. A sync asks from the store's length in
 * batches of up to 2001 headers until an empty answer. When an answer does not connect, it clears
 * the transaction cache, steps back one height and asks again, then rewinds the listener's
 * database to the fork. The tests cover that path, its 100-step and genesis limits, pushed
 * notifications, malformed answers and checkpointed chunk downloads.
 */
#include "wallet/header_sync.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "utils/async_support.h"
#include "utils/task_group.h"
#include "headers_test_support.h"

namespace vorn::wallet {
namespace {

using testing::Chain;
using testing::concat;
using testing::display_hash;

// A wallet server over a chain held in memory; the test swaps the chain to reorganise it.
class FakeSource : public HeaderSource {
 public:
  // Serves chain[height, height + count) as hex, or the override text when set, and logs the
  // height asked for.
  utils::Awaitable<std::string> get_headers_hex(int height, int count) override {
    header_requests.push_back(height);
    std::string answer = override_hex ? *override_hex : testing::hex_of(chain, static_cast<std::size_t>(height),
                                                                         static_cast<std::size_t>(height + count));
    co_return answer;
  }
  // Serves CHUNK_HEADERS headers from start in the chunk format and logs the start.
  utils::Awaitable<std::string> get_chunk_base64(int start) override {
    chunk_requests.push_back(start);
    std::string answer = testing::chunk_answer(
        concat(chain, static_cast<std::size_t>(start), static_cast<std::size_t>(start + CHUNK_HEADERS)));
    co_return answer;
  }

  Chain chain;
  std::optional<std::string> override_hex;
  std::vector<int> header_requests;
  std::vector<int> chunk_requests;
};

class FakeListener : public HeaderSyncListener {
 public:
  // Records a (tip height, headers added) pair for each report.
  void on_headers_added(int tip_height, int added) override { events.emplace_back(tip_height, added); }
  utils::Awaitable<void> rewind_database(int height) override {
    rewinds.push_back(height);
    co_return;
  }
  void clear_transaction_cache() override { ++cache_clears; }

  std::vector<std::pair<int, int>> events;
  std::vector<int> rewinds;
  int cache_clears = 0;
};

class HeaderSyncTest : public ::testing::Test {
 protected:
  // 60 headers mined on the easy test network; tests needing longer chains replace them.
  HeaderSyncTest() : chain(testing::shared_chain(network, 60)) {}

  // A store holding the first `length` headers of `local`, and a sync against `source`.
  void start(const Chain& local, std::size_t length) {
    // The in-memory store is opened before any headers are connected. The sync is built only after
    // the store holds its starting headers.
    store = std::make_unique<Headers>(Headers::kMemory, network);
    test::run(io, store->open());
    if (length) {
      // connect returns how many headers it added, which must be all of them.
      ASSERT_EQ(test::run(io, store->connect(0, concat(local, 0, length))), static_cast<int>(length));
    }
    sync = std::make_unique<HeaderSync>(*store, source, listener, "vrc_testnet");
  }
  // Runs the task and returns the error's message, or "(no error)" when it succeeds.
  std::string error_of(utils::Awaitable<void> task) {
    try {
      test::run(io, std::move(task));
    } catch (const error::Error& e) {
      return e.message();
    }
    return "(no error)";
  }
  // A branch sharing chain[0, fork) and `length` headers long.
  Chain branch(std::size_t fork, std::size_t length, std::uint32_t salt = 9) {
    // The mined part uses the salt, so the branch differs from chain after the fork.
    Chain out(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(fork));
    testing::mine_to(network, out, length, salt);
    return out;
  }

  boost::asio::io_context io;
  HeaderNetwork network = testing::easy_network();
  Chain chain;
  FakeSource source;
  FakeListener listener;
  std::unique_ptr<Headers> store;
  std::unique_ptr<HeaderSync> sync;
};

TEST_F(HeaderSyncTest, CatchesUpInBatchesOf2001) {
  chain = testing::shared_chain(network, 4500);
  source.chain = chain;
  start(chain, 0);
  test::run(io, sync->update_headers());
  EXPECT_EQ(store->len(), 4500);
  EXPECT_EQ(store->hash(), display_hash(chain.back()));
  // Requests at 0, 2001 and 4002 get 2001, 2001 and 498 headers. The fourth, at 4500, gets nothing
  // and ends the sync.
  EXPECT_EQ(source.header_requests, (std::vector<int>{0, 2001, 4002, 4500}));
  // 2001 headers from height 0 put the tip at 2000; the last batch, 4002 to 4499, adds 498.
  EXPECT_EQ(listener.events, (std::vector<std::pair<int, int>>{{2000, 2001}, {4001, 2001}, {4499, 498}}));
  EXPECT_TRUE(listener.rewinds.empty());
  EXPECT_EQ(listener.cache_clears, 0);
}

TEST_F(HeaderSyncTest, AReorganisationRewindsToTheForkAndResyncs) {
  // We hold 50 headers; the server's chain left ours at 45 and is now 53 long.
  source.chain = branch(45, 53);
  start(chain, 50);
  test::run(io, sync->update_headers());
  EXPECT_EQ(store->len(), 53);
  EXPECT_EQ(store->hash(), display_hash(source.chain.back()));
  EXPECT_EQ(store->hash(44), display_hash(chain[44]));
  // Refused at 50, 49, 48, 47, 46; connected at 45.
  EXPECT_EQ(source.header_requests, (std::vector<int>{50, 49, 48, 47, 46, 45, 53}));
  // One cache clear for each of the five refused heights.
  EXPECT_EQ(listener.cache_clears, 5);
  EXPECT_EQ(listener.rewinds, std::vector<int>{45});
  // A single report after the fork: heights 45 to 52, so the tip is 52 with 8 added.
  EXPECT_EQ(listener.events, (std::vector<std::pair<int, int>>{{52, 8}}));
}

TEST_F(HeaderSyncTest, ANotificationFromAShorterBranchLeavesNoStaleHeaders) {
  // The server's chain left ours at 45 and ends at 47, below our tip of 49.
  source.chain = branch(45, 48);
  start(chain, 50);
  test::run(io, sync->receive_header(47, testing::hex_of(source.chain, 47, 48)));
  // The store ends at the notified header, so our headers 48 and 49, past the server's tip, are
  // gone.
  EXPECT_EQ(store->len(), 48);
  EXPECT_EQ(store->hash(), display_hash(source.chain.back()));
  for (int h = 45; h < 48; ++h) EXPECT_EQ(store->hash(h), display_hash(source.chain[static_cast<std::size_t>(h)]));
  EXPECT_EQ(listener.rewinds, std::vector<int>{45});
}

TEST_F(HeaderSyncTest, ANotificationOfTheNextHeaderAppendsItWithoutAsking) {
  source.chain = chain;
  start(chain, 50);
  // Height 50 equals the store's length and the header connects to the tip, so it is appended
  // without a request.
  test::run(io, sync->receive_header(50, testing::hex_of(chain, 50, 51)));
  EXPECT_EQ(store->len(), 51);
  EXPECT_TRUE(source.header_requests.empty());
  EXPECT_EQ(listener.events, (std::vector<std::pair<int, int>>{{50, 1}}));
  // A notification from beyond our tip syncs from our tip instead.
  test::run(io, sync->receive_header(58, testing::hex_of(chain, 58, 59)));
  EXPECT_EQ(store->len(), 60);
  // The notification at 58 is past the tip of 51, so the sync asks from 51 and gets 51 to 59. It
  // then asks from 60, where the chain ends.
  EXPECT_EQ(source.header_requests, (std::vector<int>{51, 60}));
  // A negative height is refused.
  EXPECT_THROW(test::run(io, sync->receive_header(-1, "")), error::ValueError);
}

TEST_F(HeaderSyncTest, GivesUpAfter100StepsBack) {
  chain = testing::shared_chain(network, 160);
  source.chain = branch(20, 170);
  // The fork at 20 lies 130 steps below our 150 headers, past the 100-step limit.
  start(chain, 150);
  EXPECT_EQ(error_of(sync->update_headers()),
            "Blockchain reorganization dropped 100 headers. This is highly unusual. Will not continue to attempt "
            "reorganizing. Please, delete the ledger synchronization directory inside your wallet directory (folder: "
            "'vrc_testnet') and restart the program to synchronize from scratch.");
  // Giving up leaves the store and the listener's database as they were.
  EXPECT_EQ(store->len(), 150);
  EXPECT_EQ(store->hash(), display_hash(chain[149]));
  EXPECT_TRUE(listener.rewinds.empty());
}

TEST_F(HeaderSyncTest, AnotherChainEntirelyRewindsPastGenesis) {
  Chain other;
  // A separately mined chain of 10 with salt 4 shares no header with ours, not even the first.
  testing::mine_to(network, other, 10, 4);
  source.chain = other;
  start(chain, 3);
  EXPECT_EQ(error_of(sync->update_headers()),
            "Blockchain reorganization rewound all the way back to genesis hash. Something is very wrong. Maybe you "
            "are on the wrong blockchain?");
  // Stepping back reached height 0 with no match, and the three local headers stay.
  EXPECT_EQ(store->len(), 3);
}

TEST_F(HeaderSyncTest, MalformedAnswersFailWithoutRewinding) {
  start(chain, 10);
  const std::string cases[] = {
      testing::hex_of(chain, 10, 11) + "00",         // a torn header
      std::string(2 * HEADER_SIZE * 2002, '0'),      // more than asked for
      std::string(2 * HEADER_SIZE, 'x'),             // not hex
  };
  for (const auto& hex : cases) {
    source.override_hex = hex;
    // Each bad answer throws before it can be taken for a fork, so nothing is stepped back.
    EXPECT_THROW(test::run(io, sync->update_headers()), error::ValueError);
  }
  EXPECT_EQ(listener.cache_clears, 0);
  EXPECT_EQ(store->len(), 10);
}

TEST_F(HeaderSyncTest, InitialSyncFetchesCheckpointedChunksInTheBackground) {
  chain = testing::shared_chain(network, 4500);
  // Checkpoints at 0, 1000, 2000 and 3000, one per chunk of CHUNK_HEADERS, so the first 4000
  // headers can be fetched as chunks and checked against them.
  for (int start = 0; start <= 3000; start += CHUNK_HEADERS)
    network.checkpoints[start] = testing::chunk_hash_of(chain, start);
  source.chain = chain;
  start(chain, 0);
  // Chunk downloads run on this group, and joining it lets them finish before the checks.
  utils::TaskGroup background(io.get_executor());
  test::run(io, sync->initial_sync(background));
  test::run(io, background.join());
  EXPECT_EQ(store->len(), 4500);
  EXPECT_TRUE(store->missing_chunks().empty());
  for (int h : {0, 999, 1000, 2500, 3999, 4000, 4499}) EXPECT_EQ(store->local_raw_header(h), chain[static_cast<std::size_t>(h)]);
  // Each chunk fetched once, whether the background walk or the first batch needed it first.
  auto requests = source.chunk_requests;
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<int>{0, 1000, 2000, 3000}));
  // Headers past the last checkpointed chunk come from ordinary requests: 4000 yields 500 and 4500
  // yields none.
  EXPECT_EQ(source.header_requests, (std::vector<int>{4000, 4500}));
}

}  // namespace
}  // namespace vorn::wallet
