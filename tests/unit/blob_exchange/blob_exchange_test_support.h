#pragma once
// Shared pieces of the blob exchange tests: blob contents, their names, a node's blob store,
// and peers as the downloader's queue carries them.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "blob/blob.h"
#include "blob/manager/blob_manager.h"
#include "blob_exchange/client.h"
#include "conf/config.h"
#include "dht/peer.h"
#include "storage/storage.h"
#include "support/temp_dir.h"
#include "utils/async_support.h"
#include "utils/hash.h"
#include "utils/hex.h"

namespace vorn::blob_exchange::testing {

// Reproducible bytes; different seeds give different contents.
inline blob::Bytes pattern(std::size_t size, std::uint8_t seed) {
  blob::Bytes bytes(size);
  std::uint32_t x = 12345u + seed;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return bytes;
}

inline std::string hash_of(const blob::Bytes& bytes) {
  return utils::hex_encode(utils::sha384(std::span<const std::uint8_t>(bytes)));
}

// A fixed peer as the downloader's queue carries it: no node id, no UDP port.
inline dht::KademliaPeer blob_peer(const PeerAddress& peer) {
  return dht::make_kademlia_peer(std::nullopt, peer.address, std::nullopt, peer.tcp_port, true);
}

// A node's blob store: its own directory, database and blob manager.
struct StoreNode {
  StoreNode(boost::asio::io_context& io, boost::asio::thread_pool& pool, const std::string& name)
      : dir(name), storage(conf, dir / "vornnet.sqlite", pool.get_executor()),
        manager({io.get_executor(), pool.get_executor()}, dir / "blobfiles", storage, conf) {}
  // The blob folder and the open database, traffic statistics off.
  void open(boost::asio::io_context& io) {
    std::filesystem::create_directories(dir / "blobfiles");
    conf.set("track_bandwidth", nlohmann::json(false));
    test::run(io, storage.open());
  }
  void close(boost::asio::io_context& io) {
    manager.stop();
    test::run(io, storage.close());
  }

  test::TempDir dir;
  conf::Config conf;
  storage::SQLiteStorage storage;
  blob::BlobManager manager;
};

}  // namespace vorn::blob_exchange::testing
