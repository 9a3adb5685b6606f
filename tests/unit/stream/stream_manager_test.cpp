// The stream registry over a real database and blob folder: publishing, restoring at start-up
// (repairs and resumed saves included), deleting, and listings' filters.

#include "stream/stream_manager.h"

#include <csignal>

#include <gtest/gtest.h>

#include "error/errors.h"
#include "schema/claim.h"
#include "stream/peer_support.h"
#include "support/child_process.h"
#include "support/process.h"
#include "utils/clock.h"

namespace vorn::stream {
namespace {
using namespace test_support;

// Each test gets one node on its own loop and a two-thread pool, with a scratch folder whose
// downloads subfolder is the node's download_dir. No manager exists until a test calls
// fresh_manager.
class StreamManagerTest : public ::testing::Test {
 protected:
  StreamManagerTest() {
    // With SIGPIPE ignored, a write to a socket the other side has closed fails with an error
    // instead of killing the test process.
    std::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(downloads);
    node.config.set("download_dir", json(downloads.string()));
  }
  // Teardown order: the manager is dropped first, then already queued handlers run, then the node
  // it was built over is stopped on the loop, and the pool is joined last.
  ~StreamManagerTest() override {
    manager.reset();
    test::settle(io);
    node.stop(io);
    pool.join();
  }
  // Stands in for a service restart: stops the current manager, if any, and builds a new one over
  // the same node config, blob manager and storage. It does not call start(), so nothing is
  // restored until a test runs manager->start().
  void fresh_manager() {
    if (manager) manager->stop();
    manager = std::make_unique<StreamManager>(
        ManagedStream::Context{node.config, *node.manager, node.storage, pool.get_executor()});
  }
  // Writes size pattern bytes to scratch/name and runs manager->create on that path to completion.
  // The published stream keeps pointing at the file in scratch, not at a copy in downloads.
  std::shared_ptr<ManagedStream> publish(const std::string& name, std::size_t size) {
    write_pattern_file(scratch / name, size);
    return test::run(io, manager->create(scratch / name));
  }
  // Links a stream claim for the stream's sd hash, as a resolve would.
  void claim(const std::shared_ptr<ManagedStream>& stream, const std::string& claim_id, const std::string& txid) {
    auto value = std::make_shared<schema::Claim>();
    value->stream().source().set_sd_hash(stream->sd_hash());
    storage::ClaimInfo info;
    info.txid = txid;
    info.claim_id = claim_id;
    // The name is built from the claim id's first four characters, so a claim id of forty 'a'
    // gives "name-aaaa".
    info.name = "name-" + claim_id.substr(0, 4);
    info.amount = "1.0";
    info.height = 10;
    info.address = "bAddress";
    info.value = value;
    // Saves the claim through storage and waits for it on the loop.
    test::run(io, node.storage.save_claims({info}));
  }

  asio::io_context io;
  asio::thread_pool pool{2};
  Peer node{io, pool, "127.0.0.1"};
  test::TempDir scratch;
  fs::path downloads = scratch / "downloads";
  std::unique_ptr<StreamManager> manager;
};

// Published streams come back at the next start with their rows, claims, content fee and
// reflected flag (streams without a claim are not listed again); a stream's claim follows the
// database when it links a new one.
TEST_F(StreamManagerTest, PublishedStreamsAreRestored) {
  fresh_manager();
  // a and b differ in size, so a restart must restore more than one layout.
  auto a = publish("a.bin", 3000);
  auto b = publish("b.bin", 2097151 + 10);
  EXPECT_EQ(a->status(), STATUS_FINISHED);
  // Publishing does not copy the source, so the stream's full path is the original scratch file.
  EXPECT_EQ(a->full_path(), scratch / "a.bin");
  // Claim ids are 40 characters and txids are 64 characters; distinct values keep the two claims
  // apart after the restart.
  claim(a, std::string(40, 'a'), std::string(64, '1'));
  claim(b, std::string(40, 'b'), std::string(64, '2'));
  // The claim was only written to storage, yet the live stream already reports it.
  ASSERT_TRUE(a->claim());
  EXPECT_EQ(a->claim()->claim_id, std::string(40, 'a'));
  // The content fee is stored against the stream hash, not the sd hash.
  test::run(io, node.storage.save_content_fee(b->descriptor()->stream_hash(), std::vector<std::uint8_t>{1, 2, 3}));
  // Records b as reflected to this address; a is left unreflected.
  test::run(io, node.storage.update_reflected_stream(b->sd_hash(), "127.0.0.1:5566"));

  fresh_manager();
  // start() is what reloads the saved rows; both streams come back because both have claims.
  test::run(io, manager->start());
  ASSERT_EQ(manager->streams().size(), 2u);
  const auto a2 = manager->get(a->sd_hash()), b2 = manager->get(b->sd_hash());
  ASSERT_TRUE(a2 && b2);
  EXPECT_EQ(a2->status(), STATUS_FINISHED);
  EXPECT_EQ(a2->file_name(), "a.bin");
  // The download directory is scratch, the folder of the published file, not the configured
  // downloads folder.
  EXPECT_EQ(a2->download_directory(), scratch.path().string());
  ASSERT_TRUE(a2->claim());
  // The restored outpoint is the claim's txid followed by ":0".
  EXPECT_EQ(a2->claim()->outpoint, std::string(64, '1') + ":0");
  EXPECT_TRUE(a2->completed());
  EXPECT_EQ(b2->content_fee(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(b2->fully_reflected());
  // a never had a reflected record, so only b reports fully_reflected.
  EXPECT_FALSE(a2->fully_reflected());
}

// A deleted sd blob is rebuilt byte for byte from the database's records and the stream loads.
TEST_F(StreamManagerTest, StartUpRebuildsAMissingSdBlob) {
  fresh_manager();
  auto a = publish("a.bin", 5000);
  claim(a, std::string(40, 'a'), std::string(64, '1'));
  // Blob files are named by their hash under the node's blobfiles folder.
  const auto sd_path = node.dir / "blobfiles" / a->sd_hash();
  // The original bytes are kept so the rebuilt sd blob can be compared exactly.
  const auto sd_bytes = read_file(sd_path);
  // The manager is stopped before the file is removed, so it holds no reference to the removed
  // blob.
  manager->stop();
  node.manager->stop();  // forget the live blob objects, as a restart does
  fs::remove(sd_path);

  fresh_manager();
  test::run(io, manager->start());
  // The start-up repair writes a file identical to the deleted one.
  EXPECT_EQ(read_file(sd_path), sd_bytes);
  auto restored = manager->get(a->sd_hash());
  ASSERT_TRUE(restored);
  // The rebuilt descriptor yields the same stream hash as the original.
  EXPECT_EQ(restored->descriptor()->stream_hash(), a->descriptor()->stream_hash());
}

// A row that was saving when the service went down saves again at start-up.
TEST_F(StreamManagerTest, StartUpResumesAnUnfinishedSave) {
  fresh_manager();
  auto a = publish("a.bin", 2097151 + 5000);
  claim(a, std::string(40, 'a'), std::string(64, '1'));
  const auto stream_hash = a->descriptor()->stream_hash();
  manager->stop();
  // Together with the next two calls, this makes the row look like a save that was cut off: it
  // targets downloads/copy.bin, its status is running, and its saved file is cleared.
  test::run(io, node.storage.change_file_download_dir_and_file_name(stream_hash, downloads.string(), "copy.bin"));
  test::run(io, node.storage.change_file_status(stream_hash, STATUS_RUNNING));
  test::run(io, node.storage.clear_saved_file(stream_hash));
  // A four-byte file already sits at the target name.
  std::ofstream(downloads / "copy.bin") << "half";

  fresh_manager();
  test::run(io, manager->start());
  auto restored = manager->get(a->sd_hash());
  ASSERT_TRUE(restored);
  // The save runs in the background, so the loop is pumped until the stream's write attempt event
  // is set; the ASSERT fails if pump_until gives up first.
  ASSERT_TRUE(pump_until(io, [&] { return restored->finished_write_attempt().is_set(); }));
  EXPECT_EQ(restored->file_name(), "copy_1.bin");  // the half-written file is someone's: not overwritten
  // cmp exits with 0 only when the two files are identical, so the resumed save is a full copy of
  // the source.
  EXPECT_EQ(test::run_process({"/usr/bin/cmp", (scratch / "a.bin").string(), (downloads / "copy_1.bin").string()}).status,
            0);
  EXPECT_EQ(restored->status(), STATUS_FINISHED);
}

// delete_stream removes the stream from the manager, its blob files and its database row. The
// source file is kept unless the second argument is true, and after a restart neither stream comes
// back.
TEST_F(StreamManagerTest, DeletingForgetsBlobsAndRecordsAndKeepsTheFileUnlessAsked) {
  fresh_manager();
  auto a = publish("a.bin", 3000);
  auto b = publish("b.bin", 4000);
  claim(a, std::string(40, 'a'), std::string(64, '1'));  // claimed: a restart would list them
  claim(b, std::string(40, 'b'), std::string(64, '2'));
  // The first content blob's hash is read before deletion so its file can be checked afterwards.
  const auto a_blob = *a->descriptor()->blobs()[0].blob_hash;
  test::run(io, manager->delete_stream(a));
  EXPECT_FALSE(manager->get(a->sd_hash()));
  EXPECT_FALSE(fs::exists(node.dir / "blobfiles" / a->sd_hash()));
  EXPECT_FALSE(fs::exists(node.dir / "blobfiles" / a_blob));
  // The database row is gone too, not only the in-memory entry.
  EXPECT_FALSE(test::run(io, node.storage.stream_exists(a->sd_hash())));
  EXPECT_TRUE(fs::exists(scratch / "a.bin"));
  // Passing true also deletes the file on disk.
  test::run(io, manager->delete_stream(b, true));
  EXPECT_FALSE(fs::exists(scratch / "b.bin"));
  fresh_manager();
  test::run(io, manager->start());
  // Both streams had claims, so an empty listing shows their rows were really removed.
  EXPECT_TRUE(manager->streams().empty());
}

TEST_F(StreamManagerTest, Filters) {
  fresh_manager();
  // c gets no claim, so it has no claim_id for the filters and sorts below.
  auto a = publish("a.bin", 3000), b = publish("b.bin", 4000), c = publish("c.bin", 5000);
  claim(a, std::string(40, 'a'), std::string(64, '1'));
  claim(b, std::string(40, 'b'), std::string(64, '2'));
  // Maps each listed stream to its file name, or "-" when it has none, so listings compare as
  // plain string vectors.
  auto names = [](const std::vector<std::shared_ptr<ManagedStream>>& streams) {
    std::vector<std::string> out;
    for (const auto& s : streams) out.push_back(s->file_name().value_or("-"));
    return out;
  };
  using Names = std::vector<std::string>;
  // With no options, every stream is listed, in publishing order here.
  EXPECT_EQ(names(manager->get_filtered({})), (Names{"a.bin", "b.bin", "c.bin"}));
  // An array value matches a stream whose claim id equals any of its elements.
  EXPECT_EQ(names(manager->get_filtered({.filters = {{"claim_id", json::array({std::string(40, 'a'), std::string(40, 'b')})}}})),
            (Names{"a.bin", "b.bin"}));
  EXPECT_EQ(names(manager->get_filtered({.filters = {{"claim_id", std::string(40, 'b')}}})), (Names{"b.bin"}));
  EXPECT_EQ(names(manager->get_filtered({.sort_by = "file_name", .reverse = true})), (Names{"c.bin", "b.bin", "a.bin"}));
  // By claim id, the unclaimed c comes first, then forty 'a' before forty 'b'.
  EXPECT_EQ(names(manager->get_filtered({.sort_by = "claim_id"})), (Names{"c.bin", "a.bin", "b.bin"}));  // none first
  // "ge" keeps rows whose rowid is at least b's; c was published after b, so it has a larger
  // rowid.
  EXPECT_EQ(names(manager->get_filtered({.comparison = "ge", .filters = {{"rowid", *b->rowid()}}})),
            (Names{"b.bin", "c.bin"}));
  // Here a full_status filter of "anything" does not narrow the list, and all three streams are
  // finished.
  EXPECT_EQ(names(manager->get_filtered({.filters = {{"full_status", "anything"}, {"status", "finished"}}})),
            (Names{"a.bin", "b.bin", "c.bin"}));
  // Each bad option must throw ValueError with exactly this message.
  const struct {
    FilterOptions options;
    std::string message;
  } refused[] = {
      {{.sort_by = "size"}, "'size' is not a valid field to sort by"},
      {{.comparison = "gt"}, "'gt' is not a valid comparison"},
      {{.filters = {{"colour", "red"}}}, "'colour' is not a valid search operation"},
  };
  for (const auto& r : refused) {
    try {
      manager->get_filtered(r.options);
      // Reached only when nothing was thrown; the expected message then serves as the failure
      // text.
      ADD_FAILURE() << r.message;
    } catch (const error::ValueError& e) {
      EXPECT_EQ(e.what(), r.message);
    }
  }
}

}  // namespace
}  // namespace vorn::stream

namespace vorn::stream {
namespace {
using namespace test_support;

// The reflector simulator (tests/sim/reflector_server.py) with a count of the connections it
// has seen end.
struct Reflector {
  // Starts the reflector simulator script without a shell, serving blobs from folder with the
  // given mode and fault, and reads its port from the first line it prints. std::stoi throws if
  // that line is not a number.
  Reflector(const fs::path& folder, const std::string& mode, const std::string& fault)
      : process({"/usr/bin/python3",
                 (fs::path(__FILE__).parent_path() / ".." / ".." / "sim" / "reflector_server.py").lexically_normal().string(),
                 "--blob-dir", folder.string(), "--mode", mode, "--fault", fault}),
        port(static_cast<std::uint16_t>(std::stoi(process.first_line()))) {}
  // Reads only the lines that are already waiting (a zero wait), adds each "closed" event to a
  // running total and returns that total. The count therefore grows across calls and never resets.
  int closed() {
    std::string line;
    while (process.read_line(&line, std::chrono::milliseconds(0)))
      closed_count += json::parse(line)["event"] == "closed";
    return closed_count;
  }
  test::ChildProcess process;
  std::uint16_t port;
  int closed_count = 0;
};

// Like StreamManagerTest, but the manager runs on a manual clock, so back-off waits pass only when
// a test advances the clock.
class StreamReflectingTest : public ::testing::Test {
 protected:
  StreamReflectingTest() {
    std::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(good_dir);
    fs::create_directories(bad_dir);
  }
  ~StreamReflectingTest() override {
    // The manager always exists here, so it is stopped unconditionally before being destroyed.
    manager->stop();
    manager.reset();
    test::settle(io);
    node.stop(io);
    pool.join();
  }
  void use(const Reflector& reflector) {
    // Replaces the reflector list with this one server, given as a [host, port] pair; a later call
    // switches to another server.
    node.config.set("reflector_servers", json::array({json::array({"127.0.0.1", reflector.port})}));
  }
  std::shared_ptr<ManagedStream> publish(const std::string& name, std::size_t size) {
    write_pattern_file(scratch / name, size);
    return test::run(io, manager->create(scratch / name));
  }
  bool settled(const std::shared_ptr<ManagedStream>& stream) {
    // True once the manager no longer reports the stream as reflecting; fails if pump_until gives
    // up first.
    return pump_until(io, [&] { return !manager->reflecting(stream->sd_hash()); });
  }

  asio::io_context io;
  asio::thread_pool pool{2};
  Peer node{io, pool, "127.0.0.1"};
  test::TempDir scratch;
  fs::path good_dir = scratch / "good";
  fs::path bad_dir = scratch / "bad";
  utils::ManualClock clock;
  // Built at construction and handed the manual clock; start() is never called.
  std::unique_ptr<StreamManager> manager = std::make_unique<StreamManager>(
      ManagedStream::Context{node.config, *node.manager, node.storage, pool.get_executor(), clock});
};

// A published stream goes to a reflector at once and is recorded when the server holds it
// all; a stream a server never keeps is tried again only after a growing wait.
TEST_F(StreamReflectingTest, PublishedStreamsAreReflectedAndFailuresBackOff) {
  Reflector good(good_dir, "normal", "none");
  use(good);
  auto a = publish("a.bin", 2097151 + 5);
  ASSERT_TRUE(settled(a));
  EXPECT_TRUE(a->fully_reflected());
  EXPECT_EQ(std::distance(fs::directory_iterator(good_dir), fs::directory_iterator()), 3);  // sd and two blobs

  // A server that asks for every blob and then keeps none, so the stream can never be fully
  // reflected.
  Reflector bad(bad_dir, "needs_all", "keeps_nothing");
  use(bad);
  auto b = publish("b.bin", 3000);
  ASSERT_TRUE(settled(b));
  EXPECT_FALSE(b->fully_reflected());
  // Two closed connections: one per round, and neither round left anything stored.
  ASSERT_TRUE(pump_until(io, [&] { return bad.closed() == 2; }));  // two rounds, nothing kept

  // Within the wait nothing is tried; the reflected stream is never tried again.
  test::run(io, manager->re_reflect_pass());
  // The clock stays one unit short of twice the reflect interval.
  clock.advance(StreamManager::kReflectInterval * 2 - 1);
  test::run(io, manager->re_reflect_pass());
  // The loop is pumped for 0.3 seconds only so that any attempt started by mistake would show up
  // in the count.
  pump_until(io, [] { return false; }, 0.3);
  EXPECT_EQ(bad.closed(), 2);
  // After it, one more series; then the wait doubles.
  clock.advance(2);
  test::run(io, manager->re_reflect_pass());
  // One more series of two connections.
  ASSERT_TRUE(pump_until(io, [&] { return bad.closed() == 4; }));
  // An advance of 2*kReflectInterval + 1 would have covered the first wait, but after a second
  // failure it is no longer enough.
  clock.advance(StreamManager::kReflectInterval * 2 + 1);
  test::run(io, manager->re_reflect_pass());
  pump_until(io, [] { return false; }, 0.3);
  EXPECT_EQ(bad.closed(), 4);
  EXPECT_FALSE(b->fully_reflected());
}

}  // namespace
}  // namespace vorn::stream
