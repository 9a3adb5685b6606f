/*
 * Translates between the database's peer and announcement records and the DHT's types. Reading the
 * saved routing table drops rows that cannot become a contact. Saving copies each peer field for
 * field, with no checks. The announce source passes the database's list through and cuts it to the
 * announcer's limit.
 */
#include "daemon/components/storage_adapters.h"

#include <boost/asio/awaitable.hpp>

#include "dht/constants.h"
#include "storage/storage.h"

namespace vorn::daemon {

namespace {

// Port 0 is excluded along with anything above 65535. The column is 64-bit, so a bad row can hold
// any value.
bool is_port(std::int64_t port) { return port > 0 && port <= 65535; }

}  // namespace

utils::Awaitable<std::vector<dht::PersistedPeer>> StoragePeerStore::get_persisted_kademlia_peers() {
  auto records = co_await storage_.get_persisted_kademlia_peers();
  std::vector<dht::PersistedPeer> peers;
  peers.reserve(records.size());
  for (auto& record : records) {
    // A node id of the wrong length or a bad UDP port drops the whole row, because the DHT
    // contacts a peer over UDP.
    if (record.node_id.size() != dht::HASH_LENGTH || !is_port(record.udp_port)) continue;
    // A bad TCP port only clears that optional field. For example, udp 4444 with tcp 70000 is kept
    // as a contact with no TCP port.
    if (record.tcp_port && !is_port(*record.tcp_port)) record.tcp_port.reset();
    dht::PersistedPeer peer;
    peer.node_id.assign(record.node_id.begin(), record.node_id.end());
    peer.address = std::move(record.address);
    peer.udp_port = static_cast<std::uint16_t>(record.udp_port);
    if (record.tcp_port) peer.tcp_port = static_cast<std::uint16_t>(*record.tcp_port);
    peers.push_back(std::move(peer));
  }
  co_return peers;
}

utils::Awaitable<void> StoragePeerStore::save_kademlia_peers(std::vector<dht::PersistedPeer> peers) {
  std::vector<storage::KademliaPeerRecord> records;
  records.reserve(peers.size());
  for (auto& peer : peers) {
    storage::KademliaPeerRecord record;
    record.node_id.assign(peer.node_id.begin(), peer.node_id.end());
    record.address = std::move(peer.address);
    record.udp_port = peer.udp_port;
    if (peer.tcp_port) record.tcp_port = *peer.tcp_port;
    records.push_back(std::move(record));
  }
  co_await storage_.save_kademlia_peers(std::move(records));
}

utils::Awaitable<std::vector<std::string>> StorageAnnounceSource::get_blobs_to_announce(std::size_t limit) {
  // The database bounds its answer by the announcer settings; the announcer's bound is the
  // tighter one when it asks for fewer.
  auto hashes = co_await storage_.get_blobs_to_announce();
  // For example, if the database returns 500 hashes and the limit is 100, the first 100 are
  // announced and the rest wait for a later call.
  if (hashes.size() > limit) hashes.resize(limit);
  co_return hashes;
}

utils::Awaitable<void> StorageAnnounceSource::update_last_announced_blobs(std::vector<std::string> blob_hashes) {
  co_await storage_.update_last_announced_blobs(std::move(blob_hashes));
}

}  // namespace vorn::daemon
