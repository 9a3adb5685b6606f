// The downloader against peers that misbehave on the wire (a script in a child process, one
// fault each), with a real blob server holding the blob as the way out.

#include "blob_exchange/downloader.h"

#include <csignal>
#include <fstream>
#include <iterator>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "blob/blob_hash.h"
#include "blob/manager/blob_manager.h"
#include "blob_exchange/fault_peer_sim.h"
#include "blob_exchange/blob_exchange_test_support.h"
#include "blob_exchange/server.h"
#include "conf/config.h"
#include "storage/storage.h"
#include "support/temp_dir.h"
#include "utils/async_support.h"
#include "utils/clock.h"
#include "utils/hash.h"
#include "utils/hex.h"

namespace vorn::blob_exchange {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using blob::Bytes;
using testing::hash_of;
using testing::pattern;
using testing::StoreNode;
using testing::blob_peer;
using testing::FaultBlobPeer;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

asio::awaitable<void> fetch(BlobDownloader* downloader, std::string hash, blob::BlobPtr* out) {
  *out = co_await downloader->download_blob(std::move(hash));
}

class FaultPeerTest : public ::testing::Test {
 protected:
  FaultPeerTest() {
    std::signal(SIGPIPE, SIG_IGN);
    for (auto* node : {&server_node, &client_node}) node->open(io);
    {
      std::ofstream out(blob_file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(source.data()), static_cast<std::streamsize>(source.size()));
    }
    auto held = server_node.manager.get_blob(hash, static_cast<std::int64_t>(source.size()));
    held->get_blob_writer()->write(source);
    test::run(io, held->wait_verified());
    test::run(io, server_node.manager.wait_for_records());
    server.emplace(server_node.manager, "bAddress", io.get_executor(), BlobServerOptions{10.0, 10.0});
    test::run(io, server->start_server(0, "127.0.0.1"));
    good = PeerAddress{"127.0.0.1", server->port()};
  }
  ~FaultPeerTest() override {
    // Attempts a closed downloader cancelled wind down before the stores go.
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    server->stop_server();
    io.restart();
    io.poll();
    for (auto* node : {&server_node, &client_node}) node->close(io);
    pool.join();
  }

  // Runs the loop until `done` holds; false after a generous real-time limit (a hang).
  template <typename Pred>
  bool run_until(Pred done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::set<std::string> blob_folder() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(client_node.manager.blob_dir()))
      names.insert(entry.path().filename().string());
    return names;
  }
  std::set<std::string> completed() const {
    const auto hashes = client_node.manager.completed_blob_hashes().hex_names();
    return {hashes.begin(), hashes.end()};
  }

  // The blob came through whole, once, and nothing else was stored.
  void expect_stored_right(const blob::BlobPtr& blob) {
    ASSERT_TRUE(blob);
    EXPECT_TRUE(blob->get_is_verified());
    EXPECT_EQ(blob->blob_hash(), hash);
    EXPECT_EQ(test::run(io, blob->read_bytes()), source);
    EXPECT_EQ(read_file(client_node.manager.blob_dir() / hash), source);
    EXPECT_EQ(blob_folder(), std::set<std::string>{hash});
    EXPECT_EQ(completed(), std::set<std::string>{hash});
    test::run(io, client_node.manager.wait_for_records());
    EXPECT_EQ(test::run(io, client_node.storage.get_all_blob_hashes()), std::vector<std::string>{hash});
  }

  asio::io_context io;
  asio::thread_pool pool{2};
  // Never advanced: a ban, once set, outlasts the test. Declared early: downloads still winding
  // down in the teardown read it.
  utils::ManualClock clock;
  StoreNode server_node{io, pool, "vorn_fault_server"};
  StoreNode client_node{io, pool, "vorn_fault_client"};
  test::TempDir source_dir{"vorn_fault_source"};
  const fs::path blob_file = source_dir / "blob";
  // Odd-sized, so "half" is no boundary the client could mistake for the end.
  const Bytes source = pattern(600001, 1);
  const std::string hash = hash_of(source);
  std::optional<BlobServer> server;
  PeerAddress good;
  // Connect 1 s, one exchange 1 s, a pass at least every 50 ms.
  const BlobDownloaderOptions options{4, 1.0, 1.0, 0.05};
};

struct FaultCase {
  std::string mode;
  // The answer holds the whole blob, so the fault peer itself delivers it.
  bool fault_peer_delivers = false;
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) { return out << c.mode; }

class FaultPeerModeTest : public FaultPeerTest, public ::testing::WithParamInterface<FaultCase> {};

// The fault peer alone first, so it is surely tried; the good peer only once its failure is on
// record. The download never ends on the fault, and only the right bytes are ever stored.
TEST_P(FaultPeerModeTest, FaultPeerIsBannedAndTheDownloadCompletesFromAGoodPeer) {
  const auto& c = GetParam();
  FaultBlobPeer fault(c.mode, blob_file);
  const auto faulty = fault.address();
  auto queue = std::make_shared<PeerQueue>();
  queue->put({blob_peer(faulty)});
  BlobDownloader downloader(client_node.manager, queue, options, clock);
  blob::BlobPtr blob;
  auto download = test::spawn(io, fetch(&downloader, hash, &blob));

  if (c.fault_peer_delivers) {
    ASSERT_TRUE(run_until([&] { return download->done; }));
    EXPECT_FALSE(downloader.ignored().contains(faulty));
    EXPECT_EQ(downloader.failures().at(faulty), 0);
    EXPECT_EQ(downloader.held_connections(), 1u);  // kept for the next blob
  } else {
    ASSERT_TRUE(run_until([&] { return downloader.failures().contains(faulty) || download->done; }));
    EXPECT_FALSE(download->done);
    EXPECT_TRUE(downloader.ignored().contains(faulty));
    EXPECT_EQ(downloader.held_connections(), 0u);
    EXPECT_TRUE(completed().empty());
    EXPECT_TRUE(blob_folder().empty());  // not even a partial file is left behind

    queue->put({blob_peer(good)});
    ASSERT_TRUE(run_until([&] { return download->done; }));
    EXPECT_TRUE(downloader.ignored().contains(faulty));
    EXPECT_EQ(downloader.failures().at(faulty), 1);  // banned, so never asked again
    EXPECT_FALSE(downloader.ignored().contains(good));
    EXPECT_EQ(downloader.failures().at(good), 0);
  }
  ASSERT_FALSE(download->error);
  expect_stored_right(blob);
  // The peer did write its scripted answer, and did not die of a bug in the script instead.
  EXPECT_TRUE(fault.wait_answered());
  EXPECT_TRUE(fault.running());
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultPeerModeTest,
                         ::testing::Values(FaultCase{"good", true},
                                           // The client cuts the surplus off at the announced length.
                                           FaultCase{"extra_bytes", true}, FaultCase{"wrong_hash"},
                                           FaultCase{"stall"}, FaultCase{"close_mid"}, FaultCase{"reset_mid"},
                                           FaultCase{"rate_too_low"}, FaultCase{"endless_header"}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.mode; });

// Every fault at once, racing the good peer in one pass: writers of bad bytes run beside the
// one that delivers, and none of them reaches the stored blob.
TEST_F(FaultPeerTest, FaultPeersRacingAGoodPeerNeverCorruptTheBlob) {
  std::vector<std::unique_ptr<FaultBlobPeer>> faults;
  std::vector<dht::KademliaPeer> batch;
  for (const char* mode : {"wrong_hash", "stall", "close_mid", "reset_mid", "rate_too_low", "endless_header"}) {
    faults.push_back(std::make_unique<FaultBlobPeer>(mode, blob_file));
    batch.push_back(blob_peer(faults.back()->address()));
  }
  batch.push_back(blob_peer(good));
  auto queue = std::make_shared<PeerQueue>();
  queue->put(std::move(batch));
  blob::BlobPtr blob;
  {
    BlobDownloader downloader(client_node.manager, queue, options, clock);
    auto download = test::spawn(io, fetch(&downloader, hash, &blob));
    ASSERT_TRUE(run_until([&] { return download->done; }));
    ASSERT_FALSE(download->error);
    EXPECT_FALSE(downloader.ignored().contains(good));
  }
  expect_stored_right(blob);
  for (auto& fault : faults) EXPECT_TRUE(fault->running());
}

}  // namespace
}  // namespace vorn::blob_exchange
