// A helper for the multi-process tests, standing in for commands that come later:
//
//   vornnet_stream_tool put DATA_DIR FILE
//       encrypts FILE into DATA_DIR/blobfiles and records its blobs as held, the stream, FILE
//       as a published file and a made-up claim for it in the daemon database there, as
//       publishing would; prints the sd hash. Run it while no service uses the folder.
//   vornnet_stream_tool fetch ADDRESS PORT SEED_ADDRESS SEED_PORT SD_HASH WORK_DIR OUT_FILE
//       joins the DHT from its own node on ADDRESS:PORT (UDP) through the seed, finds the
//       stream's holders and downloads every blob, each checked against its name, writing the
//       plaintext to OUT_FILE; prints {"blobs": N, "holders": ["address:port", ...]}.
//   vornnet_stream_tool setup DATA_DIR
//       opens the daemon database in DATA_DIR and runs the blob manager's start-up reconciliation
//       of DATA_DIR/blobfiles, as the service does; prints {"open_s": .., "setup_s": .., "blobs": N}
//       (the yardstick of the service start benchmark).
//
// Loopback only. Exit status 0 on success, 1 with the reason on standard error otherwise.

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "blob/manager/blob_manager.h"
#include "conf/config.h"
#include "../unit/wallet/wallet_test_support.h"
#include "crypto/network.h"
#include "dht/node.h"
#include "dht/peer.h"
#include "storage/storage.h"
#include "stream/descriptor/stream_descriptor.h"
#include "stream/downloader.h"
#include "utils/clock.h"
#include "utils/log.h"
#include "utils/random.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace vorn;

namespace {

asio::awaitable<void> put(asio::thread_pool& pool, fs::path data_dir, fs::path file) {
  conf::Config config;
  config.set("track_bandwidth", json(false));
  fs::create_directories(data_dir / "blobfiles");
  storage::SQLiteStorage storage(config, data_dir / "vornnet.sqlite", pool.get_executor());
  co_await storage.open();
  auto loop = co_await asio::this_coro::executor;
  blob::BlobManager manager({loop, pool.get_executor()}, data_dir / "blobfiles", storage, config);
  auto descriptor = co_await stream::create_stream(manager.executors(), data_dir / "blobfiles", file);
  std::vector<std::string> hashes{*descriptor.sd_hash()};
  for (const auto& info : descriptor.blobs())
    if (info.blob_hash) hashes.push_back(*info.blob_hash);
  for (const auto& hash : hashes) manager.blob_completed(manager.get_blob(hash));
  co_await manager.wait_for_records();
  // The stream and its file, as publishing records them: the service restores it at start-up.
  auto sd_blob = manager.get_blob(*descriptor.sd_hash());
  storage::BlobRecord sd_record{*descriptor.sd_hash(), static_cast<std::int64_t>(sd_blob->get_length().value_or(0)),
                                sd_blob->added_on(), true};
  co_await storage.store_stream(std::move(sd_record), descriptor);
  const auto source = fs::absolute(file);
  std::string name = source.filename().string(), folder = source.parent_path().string();
  co_await storage.save_published_file(descriptor.stream_hash(), std::move(name), std::move(folder), 0.0);
  // And its claim (a made-up transaction: no chain here), without which no file is restored.
  schema::Claim value;
  value.stream().source().set_sd_hash(*descriptor.sd_hash());
  value.stream().source().set_name(source.filename().string());
  const auto owner = wallet::testing::pubkey_hash_of(wallet::testing::key(1));
  std::vector<wallet::Output> outputs;
  outputs.push_back(wallet::Output::pay_claim_name_pubkey_hash(wallet::COIN, "published", value, owner));
  const wallet::Transaction tx = wallet::testing::funding_tx(std::move(outputs));
  auto claim = std::make_shared<const wallet::Output>(tx.outputs()[0]);
  std::string outpoint = claim->id();
  std::vector<std::shared_ptr<const wallet::Output>> claims{claim};
  co_await storage.save_claim_from_output(crypto::kRegTest, std::move(claims));
  co_await storage.save_content_claim(descriptor.stream_hash(), std::move(outpoint));
  manager.stop();
  co_await storage.close();
  std::cout << *descriptor.sd_hash() << std::endl;
}

asio::awaitable<void> fetch(asio::thread_pool& pool, std::string address, std::uint16_t port, std::string seed_address,
                            std::uint16_t seed_port, std::string sd_hash, fs::path work_dir, fs::path out_file) {
  dht::ALLOW_LOCALHOST = true;
  conf::Config config;
  config.set("track_bandwidth", json(false));
  config.set("fixed_peers", json::array());
  config.set("blob_download_timeout", json(20.0));
  fs::create_directories(work_dir / "blobfiles");
  storage::SQLiteStorage storage(config, work_dir / "vornnet.sqlite", pool.get_executor());
  co_await storage.open();
  auto loop = co_await asio::this_coro::executor;
  blob::BlobManager manager({loop, pool.get_executor()}, work_dir / "blobfiles", storage, config);

  const auto id = utils::random_bytes(48);
  dht::NodeOptions options;
  options.protocol.node_id.assign(id.begin(), id.end());
  options.protocol.external_ip = address;
  options.protocol.udp_port = port;
  options.internal_udp_port = port;
  dht::PeerManager peer_manager(utils::system_clock());
  dht::Node node(loop, utils::system_clock(), peer_manager, std::move(options));
  node.start(address, {{seed_address, seed_port}});
  asio::steady_timer pause(loop);
  for (int i = 0; i < 400 && !node.joined().is_set(); ++i) {
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (!node.joined().is_set()) throw std::runtime_error("could not join the DHT through the seed");

  json holders = json::array();
  std::size_t blobs = 0;
  {
    stream::StreamDownloader downloader(config, manager, storage, sd_hash);
    co_await downloader.start(&node, stream::CONNECTION_SAVING, false);
    std::ofstream out(out_file, std::ios::binary);
    const auto entries = downloader.descriptor()->blobs();
    for (const auto& entry : entries) {
      if (!entry.blob_hash) continue;
      const auto plain = co_await downloader.read_blob(entry, stream::CONNECTION_SAVING);
      out.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
      ++blobs;
    }
    for (const auto& [peer, score] : downloader.blob_downloader().scores())
      holders.push_back(peer.address + ":" + std::to_string(peer.tcp_port));
    downloader.stop();
  }
  node.stop();
  manager.stop();
  co_await storage.close();
  std::cout << json{{"blobs", blobs}, {"holders", holders}}.dump() << std::endl;
}

asio::awaitable<void> time_setup(asio::thread_pool& pool, fs::path data_dir) {
  conf::Config config;
  config.set("track_bandwidth", json(false));
  const auto started = std::chrono::steady_clock::now();
  storage::SQLiteStorage storage(config, data_dir / "vornnet.sqlite", pool.get_executor());
  co_await storage.open();
  const auto opened = std::chrono::steady_clock::now();
  auto loop = co_await asio::this_coro::executor;
  blob::BlobManager manager({loop, pool.get_executor()}, data_dir / "blobfiles", storage, config);
  co_await manager.setup();
  const auto set_up = std::chrono::steady_clock::now();
  const auto blobs = manager.completed_blob_hashes().size();
  manager.stop();
  co_await storage.close();
  const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::cout << json{{"open_s", seconds(opened - started)}, {"setup_s", seconds(set_up - opened)}, {"blobs", blobs}}
            << std::endl;
}

int usage() {
  std::cerr << "usage: vornnet_stream_tool put DATA_DIR FILE\n"
               "       vornnet_stream_tool fetch ADDRESS PORT SEED_ADDRESS SEED_PORT SD_HASH WORK_DIR OUT_FILE\n"
               "       vornnet_stream_tool setup DATA_DIR\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  // What the node and the downloader do goes to standard error, for the test's report.
  log::Options logging;
  logging.verbose = std::getenv("VORNNET_STREAM_TOOL_VERBOSE") != nullptr;
  log::configure(logging);
  asio::io_context io;
  asio::thread_pool pool(2);
  std::exception_ptr failure;
  bool finished = false;
  auto done = [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  };
  try {
    if (args[0] == "put" && args.size() == 3) {
      asio::co_spawn(io, put(pool, args[1], args[2]), done);
    } else if (args[0] == "setup" && args.size() == 2) {
      asio::co_spawn(io, time_setup(pool, args[1]), done);
    } else if (args[0] == "fetch" && args.size() == 8) {
      asio::co_spawn(io,
                     fetch(pool, args[1], static_cast<std::uint16_t>(std::stoi(args[2])), args[3],
                           static_cast<std::uint16_t>(std::stoi(args[4])), args[5], args[6], args[7]),
                     done);
    } else {
      return usage();
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  io.run_for(std::chrono::seconds(90));
  pool.join();
  if (!finished) {
    std::cerr << "timed out" << std::endl;
    return 1;
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
    }
    return 1;
  }
  return 0;
}
