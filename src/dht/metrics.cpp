/*
 * Registers the DHT metric families once in the process-wide registry and hands out labelled
 * series. families() builds a function-local static Families on first use, whose members register
 * through the gauge() and counter() helpers or the histogram builder. Each public accessor calls
 * Add on its family with fixed or derived labels; prometheus-cpp returns the existing series when
 * the labels match, so repeated calls from many nodes update one shared series rather than
 * creating new ones.
 */
#include "dht/metrics.h"

#include <string>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include "utils/metrics.h"

namespace vorn::dht::metrics {

namespace {

// Member initializers run in declaration order on the first families() call; the static helpers
// are usable in them because the class body is complete there.
struct Families {
  // Gauge names get the "dht_node_" prefix: this one becomes dht_node_peer_manager_keys.
  prometheus::Family<prometheus::Gauge>& peer_manager_keys = gauge("peer_manager_keys", "Number of keys tracked by PeerManager dicts (sum)");
  prometheus::Family<prometheus::Gauge>& peers_in_routing_table = gauge("peers_in_routing_table", "Number of peers on routing table");
  prometheus::Family<prometheus::Gauge>& buckets_in_routing_table = gauge("buckets_in_routing_table", "Number of buckets on routing table");
  prometheus::Family<prometheus::Gauge>& peer_x_bit_colliding = gauge("peer_x_bit_colliding", "Number of peers with at least X bits colliding with this node id");
  prometheus::Family<prometheus::Gauge>& stored_blobs = gauge("stored_blobs", "Number of blobs announced by other peers");
  prometheus::Family<prometheus::Gauge>& storing_peers = gauge("storing_peers", "Number of peers storing blobs announced to this node");
  prometheus::Family<prometheus::Gauge>& stored_blobs_x_bytes_colliding = gauge("stored_blobs_x_bytes_colliding", "Number of blobs stored here with X leading bytes colliding with this node id");
  prometheus::Family<prometheus::Gauge>& announcement_queue_size = gauge("announcement_queue_size", "Number of hashes waiting to be announced");
  // Counters also get "_total": "announcements_sent" becomes dht_node_announcements_sent_total.
  prometheus::Family<prometheus::Counter>& announcements_sent = counter("announcements_sent", "Number of announcements sent and their respective status");
  prometheus::Family<prometheus::Counter>& request_sent = counter("request_sent", "Number of requests send from DHT RPC protocol");
  prometheus::Family<prometheus::Counter>& request_success = counter("request_success", "Number of successful requests");
  prometheus::Family<prometheus::Counter>& request_error = counter("request_error", "Number of errors returned from request to other peers");
  prometheus::Family<prometheus::Counter>& received_request = counter("received_request", "Number of received DHT RPC requests");
  // The histogram name is written out in full rather than going through a helper.
  prometheus::Family<prometheus::Histogram>& response_time = prometheus::BuildHistogram()
      .Name("dht_node_response_time")
      .Help("Response times of DHT RPC requests")
      .Register(utils::metrics_registry());

  static prometheus::Family<prometheus::Gauge>& gauge(const char* name, const char* help) {
    return prometheus::BuildGauge().Name(std::string("dht_node_") + name).Help(help).Register(utils::metrics_registry());
  }
  static prometheus::Family<prometheus::Counter>& counter(const char* name, const char* help) {
    return prometheus::BuildCounter()
        .Name(std::string("dht_node_") + name + "_total")
        .Help(help)
        .Register(utils::metrics_registry());
  }
};

// Initialized once, thread-safely, on first use, so nothing is registered until a metric is
// touched.
Families& families() {
  static Families instance;
  return instance;
}

// One fixed label for the series shared by the whole process.
prometheus::Labels scope() { return {{"scope", "global"}}; }
prometheus::Labels method_label(std::string_view method) { return {{"method", std::string(method)}}; }

}  // namespace

prometheus::Gauge& peer_manager_keys() { return families().peer_manager_keys.Add(scope()); }
prometheus::Gauge& peers_in_routing_table() { return families().peers_in_routing_table.Add(scope()); }
prometheus::Gauge& buckets_in_routing_table() { return families().buckets_in_routing_table.Add(scope()); }
// The amount becomes decimal label text, so each amount is its own series.
prometheus::Gauge& peer_x_bit_colliding(std::size_t amount) {
  return families().peer_x_bit_colliding.Add({{"amount", std::to_string(amount)}});
}
prometheus::Gauge& stored_blobs() { return families().stored_blobs.Add(scope()); }
prometheus::Gauge& storing_peers() { return families().storing_peers.Add(scope()); }
prometheus::Gauge& stored_blobs_x_bytes_colliding(std::size_t amount) {
  return families().stored_blobs_x_bytes_colliding.Add({{"amount", std::to_string(amount)}});
}
// Example: 3 peers with no error maps to {peers="3", error="false"}.
prometheus::Counter& announcements_sent(std::size_t peers, bool error) {
  return families().announcements_sent.Add({{"peers", std::to_string(peers)}, {"error", error ? "true" : "false"}});
}
prometheus::Gauge& announcement_queue_size() { return families().announcement_queue_size.Add(scope()); }

// Every method name gets its own series under the method label.
prometheus::Counter& request_sent(std::string_view method) { return families().request_sent.Add(method_label(method)); }
prometheus::Counter& request_success(std::string_view method) {
  return families().request_success.Add(method_label(method));
}
prometheus::Counter& request_error(std::string_view method) { return families().request_error.Add(method_label(method)); }
prometheus::Counter& received_request(std::string_view method) {
  return families().received_request.Add(method_label(method));
}
// Boundaries run from 5 ms to 6 s, past the 5-second RPC_TIMEOUT; the static list is built once
// and passed on each Add.
prometheus::Histogram& response_time(std::string_view method) {
  static const prometheus::Histogram::BucketBoundaries buckets{0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75,
                                                               1.0,   2.5,  3.0,   3.5,  4.0,   4.5, 5.0,  5.5, 6.0};
  return families().response_time.Add(method_label(method), buckets);
}

}  // namespace vorn::dht::metrics
