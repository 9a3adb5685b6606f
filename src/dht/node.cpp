/*
 * Runs a DHT node on a KademliaProtocol. start() binds the UDP transport and spawns join_network,
 * which bootstraps from persisted or known peers whenever the routing table is empty, sets joined_
 * once it has peers, and starts refresh_node to search refresh ids, ping unconfirmed peers and
 * persist the table. peer_search drives an IterativeNodeFinder to the closest peers; announce_blob
 * stores a hash at them. accumulate_peers turns hashes from a SearchQueue into value searches
 * whose holders reach a PeerQueue, unknown holders only after a ping answers. Store gauges move by
 * deltas that the destructor takes back.
 */
#include "dht/node.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <unordered_set>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include "dht/distance.h"
#include "dht/metrics.h"
#include "dht/protocol/udp_transport.h"
#include "error/errors.h"
#include "utils/clock.h"
#include "utils/exceptions.h"
#include "utils/hex.h"
#include "utils/log.h"
#include "utils/net.h"

namespace vorn::dht {

namespace {

const auto& logger() {
  static const auto instance = log::get("vorn.dht.node");
  return instance;
}

// The decoded hash must be exactly HASH_LENGTH (48) bytes, that is 96 hex digits.
std::string decode_hash(const std::string& hex) {
  const auto raw = utils::hex_decode(hex);
  if (raw.size() != HASH_LENGTH) throw error::ValueError("invalid blob hash length: " + std::to_string(raw.size()));
  return std::string(raw.begin(), raw.end());
}

// The default resolver: a name lookup for UDP.
utils::Awaitable<std::string> default_resolve(std::string host, std::uint16_t port) {
  std::string address = co_await utils::resolve_host(std::move(host), port, "udp");
  co_return address;
}

// Leading bytes (0, 1 or 2) that a stored key shares with the node id.
std::size_t colliding_bytes(const std::string& key, const std::string& node_id) {
  // Example: a key starting with the node id's first two bytes gives 2, only the first gives 1,
  // otherwise 0. The result indexes a three-slot array.
  if (key.empty() || node_id.empty() || key[0] != node_id[0]) return 0;
  return key.size() > 1 && node_id.size() > 1 && key[1] == node_id[1] ? 2 : 1;
}

utils::Awaitable<std::optional<std::string>> store_one(protocol::KademliaProtocol* protocol, std::string hash,
                                                       KademliaPeer peer) {
  try {
    // Counts only a store the peer confirmed and answered with its node id; other failures are
    // logged and give nullopt, so one bad peer does not fail the announce. Cancellation still
    // escapes.
    const auto [node_id, stored] = co_await protocol->store_to_peer(std::move(hash), std::move(peer));
    if (stored && node_id) co_return node_id;
  } catch (const std::exception& e) {
    if (utils::is_cancellation(e)) throw;
    VLOG_DEBUG(logger(), "store failed: {}", e.what());
  }
  co_return std::nullopt;
}

}  // namespace

// Maps TCP ports 3333 to 3399 onto 4444 to 4510 (3335 gives 4446); any other port is returned
// unchanged.
std::uint16_t udp_port_for_holder(std::uint16_t tcp_port) {
  if (tcp_port >= 3333 && tcp_port <= 3399) return static_cast<std::uint16_t>(tcp_port - 3333 + 4444);
  return tcp_port;
}

// ---------------------------------------------------------------------------------------------
// Node

Node::Node(const boost::asio::any_io_executor& executor, utils::Clock& clock, PeerManager& peer_manager,
           NodeOptions options)
    : executor_(executor),
      clock_(clock),
      options_(std::move(options)),
      protocol_(executor, clock, peer_manager, options_.protocol, options_.completed_blobs),
      join_task_(executor),
      refresh_task_(executor),
      background_(executor) {
  // Default binding uses a UdpTransport on the node's executor, captured by value in the lambda.
  if (!options_.bind)
    options_.bind = [executor](const std::string& interface, std::uint16_t port, protocol::DatagramProtocol& p) {
      return std::shared_ptr<protocol::DatagramTransport>(protocol::UdpTransport::bind(executor, interface, port, p));
    };
  if (!options_.resolve) options_.resolve = default_resolve;
}

// Tasks are cancelled before the metrics are rolled back, so none can report again afterwards.
Node::~Node() {
  join_task_.cancel();
  refresh_task_.cancel();
  background_.cancel();
  metrics::storing_peers().Increment(-reported_storing_peers_);
  for (std::size_t amount = 0; amount < reported_colliding_.size(); ++amount)
    metrics::stored_blobs_x_bytes_colliding(amount).Increment(-reported_colliding_[amount]);
}

// The transport_ check makes a repeated start reuse the bound socket; a join task is still spawned
// on each call.
void Node::start(std::string interface, std::vector<std::pair<std::string, std::uint16_t>> known_node_urls) {
  // Bound here, so a port that is taken fails the start rather than a background task.
  if (!transport_) {
    transport_ = options_.bind(interface, options_.internal_udp_port, protocol_);
    VLOG_INFO(logger(), "DHT node listening on UDP {}:{}", interface, options_.internal_udp_port);
    protocol_.start();
  }
  join_task_.spawn(join_network(std::move(interface), std::move(known_node_urls)));
}

// Clearing joined_ first makes later joined() waiters block again; the transport is closed and
// reset so a new start binds afresh.
void Node::stop() {
  joined_.clear();
  join_task_.cancel();
  refresh_task_.cancel();
  background_.cancel();
  if (protocol_.ping_queue().running()) protocol_.ping_queue().stop();
  protocol_.stop();
  if (transport_) {
    transport_->close();
    transport_.reset();
  }
  VLOG_INFO(logger(), "Stopped DHT node");
}

utils::Awaitable<void> Node::join_network(std::string interface,
                                          std::vector<std::pair<std::string, std::uint16_t>> known) {
  // Binds here too when no transport exists yet, the same way start() does.
  if (!transport_) {
    transport_ = options_.bind(interface, options_.internal_udp_port, protocol_);
    VLOG_INFO(logger(), "DHT node listening on UDP {}:{}", interface, options_.internal_udp_port);
    protocol_.start();
  }
  if (!protocol_.ping_queue().running()) protocol_.ping_queue().start();
  refresh_task_.spawn(refresh_node(false));

  // Polls once a second: a non-empty table sets joined_ the first time, an empty one clears it and
  // bootstraps again.
  for (;;) {
    if (!protocol_.routing_table().get_peers().empty()) {
      if (!joined_.is_set()) {
        joined_.set();
        VLOG_INFO(logger(), "joined dht, {} peers known in {} buckets", protocol_.routing_table().get_peers().size(),
                  protocol_.routing_table().buckets_with_contacts());
      }
    } else {
      joined_.clear();
      std::optional<std::vector<KademliaPeer>> seeds = co_await gather_seeds(known);
      // Only a failed host lookup gives nullopt; an empty list still goes on to an empty search.
      if (!seeds) {
        co_await clock_.sleep(BOOTSTRAP_RETRY_DELAY);
        continue;
      }
      // Order: reset the peer manager, queue the seeds for pinging with no delay, then search for
      // the node's own id with up to 2 * K = 16 results.
      protocol_.peer_manager().reset();
      protocol_.ping_queue().enqueue_maybe_ping(*seeds, 0);
      std::vector<KademliaPeer> found =
          co_await peer_search(protocol_.node_id(), JOIN_SEARCH_COUNT, 2 * K, std::move(*seeds));
      VLOG_DEBUG(logger(), "bootstrap search found {} peers", found.size());
    }
    co_await clock_.sleep(1.0);
  }
}

utils::Awaitable<std::optional<std::vector<KademliaPeer>>> Node::gather_seeds(
    std::vector<std::pair<std::string, std::uint16_t>> known) {
  std::vector<KademliaPeer> candidates;
  std::vector<PersistedPeer> persisted;
  // Persisted peers take precedence; the known hosts are used only when there is no database or it
  // returned none.
  if (options_.database) persisted = co_await options_.database->get_persisted_kademlia_peers();
  if (!persisted.empty()) {
    for (const auto& entry : persisted) {
      try {
        candidates.push_back(make_kademlia_peer(entry.node_id, entry.address, entry.udp_port,
                                                entry.tcp_port ? std::optional<std::int64_t>(*entry.tcp_port)
                                                               : std::nullopt));
      } catch (const error::ValueError& e) {
        VLOG_DEBUG(logger(), "skip persisted peer {}:{}: {}", entry.address, entry.udp_port, e.what());
      }
    }
  } else {
    for (const auto& [host, port] : known) {
      std::string address;
      try {
        address = co_await options_.resolve(host, port);
      } catch (const std::exception& e) {
        if (utils::is_cancellation(e)) throw;
        VLOG_WARNING(logger(), "failed to resolve known dht node {}:{}: {}", host, port, e.what());
        // One unresolvable host ends the whole gather with nullopt, even if others resolved.
        co_return std::nullopt;
      }
      try {
        candidates.push_back(make_kademlia_peer(std::nullopt, address, port));
      } catch (const error::ValueError& e) {
        VLOG_DEBUG(logger(), "skip known node {}:{}: {}", host, port, e.what());
      }
    }
  }
  std::vector<KademliaPeer> seeds;
  std::unordered_set<KademliaPeer, KademliaPeerHash> seen;
  const auto& own_ip = protocol_.external_ip();
  for (const auto& peer : candidates) {
    // Drops the node itself (same external IP and UDP port) and duplicates, keeping first
    // occurrences in order.
    if (own_ip && peer.address() == *own_ip && peer.udp_port() == protocol_.udp_port()) continue;
    if (seen.insert(peer).second) seeds.push_back(peer);
  }
  co_return seeds;
}

utils::Awaitable<void> Node::refresh_node(bool force_once) {
  for (;;) {
    // Expired entries go first so the gauges below count only live ones.
    protocol_.data_store().removed_expired_peers();
    update_store_metrics();
    const std::vector<KademliaPeer> routing_peers = protocol_.routing_table().get_peers();
    std::vector<std::string> refresh_ids = protocol_.routing_table().get_refresh_list(0);
    // With an empty table a forced run returns; otherwise it retries after REFRESH_INTERVAL / 4,
    // that is 900 s.
    if (routing_peers.empty()) {
      if (force_once) co_return;
      co_await clock_.sleep(REFRESH_INTERVAL / 4);
      continue;
    }
    std::vector<KademliaPeer> collected;
    // Refresh searches run one after another, taking ids from the back of the list.
    while (!refresh_ids.empty()) {
      std::string id = std::move(refresh_ids.back());
      refresh_ids.pop_back();
      std::vector<KademliaPeer> found = co_await peer_search(std::move(id));
      collected.insert(collected.end(), found.begin(), found.end());
    }
    std::unordered_set<KademliaPeer, KademliaPeerHash> seen;
    std::vector<KademliaPeer> to_ping;
    for (const auto& peer : collected)
      if (seen.insert(peer).second && protocol_.peer_manager().peer_is_good(peer) != true) to_ping.push_back(peer);
    protocol_.ping_queue().enqueue_maybe_ping(to_ping, 0);
    // Only peers with both a node id and a UDP port can be persisted.
    if (options_.database) {
      std::vector<PersistedPeer> save;
      for (const auto& peer : protocol_.routing_table().get_peers())
        if (peer.node_id() && peer.udp_port())
          save.push_back({*peer.node_id(), peer.address(), *peer.udp_port(), peer.tcp_port()});
      co_await options_.database->save_kademlia_peers(std::move(save));
    }
    if (force_once) co_return;
    co_await clock_.sleep(REFRESH_INTERVAL);
  }
}

// Example: 4 storing peers reported and 6 now gives +2; the colliding buckets move the same way.
void Node::update_store_metrics() {
  const auto& store = protocol_.data_store();
  const auto storing = static_cast<double>(store.get_storing_contacts().size());
  metrics::storing_peers().Increment(storing - reported_storing_peers_);
  reported_storing_peers_ = storing;
  std::array<double, 3> colliding{};
  for (const auto& key : store.keys()) ++colliding[colliding_bytes(key, protocol_.node_id())];
  for (std::size_t amount = 0; amount < colliding.size(); ++amount)
    metrics::stored_blobs_x_bytes_colliding(amount).Increment(colliding[amount] - reported_colliding_[amount]);
  reported_colliding_ = colliding;
}

std::shared_ptr<protocol::IterativeNodeFinder> Node::get_iterative_node_finder(
    const std::string& key, std::optional<std::vector<KademliaPeer>> shortlist, std::size_t max_results) {
  // Without a shortlist the search starts from the routing table's closest peers to the key.
  auto peers = shortlist ? std::move(*shortlist) : protocol_.routing_table().find_close_peers(key);
  return std::make_shared<protocol::IterativeNodeFinder>(protocol_, key, max_results, std::move(peers));
}

std::shared_ptr<protocol::IterativeValueFinder> Node::get_iterative_value_finder(
    const std::string& key, std::optional<std::vector<KademliaPeer>> shortlist, std::size_t max_results) {
  auto peers = shortlist ? std::move(*shortlist) : protocol_.routing_table().find_close_peers(key);
  return std::make_shared<protocol::IterativeValueFinder>(protocol_, key, max_results, std::move(peers));
}

utils::Awaitable<std::vector<KademliaPeer>> Node::peer_search(std::string node_id, std::size_t count,
                                                              std::size_t max_results,
                                                              std::optional<std::vector<KademliaPeer>> shortlist) {
  // Built first so a key of the wrong length throws before any finder starts.
  const Distance distance(node_id);
  auto finder = get_iterative_node_finder(node_id, std::move(shortlist), max_results);
  std::vector<KademliaPeer> peers;
  // aclose runs on both paths so the finder stops its probes even on error or cancellation.
  try {
    for (;;) {
      std::optional<std::vector<KademliaPeer>> batch = co_await finder->next();
      if (!batch) break;
      peers.insert(peers.end(), batch->begin(), batch->end());
    }
  } catch (...) {
    finder->aclose();
    throw;
  }
  finder->aclose();
  // Stable, so peers at equal distance keep the finder's order; each returned peer must carry a
  // node id, since it is dereferenced.
  std::stable_sort(peers.begin(), peers.end(), [&](const KademliaPeer& a, const KademliaPeer& b) {
    return distance(*a.node_id()) < distance(*b.node_id());
  });
  // Only ever shrinks here, so the fill value is never used.
  if (peers.size() > count) peers.resize(count, peers.front());
  co_return peers;
}

utils::Awaitable<std::vector<std::string>> Node::announce_blob(std::string blob_hash_hex) {
  std::vector<std::string> stored;
  try {
    stored = co_await store_at_closest(std::move(blob_hash_hex));
  } catch (const std::exception& e) {
    // A failure counts as 0 peers with error; a cancellation is not counted at all.
    if (!utils::is_cancellation(e)) metrics::announcements_sent(0, true).Increment();
    throw;
  }
  metrics::announcements_sent(stored.size(), false).Increment();
  co_return stored;
}

utils::Awaitable<std::vector<std::string>> Node::store_at_closest(std::string blob_hash_hex) {
  // The search runs before the external-IP check, so that error is thrown only after it finishes.
  const std::string hash = decode_hash(blob_hash_hex);
  const std::vector<KademliaPeer> peers = co_await peer_search(hash);
  if (!protocol_.external_ip()) throw error::RuntimeError("Cannot determine external IP");
  // Stores run concurrently and are awaited in peer order; if this coroutine ends early,
  // destroying the group cancels those still running.
  utils::TaskGroup stores(executor_);
  std::vector<utils::Task<std::optional<std::string>>> tasks;
  for (const auto& peer : peers) tasks.push_back(stores.add(store_one(&protocol_, hash, peer)));
  std::vector<std::string> stored;
  for (const auto& task : tasks) {
    std::optional<std::string> node_id = co_await task.wait();
    if (node_id) stored.push_back(std::move(*node_id));
  }
  if (stored.empty())
    VLOG_INFO(logger(), "Failed announcing {}, stored to 0 peers", blob_hash_hex.substr(0, 8));
  else
    VLOG_INFO(logger(), "Stored {} to {} of {} attempted peers", blob_hash_hex.substr(0, 8), stored.size(),
              peers.size());
  co_return stored;
}

// The holder pings of one value search: those waiting for a turn and those in flight.
struct Node::HolderPings {
  // Shared by the producer and every ping task, so the counts live as long as the last of them.
  explicit HolderPings(std::shared_ptr<PeerQueue> q) : queue(std::move(q)) {}
  std::shared_ptr<PeerQueue> queue;
  std::deque<KademliaPeer> waiting;
  std::size_t accepted = 0;  // waiting, in flight or done
  std::size_t in_flight = 0;
  bool leaving_out = false;  // the budget is spent (logged once)
};

void Node::start_holder_pings(const std::shared_ptr<HolderPings>& pings) {
  // Starts pings until MAX_HOLDER_PINGS_IN_FLIGHT are running; each finished ping calls back here,
  // so the waiting list drains with bounded concurrency.
  while (pings->in_flight < MAX_HOLDER_PINGS_IN_FLIGHT && !pings->waiting.empty()) {
    ++pings->in_flight;
    background_.spawn(ping_and_put(std::move(pings->waiting.front()), pings));
    pings->waiting.pop_front();
  }
}

utils::Awaitable<void> Node::ping_and_put(KademliaPeer peer, std::shared_ptr<HolderPings> pings) {
  try {
    // Only a holder that answers reaches the peer queue; other errors drop it silently.
    co_await protocol_.get_rpc_peer(peer).ping();
    pings->queue->put({peer});
  } catch (const std::exception& e) {
    if (utils::is_cancellation(e)) throw;  // the node is stopping: no further pings
  }
  // Reached after success or a non-cancellation error alike, freeing the slot and refilling it.
  --pings->in_flight;
  start_holder_pings(pings);
}

utils::Awaitable<void> Node::peers_for_value_producer(std::string blob_hash_hex, std::shared_ptr<PeerQueue> queue) {
  const std::string hash = decode_hash(blob_hash_hex);
  auto finder = get_iterative_value_finder(hash);
  auto pings = std::make_shared<HolderPings>(queue);
  try {
    for (;;) {
      std::optional<std::vector<KademliaPeer>> batch = co_await finder->next();
      if (!batch) break;
      std::vector<KademliaPeer> output;
      // Skips entries carrying the node's own external IP and TCP peer port, that is this node
      // listed as a holder.
      for (const auto& peer : *batch) {
        if (protocol_.external_ip() && peer.address() == *protocol_.external_ip() && protocol_.peer_port() &&
            peer.tcp_port() && *peer.tcp_port() == *protocol_.peer_port())
          continue;
        const std::optional<bool> good = protocol_.peer_manager().peer_is_good(peer);
        // Good peers go out at once, unknown ones (nullopt) wait for a ping, bad ones are skipped.
        if (good == true) {
          output.push_back(peer);
        } else if (!good) {
          // The budget counts accepted holders, not finished pings; once reached, every further
          // unknown holder is dropped and the exchange logs this only once.
          if (pings->accepted >= MAX_HOLDER_PINGS_PER_SEARCH) {
            if (!std::exchange(pings->leaving_out, true))
              VLOG_DEBUG(logger(), "pinged {} unknown holders of {}, leaving out the rest", MAX_HOLDER_PINGS_PER_SEARCH,
                         blob_hash_hex.substr(0, 8));
            continue;
          }
          // Without a UDP port one is derived from the TCP port: TCP 3340 gives UDP 4451.
          const std::uint16_t udp = peer.udp_port() ? *peer.udp_port() : udp_port_for_holder(peer.tcp_port().value_or(0));
          try {
            pings->waiting.push_back(make_kademlia_peer(peer.node_id(), peer.address(), udp, peer.tcp_port()));
            // Counted only once the peer could be built, so rejected entries use no budget.
            ++pings->accepted;
          } catch (const error::ValueError& e) {
            VLOG_DEBUG(logger(), "cannot ping holder {}: {}", peer.to_string(), e.what());
          }
        } else {
          VLOG_DEBUG(logger(), "skip bad peer {}:{} for {}", peer.address(), peer.tcp_port().value_or(0),
                     blob_hash_hex.substr(0, 8));
        }
      }
      // Pings start after each batch, running while the search goes on.
      start_holder_pings(pings);
      if (!output.empty()) queue->put(std::move(output));
    }
  } catch (...) {
    finder->aclose();
    throw;
  }
  finder->aclose();
}

// Each hash taken from the search queue starts its own producer, all feeding the same peer queue;
// the loop ends only by cancellation or a throwing get.
utils::Awaitable<void> Node::accumulate(Node* node, std::shared_ptr<SearchQueue> search_queue,
                                        std::shared_ptr<PeerQueue> peer_queue) {
  // Destroyed when this task ends or is cancelled, which cancels every producer it started.
  utils::TaskGroup producers(node->executor_);
  for (;;) {
    std::string hash = co_await search_queue->get();
    producers.spawn(node->peers_for_value_producer(std::move(hash), peer_queue));
  }
}

std::pair<std::shared_ptr<PeerQueue>, utils::Task<void>> Node::accumulate_peers(
    std::shared_ptr<SearchQueue> search_queue, std::shared_ptr<PeerQueue> peer_queue) {
  // Creates the peer queue when the caller passes none and returns it to be read; the task lives
  // in background_, so stop() cancels it.
  if (!peer_queue) peer_queue = std::make_shared<PeerQueue>();
  auto task = background_.add(accumulate(this, std::move(search_queue), peer_queue));
  return {peer_queue, task};
}

utils::Awaitable<std::vector<KademliaPeer>> Node::get_kademlia_peers_from_hosts(
    std::vector<std::pair<std::string, std::uint16_t>> hosts) {
  std::vector<KademliaPeer> peers;
  for (const auto& [host, port] : hosts) {
    // A lookup failure propagates here, unlike in gather_seeds; each peer is built without a node
    // id or UDP port, with the given port as its TCP port.
    std::string address = co_await options_.resolve(host, port);
    peers.push_back(make_kademlia_peer(std::nullopt, address, std::nullopt, port, true));
  }
  co_return peers;
}

}  // namespace vorn::dht
