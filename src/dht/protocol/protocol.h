#pragma once
// The node's DHT endpoint: sends requests and matches their answers, answers the four remote
// procedures, feeds the routing table with peers that prove alive, pings doubtful peers slowly,
// and keeps the announcements other peers store here. Runs over any DatagramTransport and reads
// time from a utils::Clock, so it works on a UDP socket and in a virtual-time simulation alike.
// Loop-only. Stop it (and let the loop run) before destroying it.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dht/constants.h"
#include "dht/peer.h"
#include "dht/protocol/data_store.h"
#include "dht/protocol/routing_table.h"
#include "dht/protocol/transport.h"
#include "dht/serialization/bencoding.h"
#include "dht/serialization/datagram.h"
#include "utils/async_fwd.h"
#include "utils/event.h"
#include "utils/shared_future.h"
#include "utils/task_group.h"

namespace vorn::utils {
class Clock;
}

namespace vorn::dht::protocol {

using serialization::BDict;
using serialization::BList;
using serialization::BValue;
using serialization::ContactTriple;
using serialization::ErrorDatagram;
using serialization::RequestDatagram;
using serialization::ResponseDatagram;

// Bounds on what the protocol keeps on others' behalf: requests awaiting answers, peers waiting
// for a routing-table change, peers waiting in the ping queue.
inline constexpr std::size_t MAX_PENDING_REQUESTS = CACHE_SIZE;
inline constexpr std::size_t MAX_QUEUED_ROUTING_CHANGES = CACHE_SIZE;
inline constexpr std::size_t MAX_PING_QUEUE_SIZE = CACHE_SIZE;

class KademliaProtocol;

// Error texts of old peers that only ever mean "incompatible version"; logged at debug.
std::optional<std::string_view> old_protocol_error_version(std::string_view message);

// The answering side of the four procedures, and the tokens that guard "store".
class KademliaRPC {
 public:
  explicit KademliaRPC(KademliaProtocol& protocol);

  // SHA-384 of the current secret and the requester's 4-byte IP.
  std::string make_token(std::string_view compact_ip) const;
  // Made with the current secret or, once refreshed, the previous one.
  bool verify_token(std::string_view token, std::string_view compact_ip) const;
  void refresh_token();

  BValue ping() const;
  // Records the port as the sender's TCP port, checks the token, stores the announcement.
  BValue store(const KademliaPeer& sender, const std::string& blob_hash, const std::string& token, std::int64_t port);
  // Up to K contact triples close to key, leaving out the sender and this node.
  BValue find_node(const KademliaPeer& sender, const std::string& key) const;
  // The findValue map: token, contacts (page 0), protocolVersion, page count "p", and the page of
  // holders under the key itself.
  BValue find_value(const KademliaPeer& sender, const std::string& key, std::int64_t page) const;

 private:
  KademliaProtocol& protocol_;
  std::string secret_;
  std::optional<std::string> old_secret_;
};

// The calling side for one remote peer. A cheap value: it names the protocol and the peer.
// Each call fails with TimeoutError, RemoteException, TransportNotConnected, SendError, or an
// error::ValueError for bad arguments or a malformed answer.
class RemoteKademliaRPC {
 public:
  RemoteKademliaRPC(KademliaProtocol& protocol, KademliaPeer peer) : protocol_(&protocol), peer_(std::move(peer)) {}

  // The answer, "pong".
  utils::Awaitable<std::string> ping() const;
  utils::Awaitable<std::vector<ContactTriple>> find_node(std::string key) const;
  // The answer map; its token is remembered for this peer's node id.
  utils::Awaitable<BDict> find_value(std::string key, std::int64_t page = 0) const;
  // Stores this node as a holder of the blob, fetching a token first when none is cached; the
  // answer, "OK".
  utils::Awaitable<std::string> store(std::string blob_hash) const;

  const KademliaPeer& peer() const noexcept { return peer_; }

 private:
  KademliaProtocol* protocol_;
  KademliaPeer peer_;
};

// Peers to ping later, at most one a second, so doubtful peers get checked without bursts.
class PingQueue {
 public:
  PingQueue(KademliaProtocol& protocol, const boost::asio::any_io_executor& executor);
  PingQueue(const PingQueue&) = delete;
  PingQueue& operator=(const PingQueue&) = delete;

  // Each peer becomes due after `delay` seconds unless it is due sooner already. New peers are
  // dropped while MAX_PING_QUEUE_SIZE are waiting.
  void enqueue_maybe_ping(const std::vector<KademliaPeer>& peers, double delay = MAYBE_PING_DELAY);
  // In a task of its own: a good peer only makes sure the routing table knows it; any other is
  // pinged (its answer reaches the routing table through the response handler).
  void maybe_ping(const KademliaPeer& peer);
  // error::RuntimeError when already running (start) or not running (stop).
  void start();
  void stop();
  bool running() const noexcept { return running_; }
  std::size_t size() const noexcept { return due_.size(); }
  std::size_t pings_in_flight() const noexcept { return pings_.size(); }

 private:
  utils::Awaitable<void> process();

  KademliaProtocol& protocol_;
  // In insertion order, as they are walked.
  std::list<std::pair<KademliaPeer, double>> due_;
  std::unordered_map<KademliaPeer, std::list<std::pair<KademliaPeer, double>>::iterator, KademliaPeerHash> index_;
  utils::TaskGroup task_;
  utils::TaskGroup pings_;
  bool running_ = false;
};

struct ProtocolSettings {
  std::string node_id;                     // HASH_LENGTH bytes
  std::optional<std::string> external_ip;  // own public IPv4, when known
  std::uint16_t udp_port = 0;              // own UDP port as others see it
  std::optional<std::int64_t> peer_port;   // own blob server TCP port as others see it
  double rpc_timeout = RPC_TIMEOUT;
  std::size_t split_buckets_under_index = SPLIT_BUCKETS_UNDER_INDEX;
  bool is_bootstrap_node = false;
};

class KademliaProtocol final : public DatagramProtocol {
 public:
  // completed_blobs: the blob manager's set of held blobs (may be null).
  KademliaProtocol(const boost::asio::any_io_executor& executor, utils::Clock& clock, PeerManager& peer_manager,
                   ProtocolSettings settings, std::shared_ptr<const blob::CompletedBlobs> completed_blobs = nullptr);
  KademliaProtocol(const KademliaProtocol&) = delete;
  KademliaProtocol& operator=(const KademliaProtocol&) = delete;
  ~KademliaProtocol() override;

  // DatagramProtocol.
  void connection_made(std::shared_ptr<DatagramTransport> transport) override;
  void datagram_received(std::string data, std::string address, std::uint16_t port) override;
  void connection_lost() override;

  // Starts the routing task. stop() ends it and closes the transport.
  void start();
  void stop();
  bool listening() const noexcept { return transport_ != nullptr; }

  // Sends and waits at most rpc_timeout for the answer. A time-out or an error answer counts as
  // a failure of the peer (and may queue its removal); a send failure does not.
  utils::Awaitable<ResponseDatagram> send_request(KademliaPeer peer, RequestDatagram request);
  // Send failures are raised to the caller.
  void send_response(const KademliaPeer& peer, const ResponseDatagram& response);
  void send_error(const KademliaPeer& peer, const ErrorDatagram& error);

  // Queue a routing-table change for the routing task.
  void add_peer(const KademliaPeer& peer);
  void remove_peer(const KademliaPeer& peer);

  // Announces this node as a holder of `blob_hash` at `peer`: the peer's node id and whether it
  // accepted. Retries once with a fresh token when the peer rejects the cached one.
  utils::Awaitable<std::pair<std::optional<std::string>, bool>> store_to_peer(std::string blob_hash, KademliaPeer peer,
                                                                              bool retry = true);
  RemoteKademliaRPC get_rpc_peer(const KademliaPeer& peer) { return RemoteKademliaRPC(*this, peer); }

  const std::string& node_id() const noexcept { return settings_.node_id; }
  const std::optional<std::string>& external_ip() const noexcept { return settings_.external_ip; }
  void set_external_ip(std::optional<std::string> ip) { settings_.external_ip = std::move(ip); }
  std::uint16_t udp_port() const noexcept { return settings_.udp_port; }
  const std::optional<std::int64_t>& peer_port() const noexcept { return settings_.peer_port; }
  double rpc_timeout() const noexcept { return settings_.rpc_timeout; }
  std::int64_t protocol_version() const noexcept { return PROTOCOL_VERSION; }

  TreeRoutingTable& routing_table() noexcept { return routing_table_; }
  DictDataStore& data_store() noexcept { return data_store_; }
  PingQueue& ping_queue() noexcept { return ping_queue_; }
  KademliaRPC& node_rpc() noexcept { return node_rpc_; }
  PeerManager& peer_manager() noexcept { return peer_manager_; }
  utils::Clock& clock() noexcept { return clock_; }
  const boost::asio::any_io_executor& executor() const noexcept;
  std::size_t pending_requests() const noexcept { return sent_messages_.size(); }

 private:
  struct PendingRequest {
    KademliaPeer peer;
    utils::SharedFuture<ResponseDatagram> future;
    RequestDatagram request;
  };

  // Encodes, checks the size and the node ids, sends. For a request, returns its pending
  // future; the entry leaves sent_messages when the future settles.
  std::optional<utils::SharedFuture<ResponseDatagram>> send(const KademliaPeer& peer,
                                                            const serialization::KademliaDatagramBase& message,
                                                            const RequestDatagram* request);
  void handle_request_datagram(const std::string& address, std::uint16_t port, const RequestDatagram& request);
  void handle_response_datagram(const std::string& address, std::uint16_t port, ResponseDatagram response);
  void handle_error_datagram(const std::string& address, std::uint16_t port, const ErrorDatagram& error);
  BValue handle_rpc(const KademliaPeer& sender, const RequestDatagram& request);
  utils::Awaitable<void> routing_table_task();

  std::unique_ptr<boost::asio::any_io_executor> executor_;
  utils::Clock& clock_;
  PeerManager& peer_manager_;
  ProtocolSettings settings_;
  std::unordered_map<std::string, PendingRequest> sent_messages_;
  TreeRoutingTable routing_table_;
  DictDataStore data_store_;
  KademliaRPC node_rpc_;
  PingQueue ping_queue_;
  std::shared_ptr<DatagramTransport> transport_;

  std::unordered_set<KademliaPeer, KademliaPeerHash> to_add_;
  std::unordered_set<KademliaPeer, KademliaPeerHash> to_remove_;
  utils::Event wakeup_routing_task_;
  utils::TaskGroup routing_task_;
  utils::TaskGroup timers_;
};

}  // namespace vorn::dht::protocol
