/*
 * Implements the buckets behind the routing table. KBucket keeps peers least recently seen first
 * over a half-open range of XOR distances from the owner's id. TreeRoutingTable keeps such buckets
 * in ascending order, their ranges tiling [0, 2^HASH_BITS). An add finds the bucket by distance,
 * splits it while should_split allows, and otherwise probes an old or doubtful peer, evicting it
 * only if the probe fails. Emptied buckets are merged away by join_buckets. Peers enter and leave
 * the table only through count_peer and set_bucket_count, which keep the shared gauges in step.
 */
#include "dht/protocol/routing_table.h"

#include <algorithm>

#include <boost/asio/awaitable.hpp>
#include <prometheus/gauge.h>

#include "dht/error.h"
#include "dht/metrics.h"
#include "error/errors.h"
#include "utils/clock.h"
#include "utils/log.h"
#include "utils/random.h"

namespace vorn::dht::protocol {

namespace {

const auto& logger() {
  static const auto instance = log::get("vorn.dht.routing_table");
  return instance;
}

// A peer with its distance, for sorting without recomputing.
struct Ranked {
  Uint512 distance;
  const KademliaPeer* peer;
};

// Only the first `count` entries are ordered, by partial_sort; with fewer peers than `count`, all
// are returned. The pointers point into bucket vectors, so the buckets must not change between
// ranking and copying.
std::vector<KademliaPeer> closest(std::vector<Ranked> ranked, std::size_t count) {
  const auto by_distance = [](const Ranked& a, const Ranked& b) { return a.distance < b.distance; };
  count = std::min(count, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(count), ranked.end(), by_distance);
  std::vector<KademliaPeer> result;
  result.reserve(count);
  for (std::size_t i = 0; i < count; ++i) result.push_back(*ranked[i].peer);
  return result;
}

// Uniform in [0, bound); bound > 0.
Uint512 random_below(const Uint512& bound) {
  // Rejection sampling: mask to the bound's bit length, retry when too large. For bound 6, bits is
  // 3 and mask is 7, so draws of 6 or 7 are retried; each draw succeeds with probability above one
  // half.
  const std::size_t bits = bound.bit_length();
  const Uint512 mask = Uint512::pow2(bits) - Uint512(1);
  while (true) {
    const auto bytes = utils::random_bytes(64);
    const Uint512 candidate =
        Uint512::from_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) & mask;
    if (candidate < bound) return candidate;
  }
}

// Seconds on the monotonic clock: a peer that replied this recently is not evicted.
constexpr double kRecentReply = 60.0;

}  // namespace

KBucket::KBucket(PeerManager& peer_manager, Uint512 min, Uint512 max, std::string node_id, std::size_t bucket_capacity)
    : range_min(min),
      range_max(max),
      capacity(bucket_capacity),
      peer_manager_(&peer_manager),
      node_id_(std::move(node_id)),
      distance_(node_id_) {}

// An equal peer moves to the end as most recently seen. A peer with the same node id but another
// endpoint takes its place at the end, so capacity is only checked for new ids.
bool KBucket::add_peer(const KademliaPeer& peer) {
  const auto same = std::find(peers.begin(), peers.end(), peer);
  if (same != peers.end()) {
    KademliaPeer kept = *same;
    peers.erase(same);
    peers.push_back(std::move(kept));
    return true;
  }
  const auto same_id =
      std::find_if(peers.begin(), peers.end(), [&](const KademliaPeer& p) { return p.node_id() == peer.node_id(); });
  if (same_id != peers.end()) {
    peers.erase(same_id);
    peers.push_back(peer);
    return true;
  }
  if (peers.size() < capacity) {
    peers.push_back(peer);
    return true;
  }
  return false;
}

std::optional<KademliaPeer> KBucket::get_peer(std::string_view node_id) const {
  for (const auto& peer : peers)
    if (peer.node_id() && *peer.node_id() == node_id) return peer;
  return std::nullopt;
}

std::vector<KademliaPeer> KBucket::get_peers(std::optional<std::size_t> count, std::optional<std::string> exclude_contact,
                                             std::optional<std::string> sort_distance_to, bool sort) const {
  std::vector<KademliaPeer> result;
  for (const auto& peer : peers)
    if (!exclude_contact || peer.node_id() != exclude_contact) result.push_back(peer);
  if (sort) {
    const Distance distance(sort_distance_to ? *sort_distance_to : node_id_);
    std::stable_sort(result.begin(), result.end(), [&](const KademliaPeer& a, const KademliaPeer& b) {
      return distance(*a.node_id()) < distance(*b.node_id());
    });
  }
  // The limit never exceeds K, so an oversized bootstrap bucket with no count gives K peers;
  // stable_sort keeps bucket order among equal distances.
  const std::size_t limit = std::min(count.value_or(result.size()), K);
  if (result.size() > limit) result.erase(result.begin() + static_cast<std::ptrdiff_t>(limit), result.end());
  return result;
}

std::vector<KademliaPeer> KBucket::get_bad_or_unknown_peers() const {
  std::vector<KademliaPeer> result;
  // Only the first K, i.e. least recently seen, peers are examined, so in a bootstrap bucket later
  // peers are never offered for eviction.
  for (std::size_t i = 0; i < peers.size() && i < K; ++i)
    if (peer_manager_->peer_is_good(peers[i]) != true) result.push_back(peers[i]);
  return result;
}

void KBucket::remove_peer(const KademliaPeer& peer) {
  const auto found = std::find(peers.begin(), peers.end(), peer);
  // Callers in the table check contains() first, so this throw is not expected from them.
  if (found == peers.end()) throw error::ValueError("peer is not in the bucket: " + peer.to_string());
  peers.erase(found);
}

bool KBucket::key_in_range(std::string_view key) const {
  // The range is in distances from the owner, so the key is mapped through its XOR distance first.
  const Uint512 d = distance_(key);
  return range_min <= d && d < range_max;
}

bool KBucket::contains(const KademliaPeer& peer) const {
  return std::find(peers.begin(), peers.end(), peer) != peers.end();
}

TreeRoutingTable::TreeRoutingTable(PeerManager& peer_manager, std::string parent_node_id,
                                   std::size_t split_buckets_under_index, bool is_bootstrap_node)
    : peer_manager_(peer_manager),
      parent_node_id_(std::move(parent_node_id)),
      distance_(parent_node_id_),
      split_buckets_under_index_(split_buckets_under_index) {
  // A bootstrap node keeps every peer in one bucket that never fills.
  const std::size_t capacity = is_bootstrap_node ? std::size_t{1} << 32 : K;
  // One bucket covering every distance, so kbucket_index finds a bucket for any key from the
  // start.
  buckets_.emplace_back(peer_manager_, Uint512(0), Uint512::pow2(HASH_BITS), parent_node_id_, capacity);
  set_bucket_count(buckets_.size());
}

TreeRoutingTable::~TreeRoutingTable() {
  // Takes back this table's share of the shared gauges, leaving them as if the table had never
  // existed.
  for (const auto& bucket : buckets_)
    for (const auto& peer : bucket.peers) count_peer(peer, -1);
  set_bucket_count(0);
}

std::vector<KademliaPeer> TreeRoutingTable::get_peers() const {
  std::vector<KademliaPeer> result;
  for (const auto& bucket : buckets_) result.insert(result.end(), bucket.peers.begin(), bucket.peers.end());
  return result;
}

std::vector<KademliaPeer> TreeRoutingTable::find_close_peers(std::string_view key, std::size_t count,
                                                             std::optional<std::string> sender_node_id) const {
  const Distance distance(key);
  std::vector<Ranked> ranked;
  for (const auto& bucket : buckets_)
    for (const auto& peer : bucket.peers) {
      const std::string& id = *peer.node_id();
      // Dereferences node_id unchecked; add_peer refuses peers without one.
      if (id == parent_node_id_ || (sender_node_id && id == *sender_node_id)) continue;
      ranked.push_back({distance(id), &peer});
    }
  return closest(std::move(ranked), count);
}

std::optional<KademliaPeer> TreeRoutingTable::get_peer(std::string_view node_id) const {
  // Ids of another length get nullopt before any bucket lookup.
  if (node_id.size() != HASH_LENGTH) return std::nullopt;
  return buckets_[kbucket_index(node_id)].get_peer(node_id);
}

std::size_t TreeRoutingTable::kbucket_index(std::string_view key) const {
  for (std::size_t i = 0; i < buckets_.size(); ++i)
    if (buckets_[i].key_in_range(key)) return i;
  // The ranges cover the whole space, so only a broken invariant gets here.
  throw error::RuntimeError("no bucket holds the key");
}

utils::Awaitable<bool> TreeRoutingTable::add_peer(KademliaPeer peer, Probe probe) {
  if (!peer.node_id()) {
    VLOG_WARNING(logger(), "Tried adding a peer with no node id!");
    co_return false;
  }
  const std::string node_id = *peer.node_id();
  bool split = false;
  // Each pass adds and returns, splits and retries, gives up, or evicts one peer and retries so
  // the next pass finds room.
  while (true) {
    // The node behind this endpoint changed its id: forget the old one.
    for (bool removed = true; removed;) {
      removed = false;
      for (std::size_t i = 0; i < buckets_.size() && !removed; ++i)
        for (const auto& other : buckets_[i].peers)
          if (other.address() == peer.address() && other.udp_port() == peer.udp_port() && other.node_id() != node_id) {
            take_out(i, KademliaPeer(other));
            join_buckets();
            removed = true;
            break;
          }
    }

    const std::size_t index = kbucket_index(node_id);
    KBucket& bucket = buckets_[index];
    const std::size_t before = bucket.size();
    if (bucket.add_peer(peer)) {
      // Counted only when the bucket grew; a same-id replacement keeps the size and the count.
      if (bucket.size() > before) count_peer(peer, +1);
      // A split may have left an empty half, so buckets are joined before leaving.
      if (split) join_buckets();
      co_return true;
    }
    if (should_split(index, node_id)) {
      split_bucket(index);
      split = true;
      // The index is found again on the next pass, since the split shifted the ranges.
      continue;
    }

    // Full: find a peer that may have gone away.
    const double now = peer_manager_.clock().monotonic();
    const auto last_replied = [&](const KademliaPeer& p) -> std::optional<double> {
      if (!p.udp_port()) return std::nullopt;
      return peer_manager_.get_last_replied(p.address(), *p.udp_port());
    };
    std::optional<KademliaPeer> to_replace;
    for (const auto& candidate : bucket.get_bad_or_unknown_peers()) {
      const auto replied = last_replied(candidate);
      // Prefers a doubtful peer that never replied or replied over a minute ago.
      if (!replied || now - *replied > kRecentReply) {
        to_replace = candidate;
        break;
      }
    }
    if (!to_replace) {
      // Otherwise the least recently seen peer is tried, unless it replied within the window: with
      // now at 1000 and a reply at 950, 50 < 60, so the new peer is refused.
      to_replace = bucket.peers.front();
      const auto replied = last_replied(*to_replace);
      if (replied && now - *replied < kRecentReply) {
        if (split) join_buckets();
        co_return false;
      }
    }

    bool answered = false;
    try {
      auto ping = probe(*to_replace);
      co_await std::move(ping);
      answered = true;
    } catch (const TimeoutError&) {
    } catch (const RemoteException&) {
    }
    // A live peer is kept and the newcomer rejected.
    if (answered) {
      if (split) join_buckets();
      co_return false;
    }
    // Looked up again and checked after the suspension, so take_out cannot throw if the peer
    // already left; no join here, the next pass uses the freed slot.
    const std::size_t holder = kbucket_index(*to_replace->node_id());
    if (buckets_[holder].contains(*to_replace)) take_out(holder, *to_replace);
  }
}

void TreeRoutingTable::remove_peer(const KademliaPeer& peer) {
  // Peers without a proper id are ignored; otherwise buckets are joined even when nothing was
  // removed.
  if (!peer.node_id() || peer.node_id()->size() != HASH_LENGTH) return;
  const std::size_t index = kbucket_index(*peer.node_id());
  if (buckets_[index].contains(peer)) take_out(index, peer);
  join_buckets();
}

std::vector<std::string> TreeRoutingTable::get_refresh_list(std::size_t start_index, bool /*force*/) const {
  const Uint512 own = Uint512::from_bytes(parent_node_id_);
  std::vector<std::string> ids;
  for (std::size_t i = start_index; i < buckets_.size(); ++i) {
    const auto& bucket = buckets_[i];
    const Uint512 midpoint = bucket.range_min + ((bucket.range_max - bucket.range_min) >> 1);
    // XOR with the owner turns a distance back into an id: for a bucket [0, 16) the midpoint 8
    // gives an id at distance 8, inside that bucket.
    ids.push_back((own ^ midpoint).to_bytes(HASH_LENGTH));
  }
  const std::size_t populated = buckets_with_contacts();
  if (populated <= 3) {
    // Few populated buckets: look around them more to fill and split them.
    for (std::size_t i = 0; i < populated && i < buckets_.size(); ++i) {
      const auto& bucket = buckets_[i];
      for (int n = 0; n < 2; ++n) {
        // A random distance in [range_min, range_max), mapped to an id inside the bucket the same
        // way.
        const Uint512 d = bucket.range_min + random_below(bucket.range_max - bucket.range_min);
        ids.push_back((own ^ d).to_bytes(HASH_LENGTH));
      }
    }
  }
  return ids;
}

std::size_t TreeRoutingTable::buckets_with_contacts() const {
  return static_cast<std::size_t>(
      std::count_if(buckets_.begin(), buckets_.end(), [](const KBucket& b) { return b.size() > 0; }));
}

bool TreeRoutingTable::should_split(std::size_t bucket_index, std::string_view to_add) const {
  // Buckets below the configured index always split.
  if (bucket_index < split_buckets_under_index_) return true;
  std::vector<Ranked> ranked;
  for (const auto& bucket : buckets_)
    for (const auto& peer : bucket.peers) ranked.push_back({distance_(*peer.node_id()), &peer});
  if (ranked.empty()) return false;
  const auto by_distance = [](const Ranked& a, const Ranked& b) { return a.distance < b.distance; };
  // The K-th closest contact, or the farthest one when there are fewer.
  const std::size_t kth = std::min(K, ranked.size()) - 1;
  std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kth), ranked.end(), by_distance);
  return distance_(to_add) < ranked[kth].distance;
}

void TreeRoutingTable::split_bucket(std::size_t index) {
  KBucket& old = buckets_[index];
  // The upper half of the range moves out: [0, 16) becomes [0, 8) and [8, 16). The new bucket has
  // capacity K, not the old one's.
  const Uint512 split_point = old.range_max - ((old.range_max - old.range_min) >> 1);
  KBucket upper(peer_manager_, split_point, old.range_max, parent_node_id_, K);
  old.range_max = split_point;
  std::vector<KademliaPeer> kept;
  // Peers keep their relative order in each half; they stay in the table, so the peer gauges are
  // untouched.
  for (auto& peer : old.peers) {
    if (upper.key_in_range(*peer.node_id()))
      upper.peers.push_back(std::move(peer));
    else
      kept.push_back(std::move(peer));
  }
  old.peers = std::move(kept);
  buckets_.insert(buckets_.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::move(upper));
  set_bucket_count(buckets_.size());
}

// Each pass removes the first empty bucket and gives its range to its neighbours until none is
// empty or one bucket remains.
void TreeRoutingTable::join_buckets() {
  while (buckets_.size() > 1) {
    const auto empty = [](const KBucket& b) { return b.size() == 0; };
    const auto first = std::find_if(buckets_.begin(), buckets_.end(), empty);
    if (first == buckets_.end()) break;
    VLOG_DEBUG(logger(), "join buckets {}", std::count_if(buckets_.begin(), buckets_.end(), empty));
    const std::size_t i = static_cast<std::size_t>(first - buckets_.begin());
    const Uint512 min = buckets_[i].range_min;
    const Uint512 max = buckets_[i].range_max;
    const bool has_lower = i > 0;
    const bool has_upper = i + 1 < buckets_.size();
    if (has_lower && has_upper) {
      // Between two neighbours the range is halved: with [0,4), empty [4,8), [8,16), midpoint 6
      // gives [0,6) and [6,16), still contiguous.
      const Uint512 midpoint = min + ((max - min) >> 1);
      buckets_[i - 1].range_max = midpoint;
      buckets_[i + 1].range_min = midpoint;
    } else if (has_lower) {
      buckets_[i - 1].range_max = max;
    } else {
      // Here the empty bucket is first and, with more than one bucket, an upper neighbour exists.
      buckets_[i + 1].range_min = min;
    }
    buckets_.erase(buckets_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  set_bucket_count(buckets_.size());
}

void TreeRoutingTable::take_out(std::size_t bucket_index, const KademliaPeer& peer) {
  // remove_peer throws before the gauges change when the peer is absent.
  buckets_[bucket_index].remove_peer(peer);
  count_peer(peer, -1);
}

void TreeRoutingTable::count_peer(const KademliaPeer& peer, int delta) const {
  metrics::peers_in_routing_table().Increment(delta);
  // Leading bits shared with the owner: a distance of bit length HASH_BITS - 3 counts as 3
  // colliding bits.
  const std::size_t colliding = HASH_BITS - distance_(*peer.node_id()).bit_length();
  metrics::peer_x_bit_colliding(colliding).Increment(delta);
}

void TreeRoutingTable::set_bucket_count(std::size_t count) {
  // The gauge is shared, so only the change is applied: from 3 reported buckets to 5 adds 2.
  metrics::buckets_in_routing_table().Increment(static_cast<double>(count) - static_cast<double>(counted_buckets_));
  counted_buckets_ = count;
}

}  // namespace vorn::dht::protocol
