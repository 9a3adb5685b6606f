#pragma once
// What the stream tests over real sockets share: files of a known pattern and one service's
// content side (folder, database, blob manager, optionally a blob server and a DHT node) on a
// loopback address.

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "blob/manager/blob_manager.h"
#include "blob_exchange/server.h"
#include "conf/config.h"
#include "dht/node.h"
#include "dht/peer.h"
#include "storage/storage.h"
#include "stream/descriptor/stream_descriptor.h"
#include "support/temp_dir.h"
#include "utils/clock.h"
#include "utils/async_support.h"

namespace vorn::stream {

namespace test_support {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;

inline std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_pattern_file(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out.put(static_cast<char>(x >> 16));
  }
}

// A port free for UDP and TCP alike on the address: a holder's UDP port is the TCP port it
// announces, so a node here uses one number for both.
inline std::uint16_t free_udp_tcp_port(asio::io_context& io, const std::string& address) {
  for (;;) {
    asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(asio::ip::make_address(address), 0));
    const auto port = udp.local_endpoint().port();
    boost::system::error_code ec;
    asio::ip::tcp::acceptor tcp(io);
    tcp.open(asio::ip::tcp::v4());
    tcp.bind(asio::ip::tcp::endpoint(asio::ip::make_address(address), port), ec);
    if (!ec) return port;
  }
}

// One service's content side: folder, database, blob manager, and optionally a blob server
// and a DHT node on its own loopback address.
struct Peer {
  Peer(asio::io_context& io, asio::thread_pool& pool, std::string address_)
      : address(std::move(address_)), storage(config, dir / "vornnet.sqlite", pool.get_executor()) {
    fs::create_directories(dir / "blobfiles");
    config.set("track_bandwidth", json(false));
    config.set("fixed_peers", json::array());
    // Published streams would otherwise go to the default (public) reflector.
    config.set("reflector_servers", json::array());
    config.set("blob_download_timeout", json(5.0));
    config.set("peer_connect_timeout", json(1.0));
    test::run(io, storage.open());
    manager.emplace(blob::BlobExecutors{io.get_executor(), pool.get_executor()}, dir / "blobfiles", storage, config);
  }

  // Encrypts a file into this peer's blob folder and records every blob as held.
  StreamDescriptor publish(asio::io_context& io, const fs::path& file) {
    auto descriptor = test::run(io, create_stream(manager->executors(), dir / "blobfiles", file));
    std::vector<std::string> hashes{*descriptor.sd_hash()};
    for (const auto& info : descriptor.blobs())
      if (info.blob_hash) hashes.push_back(*info.blob_hash);
    for (const auto& hash : hashes) {
      auto blob = manager->get_blob(hash);
      EXPECT_TRUE(blob->get_is_verified());
      manager->blob_completed(blob);
    }
    test::run(io, manager->wait_for_records());
    return descriptor;
  }

  void serve(asio::io_context& io, std::uint16_t port = 0) {
    server.emplace(*manager, "bAddress", io.get_executor(), blob_exchange::BlobServerOptions{5.0, 5.0});
    test::run(io, server->start_server(port, address));
  }

  // Starts a DHT node with this id on `port` (UDP, and the TCP port it announces), knowing
  // only `seed`; the caller waits for it to join.
  void start_node(asio::io_context& io, std::string node_id,
                  const std::optional<std::pair<std::string, std::uint16_t>>& seed) {
    dht::NodeOptions options;
    options.protocol.node_id = std::move(node_id);
    options.protocol.external_ip = address;
    options.protocol.udp_port = port;
    options.protocol.peer_port = port;
    options.protocol.rpc_timeout = 2.0;
    options.internal_udp_port = port;
    options.completed_blobs = manager->completed_blobs();
    peer_manager = std::make_unique<dht::PeerManager>(utils::system_clock());
    node = std::make_unique<dht::Node>(io.get_executor(), utils::system_clock(), *peer_manager, std::move(options));
    std::vector<std::pair<std::string, std::uint16_t>> known;
    if (seed) known.push_back(*seed);
    node->start(address, known);
  }

  void stop(asio::io_context& io) {
    if (node) node->stop();
    if (server) server->stop_server();
    test::settle(io);
    manager->stop();
    test::run(io, storage.close());
  }

  std::string address;
  std::uint16_t port = 0;  // UDP and TCP, when it runs a node
  test::TempDir dir;
  conf::Config config;
  storage::SQLiteStorage storage;
  std::optional<blob::BlobManager> manager;
  std::optional<blob_exchange::BlobServer> server;
  std::unique_ptr<dht::PeerManager> peer_manager;
  std::unique_ptr<dht::Node> node;
};

// Runs the loop until `done` holds or the real-time limit passes; whether it holds.
inline bool pump_until(asio::io_context& io, const std::function<bool()>& done, double limit_seconds = 20) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_seconds);
  while (!done() && std::chrono::steady_clock::now() < limit) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace test_support

}  // namespace vorn::stream
