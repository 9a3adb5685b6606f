#pragma once
// DHT peer records and what the node remembers about each endpoint.
//
// A KademliaPeer is a handle to one interned record: make_kademlia_peer() hands out the same
// record for the same arguments, so a TCP port learnt from a store request is seen by every
// holder. Equality and hashing look at address, node id and UDP port only. Loop-only.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/lru_cache.h"

namespace vorn::utils {
class Clock;
}

namespace vorn::dht {

// Process-wide switch that admits loopback addresses for every peer. Tests only.
extern std::atomic<bool> ALLOW_LOCALHOST;

// Entries in the peer memo and in each PeerManager map.
inline constexpr std::size_t CACHE_SIZE = 16384;

class KademliaPeer {
 public:
  const std::string& address() const noexcept { return record_->address; }
  const std::optional<std::string>& node_id() const noexcept { return record_->node_id; }
  std::optional<std::uint16_t> udp_port() const noexcept { return record_->udp_port; }
  std::optional<std::uint16_t> tcp_port() const noexcept { return record_->tcp_port; }
  std::int64_t protocol_version() const noexcept { return record_->protocol_version; }
  bool allow_localhost() const noexcept { return record_->allow_localhost; }

  // The one field that changes: seen by every handle of this record. Not range-checked here;
  // whoever learns a port checks it.
  void update_tcp_port(std::uint16_t port) const noexcept { record_->tcp_port = port; }

  // 54-byte compact addresses with the UDP or the TCP port (error::ValueError without one).
  std::string compact_address_udp() const;
  std::string compact_address_tcp() const;
  std::string compact_ip() const;
  // "KademliaPeer(<8 hex digits of the id>@<address>:<udp port>-<tcp port>)".
  std::string to_string() const;

  bool operator==(const KademliaPeer& other) const noexcept;
  // True when both handles share one record.
  bool same_record(const KademliaPeer& other) const noexcept { return record_ == other.record_; }
  std::size_t hash() const noexcept;

 private:
  struct Record {
    std::string address;
    std::optional<std::string> node_id;
    std::optional<std::uint16_t> udp_port;
    std::optional<std::uint16_t> tcp_port;
    std::int64_t protocol_version = 1;
    bool allow_localhost = false;
  };
  friend KademliaPeer make_kademlia_peer(std::optional<std::string>, std::string, std::optional<std::int64_t>,
                                         std::optional<std::int64_t>, bool);
  explicit KademliaPeer(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  std::shared_ptr<Record> record_;
};

// The only way to make a peer. Checks, in order: node id of HASH_LENGTH bytes, UDP port and TCP
// port in 1024..65535, a public IPv4 address (loopback only with allow_localhost or the
// process-wide switch); each failure is an error::ValueError. The same arguments return the same
// record, from a memo of CACHE_SIZE entries per thread; failures are not remembered.
KademliaPeer make_kademlia_peer(std::optional<std::string> node_id, std::string address,
                                std::optional<std::int64_t> udp_port = std::nullopt,
                                std::optional<std::int64_t> tcp_port = std::nullopt, bool allow_localhost = false);

// A blob holder from a 54-byte compact address: node id, address and TCP port, no UDP port.
KademliaPeer decode_tcp_peer_from_compact_address(std::string_view compact_address);

struct KademliaPeerHash {
  std::size_t operator()(const KademliaPeer& peer) const noexcept { return peer.hash(); }
};

// What happened with each endpoint (address, UDP port) and node id, in least-recently-used maps
// of CACHE_SIZE entries, and the status derived from it. Times come from the clock's monotonic
// reading. One per service, shared by its nodes.
class PeerManager {
 public:
  explicit PeerManager(utils::Clock& clock);
  PeerManager(const PeerManager&) = delete;
  PeerManager& operator=(const PeerManager&) = delete;

  void report_failure(const std::string& address, std::uint16_t udp_port);
  void report_last_sent(const std::string& address, std::uint16_t udp_port);
  void report_last_replied(const std::string& address, std::uint16_t udp_port);
  void report_last_requested(const std::string& address, std::uint16_t udp_port);
  std::optional<double> get_last_replied(const std::string& address, std::uint16_t udp_port);

  void update_token(const std::string& node_id, std::string token);
  // The token if it was received less than TOKEN_SECRET_REFRESH_INTERVAL ago.
  std::optional<std::string> get_node_token(const std::string& node_id);
  void clear_token(const std::string& node_id);

  // Pairs node id and endpoint one to one, dropping earlier pairings of either.
  void update_contact_triple(const std::string& node_id, const std::string& address, std::uint16_t udp_port);
  std::optional<std::string> get_node_id_for_endpoint(const std::string& address, std::uint16_t udp_port);

  // Forgets failures and reply, send and request times; pairings and tokens stay.
  void reset();

  // true good, false bad, nullopt unknown.
  std::optional<bool> contact_triple_is_good(const std::optional<std::string>& node_id, const std::string& address,
                                             std::uint16_t udp_port);
  std::optional<bool> peer_is_good(const KademliaPeer& peer);

  // Entries in all seven maps.
  std::size_t size() const noexcept;
  utils::Clock& clock() const noexcept { return clock_; }

 private:
  using Endpoint = std::pair<std::string, std::uint16_t>;
  struct Failures {
    std::optional<double> previous;
    double latest;
  };
  void update_keys_metric();

  utils::Clock& clock_;
  utils::LRUCache<Endpoint, Failures> rpc_failures_{CACHE_SIZE};
  utils::LRUCache<Endpoint, double> last_replied_{CACHE_SIZE};
  utils::LRUCache<Endpoint, double> last_sent_{CACHE_SIZE};
  utils::LRUCache<Endpoint, double> last_requested_{CACHE_SIZE};
  utils::LRUCache<Endpoint, std::string> node_id_by_endpoint_{CACHE_SIZE};
  utils::LRUCache<std::string, Endpoint> endpoint_by_node_id_{CACHE_SIZE};
  utils::LRUCache<std::string, std::pair<double, std::string>> node_tokens_{CACHE_SIZE};
};

}  // namespace vorn::dht

template <>
struct std::hash<vorn::dht::KademliaPeer> {
  std::size_t operator()(const vorn::dht::KademliaPeer& peer) const noexcept { return peer.hash(); }
};
