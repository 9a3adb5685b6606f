/*
 * Tests Node end to end on an in-memory network in virtual time: joining through a seed,
 * searching, announcing and finding blobs, bootstrap retries, peer persistence, the blob announcer
 * and the Prometheus series it feeds. NodeNetwork gives node i the id id_of(i) and the address
 * address_of(i + 1), UDP 4444 and TCP 3333, binds every node through the MemoryNetwork and
 * resolves hostnames itself, counting each attempt. Operations run as coroutines through start and
 * finish, which record an Outcome, while run_for alternates settling the io_context with advancing
 * the clock. closest_ids builds the expected lookup answer from the nodes' routing tables.
 */
#include "dht/node.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "dht/blob_announcer.h"
#include "dht/distance.h"
#include "dht/protocol/memory_transport.h"
#include "dht/serialization/datagram.h"
#include "dht_test_support.h"
#include "scripted_peer.h"
#include "error/errors.h"
#include "utils/async_support.h"
#include "utils/clock.h"
#include "utils/hex.h"
#include "utils/metrics.h"

namespace vorn::dht {
namespace {

namespace asio = boost::asio;
using protocol::MemoryNetwork;
using testing::address_of;
using testing::capture;
using testing::error_text;
using testing::id_of;
using testing::Outcome;
using testing::FakeAnnounceSource;
using testing::ScriptedPeer;

// Outcome stores an optional<T>, which cannot hold void, so void operations are wrapped to yield
// true.
utils::Awaitable<bool> completed(utils::Awaitable<void> operation) {
  co_await std::move(operation);
  co_return true;
}

// The value of one series of the process registry, as a scrape sees it; 0 when absent.
double series_value(const std::string& name, const std::map<std::string, std::string>& labels) {
  // A series matches only when its label set equals `labels` exactly. Counters and gauges are read
  // from different fields of the scraped metric.
  for (const auto& family : utils::metrics_registry().Collect()) {
    if (family.name != name) continue;
    for (const auto& metric : family.metric) {
      std::map<std::string, std::string> found;
      for (const auto& label : metric.label) found[label.name] = label.value;
      if (found == labels) return family.type == prometheus::MetricType::Counter ? metric.counter.value : metric.gauge.value;
    }
  }
  return 0;
}

// persisted is what the node reads at start; saved holds the last list written and saves counts
// the writes.
class FakePeerStore final : public KademliaPeerStore {
 public:
  utils::Awaitable<std::vector<PersistedPeer>> get_persisted_kademlia_peers() override { co_return persisted; }
  utils::Awaitable<void> save_kademlia_peers(std::vector<PersistedPeer> peers) override {
    saved = std::move(peers);
    ++saves;
    co_return;
  }
  std::vector<PersistedPeer> persisted;
  std::vector<PersistedPeer> saved;
  int saves = 0;
};

// Nodes on an in-memory network in virtual time, node i at address_of(i + 1) with id id_of(i).
class NodeNetwork : public ::testing::Test {
 public:
  // Every node is stopped first, then 30 virtual seconds let pending timers and requests run out
  // before the nodes and managers are destroyed.
  ~NodeNetwork() override {
    for (auto& node : nodes) node->stop();
    test::settle(context);
    clock.advance(30);
    test::settle(context);
  }

  Node& add_node(std::size_t i, NodeOptions options = {}) {
    // The id and UDP ports are always set from i. The external IP, peer port and resolver are set
    // only when the caller left them empty.
    options.protocol.node_id = id_of(i);
    if (!options.protocol.external_ip) options.protocol.external_ip = address_of(i + 1);
    options.protocol.udp_port = 4444;
    if (!options.protocol.peer_port) options.protocol.peer_port = 3333;
    options.internal_udp_port = 4444;
    const std::string address = address_of(i + 1);
    // The host the node asks to bind is ignored, and the node always lands on its own address_of(i
    // + 1).
    options.bind = [this, address](const std::string&, std::uint16_t port, protocol::DatagramProtocol& p) {
      return network.bind(address, port, p);
    };
    if (!options.resolve) options.resolve = [this](std::string host, std::uint16_t) { return resolve(host); };
    // Each node gets its own PeerManager, kept in `managers` so it outlives the node.
    managers.push_back(std::make_unique<PeerManager>(clock));
    nodes.push_back(std::make_unique<Node>(context.get_executor(), clock, *managers.back(), std::move(options)));
    return *nodes.back();
  }

  utils::Awaitable<std::string> resolve(std::string host) {
    ++resolutions;
    // Only strings of digits and dots resolve, to themselves, so "seed.invalid" always fails.
    // Failed attempts still count.
    if (host.find_first_not_of("0123456789.") != std::string::npos) throw error::RuntimeError("no such host");
    co_return host;
  }

  // n nodes, all bootstrapping from node 0.
  void build(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) add_node(i);
    // Node 0 is the seed and starts with no known nodes.
    nodes[0]->start("0.0.0.0", {});
    for (std::size_t i = 1; i < n; ++i) {
      nodes[i]->start("0.0.0.0", {{address_of(1), 4444}});
      // Half a second between starts lets each node join before the next one arrives.
      run_for(0.5);
    }
  }

  void run_for(double seconds, double step = 0.25) {
    // The context is settled before each clock step and once more after the last. For example,
    // seconds=1 with step=0.25 gives four advances and five settles.
    for (double t = 0; t < seconds; t += step) {
      test::settle(context);
      clock.advance(step);
    }
    test::settle(context);
  }

  template <typename T>
  std::shared_ptr<Outcome<T>> start(utils::Awaitable<T> operation) {
    auto out = std::make_shared<Outcome<T>>();
    test::spawn(context, capture(std::move(operation), out));
    test::settle(context);
    return out;
  }

  template <typename T>
  std::shared_ptr<Outcome<T>> finish(utils::Awaitable<T> operation, double limit = 120) {
    auto out = start(std::move(operation));
    // The operation is polled in 0.25 s slices until it is done or `limit` passes. The Outcome is
    // returned either way, so callers check done or error themselves.
    for (double t = 0; t < limit && !out->done; t += 0.25) run_for(0.25);
    EXPECT_TRUE(out->done) << "did not finish within " << limit << " s";
    return out;
  }

  std::shared_ptr<Outcome<bool>> finish(utils::Awaitable<void> operation, double limit = 120) {
    return finish(completed(std::move(operation)), limit);
  }

  // Node indexes, for readable failures.
  std::vector<std::size_t> indexes(const std::vector<std::string>& ids) {
    std::vector<std::size_t> out;
    for (const auto& id : ids) {
      // An id that belongs to no node maps to nodes.size().
      std::size_t i = 0;
      while (i < nodes.size() && id_of(i) != id) ++i;
      out.push_back(i);
    }
    return out;
  }

  // The ids of all nodes but `except` that some other node has in its routing table (no lookup
  // can learn of the others), closest to key first.
  std::vector<std::string> closest_ids(const std::string& key, std::size_t except, std::size_t count) {
    std::vector<std::string> ids;
    // A node counts only when some other node has it in its routing table.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      bool known = false;
      for (std::size_t j = 0; j < nodes.size(); ++j)
        known = known || (j != i && nodes[j]->protocol().routing_table().get_peer(id_of(i)));
      if (i != except && known) ids.push_back(id_of(i));
    }
    const Distance distance(key);
    // The ids are sorted by XOR distance to the key and cut to `count`.
    std::sort(ids.begin(), ids.end(), [&](const auto& a, const auto& b) { return distance(a) < distance(b); });
    ids.resize(std::min(count, ids.size()));
    return ids;
  }

  utils::ManualClock clock{1000.0};
  asio::io_context context;
  MemoryNetwork network{context.get_executor()};
  std::vector<std::unique_ptr<PeerManager>> managers;
  std::vector<std::unique_ptr<Node>> nodes;
  int resolutions = 0;
};

TEST_F(NodeNetwork, FortyNodesJoinThroughOneSeedAndFindTheClosestPeers) {
  build(40);
  run_for(5000, 1.0);  // past the hourly refresh, which spreads the late joiners
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // After 5000 s every node has joined and knows at least 8 peers.
    EXPECT_TRUE(nodes[i]->joined().is_set()) << "node " << i;
    EXPECT_GE(nodes[i]->protocol().routing_table().get_peers().size(), 8u) << "node " << i;
  }

  for (std::uint64_t k = 0; k < 5; ++k) {
    const std::string key = id_of(5000 + k);
    // The searchers are nodes 3, 10, 17, 24 and 31 for k = 0 to 4.
    const std::size_t searcher = 7 * k + 3;
    const auto found = finish(nodes[searcher]->peer_search(key));
    ASSERT_FALSE(found->error) << error_text(found->error);
    std::vector<std::string> ids;
    for (const auto& peer : *found->value) ids.push_back(*peer.node_id());
    // Ids learnt by refreshes vary from run to run, and a node few others know may be missed:
    // demand the closest node and nearly all of the true closest K, in order.
    const auto expected = closest_ids(key, searcher, K);
    ASSERT_EQ(ids.size(), K) << "key " << k;
    EXPECT_EQ(ids.front(), expected.front()) << "key " << k;
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end(), [&](const auto& a, const auto& b) {
      return Distance(key)(a) < Distance(key)(b);
    }));
    std::size_t overlap = 0;
    for (const auto& id : ids) overlap += std::count(expected.begin(), expected.end(), id);
    // Up to two of the K returned ids may be outside the true closest K.
    EXPECT_GE(overlap, K - 2) << "key " << k << ": " << ::testing::PrintToString(indexes(ids)) << " vs "
                              << ::testing::PrintToString(indexes(expected));
  }
}

TEST_F(NodeNetwork, AnnouncedBlobIsFoundByAnotherNode) {
  build(30);
  run_for(1600, 1.0);
  const std::string blob = id_of(7777);
  const std::string hex = utils::hex_encode(blob);

  // announce_blob yields the ids of the nodes that stored the blob, and these must be exactly the
  // K closest nodes other than node 4.
  const auto announced = finish(nodes[4]->announce_blob(hex));
  ASSERT_FALSE(announced->error) << error_text(announced->error);
  std::vector<std::string> stored = *announced->value;
  std::sort(stored.begin(), stored.end());
  std::vector<std::string> expected = closest_ids(blob, 4, K);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(indexes(stored), indexes(expected));

  // Node 20 knows nothing of node 4's blob port: the holder reaches the queue once its DHT port
  // (TCP 3333 -> UDP 4444) answers a ping.
  auto queue = std::make_shared<PeerQueue>();
  // The producer puts holder batches on the queue. The extra two seconds give the ping of the
  // holder's DHT port time to answer.
  const auto searched = finish(nodes[20]->peers_for_value_producer(hex, queue));
  ASSERT_FALSE(searched->error) << error_text(searched->error);
  run_for(2);
  ASSERT_GE(queue->size(), 1u);
  std::set<std::string> holders;
  while (queue->size() > 0)
    {
      const auto batch = finish(queue->get());
      for (const auto& peer : *batch->value) holders.insert(peer.address() + ":" + std::to_string(*peer.tcp_port()));
    }
  // Node 4 lives at address_of(5), so the only holder is node 4 on its TCP port.
  EXPECT_EQ(holders, (std::set<std::string>{address_of(5) + ":3333"}));

  // The announcer itself is never handed out as a holder.
  auto own = std::make_shared<PeerQueue>();
  finish(nodes[4]->peers_for_value_producer(hex, own));
  run_for(2);
  EXPECT_EQ(own->size(), 0u);
}

TEST_F(NodeNetwork, AccumulatePeersFeedsOneQueueAndStopsItsSearchesWhenCancelled) {
  build(20);
  run_for(1600, 1.0);
  const std::string hex = utils::hex_encode(id_of(4242));
  ASSERT_FALSE(finish(nodes[2]->announce_blob(hex))->error);

  auto search = std::make_shared<SearchQueue>();
  // Hashes put on the search queue are looked up, and their holders arrive on the returned queue
  // while the task runs.
  auto [queue, task] = nodes[9]->accumulate_peers(search);
  search->put(hex);
  run_for(10);
  ASSERT_GE(queue->size(), 1u);
  // Node 2, the announcer, lives at address_of(3).
  EXPECT_EQ(finish(queue->get())->value->front().address(), address_of(3));
  task.cancel();
  run_for(1);
  EXPECT_TRUE(task.done());
}

TEST_F(NodeNetwork, AnnounceWithoutExternalIpFailsAfterTheLookupWithoutStoring) {
  build(12);
  run_for(1600, 1.0);
  // Without an external IP the announce still runs its lookup, then fails before any store is
  // sent.
  nodes[3]->protocol().set_external_ip(std::nullopt);
  const auto sent_before = network.sent();
  const auto announced = finish(nodes[3]->announce_blob(utils::hex_encode(id_of(99))));
  ASSERT_TRUE(announced->error);
  EXPECT_EQ(error_text(announced->error), "Cannot determine external IP");
  EXPECT_GT(network.sent(), sent_before);  // the lookup ran
  for (const auto& node : nodes) EXPECT_TRUE(node->stored_blob_hashes().empty());

  // "abcd" decodes to two bytes, not a full hash, so the announce fails.
  const auto bad = finish(nodes[3]->announce_blob("abcd"));
  EXPECT_TRUE(bad->error);
}

// The first resolution happens at start, then one every 30 s: one at 1 s and still one at 29 s,
// two at 31 s, and four at 91 s.
TEST_F(NodeNetwork, UnresolvableKnownNodesAreRetriedEvery30Seconds) {
  Node& node = add_node(0);
  node.start("0.0.0.0", {{"seed.invalid", 4444}});
  run_for(1);
  EXPECT_EQ(resolutions, 1);
  run_for(28);
  EXPECT_EQ(resolutions, 1);
  run_for(2);
  EXPECT_EQ(resolutions, 2);
  run_for(60);
  EXPECT_EQ(resolutions, 4);
  EXPECT_FALSE(node.joined().is_set());
}

TEST_F(NodeNetwork, PersistedPeersAreUsedBeforeKnownNodesAndRefreshSavesTheTable) {
  add_node(0).start("0.0.0.0", {});
  FakePeerStore store;
  // The persisted entry is node 0. The node joins although its only known node never resolves, and
  // with zero resolutions the known nodes were never even tried.
  store.persisted = {{id_of(0), address_of(1), 4444, 3333}};
  NodeOptions options;
  options.database = &store;
  Node& node = add_node(1, std::move(options));
  // Known nodes that never resolve: joining proves the persisted list was used.
  node.start("0.0.0.0", {{"seed.invalid", 4444}});
  run_for(5);
  EXPECT_TRUE(node.joined().is_set());
  EXPECT_EQ(resolutions, 0);

  // refresh_node(true) writes the table to the store, which then holds just node 0.
  ASSERT_FALSE(finish(node.refresh_node(true))->error);
  ASSERT_EQ(store.saved.size(), 1u);
  EXPECT_EQ(store.saved[0].node_id, id_of(0));
  EXPECT_EQ(store.saved[0].address, address_of(1));
}

TEST_F(NodeNetwork, OwnSeedEntryIsNotContacted) {
  add_node(0).start("0.0.0.0", {});
  Node& node = add_node(1);
  std::size_t sent_to_self = 0;
  network.set_filter([&](const MemoryNetwork::Endpoint& from, const MemoryNetwork::Endpoint& to, std::string_view) {
    if (from.first == address_of(2) && to.first == address_of(2)) ++sent_to_self;
    return true;
  });
  // Node 1 is at address_of(2), so the first entry is its own address and must be skipped.
  node.start("0.0.0.0", {{address_of(2), 4444}, {address_of(1), 4444}});
  run_for(10);
  EXPECT_TRUE(node.joined().is_set());
  EXPECT_EQ(sent_to_self, 0u);
}

TEST_F(NodeNetwork, EmptiedRoutingTableClearsJoinedAndBootstrapsAgain) {
  build(6);
  run_for(1600, 1.0);
  Node& node = *nodes[5];
  ASSERT_TRUE(node.joined().is_set());
  std::size_t to_seed = 0;
  network.set_filter([&](const MemoryNetwork::Endpoint& from, const MemoryNetwork::Endpoint& to, std::string_view) {
    if (from.first == address_of(6) && to.first == address_of(1)) ++to_seed;
    return true;
  });
  // An emptied table (as after every peer failed) must clear joined and re-bootstrap via the seed.
  for (auto& peer : node.protocol().routing_table().get_peers()) node.protocol().routing_table().remove_peer(peer);
  bool cleared = false;
  // Eight steps of 0.25 s give joined up to two seconds to clear.
  for (int i = 0; i < 8 && !cleared; ++i) {
    run_for(0.25);
    cleared = !node.joined().is_set();
  }
  EXPECT_TRUE(cleared);
  run_for(5);
  EXPECT_GT(to_seed, 0u);
  EXPECT_TRUE(node.joined().is_set());
}

// An announcer on node 1 of a network of `n` nodes, over two rounds.
void check_announcer(NodeNetwork& net, std::size_t n, bool marked) {
  net.build(n);
  net.run_for(1600, 1.0);
  std::size_t stores = 0;
  // Only store requests sent from node 1 (address_of(2)) are counted.
  net.network.set_filter([&](const MemoryNetwork::Endpoint& from, const MemoryNetwork::Endpoint&, std::string_view data) {
    const auto datagram = serialization::decode_datagram(data);
    if (from.first == address_of(2) && std::holds_alternative<serialization::RequestDatagram>(datagram) &&
        std::get<serialization::RequestDatagram>(datagram).method == "store")
      ++stores;
    return true;
  });
  FakeAnnounceSource source(net.clock);
  const std::string hex = utils::hex_encode(id_of(31337));
  // A next-announce time of 0 makes the blob due at once.
  source.next_announce[hex] = 0;
  BlobAnnouncer announcer(net.context.get_executor(), net.clock, *net.nodes[1], source);
  announcer.start(3);
  // Starting an announcer that is already running throws.
  EXPECT_THROW(announcer.start(3), error::RuntimeError);
  net.run_for(59);
  // No hashes are fetched within the first 59 s.
  EXPECT_EQ(source.gets, 0);  // a minute after joining
  ASSERT_TRUE(net.finish(announcer.wait())->done);
  // Every other node receives the store. With 6 nodes that is 5 stores, and the blob is marked
  // DATA_EXPIRATION / 2 ahead. With 5 nodes it is 4 stores, and it stays due.
  EXPECT_EQ(stores, n - 1);
  if (marked) {
    EXPECT_EQ(source.updates, std::vector<std::vector<std::string>>{{hex}});
    EXPECT_EQ(source.next_announce[hex], net.clock.time() + DATA_EXPIRATION / 2);
  } else {
    EXPECT_TRUE(source.updates.empty());
  }
  // Next round: only a blob that is still due is announced again.
  ASSERT_TRUE(net.finish(announcer.wait())->done);
  // Each round fetches once, so two rounds give two gets. Only an unmarked blob is stored again.
  EXPECT_EQ(source.gets, 2);
  EXPECT_EQ(stores, marked ? n - 1 : 2 * (n - 1));
  announcer.stop();
  // The filter captures the local `stores`, so it is cleared before this function returns.
  net.network.set_filter({});
}

TEST_F(NodeNetwork, AnnouncerMarksABlobStoredAtFivePeers) { check_announcer(*this, 6, true); }
TEST_F(NodeNetwork, AnnouncerRetriesABlobStoredAtOnlyFourPeers) { check_announcer(*this, 5, false); }

TEST_F(NodeNetwork, AnnouncerWithBatchSizeZeroDoesNothing) {
  build(3);
  run_for(1000, 1.0);
  FakeAnnounceSource source(clock);
  source.next_announce[utils::hex_encode(id_of(1))] = 0;
  BlobAnnouncer announcer(context.get_executor(), clock, *nodes[1], source);
  // With a start argument of 0 the announcer never fetches, even over 300 s.
  announcer.start(0);
  run_for(300, 1.0);
  EXPECT_EQ(source.gets, 0);
  announcer.stop();
}

TEST_F(NodeNetwork, RefreshGaugesWhatOthersStoredAndTheNodeTakesItsShareBack) {
  const std::map<std::string, std::string> global{{"scope", "global"}};
  const auto colliding = [](int amount) {
    return series_value("dht_node_stored_blobs_x_bytes_colliding", {{"amount", std::to_string(amount)}});
  };
  const double peers_before = series_value("dht_node_storing_peers", global);
  const double before[] = {colliding(0), colliding(1), colliding(2)};

  Node& node = add_node(0);
  const std::string own = id_of(0);
  std::string first_byte = own, no_byte = own;
  // first_byte differs from the own id in byte 1, no_byte in the top bit of byte 0, and both_bytes
  // only in the last byte.
  first_byte[1] = static_cast<char>(own[1] ^ 1);
  no_byte[0] = static_cast<char>(own[0] ^ 0x80);
  std::string both_bytes = own;
  both_bytes.back() = static_cast<char>(own.back() ^ 1);
  auto& store = node.protocol().data_store();
  // a and b are the two storing peers behind the expected +2.
  const auto a = testing::peer_of(id_of(10), 10), b = testing::peer_of(id_of(11), 11);
  store.add_peer_to_blob(a, own);
  store.add_peer_to_blob(a, first_byte);
  store.add_peer_to_blob(b, both_bytes);
  store.add_peer_to_blob(b, no_byte);
  store.add_peer_to_blob(b, own);
  EXPECT_EQ(series_value("dht_node_storing_peers", global), peers_before);  // only a refresh counts

  ASSERT_FALSE(finish(node.refresh_node(true))->error);
  // By the expected values, no_byte counts under amount 0 and first_byte under amount 1, while own
  // and both_bytes, sharing at least two leading bytes, count under amount 2.
  EXPECT_EQ(series_value("dht_node_storing_peers", global), peers_before + 2);
  EXPECT_EQ(colliding(0), before[0] + 1);
  EXPECT_EQ(colliding(1), before[1] + 1);
  EXPECT_EQ(colliding(2), before[2] + 2);

  // A later pass replaces this node's share rather than adding to it.
  clock.advance(DATA_EXPIRATION / 2);
  store.add_peer_to_blob(a, no_byte);
  clock.advance(DATA_EXPIRATION / 2);
  ASSERT_FALSE(finish(node.refresh_node(true))->error);
  EXPECT_EQ(series_value("dht_node_storing_peers", global), peers_before + 1);
  EXPECT_EQ(colliding(0), before[0] + 1);
  EXPECT_EQ(colliding(1), before[1]);
  EXPECT_EQ(colliding(2), before[2]);

  // Destroying the node takes its share out of the gauges.
  nodes.clear();
  EXPECT_EQ(series_value("dht_node_storing_peers", global), peers_before);
  EXPECT_EQ(colliding(0), before[0]);
}

TEST_F(NodeNetwork, EachAnnounceIsCountedByItsStoresAndOutcome) {
  build(3);
  run_for(30);
  const auto sent = [](std::size_t peers, const char* error) {
    return series_value("dht_node_announcements_sent_total", {{"peers", std::to_string(peers)}, {"error", error}});
  };
  std::vector<double> before;
  // Series are labelled by the store count of an announce and by whether it failed.
  for (std::size_t peers = 0; peers <= K; ++peers) before.push_back(sent(peers, "false"));
  const double failed_before = sent(0, "true");
  const auto announced = finish(nodes[1]->announce_blob(utils::hex_encode(id_of(4243))));
  ASSERT_FALSE(announced->error) << error_text(announced->error);
  const std::size_t stored = announced->value->size();
  EXPECT_GE(stored, 1u);
  // Exactly one series moved: the one of this announce's store count.
  for (std::size_t peers = 0; peers <= K; ++peers)
    EXPECT_EQ(sent(peers, "false"), before[peers] + (peers == stored ? 1 : 0)) << peers;
  EXPECT_EQ(sent(0, "true"), failed_before);

  // A failed announce counts under peers 0 with error true and leaves the peers 0 error false
  // series alone.
  EXPECT_TRUE(finish(nodes[1]->announce_blob("abcd"))->error);
  EXPECT_EQ(sent(0, "true"), failed_before + 1);
  EXPECT_EQ(sent(0, "false"), before[0] + (stored == 0 ? 1 : 0));
}

TEST_F(NodeNetwork, AnnouncerGaugesTheHashesStillWaiting) {
  build(3);
  run_for(30);
  const std::map<std::string, std::string> global{{"scope", "global"}};
  const double before = series_value("dht_node_announcement_queue_size", global);
  FakeAnnounceSource source(clock);
  for (std::uint64_t n = 0; n < 3; ++n) source.next_announce[utils::hex_encode(id_of(500 + n))] = 0;
  {
    BlobAnnouncer announcer(context.get_executor(), clock, *nodes[1], source);
    // Nothing answers: the first announce waits on timeouts while two hashes wait behind it.
    network.set_filter([](const auto&, const auto&, std::string_view) { return false; });
    announcer.start(1);
    // After one round delay there has been one fetch, and two of the three hashes are waiting
    // behind the stalled one.
    run_for(ANNOUNCE_ROUND_DELAY + 1);
    ASSERT_EQ(source.gets, 1);
    EXPECT_EQ(series_value("dht_node_announcement_queue_size", global), before + 2);
    announcer.stop();
    test::settle(context);
  }
  // Destroying the announcer takes its waiting hashes out of the gauge.
  EXPECT_EQ(series_value("dht_node_announcement_queue_size", global), before);
  network.set_filter({});
}

// One responder floods every findValue answer with holders (`GetParam()` a page, 64 pages
// claimed) beside an honest peer: the node pings few of them, few requests wait at once, and its
// own requests and lookups keep working meanwhile.
class HolderFlood : public NodeNetwork, public ::testing::WithParamInterface<unsigned> {};

TEST_P(HolderFlood, LeavesTheNodeItsRequests) {
  const unsigned per_page = GetParam();
  const std::string key = id_of(9001);
  // Only ping is answered. Any other method gets no reply.
  const auto pong = [](const serialization::RequestDatagram& request) -> std::optional<serialization::BValue> {
    if (request.method == "ping") return serialization::BValue("pong");
    return std::nullopt;
  };
  ScriptedPeer honest(id_of(201), address_of(201), [=](const serialization::RequestDatagram& request) {
    if (request.method == "findValue") return std::optional(testing::value_answer(key, {}, 0));
    if (request.method == "findNode") return std::optional(serialization::BValue(serialization::BList{}));
    return pong(request);
  });
  // findNode points to the honest peer. findValue answers page p with per_page holders numbered
  // from p*per_page and claims 64 pages.
  ScriptedPeer hostile(id_of(200), address_of(200), [&](const serialization::RequestDatagram& request) {
    if (request.method == "findNode")
      return std::optional(serialization::BValue(serialization::BList{testing::triple(honest.id, honest.address)}));
    if (request.method == "findValue") {
      const auto page = static_cast<unsigned>(request.options().at(serialization::BKey(std::string("p"))).as_int());
      return std::optional(testing::value_answer(key, testing::holders(page * per_page, per_page), 64));
    }
    return pong(request);
  });
  // Both transports are kept until the test ends so the peers stay reachable.
  const auto hostile_transport = network.bind(hostile.address, 4444, hostile);
  const auto honest_transport = network.bind(honest.address, 4444, honest);
  Node& node = add_node(0);
  node.start("0.0.0.0", {{hostile.address, 4444}});
  run_for(5);
  ASSERT_TRUE(node.joined().is_set());
  ASSERT_TRUE(node.protocol().routing_table().get_peer(hostile.id));
  ASSERT_TRUE(node.protocol().routing_table().get_peer(honest.id));

  std::set<std::string> pinged;  // holders: anyone the node sends to but the two peers
  network.set_filter([&](const MemoryNetwork::Endpoint& from, const MemoryNetwork::Endpoint& to, std::string_view) {
    if (from.first == address_of(1) && to.first != hostile.address && to.first != honest.address)
      pinged.insert(to.first);
    return true;
  });
  auto queue = std::make_shared<PeerQueue>();
  const auto search = start(completed(node.peers_for_value_producer(utils::hex_encode(key), queue)));
  // The flood has arrived (the network has no latency): the node can still ask others.
  const auto asked = start(node.protocol().get_rpc_peer(honest.peer()).find_node(key));
  std::size_t most_pending = node.protocol().pending_requests();
  // Ninety virtual seconds, recording the peak of pending requests.
  for (double t = 0; t < 90; t += 0.25) {
    run_for(0.25);
    most_pending = std::max(most_pending, node.protocol().pending_requests());
  }
  ASSERT_TRUE(asked->done);
  EXPECT_FALSE(asked->error) << error_text(asked->error);
  ASSERT_TRUE(search->done);
  EXPECT_FALSE(search->error) << error_text(search->error);
  // The hostile responder is asked for no more pages than one responder's share of holders allows.
  EXPECT_LE(hostile.pages_asked().size(), protocol::MAX_HOLDERS_PER_RESPONDER / K);
  EXPECT_GE(pinged.size(), std::min<std::size_t>(K, MAX_HOLDER_PINGS_PER_SEARCH));
  EXPECT_LE(pinged.size(), MAX_HOLDER_PINGS_PER_SEARCH);
  // Pending requests never exceed the holder pings in flight plus the lookup's probes plus one,
  // the find_node to the honest peer.
  EXPECT_LE(most_pending, MAX_HOLDER_PINGS_IN_FLIGHT + ALPHA + 1);
  EXPECT_EQ(node.protocol().pending_requests(), 0u);

  // After the flood the node can still run a lookup and finds both peers.
  const auto found = finish(node.peer_search(id_of(202)));
  ASSERT_FALSE(found->error) << error_text(found->error);
  EXPECT_EQ(found->value->size(), 2u);
}

// One run gets 1000 holders a page and the other exactly K; each run is named after its shape.
INSTANTIATE_TEST_SUITE_P(Shapes, HolderFlood, ::testing::Values(1000u, static_cast<unsigned>(K)),
                         [](const auto& info) { return info.param == K ? std::string("FullPagesWithoutEnd")
                                                                       : std::string("ThousandHoldersAPage"); });

TEST(UdpPortForHolder, OldDefaultTcpPortsMapToOldDefaultUdpPorts) {
  // TCP ports 3333 to 3399 map to UDP by adding 1111, so 3399 becomes 4510. Ports outside that
  // range, such as 3332, 3400 and 5567, come back unchanged.
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {3333, 4444}, {3335, 4446}, {3399, 4510}, {3400, 3400}, {3332, 3332}, {5567, 5567}};
  for (const auto& [tcp, udp] : cases) EXPECT_EQ(udp_port_for_holder(tcp), udp) << tcp;
}

}  // namespace
}  // namespace vorn::dht
