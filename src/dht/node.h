#pragma once
// The DHT as the rest of the service sees it: binds the datagram endpoint, joins the network
// from persisted or configured seeds (and again whenever the routing table empties), refreshes
// the routing table hourly, announces blobs at the closest nodes and finds holders of blobs.
// Loop-only. stop() it (and let the loop run) before destroying it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dht/peer.h"
#include "dht/peer_queue.h"
#include "dht/protocol/iterative_find.h"
#include "dht/protocol/protocol.h"
#include "utils/async_fwd.h"
#include "utils/event.h"
#include "utils/task_group.h"

namespace vorn::blob {
class CompletedBlobs;
}

namespace vorn::dht {

// Time between bootstrap attempts after a failed name lookup of the known nodes.
inline constexpr double BOOTSTRAP_RETRY_DELAY = 30.0;
// Peers asked for when joining.
inline constexpr std::size_t JOIN_SEARCH_COUNT = 32;
// Unknown holders one value search pings before handing them out, and how many of those pings
// wait for an answer at once. Responders choose these addresses: the pings must neither flood
// them nor crowd our own requests out of the pending table.
inline constexpr std::size_t MAX_HOLDER_PINGS_PER_SEARCH = 64;
inline constexpr std::size_t MAX_HOLDER_PINGS_IN_FLIGHT = K;

// A peer as the daemon database keeps it between runs.
struct PersistedPeer {
  std::string node_id;
  std::string address;
  std::uint16_t udp_port = 0;
  std::optional<std::uint16_t> tcp_port;
  bool operator==(const PersistedPeer&) const = default;
};

// The part of the daemon database the node uses: the routing table saved for the next start.
class KademliaPeerStore {
 public:
  virtual ~KademliaPeerStore() = default;
  virtual utils::Awaitable<std::vector<PersistedPeer>> get_persisted_kademlia_peers() = 0;
  // Replaces the stored list.
  virtual utils::Awaitable<void> save_kademlia_peers(std::vector<PersistedPeer> peers) = 0;
};

// host, port -> IPv4 address; throws when the name does not resolve.
using HostResolver = std::function<utils::Awaitable<std::string>(std::string, std::uint16_t)>;
// interface, port, protocol -> the bound endpoint (error::IOError when taken).
using DatagramBinder = std::function<std::shared_ptr<protocol::DatagramTransport>(
    const std::string&, std::uint16_t, protocol::DatagramProtocol&)>;

struct NodeOptions {
  protocol::ProtocolSettings protocol;  // node id, external ip, external udp/tcp ports, timeouts
  std::uint16_t internal_udp_port = 4444;
  DatagramBinder bind;                  // default: a UDP socket
  HostResolver resolve;                 // default: utils::resolve_host over UDP
  KademliaPeerStore* database = nullptr;
  std::shared_ptr<const blob::CompletedBlobs> completed_blobs;
};

class Node {
 public:
  Node(const boost::asio::any_io_executor& executor, utils::Clock& clock, PeerManager& peer_manager,
       NodeOptions options);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  // Binds the datagram endpoint (error::IOError when the port is taken), then starts the join
  // task: protocol, ping queue and refresh, then watch the routing table and bootstrap
  // whenever it is empty.
  void start(std::string interface, std::vector<std::pair<std::string, std::uint16_t>> known_node_urls);
  void stop();

  // Set while the routing table holds peers.
  utils::Event& joined() noexcept { return joined_; }

  // Node ids of the peers that stored the announcement. error::ValueError for a bad hash,
  // error::RuntimeError("Cannot determine external IP") after the lookup without an external IP.
  // Counted in announcements_sent unless cancelled.
  utils::Awaitable<std::vector<std::string>> announce_blob(std::string blob_hash_hex);
  // Up to `count` good peers closest to node_id, closest first.
  utils::Awaitable<std::vector<KademliaPeer>> peer_search(std::string node_id, std::size_t count = K,
                                                          std::size_t max_results = 2 * K,
                                                          std::optional<std::vector<KademliaPeer>> shortlist = {});

  std::shared_ptr<protocol::IterativeNodeFinder> get_iterative_node_finder(
      const std::string& key, std::optional<std::vector<KademliaPeer>> shortlist = {}, std::size_t max_results = K);
  std::shared_ptr<protocol::IterativeValueFinder> get_iterative_value_finder(
      const std::string& key, std::optional<std::vector<KademliaPeer>> shortlist = {}, std::size_t max_results = K);

  // One search for one blob: good holders go to the queue in batches, unknown holders as
  // batches of one once they answer a ping (within the ping bounds above; the rest are left
  // out). Ends with the value finder (pings may still add).
  utils::Awaitable<void> peers_for_value_producer(std::string blob_hash_hex, std::shared_ptr<PeerQueue> queue);
  // Takes hashes from search_queue forever, one producer each, all into peer_queue; cancelling
  // the task stops every producer it started.
  std::pair<std::shared_ptr<PeerQueue>, utils::Task<void>> accumulate_peers(
      std::shared_ptr<SearchQueue> search_queue, std::shared_ptr<PeerQueue> peer_queue = nullptr);

  // One refresh pass (force_once) or the hourly loop. Each pass also updates this node's share of
  // the storing_peers and stored_blobs_x_bytes_colliding gauges.
  utils::Awaitable<void> refresh_node(bool force_once = false);

  // Blob exchange peers (no node id or UDP port) for (host, TCP port) pairs; loopback allowed.
  utils::Awaitable<std::vector<KademliaPeer>> get_kademlia_peers_from_hosts(
      std::vector<std::pair<std::string, std::uint16_t>> hosts);

  std::vector<std::string> stored_blob_hashes() { return protocol_.data_store().keys(); }
  protocol::KademliaProtocol& protocol() noexcept { return protocol_; }
  bool listening() const noexcept { return transport_ != nullptr; }

 private:
  utils::Awaitable<void> join_network(std::string interface, std::vector<std::pair<std::string, std::uint16_t>> known);
  // Seeds for a bootstrap; nullopt when a name lookup failed.
  utils::Awaitable<std::optional<std::vector<KademliaPeer>>> gather_seeds(
      std::vector<std::pair<std::string, std::uint16_t>> known);
  struct HolderPings;
  void start_holder_pings(const std::shared_ptr<HolderPings>& pings);
  utils::Awaitable<void> ping_and_put(KademliaPeer peer, std::shared_ptr<HolderPings> pings);
  utils::Awaitable<std::vector<std::string>> store_at_closest(std::string blob_hash_hex);
  void update_store_metrics();
  static utils::Awaitable<void> accumulate(Node* node, std::shared_ptr<SearchQueue> search_queue,
                                           std::shared_ptr<PeerQueue> peer_queue);

  boost::asio::any_io_executor executor_;
  utils::Clock& clock_;
  NodeOptions options_;
  protocol::KademliaProtocol protocol_;
  std::shared_ptr<protocol::DatagramTransport> transport_;
  utils::Event joined_;
  utils::TaskGroup join_task_;
  utils::TaskGroup refresh_task_;
  utils::TaskGroup background_;  // pings of holders, accumulators
  // This node's last contribution to the shared store gauges, taken back on destruction.
  double reported_storing_peers_ = 0;
  std::array<double, 3> reported_colliding_{};
};

// The TCP port holders of the old default ports listen on for DHT: 3333..3399 map to
// 4444..4510; any other port is its own UDP port.
std::uint16_t udp_port_for_holder(std::uint16_t tcp_port);

}  // namespace vorn::dht
