/*
 * Unit tests for a tree-shaped Kademlia routing table and its k-buckets. The fixture builds a
 * TreeRoutingTable over a PeerManager driven by a manual clock. add() runs the table's add_peer
 * coroutine to completion with a probe that either returns or throws, and counts probe calls in
 * one shared counter. Each test fills the table, changes peer replies, failures or time, and then
 * checks bucket layout, membership and query order, often through expect_well_formed.
 */
#include "dht/protocol/routing_table.h"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "dht/error.h"
#include "dht_test_support.h"
#include "utils/async_support.h"
#include "utils/clock.h"

namespace vorn::dht::protocol {
namespace {

using testing::id_of;
using testing::id_with;
using testing::peer_of;

// Stands for a peer that replies: it records the call and completes normally.
utils::Awaitable<void> answering_probe(int* calls, KademliaPeer) {
  ++*calls;
  co_return;
}

// Stands for a peer that never replies. The co_return makes this a coroutine, so the TimeoutError
// reaches whoever awaits the probe rather than the caller that creates it.
utils::Awaitable<void> silent_probe(int* calls, KademliaPeer) {
  ++*calls;
  throw TimeoutError("timeout");
  co_return;
}

class RoutingTableTest : public ::testing::Test {
 protected:
  // The owner's id is zero, so a peer's distance is its id read as a number.
  void make_table(std::size_t split_under = 1, bool bootstrap = false, std::string owner = id_with(0)) {
    // Each call replaces the previous table, which lets a looped test rebuild a fresh one per
    // case.
    table = std::make_unique<TreeRoutingTable>(manager, std::move(owner), split_under, bootstrap);
  }

  // The probe lambda captures this, so every probe the table runs during this add bumps the
  // fixture's probes counter. test::run drives the coroutine on context and returns add_peer's
  // result.
  bool add(const KademliaPeer& peer, bool probe_answers = true) {
    TreeRoutingTable::Probe probe;
    if (probe_answers)
      probe = [this](KademliaPeer p) { return answering_probe(&probes, std::move(p)); };
    else
      probe = [this](KademliaPeer p) { return silent_probe(&probes, std::move(p)); };
    return test::run(context, table->add_peer(peer, probe));
  }

  // Ranges adjacent and covering [0, 2^384); each peer in its bucket's range; no empty bucket
  // unless it is the only one.
  void expect_well_formed() {
    const auto& buckets = table->buckets();
    ASSERT_FALSE(buckets.empty());
    EXPECT_EQ(buckets.front().range_min, Uint512(0));
    EXPECT_EQ(buckets.back().range_max, Uint512::pow2(HASH_BITS));
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      EXPECT_LT(buckets[i].range_min, buckets[i].range_max);
      if (i + 1 < buckets.size()) {
        EXPECT_EQ(buckets[i].range_max, buckets[i + 1].range_min);
      }
      if (buckets.size() > 1) {
        EXPECT_GT(buckets[i].size(), 0u) << i;
      }
      // node_id() is dereferenced unchecked, so any peer a bucket holds must carry a node id.
      for (const auto& peer : buckets[i].peers) EXPECT_TRUE(buckets[i].key_in_range(*peer.node_id()));
    }
  }

  boost::asio::io_context context;
  // Tests advance this clock so that recorded replies and failures age before the next add.
  utils::ManualClock clock{10000.0};
  PeerManager manager{clock};
  std::unique_ptr<TreeRoutingTable> table;
  int probes = 0;
};

TEST_F(RoutingTableTest, BucketKeepsPeersInSeenOrder) {
  KBucket bucket(manager, Uint512(0), Uint512::pow2(HASH_BITS), id_with(0), 3);
  const auto a = peer_of(id_with(1), 1), b = peer_of(id_with(2), 2), c = peer_of(id_with(3), 3);
  EXPECT_TRUE(bucket.add_peer(a));
  EXPECT_TRUE(bucket.add_peer(b));
  EXPECT_TRUE(bucket.add_peer(c));
  // The bucket was built with capacity 3, so a fourth distinct id is turned away.
  EXPECT_FALSE(bucket.add_peer(peer_of(id_with(4), 4)));  // full
  EXPECT_TRUE(bucket.add_peer(a));                        // seen again: moves to the end
  EXPECT_EQ(bucket.peers, (std::vector<KademliaPeer>{b, c, a}));
  const auto b_moved = peer_of(id_with(2), 9);  // same node id, new address
  EXPECT_TRUE(bucket.add_peer(b_moved));
  EXPECT_EQ(bucket.peers, (std::vector<KademliaPeer>{c, a, b_moved}));
  EXPECT_EQ(bucket.get_peer(id_with(2)), b_moved);
  EXPECT_EQ(bucket.get_peer(id_with(4)), std::nullopt);

  // XOR distance to owner 0 is 1, 2 and 3. The second argument excludes id 1. A third argument
  // re-sorts by distance to that key: for key 3, c is 0, b is 1 and a is 2. The fourth argument
  // false returns seen order unsorted.
  EXPECT_EQ(bucket.get_peers(), (std::vector<KademliaPeer>{a, b_moved, c}));  // by distance to the owner
  EXPECT_EQ(bucket.get_peers(std::nullopt, id_with(1)), (std::vector<KademliaPeer>{b_moved, c}));
  EXPECT_EQ(bucket.get_peers(std::nullopt, std::nullopt, id_with(3)), (std::vector<KademliaPeer>{c, b_moved, a}));
  EXPECT_EQ(bucket.get_peers(1), (std::vector<KademliaPeer>{a}));
  EXPECT_EQ(bucket.get_peers(std::nullopt, std::nullopt, std::nullopt, false), bucket.peers);

  bucket.remove_peer(a);
  // Unlike the table's remove_peer, removing an absent peer from a bucket throws.
  EXPECT_THROW(bucket.remove_peer(a), error::ValueError);
  EXPECT_FALSE(bucket.contains(a));
}

TEST_F(RoutingTableTest, BucketHandsOutAtMostKPeers) {
  KBucket bucket(manager, Uint512(0), Uint512::pow2(HASH_BITS), id_with(0), 20);
  for (unsigned i = 1; i <= 12; ++i) bucket.add_peer(peer_of(id_with(i), i));
  // The bucket holds 12 peers and has capacity 20, yet replies are capped at K even when 100 are
  // asked for.
  EXPECT_EQ(bucket.get_peers().size(), K);
  EXPECT_EQ(bucket.get_peers(100).size(), K);
  EXPECT_EQ(bucket.get_bad_or_unknown_peers().size(), K);  // only the first K are looked at
}

TEST_F(RoutingTableTest, NinthPeerSplitsTheFirstBucket) {
  make_table();
  for (unsigned i = 1; i <= 4; ++i) EXPECT_TRUE(add(peer_of(id_with(i), i)));
  for (unsigned i = 1; i <= 4; ++i) EXPECT_TRUE(add(peer_of(id_with(0x80 + i), 0x80 + i)));
  EXPECT_EQ(table->buckets().size(), 1u);
  // The ninth peer overflows the only bucket, which halves at 2^(HASH_BITS-1). The five low ids go
  // below that point and the four 0x8x ids above it. No probe is needed because the split made
  // room.
  EXPECT_TRUE(add(peer_of(id_with(5), 5)));
  ASSERT_EQ(table->buckets().size(), 2u);
  EXPECT_EQ(table->buckets()[0].range_max, Uint512::pow2(HASH_BITS - 1));
  EXPECT_EQ(table->buckets()[0].size(), 5u);
  EXPECT_EQ(table->buckets()[1].size(), 4u);
  EXPECT_EQ(table->buckets_with_contacts(), 2u);
  EXPECT_EQ(probes, 0);
  expect_well_formed();
}

TEST_F(RoutingTableTest, SplitsRepeatUntilThePeersSeparate) {
  make_table();
  // All these ids sit near the owner, so repeated halving is needed before the closest bucket has
  // room. All nine must survive and every bucket must stay non-empty.
  for (unsigned i = 1; i <= 8; ++i) add(peer_of(id_with(i), i));
  EXPECT_TRUE(add(peer_of(id_with(9), 9)));
  EXPECT_EQ(table->get_peers().size(), 9u);
  EXPECT_GT(table->buckets().size(), 1u);
  expect_well_formed();
}

TEST_F(RoutingTableTest, FarBucketsSplitOnlyForPeersCloserThanTheKthContact) {
  // With split_under 0, a full bucket is split only for a newcomer closer to the owner than its
  // K-th closest contact, as the two adds below show.
  make_table(0);
  for (unsigned i = 0; i < 8; ++i) add(peer_of(id_with(0x10 + i), i));
  // Farther than all eight and all of them answer recently: refused, nobody probed.
  for (unsigned i = 0; i < 8; ++i) manager.report_last_replied(testing::address_of(i), 4444);
  clock.advance(30);
  // 0xf0 is farther than every contact, and none of them looks stale. The add fails without
  // splitting or probing.
  EXPECT_FALSE(add(peer_of(id_with(0xf0), 100)));
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(table->buckets().size(), 1u);
  // Closer than the K-th closest: the bucket splits to take it.
  EXPECT_TRUE(add(peer_of(id_with(0x01), 101)));
  EXPECT_EQ(table->get_peers().size(), 9u);
  expect_well_formed();
}

// Case one: the probed peer answers, so the newcomer is refused. Case two: the probe times out, so
// the newcomer takes the silent peer's place. Either way the bucket stays at 8.
TEST_F(RoutingTableTest, FullBucketProbesAPeerThatMayHaveGone) {
  const struct {
    bool probe_answers;
    bool added;
  } cases[] = {{true, false}, {false, true}};
  for (const auto& c : cases) {
    // The manager state and probe counter are cleared per case. The clock is not reset, but each
    // case only relies on the relative advances below.
    manager.reset();
    probes = 0;
    make_table(0);
    for (unsigned i = 0; i < 8; ++i) add(peer_of(id_with(0x10 + i), i));
    for (unsigned i = 0; i < 8; ++i) manager.report_last_replied(testing::address_of(i), 4444);
    clock.advance(30);
    // Peer 3 stopped answering.
    manager.report_failure(testing::address_of(3), 4444);
    clock.advance(100);
    const auto newcomer = peer_of(id_with(0xf0), 100);
    EXPECT_EQ(add(newcomer, c.probe_answers), c.added);
    // Only peer 3, whose last report is a failure, is probed.
    EXPECT_EQ(probes, 1);
    const auto peers = table->get_peers();
    EXPECT_EQ(std::count(peers.begin(), peers.end(), newcomer), c.added ? 1 : 0);
    // Peer 3 was added as id 0x10 + 3, so this counts the peer that may have gone.
    EXPECT_EQ(std::count(peers.begin(), peers.end(), peer_of(id_with(0x13), 3)), c.added ? 0 : 1);
    EXPECT_EQ(peers.size(), 8u);
  }
}

TEST_F(RoutingTableTest, ANewIdAtAKnownEndpointReplacesTheOldRecord) {
  make_table();
  add(peer_of(id_with(1), 1));
  add(peer_of(id_with(2), 2));
  const auto moved = peer_of(id_with(0x90), 1);  // same address and port, new node id
  // Peer 1's endpoint now reports id 0x90. The old record for id 1 is dropped instead of being
  // kept beside it, so the count stays 2.
  EXPECT_TRUE(add(moved));
  const auto peers = table->get_peers();
  EXPECT_EQ(peers.size(), 2u);
  EXPECT_EQ(std::count(peers.begin(), peers.end(), moved), 1);
  EXPECT_EQ(table->get_peer(id_with(1)), std::nullopt);
  // A peer without node id is refused.
  EXPECT_FALSE(add(make_kademlia_peer(std::nullopt, "1.2.3.4", 4444)));
}

TEST_F(RoutingTableTest, RemovingAMiddleBucketsOnlyPeerJoinsItsRange) {
  make_table();
  for (unsigned i = 1; i <= 7; ++i) add(peer_of(id_with(i), i));
  add(peer_of(id_with(0x40), 0x40));
  for (unsigned i = 1; i <= 4; ++i) add(peer_of(id_with(0x80 + i), 0x80 + i));
  // Id 8 is the ninth low peer and splits the low half again. This leaves 0x40 alone in a bucket
  // between the low ids and the 0x8x ids, as the asserts below check.
  add(peer_of(id_with(8), 8));
  expect_well_formed();
  const auto& buckets = table->buckets();
  ASSERT_GE(buckets.size(), 3u);
  const std::size_t middle = table->kbucket_index(id_with(0x40));
  ASSERT_GT(middle, 0u);
  ASSERT_LT(middle + 1, buckets.size());
  ASSERT_EQ(buckets[middle].size(), 1u);
  const Uint512 min = buckets[middle].range_min, max = buckets[middle].range_max;
  const std::size_t count = buckets.size();

  // Emptying a middle bucket merges it away. Its lower half joins the previous bucket and its
  // upper half joins the next. For a range [4, 8), the previous bucket would end at 6 and the next
  // would start at 6.
  table->remove_peer(peer_of(id_with(0x40), 0x40));
  EXPECT_EQ(table->buckets().size(), count - 1);
  const Uint512 midpoint = min + ((max - min) >> 1);
  EXPECT_EQ(table->buckets()[middle - 1].range_max, midpoint);
  EXPECT_EQ(table->buckets()[middle].range_min, midpoint);
  expect_well_formed();

  table->remove_peer(peer_of(id_with(0x40), 0x40));  // absent: nothing happens
  // Removing every peer collapses the table back to one bucket, which may then be empty.
  for (const auto& peer : table->get_peers()) table->remove_peer(peer);
  EXPECT_EQ(table->buckets().size(), 1u);
  expect_well_formed();
}

TEST_F(RoutingTableTest, ClosePeersLeaveOutOwnerAndSender) {
  make_table();
  add(peer_of(id_with(0), 50));  // the owner's own id, as a stranger might claim it
  for (unsigned i = 1; i <= 6; ++i) add(peer_of(id_with(i * 0x10), i));
  // XOR distances to 0x31 are 0x20→0x11, 0x10→0x21, 0x60→0x51, 0x50→0x61 and 0x40→0x71. 0x30 is
  // excluded as the sender, and the owner's own id does not appear.
  const auto close = table->find_close_peers(id_with(0x31), K, id_with(0x30));
  std::vector<std::string> ids;
  for (const auto& peer : close) ids.push_back(*peer.node_id());
  EXPECT_EQ(ids, (std::vector<std::string>{id_with(0x20), id_with(0x10), id_with(0x60), id_with(0x50), id_with(0x40)}));
  EXPECT_EQ(table->find_close_peers(id_with(0x31), 2).size(), 2u);
}

TEST_F(RoutingTableTest, RefreshIdsAreBucketMidpointsPlusRandomIdsInSparseTables) {
  const std::string owner = id_of(7);
  make_table(1, false, owner);
  auto ids = table->get_refresh_list();
  ASSERT_EQ(ids.size(), 1u);
  std::string flipped = owner;
  flipped[0] = static_cast<char>(flipped[0] ^ 0x80);
  // An empty table has one bucket covering [0, 2^384). Its midpoint lies 2^383 from the owner,
  // which is the owner with its top bit flipped.
  EXPECT_EQ(ids[0], flipped);

  // Distance maps an id to its XOR distance from the owner, read as a number.
  const Distance from_owner(owner);
  const auto peer_at = [&](std::uint8_t top, unsigned n) {
    // An id at distance top * 2^376 from the owner.
    std::string id = owner;
    id[0] = static_cast<char>(id[0] ^ top);
    return peer_of(id, n);
  };
  for (unsigned i = 1; i <= 5; ++i) add(peer_at(static_cast<std::uint8_t>(i), i));
  for (unsigned i = 1; i <= 4; ++i) add(peer_at(static_cast<std::uint8_t>(0x80 + i), 0x80 + i));
  ASSERT_EQ(table->buckets().size(), 2u);
  ids = table->get_refresh_list();
  // Refresh ids are one midpoint per bucket, followed by two random ids per bucket. Each random id
  // falls inside the range of the bucket it belongs to.
  ASSERT_EQ(ids.size(), 2u + 4u);
  for (std::size_t b = 0; b < 2; ++b) {
    const auto& bucket = table->buckets()[b];
    EXPECT_EQ(from_owner(ids[b]), bucket.range_min + ((bucket.range_max - bucket.range_min) >> 1));
    EXPECT_TRUE(bucket.key_in_range(ids[2 + 2 * b]));
    EXPECT_TRUE(bucket.key_in_range(ids[3 + 2 * b]));
  }
  // An argument of 1 leaves a single midpoint, but all four random ids remain.
  EXPECT_EQ(table->get_refresh_list(1).size(), 1u + 4u);
}

TEST_F(RoutingTableTest, BootstrapNodeKeepsEveryPeerInOneBucket) {
  make_table(1, true);
  // In bootstrap mode, no split happens and none of the 40 peers is refused, yet a close-peer
  // query still returns only K.
  for (unsigned i = 1; i <= 40; ++i) EXPECT_TRUE(add(peer_of(id_of(i), i)));
  EXPECT_EQ(table->buckets().size(), 1u);
  EXPECT_EQ(table->get_peers().size(), 40u);
  EXPECT_EQ(table->find_close_peers(id_of(1)).size(), K);
}

}  // namespace
}  // namespace vorn::dht::protocol
