/*
 * Unit tests for SQLiteStorage covering its schema, blob announce scheduling, streams and their
 * blobs, file rows, stream recovery, disk-usage sets, reflection timing, persisted peers and
 * claims. The fixture opens a storage on a fresh SQLite file in a temporary directory. It gives
 * the storage a one-thread pool executor and a manual clock, and closes it in its destructor. Each
 * storage coroutine is run to completion through test::run on the fixture's io context. Tests
 * check the public methods both by calling them back and by reading tables directly with query.
 * The claim tests extend the fixture with a stored one-blob stream and its file row.
 */
#include "storage/storage.h"
#include "wallet/transaction.h"
#include "crypto/network.h"

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "conf/config.h"
#include "error/errors.h"
#include "schema/attrs.h"
#include "schema/claim.h"
#include <nlohmann/json.hpp>
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/async_support.h"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;
using blob::BlobInfo;

// Builds a 96-character hash from one repeated character, so each distinct character gives a
// distinct hash.
std::string hash_of(char c) { return std::string(96, c); }

// A stream of `count` content blobs named 'a', 'b', ... and a terminator.
stream::StreamDescriptor make_stream(std::size_t count, char first = 'a', const std::string& name = "movie.mp4") {
  // Content blobs go at positions 0 to count-1 with length 2097152. For make_stream(3), blobs 'a',
  // 'b' and 'c' sit at positions 0, 1 and 2, and the terminator sits at position 3.
  std::vector<BlobInfo> blobs;
  for (std::size_t i = 0; i < count; ++i)
    blobs.push_back(BlobInfo{hash_of(static_cast<char>(first + i)), static_cast<std::int64_t>(i), 2097152,
                             std::string(32, '1'), 100, false});
  // The terminator has no hash, length 0 and an iv of '2's, which the stream tests check back.
  blobs.push_back(BlobInfo{std::nullopt, static_cast<std::int64_t>(count), 0, std::string(32, '2'), 100, false});
  // The name is passed twice, once as the stream name (stored hex-encoded) and once as the
  // suggested filename that recovery uses for new files.
  stream::StreamDescriptor descriptor({}, name, std::string(32, 'c'), name, blobs);
  // Every stream made here has the sd hash of SD_BLOB, so lookups by hash_of('9') find it.
  descriptor.set_sd_hash(hash_of('9'));
  return descriptor;
}

// The sd blob record stored with each stream: 700 bytes, with the 100 reappearing as the third
// field of stored-blob results.
const BlobRecord SD_BLOB{hash_of('9'), 700, 100, false};

// Members are declared before storage so they are built before the storage constructor uses them
// and destroyed after it.
class StorageTest : public ::testing::Test {
 protected:
  // The database file lives in the temporary directory, and open() finishes before any test body
  // runs.
  StorageTest() : storage(conf, dir / "vornnet.sqlite", pool.get_executor(), clock) {
    test::run(io, storage.open());
  }
  // The storage is closed before the pool is joined, so no storage work is left on the thread when
  // members are destroyed.
  ~StorageTest() override {
    test::run(io, storage.close());
    pool.join();
  }
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return test::run(io, std::move(task));
  }
  // Awaitables that return nothing take this non-template overload.
  void run(boost::asio::awaitable<void> task) { test::run(io, std::move(task)); }
  // Runs raw SQL on the storage's own connection, so tests can see exactly what a method wrote.
  std::vector<db::Row> query(const std::string& sql, db::Params params = {}) {
    return run(storage.db()->execute_fetchall(sql, std::move(params)));
  }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  test::TempDir dir{"vorn_storage"};
  conf::Config conf;
  // Tests read the second value back as the current time, for example as added_on 1'700'000'000,
  // and move it with advance.
  utils::ManualClock clock{0, 1'700'000'000};
  SQLiteStorage storage;
};

// Compares the schema as the external sqlite3 program reads it from the file, and skips the test
// if that program is absent.
TEST_F(StorageTest, SchemaAsSqlite3SeesIt) {
  if (!test::program_exists("/usr/bin/sqlite3")) GTEST_SKIP() << "sqlite3 missing";
  // cid|name|type|notnull|default|pk for every table, from the sqlite3 program itself.
  const std::map<std::string, std::string> expected = {
      {"blob",
       "0|blob_hash|char(96)|1||1\n1|blob_length|INTEGER|1||0\n2|next_announce_time|INTEGER|1||0\n"
       "3|should_announce|INTEGER|1|0|0\n4|status|TEXT|1||0\n5|last_announced_time|INTEGER|0||0\n"
       "6|single_announce|INTEGER|0||0\n7|added_on|INTEGER|1||0\n8|is_mine|INTEGER|1|0|0\n"},
      {"stream",
       "0|stream_hash|char(96)|1||1\n1|sd_hash|char(96)|1||0\n2|stream_key|TEXT|1||0\n3|stream_name|TEXT|1||0\n"
       "4|suggested_filename|TEXT|1||0\n"},
      {"stream_blob", "0|stream_hash|char(96)|1||1\n1|blob_hash|char(96)|0||2\n2|position|INTEGER|1||0\n3|iv|char(32)|1||0\n"},
      {"claim",
       "0|claim_outpoint|TEXT|1||1\n1|claim_id|char(40)|1||0\n2|claim_name|TEXT|1||0\n3|amount|INTEGER|1||0\n"
       "4|height|INTEGER|1||0\n5|serialized_metadata|BLOB|1||0\n6|channel_claim_id|TEXT|0||0\n7|address|TEXT|1||0\n"
       "8|claim_sequence|INTEGER|1||0\n"},
      {"torrent", "0|bt_infohash|char(20)|1||1\n1|tracker|TEXT|0||0\n2|length|INTEGER|1||0\n3|name|TEXT|1||0\n"},
      {"torrent_node", "0|bt_infohash|char(20)|1||0\n1|host|TEXT|1||0\n2|port|INTEGER|1||0\n"},
      {"torrent_tracker", "0|bt_infohash|char(20)|1||0\n1|tracker|TEXT|1||0\n"},
      {"torrent_http_seed", "0|bt_infohash|char(20)|1||0\n1|http_seed|TEXT|1||0\n"},
      {"file",
       "0|stream_hash|char(96)|0||0\n1|bt_infohash|char(20)|0||0\n2|file_name|TEXT|0||0\n"
       "3|download_directory|TEXT|0||0\n4|blob_data_rate|REAL|1||0\n5|status|TEXT|1||0\n6|saved_file|INTEGER|1||0\n"
       "7|content_fee|TEXT|0||0\n8|added_on|INTEGER|1||0\n"},
      {"content_claim", "0|stream_hash|char(96)|0||0\n1|bt_infohash|char(20)|0||0\n2|claim_outpoint|TEXT|1||0\n"},
      {"support", "0|support_outpoint|TEXT|1||1\n1|claim_id|TEXT|1||0\n2|amount|INTEGER|1||0\n3|address|TEXT|1||0\n"},
      {"reflected_stream", "0|sd_hash|TEXT|1||1\n1|reflector_address|TEXT|1||2\n2|timestamp|INTEGER|0||0\n"},
      {"peer", "0|node_id|char(96)|1||1\n1|address|TEXT|1||0\n2|udp_port|INTEGER|1||0\n3|tcp_port|INTEGER|0||0\n"},
  };
  const auto file = (dir / "vornnet.sqlite").string();
  for (const auto& [table, columns] : expected) {
    const auto result = test::run_process({"/usr/bin/sqlite3", file, "PRAGMA table_info(" + table + ");"});
    EXPECT_EQ(result.status, 0);
    // sqlite3 prints declared types as written; compare without case.
    auto lower = [](std::string text) {
      // The cast to unsigned char keeps std::tolower defined for bytes above 127.
      for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return text;
    };
    EXPECT_EQ(lower(result.output), lower(columns)) << table;
  }
  EXPECT_EQ(test::run_process({"/usr/bin/sqlite3", file, "PRAGMA journal_mode;"}).output, "wal\n");
  // index_info rows are seqno|cid|name, so the blob_data index covers columns 0, 1 and 8 of blob.
  EXPECT_EQ(test::run_process({"/usr/bin/sqlite3", file, "PRAGMA index_info(blob_data);"}).output,
            "0|0|blob_hash\n1|1|blob_length\n2|8|is_mine\n");
  // The foreign_keys setting belongs to a connection, so it is read through the storage's
  // connection rather than the sqlite3 program.
  auto foreign_keys = run(storage.db()->execute_fetchone("PRAGMA foreign_keys"));
  EXPECT_EQ((*foreign_keys)[0].as_int(), 1);
}

TEST_F(StorageTest, BlobStatusAndAnnounceSchedule) {
  // A blob added without the finished flag starts as "pending", and an unknown hash has no status
  // at all.
  run(storage.add_blobs({{hash_of('a'), 10, 5, true}}));
  EXPECT_EQ(run(storage.get_blob_status(hash_of('a'))), "pending");
  EXPECT_EQ(run(storage.get_blob_status(hash_of('z'))), std::nullopt);
  // With the second argument true, blobs are marked finished. The existing row for 'a' keeps its
  // length 10, added_on 5 and is_mine 1, and 'b' is inserted.
  run(storage.add_blobs({{hash_of('a'), 99, 77, false}, {hash_of('b'), 20, 6, false}}, true));
  const auto row = query("select blob_length, added_on, is_mine, status from blob where blob_hash = ?", {hash_of('a')});
  EXPECT_EQ(row[0].values(), (db::Params{10, 5, 1, "finished"}));  // only the status changed

  // Only the sd blob repeats its announcements; content blobs when asked for once.
  run(storage.store_stream(SD_BLOB, make_stream(3)));
  // After the stream is stored, finishing its blobs sets should_announce only on the sd blob, so
  // the sd blob alone is due.
  run(storage.add_blobs({{hash_of('a'), 0, 0, false}, {hash_of('c'), 0, 0, false}, SD_BLOB}, true));
  EXPECT_EQ(query("select blob_hash from blob where should_announce = 1").size(), 1u);
  EXPECT_EQ(run(storage.get_blobs_to_announce()), std::vector<std::string>{hash_of('9')});
  // Single announces make 'b' and 'c' due as well, whatever their should_announce value.
  run(storage.should_single_announce_blobs({hash_of('c'), hash_of('b')}));
  auto to_announce = run(storage.get_blobs_to_announce());
  std::sort(to_announce.begin(), to_announce.end());
  EXPECT_EQ(to_announce, (std::vector<std::string>{hash_of('9'), hash_of('b'), hash_of('c')}));
  // Recording an announce for '9' and 'c' clears c's single_announce and pushes both to now+43200,
  // so only 'b' stays due.
  run(storage.update_last_announced_blobs({hash_of('9'), hash_of('c')}));
  EXPECT_EQ(run(storage.get_blobs_to_announce()), std::vector<std::string>{hash_of('b')});
  // Advancing 43201 seconds passes the 43200-second interval, so '9' is due again. 'b' comes first
  // because its schedule is older, and 'c' is not due because nothing marks it for announcing any
  // more.
  clock.advance(43201);
  to_announce = run(storage.get_blobs_to_announce());
  EXPECT_EQ(to_announce, (std::vector<std::string>{hash_of('b'), hash_of('9')}));  // oldest schedule first
  const auto announced = query("select next_announce_time, last_announced_time, single_announce from blob where blob_hash = ?", {hash_of('c')});
  // The row for 'c' shows the arithmetic: next announce 1'700'000'000+43200, last announced
  // 1'700'000'000, single_announce cleared to 0.
  EXPECT_EQ(announced[0].values(), (db::Params{1'700'000'000 + 43200, 1'700'000'000, 0}));
}

TEST_F(StorageTest, StreamsStoreOnceAndListTheirBlobs) {
  const auto descriptor = make_stream(3);
  run(storage.store_stream(SD_BLOB, descriptor));
  // Storing the same stream twice must not add a second terminator row, whose blob_hash is null.
  run(storage.store_stream(SD_BLOB, descriptor));  // again: still one terminator
  EXPECT_EQ(query("select count(*) from stream_blob where blob_hash is null")[0][0].as_int(), 1);
  EXPECT_TRUE(run(storage.stream_exists(hash_of('9'))));
  // No file row has been saved yet, so file_exists is false even though the stream exists.
  EXPECT_FALSE(run(storage.file_exists(hash_of('9'))));
  EXPECT_EQ(run(storage.get_stream_hash_for_sd_hash(hash_of('9'))), descriptor.stream_hash());
  EXPECT_EQ(run(storage.get_sd_blob_hash_for_stream(descriptor.stream_hash())), hash_of('9'));
  // The stream name is stored as the hex encoding of its bytes.
  EXPECT_EQ(query("select stream_name from stream")[0][0].as_text(), "6d6f7669652e6d7034");  // hex of "movie.mp4"

  // Only 'b' is finished here. 'a' stays pending from store_stream.
  run(storage.add_blobs({{hash_of('b'), 0, 0, false}}, true));
  // All four rows come back in position order, including the hashless terminator with its length 0
  // and iv.
  const auto all = run(storage.get_blobs_for_stream(descriptor.stream_hash()));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].blob_hash, hash_of('b'));
  EXPECT_EQ(all[1].length, 2097152);
  EXPECT_FALSE(all[3].blob_hash);
  EXPECT_EQ(all[3].length, 0);
  EXPECT_EQ(all[3].iv, std::string(32, '2'));
  // With true, only finished blobs report their length; pending 'a' reports 0.
  const auto completed = run(storage.get_blobs_for_stream(descriptor.stream_hash(), true));
  EXPECT_EQ(completed[0].length, 0);  // still pending
  EXPECT_EQ(completed[1].length, 2097152);

  // Deleting the stream removes its stream_blob rows and every blob row it added, the sd blob
  // included.
  run(storage.delete_stream(descriptor));
  EXPECT_FALSE(run(storage.stream_exists(hash_of('9'))));
  EXPECT_TRUE(query("select * from stream_blob").empty());
  EXPECT_TRUE(run(storage.get_all_blob_hashes()).empty());
}

TEST_F(StorageTest, FilesTheirLocationAndRemovedFiles) {
  const auto descriptor = make_stream(1);
  run(storage.store_stream(SD_BLOB, descriptor));
  // A non-ASCII directory name checks that paths are stored and returned unchanged.
  const auto folder = dir / "Downloads é";
  fs::create_directory(folder);
  // The file must exist on disk for the later manual-removal check to keep it.
  std::ofstream(folder / "movie.mp4") << "x";
  // The content fee bytes are stored as lowercase hex, which is checked below as "dead".
  const auto rowid = run(storage.save_published_file(descriptor.stream_hash(), "movie.mp4", folder.string(), 0,
                                                     "finished", std::vector<std::uint8_t>{0xde, 0xad}));
  // file_exists is looked up by sd hash, not by stream hash.
  EXPECT_TRUE(run(storage.file_exists(hash_of('9'))));
  auto files = run(storage.get_files());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rowid, rowid);
  EXPECT_EQ(files[0].file_name, "movie.mp4");
  EXPECT_EQ(files[0].download_directory, folder.string());
  EXPECT_TRUE(files[0].saved_file);
  EXPECT_EQ(files[0].status, "finished");
  // added_on comes from the manual clock.
  EXPECT_EQ(files[0].added_on, 1'700'000'000);
  EXPECT_EQ(query("select content_fee from file")[0][0].as_text(), "dead");

  run(storage.change_file_status(descriptor.stream_hash(), "running"));
  // stop_all_files turns the "running" status set just before into "stopped".
  run(storage.stop_all_files());
  EXPECT_EQ(run(storage.get_files())[0].status, "stopped");

  // Still there: kept. Then removed by hand: forgotten.
  run(storage.update_manually_removed_files_since_last_run());
  EXPECT_TRUE(run(storage.get_files())[0].saved_file);
  fs::remove(folder / "movie.mp4");
  run(storage.update_manually_removed_files_since_last_run());
  files = run(storage.get_files());
  EXPECT_FALSE(files[0].saved_file);
  EXPECT_FALSE(files[0].file_name);
  EXPECT_FALSE(files[0].download_directory);

  run(storage.change_file_download_dir_and_file_name(descriptor.stream_hash(), "/tmp", "a.mp4"));
  EXPECT_EQ(run(storage.get_files())[0].file_name, "a.mp4");
  // Passing no file name clears the download directory as well, even though one is given.
  run(storage.change_file_download_dir_and_file_name(descriptor.stream_hash(), "/tmp", std::nullopt));
  EXPECT_FALSE(run(storage.get_files())[0].download_directory);
  // A null fee clears content_fee.
  run(storage.save_content_fee(descriptor.stream_hash(), std::nullopt));
  EXPECT_FALSE(run(storage.get_files())[0].content_fee);
  run(storage.set_saved_file(descriptor.stream_hash()));
  EXPECT_TRUE(run(storage.get_files())[0].saved_file);
  run(storage.clear_saved_file(descriptor.stream_hash()));
  EXPECT_FALSE(run(storage.get_files())[0].saved_file);
}

TEST_F(StorageTest, RecoveredStreamsKeepTheirFile) {
  const auto descriptor = make_stream(2);
  run(storage.store_stream(SD_BLOB, descriptor));
  const auto folder = dir / "mine";
  fs::create_directory(folder);
  std::ofstream(folder / "movie (1).mp4") << "x";
  // The existing stream already has a file row with a non-default name in its own folder.
  run(storage.save_downloaded_file(descriptor.stream_hash(), "movie (1).mp4", folder.string(), 0));
  const auto fresh = make_stream(1, 'p', "other.mkv");
  // Recovery takes each stream with its sd blob record. The first stream keeps its file row, now
  // stopped. The new stream gets a file named after its suggested filename in the given download
  // directory, with saved_file false.
  run(storage.recover_streams({{descriptor, SD_BLOB, std::nullopt}, {fresh, {hash_of('8'), 500, 1, false}, std::nullopt}},
                              (dir / "Downloads").string()));
  const auto files = run(storage.get_files());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].file_name, "movie (1).mp4");
  EXPECT_EQ(files[0].download_directory, folder.string());
  EXPECT_TRUE(files[0].saved_file);
  EXPECT_EQ(files[0].status, "stopped");
  EXPECT_EQ(files[1].file_name, "other.mkv");
  EXPECT_EQ(files[1].download_directory, (dir / "Downloads").string());
  EXPECT_FALSE(files[1].saved_file);
  // Two content blobs plus the terminator make 3.
  EXPECT_EQ(run(storage.get_blobs_for_stream(descriptor.stream_hash())).size(), 3u);
}

TEST_F(StorageTest, BlobSetsForDiskSpaceAndStartUp) {
  const auto descriptor = make_stream(2);
  run(storage.store_stream(SD_BLOB, descriptor));
  run(storage.save_downloaded_file(descriptor.stream_hash(), std::nullopt, std::nullopt, 0));
  // 'n' and 'm' are finished blobs that belong to no stream.
  run(storage.add_blobs({{hash_of('a'), 0, 0, false}, {hash_of('b'), 0, 0, false}, SD_BLOB,
                         {hash_of('n'), 300, 50, false}, {hash_of('m'), 400, 60, false}},
                        true));
  // Network blobs are those in no stream's blob list, except sd blobs (in none either), largest first.
  EXPECT_EQ(run(storage.get_stored_blobs(false, true)),
            (std::vector<StoredBlob>{{hash_of('m'), 400, 60}, {hash_of('n'), 300, 50}}));
  // Without the network flag, the stored blobs are the stream's content blobs and its sd blob,
  // with the lengths and third field from store_stream.
  EXPECT_EQ(run(storage.get_stored_blobs(false)),
            (std::vector<StoredBlob>{{hash_of('a'), 2097152, 100}, {hash_of('b'), 2097152, 100}, {hash_of('9'), 700, 100}}));
  // Usage counts 2*2097152 content bytes and the 700-byte sd blob as network storage. The 300 and
  // 400 bytes of 'n' and 'm' are not in the total.
  const auto usage = run(storage.get_stored_blob_disk_usage());
  EXPECT_EQ(usage.total, 2 * 2097152 + 700);
  EXPECT_EQ(usage.network_storage, 700);
  EXPECT_EQ(usage.content_storage, 2 * 2097152);
  EXPECT_EQ(usage.private_storage, 0);

  // sync_missing_blobs returns the given hashes that the database knows and sets every other
  // finished blob, such as 'b' and 'n', back to pending. The unknown 'x' is ignored.
  const auto present = run(storage.sync_missing_blobs({hash_of('a'), hash_of('9'), hash_of('x')}));
  EXPECT_EQ(present, (std::set<std::string>{hash_of('a'), hash_of('9')}));
  EXPECT_EQ(run(storage.get_blob_status(hash_of('b'))), "pending");
  EXPECT_EQ(run(storage.get_blob_status(hash_of('n'))), "pending");
  // Removing 'n' and 'm' leaves 'a', 'b' and '9'.
  run(storage.delete_blobs_from_db({hash_of('n'), hash_of('m')}));
  EXPECT_EQ(run(storage.get_all_blob_hashes()).size(), 3u);
}

TEST_F(StorageTest, ReflectedStreamsAndPeers) {
  run(storage.store_stream(SD_BLOB, make_stream(1)));
  // A stream that was never reflected is due at once.
  EXPECT_EQ(run(storage.get_streams_to_re_reflect()), std::vector<std::string>{hash_of('9')});
  run(storage.update_reflected_stream(hash_of('9'), "reflector.example:5566"));
  EXPECT_TRUE(run(storage.get_streams_to_re_reflect()).empty());
  // Not due 23 hours after reflecting but due after 25, so the re-reflect interval lies between
  // the two.
  clock.advance(23 * 3600);
  EXPECT_TRUE(run(storage.get_streams_to_re_reflect()).empty());
  clock.advance(2 * 3600);
  EXPECT_EQ(run(storage.get_streams_to_re_reflect()), std::vector<std::string>{hash_of('9')});
  // With the third argument false, the reflection record is removed instead of updated.
  run(storage.update_reflected_stream(hash_of('9'), "reflector.example:5566", false));
  EXPECT_TRUE(query("select * from reflected_stream").empty());

  const std::vector<std::uint8_t> id_a(48, 1), id_b(48, 2), id_c(48, 3);
  run(storage.save_kademlia_peers({{id_a, "10.0.0.1", 4444, 3333}, {id_a, "10.0.0.2", 4444, {}},
                                   {id_b, "10.0.0.1", 4444, {}}, {id_c, "10.0.0.3", 4445, {}}}));
  EXPECT_EQ(run(storage.get_persisted_kademlia_peers()),
            (std::vector<KademliaPeerRecord>{{id_a, "10.0.0.1", 4444, 3333}, {id_c, "10.0.0.3", 4445, {}}}));
  // Saving an empty list replaces the whole stored set, leaving no peers.
  run(storage.save_kademlia_peers({}));
  EXPECT_TRUE(run(storage.get_persisted_kademlia_peers()).empty());
}

}  // namespace
}  // namespace vorn::storage

namespace vorn::storage {
namespace {

// A stream claim whose source names the given sd hash, optionally signed by a channel id.
std::shared_ptr<const schema::Claim> stream_claim(const std::string& sd_hash, const std::optional<std::string>& channel = {}) {
  auto claim = std::make_shared<schema::Claim>();
  claim->stream().source().set_sd_hash(sd_hash);
  if (channel) claim->set_signing_channel_id(*channel);
  return claim;
}

// Fixed amount "1.5", height 100 and sequence 1, so the tests can check derived values such as
// effective amount and stored satoshis.
ClaimInfo claim_info(const std::string& txid, const std::string& claim_id, std::shared_ptr<const schema::Claim> value,
                     const std::string& name = "movie") {
  ClaimInfo info;
  info.txid = txid;
  info.claim_id = claim_id;
  info.name = name;
  info.amount = "1.5";
  info.height = 100;
  info.address = "bAddress";
  info.claim_sequence = 1;
  info.value = std::move(value);
  return info;
}

// A coroutine callback that counts its calls (a parameter, not a capture: see the coroutine rule).
boost::asio::awaitable<void> count_call(int* calls) {
  // Counts a call through the pointer, so the count survives after the coroutine frame is gone.
  ++*calls;
  co_return;
}

class ClaimStorageTest : public StorageTest {
 protected:
  // Stores the one-blob stream and a file row for it, so claims naming hash_of('9') have a stream
  // to link to.
  ClaimStorageTest() {
    run(storage.store_stream(SD_BLOB, descriptor));
    run(storage.save_downloaded_file(descriptor.stream_hash(), std::nullopt, std::nullopt, 0));
  }
  const stream::StreamDescriptor descriptor = make_stream(1);
  const std::string claim_a = std::string(40, 'a');
  const std::string claim_b = std::string(40, 'b');
  const std::string channel = std::string(40, 'c');
};

TEST_F(ClaimStorageTest, SavedClaimBecomesTheStreamsContentClaim) {
  int calls = 0;
  // The callback is registered per stream hash and must run once when a saved claim is linked to
  // that stream.
  storage.set_content_claim_callback(descriptor.stream_hash(), [&calls] { return count_call(&calls); });
  auto channel_claim = std::make_shared<schema::Claim>();
  // Calling channel() on an empty claim makes it a channel claim, which the content-claim rule
  // later refuses for streams.
  channel_claim->channel();
  auto info = claim_info(std::string(64, '1'), claim_a, stream_claim(hash_of('9'), channel));
  // One support of 0.25 raises the effective amount from 1.5 to 1.75.
  info.supports = std::vector<SupportInfo>{{std::string(64, '5'), 1, claim_a, "0.25", "bSupporter"}};
  // The channel claim is saved in the same batch, so the content claim's channel_name resolves to
  // "@chan".
  run(storage.save_claims({claim_info(std::string(64, '7'), channel, channel_claim, "@chan"), info}));
  EXPECT_EQ(calls, 1);
  const auto content = run(storage.get_content_claim(descriptor.stream_hash()));
  ASSERT_TRUE(content);
  EXPECT_EQ((*content)["claim_id"], claim_a);
  const auto record = run(storage.get_stored_content_claim(descriptor.stream_hash()));
  ASSERT_TRUE(record);
  // The outpoint is the txid and output index 0 joined by a colon.
  EXPECT_EQ(record->outpoint, std::string(64, '1') + ":0");
  EXPECT_EQ(record->channel_name, "@chan");
  EXPECT_FALSE(run(storage.get_stored_content_claim(std::string(96, 'e'))));
  EXPECT_EQ((*content)["txid"], std::string(64, '1'));
  EXPECT_EQ((*content)["nout"], 0);
  EXPECT_EQ((*content)["amount"], "1.5");
  EXPECT_EQ((*content)["effective_amount"], "1.75");
  EXPECT_EQ((*content)["channel_name"], "@chan");
  EXPECT_EQ((*content)["supports"].size(), 1u);
  // The amount "1.5" is stored as an integer count of units: 1.5 × 100000000 = 150000000.
  EXPECT_EQ(query("select amount from claim where claim_id = ?", {claim_a})[0][0].as_int(), 150000000);
  EXPECT_EQ(run(storage.get_supports({claim_a})),
            (std::vector<SupportInfo>{{std::string(64, '5'), 1, claim_a, "0.25", "bSupporter"}}));

  const auto files = run(storage.get_all_vorn_files());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].sd_hash, hash_of('9'));
  EXPECT_EQ(files[0].stream_name, "movie.mp4");
  EXPECT_EQ(files[0].claim.claim_id, claim_a);
  EXPECT_EQ(files[0].claim.channel_name, "@chan");
  ASSERT_TRUE(files[0].claim.claim);
  EXPECT_TRUE(files[0].claim.claim->is_stream());

  // A deleted stream's callback goes with it: storing the stream again and linking it
  // calls nothing.
  run(storage.delete_stream(descriptor));
  run(storage.store_stream(SD_BLOB, descriptor));
  run(storage.save_content_claim(descriptor.stream_hash(), std::string(64, '1') + ":0"));
  EXPECT_EQ(calls, 1);
}

// A name from the chain is any bytes: reading it back never fails, and the answer's JSON
// shows bad sequences as U+FFFD.
TEST_F(ClaimStorageTest, NamesThatAreNotUtf8AreReadBack) {
  // Six bytes: "caf", an invalid two-byte sequence (0xc3 then '('), and the invalid byte 0xff.
  const std::string bad_name("caf\xc3\x28\xff", 6);
  run(storage.save_claims({claim_info(std::string(64, '1'), claim_a, stream_claim(hash_of('9')), bad_name)}));
  const auto content = run(storage.get_content_claim(descriptor.stream_hash()));
  ASSERT_TRUE(content);
  EXPECT_EQ((*content)["name"], bad_name);
  // The replace handler turns each invalid sequence into U+FFFD while dumping, so the lone 0xc3
  // and the 0xff each become one replacement and '(' is kept.
  const auto text = content->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  EXPECT_EQ(nlohmann::json::parse(text)["name"], "caf\xef\xbf\xbd(\xef\xbf\xbd");
  const auto files = run(storage.get_all_vorn_files());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].claim.claim_name, bad_name);
}

// Claims taken from transaction outputs (as a resolve gives them): the output's amount, address
// and height, sequence -1; the stream holding the claim's sd hash is linked to it.
TEST_F(ClaimStorageTest, ClaimsFromTransactionOutputs) {
  schema::Claim claim;
  claim.stream().source().set_sd_hash(SD_BLOB.blob_hash);
  const std::vector<std::uint8_t> pubkey_hash(20, 7);
  std::vector<wallet::Output> outputs;
  // The claim output pays 150000000 to the pubkey hash, and the payment output carries no claim.
  outputs.push_back(wallet::Output::pay_claim_name_pubkey_hash(150000000, "movie", claim, pubkey_hash));
  outputs.push_back(wallet::Output::pay_pubkey_hash(1000, pubkey_hash));  // no claim: left out
  wallet::Hash32 previous{};
  previous.fill(3);
  std::vector<wallet::Input> inputs;
  // One input spending output 0 of a previous transaction whose hash bytes are all 3, with a
  // script of fixed-size signature and key bytes.
  inputs.emplace_back(wallet::TXORef(wallet::TXRefImmutable::from_hash(previous), 0),
                      wallet::InputScript::redeem_pubkey_hash(std::vector<std::uint8_t>(71, 1),
                                                              std::vector<std::uint8_t>(33, 2)));
  wallet::Transaction tx;
  tx.add_inputs(std::move(inputs)).add_outputs(std::move(outputs));
  tx.height = 42;
  const auto claim_output = std::make_shared<const wallet::Output>(tx.outputs()[0]);
  const auto payment = std::make_shared<const wallet::Output>(tx.outputs()[1]);
  // Both outputs are passed in, but only the claim output is stored, as the single claim row
  // checked below shows.
  run(storage.save_claim_from_output(crypto::kMainNet, {claim_output, payment}));

  const auto stored = run(storage.get_stored_content_claim(descriptor.stream_hash()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->claim_id, claim_output->claim_id());
  // The outpoint is built from the transaction id and the claim output's index 0.
  EXPECT_EQ(stored->outpoint, tx.id() + ":0");
  EXPECT_EQ(stored->claim_name, "movie");
  EXPECT_EQ(stored->amount, 150000000);
  EXPECT_EQ(stored->height, 42);
  // Claims saved from outputs get sequence -1, unlike the sequence 1 from claim_info.
  EXPECT_EQ(stored->claim_sequence, -1);
  EXPECT_EQ(stored->claim_address, *claim_output->get_address(crypto::kMainNet));
  EXPECT_EQ(query("select count(*) from claim")[0][0].as_int(), 1);
}

TEST_F(ClaimStorageTest, ContentClaimRuleRefusesOtherClaims) {
  auto channel_claim = std::make_shared<schema::Claim>();
  channel_claim->channel();
  // Three stored claims to refuse against: one for the stream, a channel, and one naming a
  // different sd hash.
  run(storage.save_claims({claim_info(std::string(64, '1'), claim_a, stream_claim(hash_of('9'))),
                           claim_info(std::string(64, '3'), channel, channel_claim, "@chan"),
                           claim_info(std::string(64, '4'), std::string(40, 'd'), stream_claim(hash_of('8')))}));
  // Another claim for the same stream aborts the whole save.
  try {
    // A second claim id for the same stream throws and nothing from that save is written.
    run(storage.save_claims({claim_info(std::string(64, '2'), claim_b, stream_claim(hash_of('9')))}));
    ADD_FAILURE();
  } catch (const error::Error& e) {
    EXPECT_EQ(std::string(e.what()), "mismatching claim ids when updating stream " + claim_a + " vs " + claim_b);
  }
  EXPECT_TRUE(query("select * from claim where claim_id = ?", {claim_b}).empty());
  const struct {
    std::string outpoint;
    std::string message;
  } refusals[] = {
      {std::string(64, '9') + ":0", "claim not found"},
      {std::string(64, '3') + ":0", "claim does not contain a stream"},
      {std::string(64, '4') + ":0", "stream mismatch"},
  };
  for (const auto& refusal : refusals) {
    try {
      // Each outpoint fails differently: unknown outpoint, a claim with no stream, and a stream
      // claim for another sd hash.
      run(storage.save_content_claim(descriptor.stream_hash(), refusal.outpoint));
      ADD_FAILURE() << refusal.outpoint;
    } catch (const error::Error& e) {
      EXPECT_EQ(std::string(e.what()), refusal.message);
    }
  }
  try {
    // A stream hash with no stored stream is refused before the claim matters.
    run(storage.save_content_claim(std::string(96, 'e'), std::string(64, '1') + ":0"));
    ADD_FAILURE();
  } catch (const error::Error& e) {
    EXPECT_STREQ(e.what(), "stream not found");
  }
  // A newer outpoint of the same claim is accepted.
  run(storage.save_claims({claim_info(std::string(64, '6'), claim_a, stream_claim(hash_of('9')))}));
  EXPECT_EQ((*run(storage.get_content_claim(descriptor.stream_hash(), false)))["txid"], std::string(64, '6'));
  // A stream with no stored stream has no content claim.
  EXPECT_FALSE(run(storage.get_content_claim(std::string(96, 'e'))));
}

}  // namespace
}  // namespace vorn::storage
