#include "dht/protocol/data_store.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "blob/completed_blobs.h"
#include "dht_test_support.h"
#include "utils/clock.h"

namespace vorn::dht::protocol {
namespace {

using testing::id_of;
using testing::peer_of;

class DataStoreTest : public ::testing::Test {
 protected:
  utils::ManualClock clock{100.0};
  PeerManager manager{clock};
  std::shared_ptr<blob::CompletedBlobs> completed = std::make_shared<blob::CompletedBlobs>();
  DictDataStore store{manager, completed};
  const std::string blob = id_of(50);
};

TEST_F(DataStoreTest, EntriesExpireADayAfterTheirLastStore) {
  const auto a = peer_of(id_of(1), 1), b = peer_of(id_of(2), 2);
  store.add_peer_to_blob(a, blob);
  clock.advance(1000);
  store.add_peer_to_blob(b, blob);
  store.add_peer_to_blob(a, blob);  // stored again: listed once, its time renewed, its place kept
  EXPECT_EQ(store.get_peers_for_blob(blob), (std::vector<KademliaPeer>{a, b}));
  EXPECT_EQ(store.announcements(), 2u);

  clock.advance(DATA_EXPIRATION - 1);
  EXPECT_EQ(store.get_peers_for_blob(blob), (std::vector<KademliaPeer>{a, b}));
  clock.advance(1);
  EXPECT_TRUE(store.get_peers_for_blob(blob).empty());
  EXPECT_TRUE(store.has_peers_for_blob(blob));  // until the sweep
  store.removed_expired_peers();
  EXPECT_FALSE(store.has_peers_for_blob(blob));
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.announcements(), 0u);
}

TEST_F(DataStoreTest, BadPeersAreLeftOutAndSweptAway) {
  const auto good = peer_of(id_of(1), 1), bad = peer_of(id_of(2), 2);
  store.add_peer_to_blob(good, blob);
  store.add_peer_to_blob(bad, blob);
  store.add_peer_to_blob(bad, id_of(51));
  manager.report_failure(bad.address(), 4444);
  manager.report_failure(bad.address(), 4444);
  EXPECT_EQ(store.get_peers_for_blob(blob), std::vector<KademliaPeer>{good});
  EXPECT_EQ(store.get_storing_contacts().size(), 2u);  // distinct peers over all keys
  store.removed_expired_peers();
  EXPECT_EQ(store.keys(), std::vector<std::string>{blob});
  EXPECT_EQ(store.get_storing_contacts(), std::vector<KademliaPeer>{good});
  EXPECT_EQ(store.announcements_from(bad.address()), 0u);
  EXPECT_EQ(store.announcements_from(good.address()), 1u);
}

TEST_F(DataStoreTest, OneAddressHoldsABoundedShareWhateverItsIdsAndPorts) {
  const std::string source = testing::address_of(7);
  const auto from_source = [&](std::size_t n) {
    return make_kademlia_peer(id_of(1 + n % 3), source, 4444 + static_cast<std::int64_t>(n % 2));
  };
  const auto key_of = [](std::size_t n) { return id_of(100000 + n); };
  for (std::size_t n = 0; n < MAX_STORED_ANNOUNCEMENTS_PER_ADDRESS; ++n) store.add_peer_to_blob(from_source(n), key_of(n));
  EXPECT_EQ(store.announcements_from(source), MAX_STORED_ANNOUNCEMENTS_PER_ADDRESS);

  // Neither a new key nor a fresh node id or port gets the source past its bound...
  EXPECT_THROW(store.add_peer_to_blob(from_source(0), blob), error::ValueError);
  EXPECT_THROW(store.add_peer_to_blob(make_kademlia_peer(id_of(9), source, 5000), key_of(0)), error::ValueError);
  // ...a refresh of what it holds is not refused, and another source still stores.
  clock.advance(DATA_EXPIRATION / 2);
  EXPECT_NO_THROW(store.add_peer_to_blob(from_source(0), key_of(0)));
  const auto other = peer_of(id_of(1), 8);
  EXPECT_NO_THROW(store.add_peer_to_blob(other, key_of(0)));
  EXPECT_EQ(store.announcements_from(source), MAX_STORED_ANNOUNCEMENTS_PER_ADDRESS);
  EXPECT_EQ(store.announcements_from(other.address()), 1u);
  EXPECT_EQ(store.announcements(), MAX_STORED_ANNOUNCEMENTS_PER_ADDRESS + 1);

  // Expiry frees the room of everything but the refreshed entry.
  clock.advance(DATA_EXPIRATION / 2);
  store.removed_expired_peers();
  EXPECT_EQ(store.announcements_from(source), 1u);
  EXPECT_EQ(store.announcements_from(other.address()), 1u);
  EXPECT_NO_THROW(store.add_peer_to_blob(from_source(1), blob));
  EXPECT_EQ(store.announcements_from(source), 2u);
  clock.advance(DATA_EXPIRATION);
  store.removed_expired_peers();
  EXPECT_EQ(store.announcements_from(source), 0u);
  EXPECT_EQ(store.announcements(), 0u);
}

TEST_F(DataStoreTest, StrangersCannotGrowItWithoutBound) {
  for (unsigned i = 0; i < MAX_STORED_PEERS_PER_BLOB; ++i) store.add_peer_to_blob(peer_of(id_of(1000 + i), i), blob);
  EXPECT_THROW(store.add_peer_to_blob(peer_of(id_of(1), 9999), blob), error::ValueError);
  store.add_peer_to_blob(peer_of(id_of(1000), 0), blob);  // refreshing a listed peer still works

  // Spread over addresses, each under its own bound.
  for (std::size_t i = store.announcements(); i < MAX_STORED_ANNOUNCEMENTS; ++i) {
    std::string key(HASH_LENGTH, '\0');
    for (std::size_t n = i, b = 0; n != 0; n >>= 8, ++b) key[b] = static_cast<char>(n & 0xff);
    store.add_peer_to_blob(peer_of(id_of(1), 1000 + static_cast<unsigned>(i / MAX_STORED_ANNOUNCEMENTS_PER_ADDRESS)),
                           key);
  }
  const auto peer = peer_of(id_of(1), 1);  // an address with nothing stored yet
  EXPECT_EQ(store.announcements(), MAX_STORED_ANNOUNCEMENTS);
  EXPECT_THROW(store.add_peer_to_blob(peer, id_of(1)), error::ValueError);
  // Expired entries make room again.
  clock.advance(DATA_EXPIRATION);
  store.removed_expired_peers();
  EXPECT_NO_THROW(store.add_peer_to_blob(peer, id_of(1)));
}

TEST_F(DataStoreTest, ReadsTheSharedCompletedBlobSet) {
  const std::string hash(96, 'a');
  EXPECT_FALSE(store.holds_blob(hash));
  completed->insert(hash);  // the blob manager finished a blob after the store was made
  EXPECT_TRUE(store.holds_blob(hash));
  EXPECT_FALSE(store.holds_blob(std::string(96, 'A')));  // names are lowercase hex only
  EXPECT_FALSE(store.holds_blob("aa"));
  DictDataStore without_blobs(manager, nullptr);
  EXPECT_FALSE(without_blobs.holds_blob(hash));
}

}  // namespace
}  // namespace vorn::dht::protocol
