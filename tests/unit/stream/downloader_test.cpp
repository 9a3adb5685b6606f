// The stream downloader, the one-blob download and the background downloader over real
// loopback sockets: holders are real blob servers, peers come from fixed peers or the DHT.

#include "stream/downloader.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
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

#include "blob/blob_hash.h"
#include "blob/manager/blob_manager.h"
#include "blob_exchange/downloader.h"
#include "blob_exchange/server.h"
#include "conf/config.h"
#include "dht/node.h"
#include "error/errors.h"
#include "storage/storage.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/async_support.h"
#include "utils/clock.h"
#include "utils/hash.h"
#include "stream/peer_support.h"
#include "utils/hex.h"

namespace vorn::stream {
namespace {
using namespace test_support;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Blob files whose bytes do not hash to their name.
std::vector<std::string> misnamed_blob_files(const fs::path& dir) {
  // Only names that are valid blob hashes are checked, so other files in the folder are ignored.
  std::vector<std::string> bad;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (!blob::is_valid_blobhash(name)) continue;
    const auto bytes = read_file(entry.path());
    // Hashes the whole file and compares the digest with its name. A blob whose bytes were altered
    // keeps its name and is reported here.
    if (utils::hex_encode(utils::sha384(std::span<const std::uint8_t>(bytes))) != name) bad.push_back(name);
  }
  return bad;
}

// Downloads every content blob in order and writes the plaintext to `out`.
asio::awaitable<bool> download_to_file(StreamDownloader* downloader, fs::path out, dht::Node* node) {
  // Waits until the descriptor is available. The third argument is save_stream; with it set the
  // stream is recorded in storage, which the fixed-peer test checks.
  co_await downloader->start(node, CONNECTION_SAVING, true);
  std::ofstream file(out, std::ios::binary);
  const auto blobs = downloader->descriptor()->blobs();
  for (const auto& entry : blobs) {
    // The terminator has no hash and holds no data, so it is skipped.
    if (!entry.blob_hash) continue;
    // read_blob yields decrypted bytes, so writing them in entry order rebuilds the source file.
    const blob::Bytes plain = co_await downloader->read_blob(entry, CONNECTION_SAVING);
    file.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
  }
  co_return true;
}

class StreamDownloaderTest : public ::testing::Test {
 protected:
  // Ignoring SIGPIPE keeps a write to a socket the other side has closed from ending the test
  // process.
  StreamDownloaderTest() { std::signal(SIGPIPE, SIG_IGN); }
  // Stops both peers on the io context, then waits for the thread pool's tasks to end before any
  // member is destroyed.
  ~StreamDownloaderTest() override {
    for (auto* peer : {&holder, &client}) peer->stop(io);
    pool.join();
  }

  // Runs the loop until the coroutine ends or a generous real-time limit passes.
  template <typename T>
  T finish(asio::awaitable<T> task, double limit_seconds = 20) {
    std::optional<T> value;
    // store_result fills `value` only when the task returns normally; an exception is left in
    // spawned->error.
    auto spawned = test::spawn(io, store_result(std::move(task), &value));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_seconds);
    // Runs the loop in 5 ms slices so the deadline is checked between slices. restart is needed
    // because an io_context that ran out of work stays stopped until restarted.
    while (!spawned->done && std::chrono::steady_clock::now() < limit) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    // On timeout the coroutine is cancelled, and the loop is driven one handler at a time until it
    // has really ended, because `value` lives in this frame. Only then is the failure recorded.
    if (!spawned->done) {
      spawned->emit_cancel();
      while (!spawned->done) {
        io.restart();
        io.run_one();
      }
      ADD_FAILURE() << "did not finish within " << limit_seconds << " s";
    }
    // An exception from the task is rethrown here, so callers can wrap finish in EXPECT_THROW or
    // catch typed errors.
    if (spawned->error) std::rethrow_exception(spawned->error);
    return std::move(*value);
  }

  // Wraps a void task in one that yields true, so the templated overload can drive it.
  void finish(asio::awaitable<void> task, double limit_seconds = 20) {
    finish(completed(std::move(task)), limit_seconds);
  }
  static asio::awaitable<bool> completed(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
  }

  template <typename T>
  static asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>* out) {
    T value = co_await std::move(task);
    out->emplace(std::move(value));
  }

  // Points `from` at one fixed peer on loopback and skips the DHT component, so peers come only
  // from the configuration.
  void use_fixed_peer(Peer& from, std::uint16_t port) {
    from.config.set("fixed_peers", json::array({json::array({"127.0.0.1", port})}));
    from.config.set("components_to_skip", json::array({"dht"}));
  }

  // io is declared first, so it outlives the pool and the peers: members are destroyed in reverse
  // order of declaration.
  asio::io_context io;
  asio::thread_pool pool{2};
  // Both peers share 127.0.0.1. The holder publishes and serves; the client downloads.
  Peer holder{io, pool, "127.0.0.1"};
  Peer client{io, pool, "127.0.0.1"};
  test::TempDir scratch;
};

TEST_F(StreamDownloaderTest, FixedPeersAloneDeliverAStreamWhenTheDhtIsSkipped) {
  const auto source = scratch / "source.bin";
  // 5 MiB plus 17 bytes split into 2097151-byte chunks gives three content blobs.
  write_pattern_file(source, 5 * 1024 * 1024 + 17);  // three content blobs
  const auto descriptor = holder.publish(io, source);
  holder.serve(io);
  use_fixed_peer(client, holder.server->port());

  StreamDownloader downloader(client.config, *client.manager, client.storage, *descriptor.sd_hash());
  const auto out = scratch / "out.bin";
  EXPECT_TRUE(finish(download_to_file(&downloader, out, nullptr)));
  // With the DHT skipped, fixed peers are added at once, so their delay is 0.
  EXPECT_EQ(downloader.fixed_peers_delay(), 0.0);
  EXPECT_TRUE(downloader.added_fixed_peers());
  EXPECT_TRUE(downloader.time_to_descriptor().has_value());
  EXPECT_TRUE(downloader.time_to_first_bytes().has_value());
  // The output is compared in memory and again with cmp, a tool outside this code base.
  EXPECT_EQ(read_file(out), read_file(source));
  EXPECT_EQ(test::run_process({"/usr/bin/cmp", source.string(), out.string()}).status, 0);
  // The stream was recorded, and every blob stored is what its name says.
  EXPECT_TRUE(test::run(io, client.storage.stream_exists(*descriptor.sd_hash())));
  EXPECT_TRUE(misnamed_blob_files(client.dir / "blobfiles").empty());
  // All three blobs came over a single held connection to the holder.
  EXPECT_EQ(downloader.blob_downloader().held_connections(), 1u);  // one connection for all blobs

  // Another stream's entry is refused by name.
  blob::BlobInfo foreign{std::string(96, 'a'), 0, 16, std::string(32, '0')};
  // An entry whose hash is not in this stream's descriptor must be refused with a ValueError
  // naming both hashes.
  try {
    finish(downloader.download_stream_blob(foreign));
    ADD_FAILURE() << "a foreign entry was downloaded";
  } catch (const error::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "blob " + std::string(96, 'a') + " is not part of stream with sd hash " + *descriptor.sd_hash());
  }
  downloader.stop();
}

TEST_F(StreamDownloaderTest, HeldDescriptorStartsWithoutNetworkAndCachedReadsShareOneRead) {
  const auto source = scratch / "source.bin";
  write_pattern_file(source, 100000);
  const auto descriptor = holder.publish(io, source);
  // The client already holds the sd blob and has no peers at all.
  fs::copy_file(holder.dir / "blobfiles" / *descriptor.sd_hash(), client.dir / "blobfiles" / *descriptor.sd_hash());
  // The sd blob file was copied straight into the client's blob folder, so start can parse it
  // without any peer.
  StreamDownloader downloader(client.config, *client.manager, client.storage, *descriptor.sd_hash());
  // No node, plain connection mode, and save_stream off.
  finish(downloader.start(nullptr, CONNECTION_PLAIN, false));
  // time_to_descriptor stays empty because the descriptor was never downloaded.
  EXPECT_FALSE(downloader.time_to_descriptor().has_value());
  ASSERT_TRUE(downloader.descriptor());
  EXPECT_EQ(downloader.descriptor()->stream_hash(), descriptor.stream_hash());
  EXPECT_FALSE(test::run(io, client.storage.stream_exists(*descriptor.sd_hash())));  // save_stream off

  // Now the content comes from a holder; two concurrent cached reads share one read.
  holder.serve(io);
  // Adds the holder straight to the downloader's peer queue, bypassing fixed peers and the DHT.
  downloader.peer_queue()->put({dht::make_kademlia_peer(std::nullopt, "127.0.0.1", std::nullopt,
                                                        holder.server->port(), true)});
  // 100000 bytes fit in one chunk, so the first entry's plaintext is the whole source.
  const auto entry = descriptor.blobs().front();
  std::shared_ptr<const blob::Bytes> first, second;
  // Both coroutines are spawned before the loop runs, so both requests for the same entry are
  // pending at once.
  auto a = test::spawn(io, [](StreamDownloader* d, blob::BlobInfo e,
                              std::shared_ptr<const blob::Bytes>* out) -> asio::awaitable<void> {
    *out = co_await d->cached_read_blob(e);
  }(&downloader, entry, &first));
  auto b = test::spawn(io, [](StreamDownloader* d, blob::BlobInfo e,
                              std::shared_ptr<const blob::Bytes>* out) -> asio::awaitable<void> {
    *out = co_await d->cached_read_blob(e);
  }(&downloader, entry, &second));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(a->done && b->done) && std::chrono::steady_clock::now() < limit) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(a->done && b->done);
  ASSERT_FALSE(a->error);
  ASSERT_FALSE(b->error);
  // The pointers are equal, not just the bytes: both callers got the result of one read.
  EXPECT_EQ(first, second);
  EXPECT_EQ(*first, read_file(source));
  // A later call returns the same pointer from the cache.
  EXPECT_EQ(finish(downloader.cached_read_blob(entry)), first);  // from the cache
  downloader.stop();
}

TEST_F(StreamDownloaderTest, SdBlobThatNoPeerHasFailsWithTheTimeoutError) {
  // A short timeout keeps the failing start quick.
  client.config.set("blob_download_timeout", json(0.3));
  // An sd hash that nobody announces or serves.
  const std::string sd_hash(96, 'e');
  StreamDownloader downloader(client.config, *client.manager, client.storage, sd_hash);
  try {
    finish(downloader.start());
    ADD_FAILURE() << "started without a descriptor";
  } catch (const error::DownloadSDTimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to download sd blob " + sd_hash + " within timeout.");
  }
  downloader.stop();
}

TEST_F(StreamDownloaderTest, OneBlobDownloadUsesFixedPeersAndIsBoundedInTime) {
  const auto source = scratch / "source.bin";
  write_pattern_file(source, 1000);
  const auto descriptor = holder.publish(io, source);
  holder.serve(io);
  const auto hash = *descriptor.blobs().front().blob_hash;

  // No DHT and no peers: the time limit ends it.
  EXPECT_THROW(finish(blob_exchange::download_blob(client.config, *client.manager, nullptr, hash, 0.3)),
               error::TimeoutError);
  // Registers the holder as a fixed peer. With a null DHT node this is the only place the blob can
  // come from.
  client.config.set("fixed_peers", json::array({json::array({"127.0.0.1", holder.server->port()})}));
  // A short fixed_peer_delay keeps the wait before fixed peers are used brief.
  client.config.set("fixed_peer_delay", json(0.05));
  auto blob = finish(blob_exchange::download_blob(client.config, *client.manager, nullptr, hash));
  // The blob arrives verified under the requested hash.
  EXPECT_TRUE(blob->get_is_verified());
  EXPECT_EQ(blob->blob_hash(), hash);
}

TEST(BackgroundPick, TakesTheFirstUnheldHashCloseEnoughToTheNodeId) {
  // prefix_colliding_bits counts the leading bits two byte strings share. 0xff00 with itself
  // shares all 16, and 0x80 with 0x00 differs at the first bit. 0xab40 and 0xab7f share the first
  // byte and the top two bits of the second: 8 + 2 = 10.
  EXPECT_EQ(prefix_colliding_bits(std::string("\xff\x00", 2), std::string("\xff\x00", 2)), 16u);
  EXPECT_EQ(prefix_colliding_bits(std::string("\x80", 1), std::string("\x00", 1)), 0u);
  EXPECT_EQ(prefix_colliding_bits(std::string("\xab\x40", 2), std::string("\xab\x7f", 2)), 10u);

  // A 48-byte node id.
  const std::string node_id = std::string("\xab\xcd") + std::string(46, '\x00');
  const std::string far = std::string("\x2b") + std::string(47, '\x01');           // 0 bits
  const std::string held = std::string("\xab\xcd") + std::string(46, '\x02');      // 16 bits, held
  const std::string near7 = std::string("\xaa") + std::string(47, '\x03');         // 7 bits
  const std::string near8 = std::string("\xab\x00") + std::string(46, '\x04');     // 8 bits
  const std::string hex_held = utils::hex_encode(held);
  const auto is_held = [&](const std::string& hex) { return hex == hex_held; };
  // Candidates are taken in list order. far shares too few bits. held is skipped by is_held
  // although it shares 16. near7, at 7 bits, is passed over, and near8, at 8 bits, is returned
  // hex-encoded. So 8 shared bits is enough and 7 is not.
  EXPECT_EQ(pick_background_download({far, held, near7, near8}, node_id, is_held), utils::hex_encode(near8));
  // Without near8 nothing qualifies, and the result is nullopt.
  EXPECT_EQ(pick_background_download({far, held, near7}, node_id, is_held), std::nullopt);
}

TEST_F(StreamDownloaderTest, BackgroundDownloadAsksForSpaceBeforeEveryBlobAndSavesNoFile) {
  const auto source = scratch / "source.bin";
  write_pattern_file(source, 5 * 1024 * 1024);  // three content blobs
  const auto descriptor = holder.publish(io, source);
  holder.serve(io);
  use_fixed_peer(client, holder.server->port());

  // Room for the first two blobs only.
  auto answers = std::make_shared<std::vector<std::int64_t>>(std::vector<std::int64_t>{100, 50, 10});
  // free_space returns the next answer on each call and counts the calls.
  auto asked = std::make_shared<int>(0);
  BackgroundDownloader::FreeSpace free_space = [answers, asked]() -> asio::awaitable<std::int64_t> {
    co_return (*answers)[static_cast<std::size_t>((*asked)++)];
  };
  BackgroundDownloader background(client.config, *client.manager, client.storage, nullptr, free_space);
  finish(background.download_blobs(*descriptor.sd_hash()));
  // Space was asked for three times, once before each of the three blobs, and the third answer
  // kept the last blob from being fetched.
  EXPECT_EQ(*asked, 3);
  const auto& blobs = descriptor.blobs();
  EXPECT_TRUE(test::run(io, client.manager->is_blob_verified(*blobs[0].blob_hash)));
  EXPECT_TRUE(test::run(io, client.manager->is_blob_verified(*blobs[1].blob_hash)));
  EXPECT_FALSE(test::run(io, client.manager->is_blob_verified(*blobs[2].blob_hash)));
  // A background download does not record the stream in storage.
  EXPECT_FALSE(test::run(io, client.storage.stream_exists(*descriptor.sd_hash())));

  // An unparsable stream ends quietly.
  finish(background.download_blobs("not a hash"));
}

TEST_F(StreamDownloaderTest, BackgroundLoopStartsOneDownloadOnlyWhenNetworkSpaceIsFree) {
  // A ManualClock lets the test move time forward itself.
  utils::ManualClock clock;
  dht::PeerManager peer_manager(clock);
  dht::NodeOptions options;
  options.protocol.node_id = std::string("\x5a") + std::string(47, '\x01');
  dht::Node node(io.get_executor(), clock, peer_manager, options);
  // Another peer announced a stream whose hash shares the node id's first byte.
  const std::string announced = std::string("\x5a") + std::string(47, '\x07');
  const auto announcer = dht::make_kademlia_peer(std::string(48, '\x09'), "8.8.8.8", 4444, 3333);
  // Registers the announcer in the node's data store as a peer for `announced`, which makes that
  // hash a background candidate.
  node.protocol().data_store().add_peer_to_blob(announcer, announced);

  // The shared pointer lets the test change the answer between steps.
  auto free_mb = std::make_shared<std::int64_t>(0);  // network_storage_limit 0: no room at all
  BackgroundDownloader::FreeSpace free_space = [free_mb]() -> asio::awaitable<std::int64_t> { co_return *free_mb; };
  BackgroundDownloader background(client.config, *client.manager, client.storage, nullptr, free_space, clock);
  BackgroundDownloadLoop loop(io.get_executor(), background, node, *client.manager, free_space, clock);
  // With 0 free, step starts nothing and returns nullopt.
  EXPECT_EQ(finish(loop.step()), std::nullopt);
  EXPECT_FALSE(loop.downloading());

  *free_mb = 11;
  // Once there is free space, step returns the hex hash of the stream it started.
  EXPECT_EQ(finish(loop.step()), utils::hex_encode(announced));
  EXPECT_TRUE(loop.downloading());
  // While one download runs, a further step starts nothing.
  EXPECT_EQ(finish(loop.step()), std::nullopt);  // one at a time
  // After stop and draining the io context, no download is running.
  loop.stop();
  test::settle(io);
  EXPECT_FALSE(loop.downloading());
  node.stop();
  test::settle(io);
}

// A node and its data store, with streams announced to it whose hashes are close to its id.
struct AnnouncedNode {
  // The initialiser list uses clock, which is declared before peer_manager and node and so is
  // already built. options() is static because it is called there before the object exists.
  explicit AnnouncedNode(asio::io_context& io, std::vector<std::string> announced)
      : peer_manager(clock), node(io.get_executor(), clock, peer_manager, options()) {
    const auto announcer = dht::make_kademlia_peer(std::string(48, '\x09'), "8.8.8.8", 4444, 3333);
    for (const auto& key : announced) node.protocol().data_store().add_peer_to_blob(announcer, key);
  }
  static dht::NodeOptions options() {
    dht::NodeOptions options;
    // Uses the same node id as the loop test above.
    options.protocol.node_id = std::string("\x5a") + std::string(47, '\x01');
    return options;
  }
  utils::ManualClock clock;
  dht::PeerManager peer_manager;
  dht::Node node;
};

TEST_F(StreamDownloaderTest, BackgroundLoopDoesNotRunWhileBlobsAreNotSaved) {
  const std::string announced = std::string("\x5a") + std::string(47, '\x07');
  AnnouncedNode announced_node(io, {announced});
  // With save_blobs off, the loop must not start downloads.
  client.config.set("save_blobs", json(false));
  BackgroundDownloader::FreeSpace free_space = []() -> asio::awaitable<std::int64_t> { co_return 1000; };
  BackgroundDownloader background(client.config, *client.manager, client.storage, nullptr, free_space,
                                  announced_node.clock);
  BackgroundDownloadLoop loop(io.get_executor(), background, announced_node.node, *client.manager, free_space,
                              announced_node.clock);
  EXPECT_EQ(finish(loop.step()), std::nullopt);
  EXPECT_FALSE(loop.downloading());
  // No blob object is held in memory for the skipped stream.
  EXPECT_EQ(client.manager->live_blob_count(), 0u);  // nothing held in memory for it

  // Turning save_blobs on lets the same step start the announced stream.
  client.config.set("save_blobs", json(true));
  EXPECT_EQ(finish(loop.step()), utils::hex_encode(announced));
  loop.stop();
  test::settle(io);
  announced_node.node.stop();
  test::settle(io);
}

// Nobody serves either announced stream: a failure moves the loop on to the next one, and the
// failed one is tried again only once its back-off has run out.
TEST_F(StreamDownloaderTest, BackgroundLoopPassesOverAStreamThatFailedUntilItsBackOffEnds) {
  // Two announced hashes, both close to the node id, that no one serves.
  AnnouncedNode announced_node(io, {std::string("\x5a") + std::string(47, '\x07'),
                                   std::string("\x5a") + std::string(47, '\x08')});
  auto& clock = announced_node.clock;
  BackgroundDownloader::FreeSpace free_space = []() -> asio::awaitable<std::int64_t> { co_return 1000; };
  BackgroundDownloader background(client.config, *client.manager, client.storage, nullptr, free_space, clock);
  BackgroundDownloadLoop loop(io.get_executor(), background, announced_node.node, *client.manager, free_space, clock);
  // Moving the manual clock past blob_download_timeout makes the sd blob fetch time out. The loop
  // is then run in 5 ms slices, at most 400 times (2 s), until the download has ended.
  const auto fail_running_download = [&] {
    clock.advance(client.config.blob_download_timeout() + 1);  // no sd blob in time
    for (int i = 0; i < 400 && loop.downloading(); ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(loop.downloading());
  };

  // Whichever the data store lists first goes first; then the other, not the failed one again.
  const auto first = finish(loop.step());
  ASSERT_TRUE(first);
  fail_running_download();
  // The stream that failed is now backing off.
  EXPECT_TRUE(loop.backing_off(*first));
  // The next step skips the failed stream and takes the other one.
  const auto second = finish(loop.step());
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  fail_running_download();
  EXPECT_EQ(finish(loop.step()), std::nullopt);  // both wait out their back-off

  // Once FIRST_RETRY_DELAY has passed, step picks the first stream again.
  clock.advance(BackgroundDownloadLoop::FIRST_RETRY_DELAY);
  EXPECT_EQ(finish(loop.step()), first);
  fail_running_download();
  // A second failure doubles the wait.
  clock.advance(BackgroundDownloadLoop::FIRST_RETRY_DELAY + 1);
  EXPECT_TRUE(loop.backing_off(*first));
  EXPECT_EQ(finish(loop.step()), second);
  loop.stop();
  test::settle(io);
  announced_node.node.stop();
  test::settle(io);
}

// ---------------------------------------------------------------------------------------------
// Through the DHT: a seed, the publishing holder(s) and the downloading node, each on its own
// loopback address with real UDP and TCP sockets and the real clock.

std::string node_id_of(int n) { return std::string(47, static_cast<char>(n * 37)) + static_cast<char>(n); }

class StreamOverDhtTest : public ::testing::Test {
 protected:
  // Loopback addresses are allowed for the DHT while this fixture lives. The global flag is set
  // back to false in the destructor.
  StreamOverDhtTest() {
    std::signal(SIGPIPE, SIG_IGN);
    dht::ALLOW_LOCALHOST = true;
  }
  ~StreamOverDhtTest() override {
    // After each peer is stopped, the loop runs for 50 ms so shutdown handlers finish before the
    // peers are destroyed and the pool joins.
    for (auto& peer : peers) peer->stop(io);
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    peers.clear();
    pool.join();
    dht::ALLOW_LOCALHOST = false;
  }

  Peer& add_peer(int n, const std::optional<std::pair<std::string, std::uint16_t>>& seed, bool serve = true) {
    // Each peer gets its own loopback address, 127.0.0.(n+1), so peers are told apart by address.
    const std::string address = "127.0.0." + std::to_string(n + 1);
    peers.push_back(std::make_unique<Peer>(io, pool, address));
    Peer& peer = *peers.back();
    // A single port that is free for both UDP and TCP serves as the DHT and blob server port.
    peer.port = free_udp_tcp_port(io, address);
    // Skipping serve lets a test start the server later on the same port.
    if (serve) peer.serve(io, peer.port);
    // node_id_of(n) gives each peer a distinct 48-byte id ending in byte n.
    peer.start_node(io, node_id_of(n), seed);
    // A peer started with a seed waits until it has joined; the seed itself has nothing to join.
    wait_until([&] { return !seed || peer.node->joined().is_set(); });
    return peer;
  }

  template <typename Pred>
  void wait_until(Pred done, double seconds = 10) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(done()) << "condition not reached within " << seconds << " s";
  }

  template <typename T>
  std::shared_ptr<test::Spawned> start(asio::awaitable<T> task) {
    return test::spawn(io, discard(std::move(task)));
  }
  template <typename T>
  static asio::awaitable<void> discard(asio::awaitable<T> task) {
    co_await std::move(task);
  }

  asio::io_context io;
  asio::thread_pool pool{2};
  std::vector<std::unique_ptr<Peer>> peers;
  test::TempDir scratch;
};

TEST_F(StreamOverDhtTest, NodeFindsTheHolderThroughTheDhtAndItsOutputMatchesTheSource) {
  Peer& seed = add_peer(1, std::nullopt);
  const std::pair<std::string, std::uint16_t> seed_url{seed.address, seed.port};
  Peer& publisher = add_peer(2, seed_url);
  Peer& downloader_node = add_peer(3, seed_url);

  const auto source = scratch / "source.bin";
  // 4 MiB plus 1000 bytes gives three content blobs.
  write_pattern_file(source, 4 * 1024 * 1024 + 1000);
  const auto descriptor = publisher.publish(io, source);
  // The sd hash is announced in the DHT, and the announcement finishes before the download starts.
  auto announce = start(publisher.node->announce_blob(*descriptor.sd_hash()));
  wait_until([&] { return announce->done; });
  ASSERT_FALSE(announce->error);

  // Knowing only the sd hash and the seed.
  StreamDownloader downloader(downloader_node.config, *downloader_node.manager, downloader_node.storage,
                              *descriptor.sd_hash());
  const auto out = scratch / "out.bin";
  // The downloader knows only the sd hash and its node, which joined through the seed.
  auto download = start(download_to_file(&downloader, out, downloader_node.node.get()));
  wait_until([&] { return download->done; }, 30);
  ASSERT_FALSE(download->error);
  EXPECT_EQ(test::run_process({"/usr/bin/cmp", source.string(), out.string()}).status, 0);
  EXPECT_TRUE(misnamed_blob_files(downloader_node.dir / "blobfiles").empty());
  downloader.stop();
}

// Overwrites one byte in the middle of every blob file: same names and lengths, wrong bytes.
void corrupt_blob_files(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!blob::is_valid_blobhash(entry.path().filename().string())) continue;
    std::fstream file(entry.path(), std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(static_cast<std::streamoff>(fs::file_size(entry.path()) / 2));
    const char byte = static_cast<char>(file.get());
    file.seekp(static_cast<std::streamoff>(fs::file_size(entry.path()) / 2));
    // The middle byte is XORed with a nonzero mask, so it always changes while the name and size
    // stay the same.
    file.put(static_cast<char>(byte ^ 0x5a));
  }
}

TEST_F(StreamOverDhtTest, HolderServingCorruptedBytesIsBannedAndTheOtherCompletesTheDownload) {
  Peer& seed = add_peer(1, std::nullopt);
  const std::pair<std::string, std::uint16_t> seed_url{seed.address, seed.port};
  // This peer joins the DHT but does not serve yet.
  Peer& honest = add_peer(2, seed_url, false);  // its server starts late: the liar is tried first
  Peer& liar = add_peer(3, seed_url);
  Peer& downloader_node = add_peer(4, seed_url);

  const auto source = scratch / "source.bin";
  write_pattern_file(source, 3 * 1024 * 1024);
  const auto descriptor = honest.publish(io, source);
  // The liar holds copies of the same blobs, each with one byte changed.
  for (const auto& entry : fs::directory_iterator(honest.dir / "blobfiles"))
    fs::copy_file(entry.path(), liar.dir / "blobfiles" / entry.path().filename());
  // The liar's folder now holds copies of every blob file, sd blob included, and each gets one
  // byte flipped.
  corrupt_blob_files(liar.dir / "blobfiles");
  for (const auto& entry : fs::directory_iterator(liar.dir / "blobfiles")) {
    // get_is_verified still reports true for the altered files. blob_completed then registers each
    // one so the liar's server offers it.
    auto blob = liar.manager->get_blob(entry.path().filename().string());
    ASSERT_TRUE(blob->get_is_verified());  // it believes its files
    liar.manager->blob_completed(blob);
  }
  // Both holders announce the sd hash.
  for (Peer* holder : {&honest, &liar}) {
    auto announce = start(holder->node->announce_blob(*descriptor.sd_hash()));
    wait_until([&] { return announce->done; });
    ASSERT_FALSE(announce->error);
  }

  StreamDownloader downloader(downloader_node.config, *downloader_node.manager, downloader_node.storage,
                              *descriptor.sd_hash());
  const auto out = scratch / "out.bin";
  auto download = start(download_to_file(&downloader, out, downloader_node.node.get()));
  const blob_exchange::PeerAddress liar_endpoint{liar.address, liar.port};
  // Waits until the downloader has recorded a failure against the liar's address, while the honest
  // server is still down.
  wait_until([&] { return downloader.blob_downloader().failures().contains(liar_endpoint); });
  // With only the liar reachable, the download cannot have finished.
  EXPECT_FALSE(download->done);
  // The honest holder now serves on the port it announced with.
  honest.serve(io, honest.port);
  wait_until([&] { return download->done; }, 30);
  ASSERT_FALSE(download->error);

  EXPECT_EQ(test::run_process({"/usr/bin/cmp", source.string(), out.string()}).status, 0);
  // The liar has at least one recorded failure and no score entry.
  EXPECT_GE(downloader.blob_downloader().failures().at(liar_endpoint), 1);
  EXPECT_FALSE(downloader.blob_downloader().scores().contains(liar_endpoint));
  // Every blob is kept once its store (which the plaintext did not wait for) has ended, and
  // nothing the liar sent was kept: every blob held is what its name says.
  const auto all_kept = [&] {
    for (const auto& info : descriptor.blobs())
      if (info.blob_hash && !downloader_node.manager->completed_blob_hashes().contains(*info.blob_hash)) return false;
    return true;
  };
  wait_until(all_kept);
  EXPECT_TRUE(all_kept());
  // Every file on disk hashes to its name, so none of the liar's altered bytes were kept.
  EXPECT_TRUE(misnamed_blob_files(downloader_node.dir / "blobfiles").empty());
  downloader.stop();
}

}  // namespace
}  // namespace vorn::stream
