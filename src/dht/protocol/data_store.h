#pragma once
// Announcements that other peers stored here (blob hash -> peers holding it), and the set of
// blobs this service holds itself, so that the node can name itself as a holder. Loop-only.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dht/peer.h"

namespace vorn::blob {
class CompletedBlobs;
}

namespace vorn::dht::protocol {

// Bounds on what strangers can make this node remember: announcements beyond them are refused.
inline constexpr std::size_t MAX_STORED_PEERS_PER_BLOB = 256;
inline constexpr std::size_t MAX_STORED_ANNOUNCEMENTS = 131072;
// Live announcements one source IPv4 address may hold, over all its node ids and ports: filling
// the store takes 128 addresses, while an honest node only stores here the blobs whose hashes
// fall close to this node's id (a small share of even a large library), and a few nodes behind
// one NAT address still fit.
inline constexpr std::size_t MAX_STORED_ANNOUNCEMENTS_PER_ADDRESS = 1024;

class DictDataStore {
 public:
  // completed_blobs: the blob manager's set of held blobs (hex hashes); null for none.
  DictDataStore(PeerManager& peer_manager, std::shared_ptr<const blob::CompletedBlobs> completed_blobs);
  DictDataStore(const DictDataStore&) = delete;
  DictDataStore& operator=(const DictDataStore&) = delete;

  // Refreshes the time of a listed peer or appends it. error::ValueError("data store is full")
  // when a bound above is reached (a refresh is never refused). The peer's address is the
  // source address the per-address bound counts against.
  void add_peer_to_blob(const KademliaPeer& peer, const std::string& key);
  // Peers stored less than DATA_EXPIRATION ago whose status is not bad, in arrival order.
  std::vector<KademliaPeer> get_peers_for_blob(std::string_view key) const;
  // The key is present, even if every entry has expired.
  bool has_peers_for_blob(std::string_view key) const;
  // Drops expired entries, entries of bad peers, and keys left empty.
  void removed_expired_peers();
  // The distinct peers of all keys.
  std::vector<KademliaPeer> get_storing_contacts() const;
  std::vector<std::string> keys() const;
  std::size_t size() const noexcept { return store_.size(); }
  std::size_t announcements() const noexcept { return entries_; }
  // Live entries stored from one address.
  std::size_t announcements_from(const std::string& address) const;

  // Whether this service holds the blob (hex hash) itself.
  bool holds_blob(std::string_view blob_hash_hex) const;

 private:
  struct Entry {
    KademliaPeer peer;
    double stored_at;
  };

  PeerManager& peer_manager_;
  std::shared_ptr<const blob::CompletedBlobs> completed_blobs_;
  std::unordered_map<std::string, std::vector<Entry>> store_;
  std::size_t entries_ = 0;
  // Entries per peer address; addresses without entries are erased.
  std::unordered_map<std::string, std::size_t> per_address_;
};

}  // namespace vorn::dht::protocol
