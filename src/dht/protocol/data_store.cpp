/*
 * Keeps, per blob key, the peers that announced holding it, each stamped with the monotonic time
 * of its latest store, plus two counters kept in step with the entries: entries_ for the total and
 * per_address_ for each source address. add_peer_to_blob refreshes or appends within the bounds,
 * get_peers_for_blob filters by age and peer status at read time, and removed_expired_peers is
 * what actually deletes entries and lowers both counters. holds_blob only consults the shared set
 * of completed blobs.
 */
#include "dht/protocol/data_store.h"

#include <algorithm>
#include <unordered_set>

#include "blob/completed_blobs.h"
#include "dht/constants.h"
#include "error/errors.h"
#include "utils/clock.h"

namespace vorn::dht::protocol {

DictDataStore::DictDataStore(PeerManager& peer_manager, std::shared_ptr<const blob::CompletedBlobs> completed_blobs)
    : peer_manager_(peer_manager), completed_blobs_(std::move(completed_blobs)) {}

void DictDataStore::add_peer_to_blob(const KademliaPeer& peer, const std::string& key) {
  const double now = peer_manager_.clock().monotonic();
  auto found = store_.find(key);
  if (found != store_.end()) {
    // A refresh returns before the bounds check, so a peer already listed is never refused, even
    // when every bound is reached.
    for (auto& entry : found->second)
      if (entry.peer == peer) {
        entry.stored_at = now;
        return;
      }
  }
  // Strangers choose keys and node ids freely; beyond these bounds their stores are refused.
  if (entries_ >= MAX_STORED_ANNOUNCEMENTS ||
      (found != store_.end() && found->second.size() >= MAX_STORED_PEERS_PER_BLOB) ||
      announcements_from(peer.address()) >= MAX_STORED_ANNOUNCEMENTS_PER_ADDRESS)
    throw error::ValueError("data store is full");
  if (found == store_.end()) found = store_.emplace(key, std::vector<Entry>{}).first;
  found->second.push_back(Entry{peer, now});
  ++entries_;
  ++per_address_[peer.address()];
}

std::size_t DictDataStore::announcements_from(const std::string& address) const {
  const auto found = per_address_.find(address);
  return found == per_address_.end() ? 0 : found->second;
}

std::vector<KademliaPeer> DictDataStore::get_peers_for_blob(std::string_view key) const {
  std::vector<KademliaPeer> peers;
  const auto found = store_.find(std::string(key));
  if (found == store_.end()) return peers;
  const double now = peer_manager_.clock().monotonic();
  // Filtering happens at read time without erasing: only a status equal to false hides a peer, so
  // peers of unknown status are still returned.
  for (const auto& entry : found->second)
    if (now - entry.stored_at < DATA_EXPIRATION && peer_manager_.peer_is_good(entry.peer) != false)
      peers.push_back(entry.peer);
  return peers;
}

bool DictDataStore::has_peers_for_blob(std::string_view key) const { return store_.contains(std::string(key)); }

void DictDataStore::removed_expired_peers() {
  const double now = peer_manager_.clock().monotonic();
  for (auto it = store_.begin(); it != store_.end();) {
    auto& entries = it->second;
    const auto before = entries.size();
    std::erase_if(entries, [&](const Entry& entry) {
      // Each dropped entry lowers its address count, erased at zero, so announcements_from() stays
      // equal to the live entries and a source regains room as its entries expire.
      const bool drop = now - entry.stored_at >= DATA_EXPIRATION || peer_manager_.peer_is_good(entry.peer) == false;
      if (drop) {
        const auto count = per_address_.find(entry.peer.address());
        if (--count->second == 0) per_address_.erase(count);
      }
      return drop;
    });
    // The removed count is the size difference, keeping entries_ equal to the entries left across
    // all keys.
    entries_ -= before - entries.size();
    // Keys left empty are erased; erase returns the following iterator so the walk continues
    // without skipping one.
    it = entries.empty() ? store_.erase(it) : std::next(it);
  }
}

std::vector<KademliaPeer> DictDataStore::get_storing_contacts() const {
  std::unordered_set<KademliaPeer, KademliaPeerHash> seen;
  std::vector<KademliaPeer> peers;
  for (const auto& [key, entries] : store_)
    for (const auto& entry : entries)
      if (seen.insert(entry.peer).second) peers.push_back(entry.peer);
  return peers;
}

std::vector<std::string> DictDataStore::keys() const {
  std::vector<std::string> result;
  result.reserve(store_.size());
  for (const auto& [key, entries] : store_) result.push_back(key);
  return result;
}

bool DictDataStore::holds_blob(std::string_view blob_hash_hex) const {
  return completed_blobs_ && completed_blobs_->contains(blob_hash_hex);
}

}  // namespace vorn::dht::protocol
