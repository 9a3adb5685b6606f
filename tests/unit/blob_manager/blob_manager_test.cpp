/*
 * Exercises BlobManager and DiskSpaceManager against a real SQLite storage in a temporary folder,
 * driving their coroutines to completion on an io_context backed by a two-thread pool. The fixture
 * opens storage before each test and tears down in reverse: the manager goes first, then storage
 * is closed, then the pool is joined. Blobs enter through receive, which writes them as a download
 * would and waits for verification and for the database records. The tests then check where a blob
 * lives (memory or file), its database status, start-up reconciliation of folder and database, and
 * the content and network cleaning passes.
 */
#include "blob/manager/blob_manager.h"

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "blob/blob_file_io.h"
#include "blob/blob_hash.h"
#include "blob/manager/disk_space_manager.h"
#include "conf/config.h"
#include "storage/storage.h"
#include "support/temp_dir.h"
#include "utils/async_support.h"
#include "utils/hash.h"
#include "utils/hex.h"

namespace vorn::blob {
namespace {

namespace fs = std::filesystem;

// Deterministic bytes: byte i is (i * 31 + seed) wrapped to 8 bits, so seed 1 gives 1, 32, 63, …
// and different seeds give different contents and therefore different hashes.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return bytes;
}

// Blob names are the hex SHA-384 of their bytes, and the same string is the file name under
// blob_dir.
std::string hash_of(const Bytes& bytes) { return utils::hex_encode(utils::sha384(std::span<const std::uint8_t>(bytes))); }

class BlobManagerTest : public ::testing::Test {
 protected:
  // The blob folder must exist and storage must be open before any test builds a manager;
  // bandwidth tracking is switched off for every test.
  BlobManagerTest() {
    fs::create_directories(blob_dir);
    conf.set("track_bandwidth", nlohmann::json(false));
    test::run(io, storage.open());
  }
  ~BlobManagerTest() override {
    // The manager is destroyed before storage is closed, and the pool is joined last.
    manager.reset();
    test::run(io, storage.close());
    pool.join();
  }
  BlobManager& make_manager() {
    // Replaces any earlier manager; the first executor is the io_context's loop and the second is
    // the thread pool.
    manager = std::make_unique<BlobManager>(BlobExecutors{io.get_executor(), pool.get_executor()}, blob_dir, storage, conf);
    return *manager;
  }
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return test::run(io, std::move(task));
  }
  void run(boost::asio::awaitable<void> task) { test::run(io, std::move(task)); }
  // A blob written through the manager, as a download would.
  std::string receive(BlobManager& blobs, const Bytes& bytes, bool is_mine = false) {
    const auto hash = hash_of(bytes);
    // Passing the expected length and ownership creates or fetches the live blob object that the
    // writer fills.
    auto blob = blobs.get_blob(hash, static_cast<std::int64_t>(bytes.size()), is_mine);
    blob->get_blob_writer("10.0.0.1", 4444)->write(bytes);
    run(blob->wait_verified());
    // Database rows are written asynchronously, so tests that read storage status must wait for
    // them.
    run(blobs.wait_for_records());
    return hash;
  }

  // Members are built in declaration order, so io, pool and dir must come before storage, which
  // uses the pool executor and a path under dir.
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  test::TempDir dir{"vorn_blob_manager"};
  fs::path blob_dir = dir / "blobfiles";
  conf::Config conf;
  storage::SQLiteStorage storage{conf, dir / "vornnet.sqlite", pool.get_executor()};
  std::unique_ptr<BlobManager> manager;
};

TEST_F(BlobManagerTest, BlobsLiveInMemoryUntilSavingIsOn) {
  conf.set("save_blobs", nlohmann::json(false));
  auto& blobs = make_manager();
  const auto bytes = pattern(500, 1);
  const auto hash = receive(blobs, bytes);
  // With saving off, the verified bytes stay in a BlobBuffer; asking again returns that in-memory
  // object rather than a file.
  auto memory = blobs.get_blob(hash);
  EXPECT_NE(std::dynamic_pointer_cast<BlobBuffer>(memory), nullptr);
  EXPECT_TRUE(memory->get_is_verified());
  EXPECT_FALSE(run(blobs.is_blob_verified(hash)));  // in memory never counts
  EXPECT_FALSE(blobs.completed_blob_hashes().contains(hash));
  EXPECT_EQ(run(storage.get_blob_status(hash)), "pending");

  conf.set("save_blobs", nlohmann::json(true));
  // Once saving is on, the same hash now yields a BlobFile, and the bytes already held reach disk
  // after the records settle.
  auto file = blobs.get_blob(hash);
  EXPECT_NE(std::dynamic_pointer_cast<BlobFile>(file), nullptr);
  run(blobs.wait_for_records());
  EXPECT_EQ(read_file_bytes(blob_dir / hash, MAX_BLOB_SIZE), bytes);
  // A malformed hash is refused with ValueError rather than answered false.
  EXPECT_THROW(run(blobs.is_blob_verified("nope")), error::ValueError);
}

TEST_F(BlobManagerTest, CompletedFileBlobsAreRecordedAndDeleted) {
  auto& blobs = make_manager();
  // is_mine set to true; a verified file blob lands in the completed set and is marked finished in
  // storage.
  const auto hash = receive(blobs, pattern(700, 2), true);
  EXPECT_TRUE(blobs.completed_blob_hashes().contains(hash));
  EXPECT_TRUE(run(blobs.is_blob_verified(hash)));
  EXPECT_EQ(run(storage.get_blob_status(hash)), "finished");
  // Deleting removes all three traces: the file, the completed-set entry and the database row,
  // whose status then reads as absent.
  run(blobs.delete_blobs({hash}));
  EXPECT_FALSE(fs::exists(blob_dir / hash));
  EXPECT_FALSE(blobs.completed_blob_hashes().contains(hash));
  EXPECT_EQ(run(storage.get_blob_status(hash)), std::nullopt);

  // No live object: the file goes all the same.
  const auto other = pattern(300, 3);
  write_blob_file_atomically(blob_dir, hash_of(other), other);
  blobs.delete_blob(hash_of(other));
  EXPECT_FALSE(fs::exists(blob_dir / hash_of(other)));
  EXPECT_THROW(blobs.delete_blob("bad"), error::ValueError);
}

// Without a live object the file answers; a length that contradicts it makes the check hash the
// file (off the loop) and remove it only when its bytes are not what its name says.
TEST_F(BlobManagerTest, VerifiedOnDiskAsksTheFileWhenNoObjectIsLive) {
  auto& blobs = make_manager();
  const auto good = pattern(400, 7), bad = pattern(400, 8);
  write_blob_file_atomically(blob_dir, hash_of(good), good);
  write_blob_file_atomically(blob_dir, hash_of(bad), bad);
  // Overwrites the bad blob's file with 15 bytes, so its contents no longer match its name.
  std::ofstream(blob_dir / hash_of(bad), std::ios::binary | std::ios::trunc) << "not those bytes";
  // 999 contradicts the 400-byte file, so the file is hashed; it matches its name, so it is kept
  // and reported verified.
  EXPECT_TRUE(run(blobs.is_blob_verified(hash_of(good), 999)));
  // The file is 15 bytes, not 400, so it is hashed, fails, and is removed.
  EXPECT_FALSE(run(blobs.is_blob_verified(hash_of(bad), 400)));
  EXPECT_FALSE(fs::exists(blob_dir / hash_of(bad)));
  EXPECT_FALSE(run(blobs.is_blob_verified(hash_of(bad))));
  EXPECT_EQ(blobs.find_blob(hash_of(good)), nullptr);  // nothing kept for the question
}

TEST_F(BlobManagerTest, StartUpReconcilesFolderAndDatabase) {
  const auto kept = pattern(100, 4), gone = pattern(200, 5), unknown = pattern(300, 6);
  write_blob_file_atomically(blob_dir, hash_of(kept), kept);
  write_blob_file_atomically(blob_dir, hash_of(unknown), unknown);
  std::ofstream(blob_dir / "not-a-blob.txt") << "left alone";
  std::ofstream(make_partial_blob_path(blob_dir)) << "crash debris";
  // kept and gone get database rows; unknown has a file but no row, and gone has a row but no
  // file.
  run(storage.add_blobs({{hash_of(kept), 100, 1, false}, {hash_of(gone), 200, 1, false}}, true));

  auto& blobs = make_manager();
  // setup adopts unknown as finished, marks gone pending, removes partial-write debris and leaves
  // non-blob names alone.
  EXPECT_TRUE(run(blobs.setup()));
  EXPECT_TRUE(blobs.completed_blob_hashes().contains(hash_of(kept)));
  EXPECT_EQ(blobs.completed_blob_hashes().size(), 1u);            // the unknown file joins at the next start
  EXPECT_EQ(run(storage.get_blob_status(hash_of(gone))), "pending");  // its file went missing
  EXPECT_EQ(run(storage.get_blob_status(hash_of(unknown))), "finished");
  EXPECT_TRUE(fs::exists(blob_dir / "not-a-blob.txt"));
  std::size_t partials = 0;
  for (const auto& entry : fs::directory_iterator(blob_dir))
    partials += is_partial_blob_file_name(entry.path().filename().string());
  EXPECT_EQ(partials, 0u);
  // stop empties the completed set and drops every live blob object.
  blobs.stop();
  EXPECT_TRUE(blobs.completed_blob_hashes().empty());
  EXPECT_EQ(blobs.live_blob_count(), 0u);
}

// Streams with a file row and their blobs, to give the cleaning passes candidates.
class DiskSpaceTest : public BlobManagerTest {
 protected:
  // Each content blob is received and given a row whose added_on grows by one per index, so the
  // first hash returned is the oldest. The list ends with an entry that has no hash and length 0,
  // and the sd blob plus a downloaded-file row make the stream a cleaning candidate. Returns only
  // the content hashes.
  std::vector<std::string> add_stream(char tag, int blobs_count, std::size_t blob_size, std::int64_t added_on) {
    std::vector<BlobInfo> infos;
    std::vector<std::string> hashes;
    for (int i = 0; i < blobs_count; ++i) {
      const auto bytes = pattern(blob_size, static_cast<std::uint8_t>(tag * 16 + i));
      const auto hash = receive(*manager, bytes);
      run(storage.add_blobs({{hash, static_cast<std::int64_t>(blob_size), added_on + i, false}}, true));
      hashes.push_back(hash);
      infos.push_back({hash, i, static_cast<std::int64_t>(blob_size), std::string(32, '1'), added_on + i, false});
    }
    infos.push_back({std::nullopt, blobs_count, 0, std::string(32, '2'), added_on, false});
    stream::StreamDescriptor descriptor({}, std::string(1, tag), std::string(32, 'c'), std::string(1, tag), infos);
    const auto sd = pattern(100, static_cast<std::uint8_t>(tag));
    const auto sd_hash = receive(*manager, sd);
    run(storage.store_stream({sd_hash, 100, added_on, false}, descriptor));
    run(storage.save_downloaded_file(descriptor.stream_hash(), std::nullopt, std::nullopt, 0));
    return hashes;
  }
};

TEST_F(DiskSpaceTest, ContentPassDeletesOldestBlobsInBytes) {
  auto& blobs = make_manager();
  const auto old_blobs = add_stream('a', 3, 2 * 1024 * 1024, 100);
  add_stream('b', 1, 2 * 1024 * 1024, 500);
  DiskSpaceManager space(conf, storage, blobs, io.get_executor());
  // The first element counts blobs removed by the content pass and the second those removed by the
  // network pass.
  EXPECT_EQ(run(space.clean()).first, 0u);  // limit 0: no limit
  conf.set("blob_storage_limit", nlohmann::json(100));
  EXPECT_EQ(run(space.clean()).first, 0u);
  EXPECT_EQ(run(space.get_space_used_mb(false)).content_storage, 8);
  // 8 MiB of content against a 5 MiB limit: the two oldest 2 MiB blobs go.
  conf.set("blob_storage_limit", nlohmann::json(5));
  // Removing the blob added at 100 leaves 6 MiB, still over 5; removing the one added at 101
  // leaves 4 MiB, so it stops at two.
  EXPECT_EQ(run(space.clean()).first, 2u);
  EXPECT_FALSE(fs::exists(blob_dir / old_blobs[0]));
  EXPECT_FALSE(fs::exists(blob_dir / old_blobs[1]));
  EXPECT_TRUE(fs::exists(blob_dir / old_blobs[2]));
  for (const auto& file : run(storage.get_files())) EXPECT_EQ(file.status, "stopped");
  // 5 MiB limit minus the 4 MiB left gives 1 MiB free.
  EXPECT_EQ(run(space.get_free_space_mb()), 1);
}

TEST_F(DiskSpaceTest, NetworkPassCountsBytesAndSparesStreams) {
  auto& blobs = make_manager();
  add_stream('s', 1, 1000, 100);
  // Network blobs smaller than a megabyte: counted by their bytes, so only what is needed goes.
  std::vector<std::string> network;
  for (int i = 0; i < 4; ++i) {
    // These blobs belong to no stream and are not marked as mine, so only the network pass sees
    // them.
    const auto hash = receive(blobs, pattern(600 * 1024, static_cast<std::uint8_t>(200 + i)));
    network.push_back(hash);
  }
  DiskSpaceManager space(conf, storage, blobs, io.get_executor());
  // Four blobs of 600 KiB make 2400 KiB; dropping one leaves 1800 KiB, under 2048, so exactly one
  // goes.
  conf.set("network_storage_limit", nlohmann::json(2));  // 2 MiB against 2.34 MiB
  EXPECT_EQ(run(space.clean()).second, 1u);
  conf.set("network_storage_limit", nlohmann::json(0));  // 0 keeps no network blob at all
  EXPECT_EQ(run(space.clean()).second, 3u);
  // The second argument restricts the query to network blobs, and none are left.
  EXPECT_EQ(run(storage.get_stored_blobs(false, true)).size(), 0u);
  // The downloaded stream's sd blob and content blob are still there.
  EXPECT_EQ(run(storage.get_stored_blobs(false)).size(), 2u);
}

}  // namespace
}  // namespace vorn::blob
