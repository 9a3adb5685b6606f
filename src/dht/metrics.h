#pragma once
// The DHT's series in the process-wide registry (namespace "dht_node"). Several nodes in one
// process (simulations) share them; the routing table, the node and the blob announcer therefore
// count by increments that they take back when destroyed.

#include <cstddef>
#include <string_view>

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
}  // namespace prometheus

namespace vorn::dht::metrics {

prometheus::Gauge& peer_manager_keys();
prometheus::Gauge& peers_in_routing_table();
prometheus::Gauge& buckets_in_routing_table();
prometheus::Gauge& peer_x_bit_colliding(std::size_t amount);
prometheus::Gauge& stored_blobs();
// Distinct peers that stored announcements here.
prometheus::Gauge& storing_peers();
// Stored blob hashes sharing `amount` (0, 1 or 2) leading bytes with the node id.
prometheus::Gauge& stored_blobs_x_bytes_colliding(std::size_t amount);
// One per announce: `peers` that stored it, and whether it failed.
prometheus::Counter& announcements_sent(std::size_t peers, bool error);
// Hashes waiting in blob announcers' queues.
prometheus::Gauge& announcement_queue_size();

// `method` is one of the four RPC names; callers map anything else to "unknown".
prometheus::Counter& request_sent(std::string_view method);
prometheus::Counter& request_success(std::string_view method);
prometheus::Counter& request_error(std::string_view method);
prometheus::Counter& received_request(std::string_view method);
prometheus::Histogram& response_time(std::string_view method);

}  // namespace vorn::dht::metrics
