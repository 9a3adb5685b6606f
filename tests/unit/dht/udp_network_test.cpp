// Nodes on real UDP sockets in one process, each on its own loopback address (127.0.0.2 and
// up): joining through one seed, announcing a blob and finding its holder.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "dht/blob_announcer.h"
#include "dht/constants.h"
#include "dht/distance.h"
#include "dht/node.h"
#include "dht/protocol/udp_transport.h"
#include "dht_test_support.h"
#include "utils/async_support.h"
#include "utils/clock.h"
#include "utils/hex.h"

namespace vorn::dht {
namespace {

namespace asio = boost::asio;
using testing::capture;
using testing::error_text;
using testing::id_of;
using testing::Outcome;

constexpr std::size_t kNodes = 20;
constexpr std::int64_t kBlobPort = 3333;

std::string loopback(std::size_t i) { return "127.0.0." + std::to_string(i + 2); }

// A port free on `address` right now (the socket is closed again before the node binds).
std::uint16_t free_port(asio::io_context& context, const std::string& address) {
  asio::ip::udp::socket probe(context, asio::ip::udp::endpoint(asio::ip::make_address(address), 0));
  return probe.local_endpoint().port();
}

// Every batch of holders a value finder yields until it ends.
utils::Awaitable<std::vector<KademliaPeer>> all_holders(std::shared_ptr<protocol::IterativeValueFinder> finder) {
  std::vector<KademliaPeer> holders;
  for (;;) {
    std::optional<protocol::IterativeFinder::Batch> batch = co_await finder->next();
    if (!batch) break;
    holders.insert(holders.end(), batch->begin(), batch->end());
  }
  co_return holders;
}

utils::Awaitable<bool> refreshed(Node* node) {
  co_await node->refresh_node(true);
  co_return true;
}

// The sockets are real; the nodes' timers run on a ManualClock, so the five-minute wait before
// a node pings a stranger that contacted it passes in a moment. Between steps of virtual time
// the loop runs for a real millisecond, long enough for every loopback round trip in flight.
class UdpNetwork : public ::testing::Test {
 protected:
  UdpNetwork() { ALLOW_LOCALHOST = true; }

  ~UdpNetwork() override {
    for (auto& node : nodes) node->stop();
    run_for(30);
    nodes.clear();
    ALLOW_LOCALHOST = false;
  }

  void build() {
    for (std::size_t i = 0; i < kNodes; ++i) {
      const std::string address = loopback(i);
      const std::uint16_t port = free_port(context, address);
      ports.push_back(port);
      NodeOptions options;
      options.protocol.node_id = id_of(i);
      options.protocol.external_ip = address;
      options.protocol.udp_port = port;
      options.protocol.peer_port = kBlobPort;
      options.protocol.rpc_timeout = 2.0;
      options.internal_udp_port = port;
      managers.push_back(std::make_unique<PeerManager>(clock));
      nodes.push_back(std::make_unique<Node>(context.get_executor(), clock, *managers.back(), std::move(options)));
    }
    nodes[0]->start(loopback(0), {});
    for (std::size_t i = 1; i < kNodes; ++i) {
      nodes[i]->start(loopback(i), {{loopback(0), ports[0]}});
      run_for(0.5);
    }
  }

  // A real millisecond, then until nothing is left to do: every datagram sent on loopback has
  // been received and answered before virtual time moves on, however busy the machine is.
  void pump() {
    context.restart();
    context.run_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 1000; ++i) {
      context.restart();
      if (context.poll() == 0) break;
    }
  }

  // Virtual seconds, stepping the clock after each real slice of loop time.
  void run_for(double seconds, double step = 0.25) {
    for (double t = 0; t < seconds; t += step) {
      pump();
      clock.advance(step);
    }
    pump();
  }

  template <typename T>
  std::shared_ptr<Outcome<T>> finish(utils::Awaitable<T> operation, double limit = 60) {
    auto out = std::make_shared<Outcome<T>>();
    test::spawn(context, capture(std::move(operation), out));
    for (double t = 0; t < limit && !out->done; t += 0.25) run_for(0.25);
    EXPECT_TRUE(out->done) << "did not finish within " << limit << " virtual s";
    return out;
  }

  // Every node but `except` (all know each other once joined and refreshed), closest first.
  std::vector<std::string> closest_ids(const std::string& key, std::size_t except, std::size_t count) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kNodes; ++i)
      if (i != except) ids.push_back(id_of(i));
    const Distance distance(key);
    std::sort(ids.begin(), ids.end(), [&](const auto& a, const auto& b) { return distance(a) < distance(b); });
    ids.resize(std::min(count, ids.size()));
    return ids;
  }

  // Joins everyone through the seed, waits out the pings of strangers, then one forced refresh
  // each so the tables fill.
  void join_all() {
    build();
    run_for(MAYBE_PING_DELAY + 30, 1.0);
    for (auto& node : nodes) finish(refreshed(node.get()));
  }

  utils::ManualClock clock{1000.0};
  asio::io_context context;
  std::vector<std::uint16_t> ports;
  std::vector<std::unique_ptr<PeerManager>> managers;
  std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(UdpNetwork, NodesJoinThroughOneSeedAndAnnouncedBlobIsFoundByAnotherNode) {
  join_all();
  for (std::size_t i = 0; i < kNodes; ++i) {
    EXPECT_TRUE(nodes[i]->joined().is_set()) << "node " << i;
    EXPECT_TRUE(nodes[i]->listening()) << "node " << i;
    EXPECT_GE(nodes[i]->protocol().routing_table().get_peers().size(), K) << "node " << i;
  }

  // A lookup over the sockets finds the true closest nodes.
  const std::string target = id_of(5000);
  const auto found = finish(nodes[11]->peer_search(target));
  ASSERT_FALSE(found->error) << error_text(found->error);
  std::vector<std::string> found_ids;
  for (const auto& peer : *found->value) found_ids.push_back(*peer.node_id());
  EXPECT_EQ(found_ids, closest_ids(target, 11, K));

  // The announcement lands at the K nodes closest to the blob, and only there.
  const std::size_t announcer = 4;
  const std::string blob = id_of(7777);
  const std::string hex = utils::hex_encode(blob);
  const auto announced = finish(nodes[announcer]->announce_blob(hex));
  ASSERT_FALSE(announced->error) << error_text(announced->error);
  std::set<std::string> stored(announced->value->begin(), announced->value->end());
  const auto expected = closest_ids(blob, announcer, K);
  EXPECT_EQ(stored, std::set<std::string>(expected.begin(), expected.end()));
  for (std::size_t i = 0; i < kNodes; ++i) {
    const auto keys = nodes[i]->stored_blob_hashes();
    const bool holds = std::find(keys.begin(), keys.end(), blob) != keys.end();
    EXPECT_EQ(holds, stored.count(id_of(i)) == 1) << "node " << i;
  }

  // A node that stores nothing itself finds the announcer, with its blob server port.
  std::size_t searcher = 0;
  while (searcher == announcer || stored.count(id_of(searcher))) ++searcher;
  const auto holders = finish(all_holders(nodes[searcher]->get_iterative_value_finder(blob)));
  ASSERT_FALSE(holders->error) << error_text(holders->error);
  std::set<std::string> seen;
  for (const auto& peer : *holders->value) seen.insert(peer.address() + ":" + std::to_string(peer.tcp_port().value_or(0)));
  EXPECT_EQ(seen, (std::set<std::string>{loopback(announcer) + ":" + std::to_string(kBlobPort)}));

  // A blob nobody announced has no holders; the search still ends.
  const auto none = finish(all_holders(nodes[searcher]->get_iterative_value_finder(id_of(8888))));
  ASSERT_FALSE(none->error) << error_text(none->error);
  EXPECT_TRUE(none->value->empty());

  // Over a day, driven by the clock: the announcer's database says the blob is due again half
  // a day after its announcement and keeps it alive; a second blob announced once expires.
  const std::string once = id_of(9999);
  ASSERT_FALSE(finish(nodes[announcer]->announce_blob(utils::hex_encode(once)))->error);
  testing::FakeAnnounceSource source(clock);
  source.next_announce[hex] = clock.time() + DATA_EXPIRATION / 2;
  BlobAnnouncer blob_announcer(context.get_executor(), clock, *nodes[announcer], source);
  blob_announcer.start();
  for (int half_day = 0; half_day < 2; ++half_day) {
    clock.advance(DATA_EXPIRATION / 2);
    run_for(2 * ANNOUNCE_ROUND_DELAY);
  }
  // Due at each half day; only the blob the database lists is announced again.
  ASSERT_FALSE(source.updates.empty());
  for (const auto& update : source.updates) EXPECT_EQ(update, std::vector<std::string>{hex});
  const auto kept = finish(all_holders(nodes[searcher]->get_iterative_value_finder(blob)));
  ASSERT_FALSE(kept->error) << error_text(kept->error);
  EXPECT_EQ(kept->value->size(), 1u);
  const auto expired = finish(all_holders(nodes[searcher]->get_iterative_value_finder(once)));
  ASSERT_FALSE(expired->error) << error_text(expired->error);
  EXPECT_TRUE(expired->value->empty());
  blob_announcer.stop();
}

}  // namespace
}  // namespace vorn::dht
