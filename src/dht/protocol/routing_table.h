#pragma once
// The node's routing table: buckets of peers by XOR distance from the own id, split while they
// are close to the owner and joined again when they empty. Loop-only; the protocol makes every
// change from one task, so an add that waits for a probe never overlaps another change.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dht/constants.h"
#include "dht/distance.h"
#include "dht/peer.h"
#include "utils/async_fwd.h"

namespace vorn::dht::protocol {

class KBucket {
 public:
  // [range_min, range_max): distances from the owner's id, not raw ids.
  KBucket(PeerManager& peer_manager, Uint512 range_min, Uint512 range_max, std::string node_id,
          std::size_t capacity = K);

  // Moves a known peer to the end, replaces one with the same node id, or appends while there
  // is room. True when the peer is now in the bucket.
  bool add_peer(const KademliaPeer& peer);
  std::optional<KademliaPeer> get_peer(std::string_view node_id) const;
  // Peers except the one with node id `exclude_contact`, sorted by distance to
  // `sort_distance_to` (the owner's id by default) when `sort` is set, at most min(count, K).
  std::vector<KademliaPeer> get_peers(std::optional<std::size_t> count = std::nullopt,
                                      std::optional<std::string> exclude_contact = std::nullopt,
                                      std::optional<std::string> sort_distance_to = std::nullopt,
                                      bool sort = true) const;
  // Of the first K peers in bucket order, those whose status is not good.
  std::vector<KademliaPeer> get_bad_or_unknown_peers() const;
  // error::ValueError when the peer is not in the bucket.
  void remove_peer(const KademliaPeer& peer);
  bool key_in_range(std::string_view key) const;
  bool contains(const KademliaPeer& peer) const;
  std::size_t size() const noexcept { return peers.size(); }

  Uint512 range_min;
  Uint512 range_max;
  std::vector<KademliaPeer> peers;  // least recently seen first
  std::size_t capacity;

 private:
  PeerManager* peer_manager_;
  std::string node_id_;
  Distance distance_;
};

class TreeRoutingTable {
 public:
  // Pings a peer; fails with TimeoutError or RemoteException when it does not answer.
  using Probe = std::function<utils::Awaitable<void>(KademliaPeer)>;

  TreeRoutingTable(PeerManager& peer_manager, std::string parent_node_id,
                   std::size_t split_buckets_under_index = SPLIT_BUCKETS_UNDER_INDEX, bool is_bootstrap_node = false);
  TreeRoutingTable(const TreeRoutingTable&) = delete;
  TreeRoutingTable& operator=(const TreeRoutingTable&) = delete;
  ~TreeRoutingTable();

  std::vector<KademliaPeer> get_peers() const;
  // All peers but the owner and the sender, by distance to key, at most count.
  std::vector<KademliaPeer> find_close_peers(std::string_view key, std::size_t count = K,
                                             std::optional<std::string> sender_node_id = std::nullopt) const;
  std::optional<KademliaPeer> get_peer(std::string_view node_id) const;
  // True when the peer was added (possibly after evicting one that failed the probe).
  utils::Awaitable<bool> add_peer(KademliaPeer peer, Probe probe);
  // Removes the peer if present, then joins buckets.
  void remove_peer(const KademliaPeer& peer);
  // Ids to look up in a refresh: each bucket's midpoint from start_index on, plus two random ids
  // in each of the first n buckets when only n <= 3 buckets hold peers.
  std::vector<std::string> get_refresh_list(std::size_t start_index = 0, bool force = false) const;
  std::size_t buckets_with_contacts() const;
  std::size_t kbucket_index(std::string_view key) const;
  void join_buckets();

  const std::vector<KBucket>& buckets() const noexcept { return buckets_; }
  const std::string& node_id() const noexcept { return parent_node_id_; }

 private:
  bool should_split(std::size_t bucket_index, std::string_view to_add) const;
  void split_bucket(std::size_t index);
  // Drops a peer from its bucket and from the metrics; no join.
  void take_out(std::size_t bucket_index, const KademliaPeer& peer);
  void count_peer(const KademliaPeer& peer, int delta) const;
  void set_bucket_count(std::size_t count);

  PeerManager& peer_manager_;
  std::string parent_node_id_;
  Distance distance_;
  std::size_t split_buckets_under_index_;
  std::vector<KBucket> buckets_;
  std::size_t counted_buckets_ = 0;  // what this table contributes to the bucket gauge
};

}  // namespace vorn::dht::protocol
