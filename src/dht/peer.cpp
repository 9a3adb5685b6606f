/*
 * Builds and formats the interned peer records, and keeps PeerManager's per-endpoint history.
 * make_kademlia_peer validates its arguments once and then serves later calls with the same
 * arguments from a per-thread memo keyed on all five of them. PeerManager stamps failures, sends,
 * replies and requests with the clock's monotonic time, and it pairs node ids with endpoints one
 * to one. contact_triple_is_good turns the failure and reply history into good, bad or unknown,
 * and only recent events count.
 */
#include "dht/peer.h"

#include <tuple>

#include <prometheus/gauge.h>

#include "dht/constants.h"
#include "dht/metrics.h"
#include "dht/serialization/datagram.h"
#include "error/errors.h"
#include "utils/clock.h"
#include "utils/hex.h"
#include "utils/net.h"

namespace vorn::dht {

// Read only when a record is first built. A memo hit returns the stored record without consulting
// this switch again.
std::atomic<bool> ALLOW_LOCALHOST{false};

namespace {

using MemoKey = std::tuple<std::optional<std::string>, std::string, std::optional<std::int64_t>,
                           std::optional<std::int64_t>, bool>;

// Hashes all five parts of the memo key. Each absent optional hashes to one fixed value, and the
// map's key equality still tells the cases apart.
struct MemoKeyHash {
  std::size_t operator()(const MemoKey& key) const noexcept {
    const auto optional_hash = [](const auto& value) {
      using T = typename std::decay_t<decltype(value)>::value_type;
      return value ? std::hash<T>{}(*value) : std::size_t{0x5bd1e995};
    };
    std::size_t seed = optional_hash(std::get<0>(key));
    seed = utils::detail::hash_combine(seed, std::hash<std::string>{}(std::get<1>(key)));
    seed = utils::detail::hash_combine(seed, optional_hash(std::get<2>(key)));
    seed = utils::detail::hash_combine(seed, optional_hash(std::get<3>(key)));
    return utils::detail::hash_combine(seed, std::get<4>(key) ? 1 : 0);
  }
};

// Gives "None" for an absent port, which matches how to_string prints a missing node id.
std::string port_text(const std::optional<std::uint16_t>& port) { return port ? std::to_string(*port) : "None"; }

// An absent port always passes. A present one must lie in 1024..65535 inclusive, so 80 and 65536
// both throw. The ports arrive as int64, so a value too wide for 16 bits is caught here before the
// uint16 cast further down.
void check_port(const char* which, const std::string& address, const std::optional<std::int64_t>& port) {
  if (port && (*port < 1024 || *port > 65535))
    throw error::ValueError(std::string("invalid ") + which + " port: " + address + ":" + std::to_string(*port));
}

}  // namespace

std::string KademliaPeer::compact_address_udp() const {
  if (!udp_port()) throw error::ValueError("peer has no udp port");
  return serialization::make_compact_address(node_id().value_or(""), address(), *udp_port());
}

std::string KademliaPeer::compact_address_tcp() const {
  if (!tcp_port()) throw error::ValueError("peer has no tcp port");
  return serialization::make_compact_address(node_id().value_or(""), address(), *tcp_port());
}

std::string KademliaPeer::compact_ip() const { return serialization::make_compact_ip(address()); }

std::string KademliaPeer::to_string() const {
  const std::string id = node_id() ? utils::hex_encode(*node_id()).substr(0, 8) : "None";
  return "KademliaPeer(" + id + "@" + address() + ":" + port_text(udp_port()) + "-" + port_text(tcp_port()) + ")";
}

// Two handles to one record are equal at once. Otherwise only address, node id and UDP port are
// compared, so records that differ just in TCP port or allow_localhost are equal. This agrees with
// hash().
bool KademliaPeer::operator==(const KademliaPeer& other) const noexcept {
  if (record_ == other.record_) return true;
  return address() == other.address() && node_id() == other.node_id() && udp_port() == other.udp_port();
}

std::size_t KademliaPeer::hash() const noexcept {
  std::size_t seed = std::hash<std::string>{}(address());
  if (node_id()) seed = utils::detail::hash_combine(seed, std::hash<std::string>{}(*node_id()));
  // Shifting a present port by one keeps an absent port, hashed as 0, apart from a present port 0.
  return utils::detail::hash_combine(seed, udp_port() ? *udp_port() + 1u : 0u);
}

KademliaPeer make_kademlia_peer(std::optional<std::string> node_id, std::string address,
                                std::optional<std::int64_t> udp_port, std::optional<std::int64_t> tcp_port,
                                bool allow_localhost) {
  // Per thread: every record is only ever touched on the loop that made it.
  thread_local utils::LRUCache<MemoKey, KademliaPeer, MemoKeyHash> memo(CACHE_SIZE);
  MemoKey key(node_id, address, udp_port, tcp_port, allow_localhost);
  // A hit returns before any validation. Only records that pass validation are stored, so bad
  // arguments are checked again and throw again on every call.
  if (auto found = memo.get(key)) return *found;

  if (node_id && node_id->size() != HASH_LENGTH) throw error::ValueError("invalid node_id: " + utils::hex_encode(*node_id));
  check_port("udp", address, udp_port);
  check_port("tcp", address, tcp_port);
  if (!utils::is_valid_public_ipv4(address, allow_localhost || ALLOW_LOCALHOST.load(std::memory_order_relaxed)))
    throw error::ValueError("invalid ip address: '" + address + "'");

  auto record = std::make_shared<KademliaPeer::Record>();
  record->address = std::move(address);
  record->node_id = std::move(node_id);
  // check_port has already bounded both values to 1024..65535, so these casts keep them unchanged.
  if (udp_port) record->udp_port = static_cast<std::uint16_t>(*udp_port);
  if (tcp_port) record->tcp_port = static_cast<std::uint16_t>(*tcp_port);
  record->allow_localhost = allow_localhost;
  KademliaPeer peer(std::move(record));
  memo.set(std::move(key), peer);
  return peer;
}

// The compact port becomes the TCP port. The UDP port stays absent, so peer_is_good reports such a
// peer as unknown.
KademliaPeer decode_tcp_peer_from_compact_address(std::string_view compact_address) {
  auto decoded = serialization::decode_compact_address(compact_address);
  return make_kademlia_peer(std::move(decoded.node_id), std::move(decoded.address), std::nullopt, decoded.port);
}

PeerManager::PeerManager(utils::Clock& clock) : clock_(clock) {}

// Only the last two failure times are kept. With failures at 10 and 20, a new failure at 30 leaves
// previous 20 and latest 30.
void PeerManager::report_failure(const std::string& address, std::uint16_t udp_port) {
  Endpoint endpoint(address, udp_port);
  const auto previous = rpc_failures_.get(endpoint);
  rpc_failures_.set(std::move(endpoint),
                    Failures{previous ? std::optional<double>(previous->latest) : std::nullopt, clock_.monotonic()});
}

void PeerManager::report_last_sent(const std::string& address, std::uint16_t udp_port) {
  last_sent_.set(Endpoint(address, udp_port), clock_.monotonic());
}

void PeerManager::report_last_replied(const std::string& address, std::uint16_t udp_port) {
  last_replied_.set(Endpoint(address, udp_port), clock_.monotonic());
}

void PeerManager::report_last_requested(const std::string& address, std::uint16_t udp_port) {
  last_requested_.set(Endpoint(address, udp_port), clock_.monotonic());
}

std::optional<double> PeerManager::get_last_replied(const std::string& address, std::uint16_t udp_port) {
  return last_replied_.get(Endpoint(address, udp_port));
}

void PeerManager::update_token(const std::string& node_id, std::string token) {
  node_tokens_.set(node_id, {clock_.monotonic(), std::move(token)});
}

std::optional<std::string> PeerManager::get_node_token(const std::string& node_id) {
  auto entry = node_tokens_.get(node_id);
  // An expired token is treated as absent but is not removed. It stays in the map until the LRU
  // evicts it or update_token replaces it.
  if (!entry || clock_.monotonic() - entry->first >= TOKEN_SECRET_REFRESH_INTERVAL) return std::nullopt;
  return std::move(entry->second);
}

void PeerManager::clear_token(const std::string& node_id) { node_tokens_.pop(node_id); }

// Keeps the pairing one to one. Say id A is at endpoint E1 and id B is at E2, and B then reports
// from E1. Step one drops E1→A and A→E1, step two drops B→E2 and E2→B, and only B↔E1 remains.
void PeerManager::update_contact_triple(const std::string& node_id, const std::string& address,
                                        std::uint16_t udp_port) {
  Endpoint endpoint(address, udp_port);
  if (auto old_id = node_id_by_endpoint_.pop(endpoint)) endpoint_by_node_id_.pop(*old_id);
  if (auto old_endpoint = endpoint_by_node_id_.pop(node_id)) node_id_by_endpoint_.pop(*old_endpoint);
  node_id_by_endpoint_.set(endpoint, node_id);
  endpoint_by_node_id_.set(node_id, std::move(endpoint));
  update_keys_metric();
}

std::optional<std::string> PeerManager::get_node_id_for_endpoint(const std::string& address, std::uint16_t udp_port) {
  return node_id_by_endpoint_.get(Endpoint(address, udp_port));
}

void PeerManager::reset() {
  rpc_failures_.clear();
  last_replied_.clear();
  last_sent_.clear();
  last_requested_.clear();
}

// Let window_start be now minus CHECK_REFRESH_INTERVAL. When both a failure and a reply exist, a
// reply newer than the latest failure means good if it falls inside the window and unknown
// otherwise. A reply that is not newer, including one at the same time, means bad. With only
// failures, the peer is bad when there were at least two and the latest is inside the window. With
// only a reply, the peer is good when the reply is inside the window.
std::optional<bool> PeerManager::contact_triple_is_good(const std::optional<std::string>& node_id,
                                                        const std::string& address, std::uint16_t udp_port) {
  if (!node_id) return std::nullopt;
  const double window_start = clock_.monotonic() - CHECK_REFRESH_INTERVAL;
  const Endpoint endpoint(address, udp_port);
  const auto failures = rpc_failures_.get(endpoint);
  const auto replied = last_replied_.get(endpoint);
  if (failures && replied) {
    if (*replied > failures->latest) {
      if (*replied > window_start) return true;
      return std::nullopt;
    }
    return false;
  }
  if (failures && failures->previous && failures->latest > window_start) return false;
  if (replied && *replied > window_start) return true;
  return std::nullopt;
}

std::optional<bool> PeerManager::peer_is_good(const KademliaPeer& peer) {
  // A peer without a UDP port has no endpoint to look up, so its status is unknown.
  if (!peer.udp_port()) return std::nullopt;
  return contact_triple_is_good(peer.node_id(), peer.address(), *peer.udp_port());
}

std::size_t PeerManager::size() const noexcept {
  return rpc_failures_.size() + last_replied_.size() + last_sent_.size() + last_requested_.size() +
         node_id_by_endpoint_.size() + endpoint_by_node_id_.size() + node_tokens_.size();
}

// The gauge is refreshed only from update_contact_triple, so it changes when a pairing changes and
// not on other reports.
void PeerManager::update_keys_metric() { metrics::peer_manager_keys().Set(static_cast<double>(size())); }

}  // namespace vorn::dht
