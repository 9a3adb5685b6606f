#pragma once
// The daemon database as the DHT sees it: the saved routing table and the blobs due for an
// announcement. The database sits below the DHT, so these adapters join the two here.

#include <cstddef>
#include <string>
#include <vector>

#include "dht/blob_announcer.h"
#include "dht/node.h"

namespace vorn::storage {
class SQLiteStorage;
}

namespace vorn::daemon {

class StoragePeerStore final : public dht::KademliaPeerStore {
 public:
  explicit StoragePeerStore(storage::SQLiteStorage& storage) : storage_(storage) {}
  // Rows that cannot be a contact (a node id of another size, ports out of range) are left out.
  utils::Awaitable<std::vector<dht::PersistedPeer>> get_persisted_kademlia_peers() override;
  utils::Awaitable<void> save_kademlia_peers(std::vector<dht::PersistedPeer> peers) override;

 private:
  storage::SQLiteStorage& storage_;
};

class StorageAnnounceSource final : public dht::BlobAnnounceSource {
 public:
  explicit StorageAnnounceSource(storage::SQLiteStorage& storage) : storage_(storage) {}
  utils::Awaitable<std::vector<std::string>> get_blobs_to_announce(std::size_t limit) override;
  utils::Awaitable<void> update_last_announced_blobs(std::vector<std::string> blob_hashes) override;

 private:
  storage::SQLiteStorage& storage_;
};

}  // namespace vorn::daemon
